// SPDX-License-Identifier: GPL-3.0-or-later
// The options both front ends share: which words are theirs, what a value-less one leaves to the
// front end (xybox-cli calls it an unknown option, xybox says it needs a value).
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xybox {
namespace {

TEST(CommonOptions, TakesTheSharedOptionsAndTheirValues) {
    struct Case {
        std::vector<std::string> args;  // after the program name
        CommonOption seen;
        int next;  // where `i` is left, from 1
        CommonOptions stored;
    };
    const Case cases[] = {
        {{"--server", "http://box"}, CommonOption::Taken, 2, {"http://box", "", ""}},
        {{"--program-dir", "/p"}, CommonOption::Taken, 2, {"", "/p", ""}},
        {{"--cacert", "ca.pem", "x"}, CommonOption::Taken, 2, {"", "", "ca.pem"}},
        {{"--server"}, CommonOption::None, 1, {}},  // no value: not taken
        {{"--server=http://box"}, CommonOption::None, 1, {}},
        {{"--help"}, CommonOption::Help, 1, {}},
        {{"-h"}, CommonOption::Help, 1, {}},
        {{"help"}, CommonOption::None, 1, {}},
        {{"--version"}, CommonOption::Version, 1, {}},
        {{"--yes"}, CommonOption::None, 1, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"xybox"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        int i = 1;
        CommonOptions options;
        EXPECT_EQ(take_common_option(static_cast<int>(argv.size()), argv.data(), i, options),
                  c.seen)
            << c.args[0];
        EXPECT_EQ(i, c.next) << c.args[0];
        EXPECT_EQ(options.server, c.stored.server) << c.args[0];
        EXPECT_EQ(options.program_dir_host, c.stored.program_dir_host) << c.args[0];
        EXPECT_EQ(options.ca_file, c.stored.ca_file) << c.args[0];
    }
}

}  // namespace
}  // namespace xybox
