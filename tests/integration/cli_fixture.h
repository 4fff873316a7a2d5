// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The real xybox-cli against xybox-server on loopback, as a user runs it: one server per test
// binary (reset before each test), a throw-away Wine prefix with a game folder at kGame, and
// the box's program folder inside the prefix. SetUp applies the game folder through the CLI.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"

namespace xybox::test {

class CliTest : public ::testing::Test {
  protected:
    static constexpr const char* kGame = "D:\\Games\\WOT";

    static void SetUpTestSuite() { server_ = std::make_unique<ServerFixture>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
        prefix.write(std::string(kGame) + "\\version.xml",
                     "<?xml version=\"1.0\"?>\n<version.xml>\n"
                     "\t<version> v.1.10.0.4 #1234</version>\n</version.xml>\n");
        prefix.make_dirs(std::string(kGame) + "\\res_mods");
        prefix.make_dirs(std::string(kGame) + "\\mods");
        ASSERT_EQ(cli({"game-folder", kGame}).exit_code, 0);
    }

    // xybox-cli with `args`, talking to the test's server or to `server` when given.
    ProcessResult cli(std::vector<std::string> args, std::string server = {}) {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--program-dir", program_dir, "--server",
                                      server.empty() ? server_->base_url() : server};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, prefix.environment());
    }

    TempPrefix prefix;
    std::string program_dir = prefix.root() + "/box";
    static inline std::unique_ptr<ServerFixture> server_;
};

}  // namespace xybox::test
