// SPDX-License-Identifier: GPL-3.0-or-later
// Odd local files met by the real xybox-cli: a FIFO where an effect marker belongs must not hang
// the command (it would hold the game folder's lock and shut every other box and command out).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;

TEST(LocalFiles, AFifoInPlaceOfAnEffectMarkerDoesNotHangTheSwitch) {
    test::TempPrefix prefix;
    test::ServerFixture server;
    ASSERT_TRUE(server.running());
    const std::string game = "D:\\Games\\WOT";
    prefix.write(game + "\\version.xml",
                 "<?xml version=\"1.0\"?>\n<version.xml>\n"
                 "\t<version> v.1.10.0.4 #1234</version>\n</version.xml>\n");
    // The command runs as a child that `timeout` kills if it has not ended by itself: a hang
    // fails the test (exit status 137) instead of hanging it.
    auto cli = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/timeout",
                                      "-s",
                                      "KILL",
                                      "60",
                                      XYBOX_CLI_BIN,
                                      "--server",
                                      server.base_url(),
                                      "--program-dir",
                                      prefix.root() + "/box"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, prefix.environment());
    };
    ASSERT_EQ(cli({"game-folder", game}).exit_code, 0);

    const std::string impact = prefix.host(game + "\\res_xyBox\\impact");
    stdfs::create_directories(impact);
    ASSERT_EQ(::mkfifo((impact + "/yun.info").c_str(), 0600), 0);

    auto off = cli({"effect", "yun", "off"});
    EXPECT_NE(off.exit_code, 137) << "the command hung on the FIFO and was killed";
    EXPECT_EQ(off.exit_code, 0) << off.out << off.err;
    // The lock is free again: the next command takes it and does its work.
    auto on = cli({"effect", "yun", "on"});
    EXPECT_EQ(on.exit_code, 0) << on.out << on.err;
    EXPECT_NE(on.out.find("yun on\n"), std::string::npos) << on.out;
    struct stat st {};
    ASSERT_EQ(::stat((impact + "/yun.info").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace xybox
