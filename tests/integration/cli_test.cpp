// SPDX-License-Identifier: GPL-3.0-or-later
// xybox-cli run as a user would run it, against a throw-away Wine prefix.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/own_pid_namespace.h"
#include "support/run_process.h"
#include "support/temp_prefix.h"

namespace xybox {
namespace {

// Each test gets a fresh temp prefix with the program folder "box" under its root. No server is
// started and no --server is passed, so only commands that work offline are run here.
class Cli : public ::testing::Test {
  protected:
    test::TempPrefix prefix;
    // Declared after prefix, so prefix.root() is ready when this initialiser runs. A test may
    // reassign it, and cli reads it again on each call.
    std::string program_dir = prefix.root() + "/box";

    // The binary and --program-dir come first, then the test's arguments. The prefix's environment
    // makes the CLI resolve drive paths inside the throw-away Wine prefix.
    test::ProcessResult cli(std::vector<std::string> args) {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--program-dir", program_dir};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, prefix.environment());
    }

    // Only version.xml is written. Its "v.1.10.0.4 #1234" is what the CLI reports as
    // game_version=1.10.0.4.
    void make_game(const std::string& folder) {
        prefix.write(folder + "\\version.xml",
                     "<?xml version=\"1.0\"?>\n<version.xml>\n"
                     "\t<version> v.1.10.0.4 #1234</version>\n</version.xml>\n");
    }
};

TEST_F(Cli, GameFolderChecksAppliesAndRemembersTheFolder) {
    make_game("D:\\Games\\WOT");
    auto set = cli({"game-folder", "D:\\Games\\WOT"});
    EXPECT_EQ(set.exit_code, 0) << set.out << set.err;
    EXPECT_EQ(set.out, "game_dir=D:\\Games\\WOT\ngame_version=1.10.0.4\n");
    // Applying a folder also creates res_xyBox\temp inside the game folder.
    EXPECT_TRUE(prefix.exists("D:\\Games\\WOT\\res_xyBox\\temp"));

    // A later run finds it in config.ini; a host path is taken as well.
    auto get = cli({"game-folder"});
    EXPECT_EQ(get.exit_code, 0);
    EXPECT_EQ(get.out, set.out);
    // prefix.host gives the host path of the same folder; the CLI answers with the drive path, so
    // the output matches the first run's exactly.
    auto by_host = cli({"game-folder", prefix.host("D:\\Games\\WOT")});
    EXPECT_EQ(by_host.exit_code, 0) << by_host.out;
    EXPECT_EQ(by_host.out, set.out);
}

TEST_F(Cli, GameFolderRefusalsExitWithOneAndPrintTheMessage) {
    make_game("D:\\Other");
    // This folder has a valid version.xml plus lgc_api.exe, which earns the first refusal;
    // D:\Empty has no version.xml and earns the second.
    prefix.write("D:\\Other\\lgc_api.exe", "MZ");
    prefix.make_dirs("D:\\Empty");
    struct Case {
        const char* folder;
        const char* line;
    } cases[] = {
        {"D:\\Other", "exclamation: 不支持俄服，请重新选择！\n"},
        {"D:\\Empty", "exclamation: 游戏路径不正确，请重新选择！\n"},
    };
    for (const auto& c : cases) {
        auto r = cli({"game-folder", c.folder});
        EXPECT_EQ(r.exit_code, 1) << c.folder;
        EXPECT_EQ(r.out, c.line);
    }
    // Every case was refused, so no folder was stored and a bare query exits 1 as well.
    EXPECT_EQ(cli({"game-folder"}).exit_code, 1) << "nothing was applied";
}

TEST_F(Cli, DetectReadsTheGameCenterRecord) {
    // With no Game Center files in the prefix yet, detect exits 1 with its information line.
    auto none = cli({"detect"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "information: 自动获取游戏目录失败，请手动选择游戏目录！\n");

    make_game("D:\\Games\\WOT");
    // The registry entry's DisplayIcon points at wgc.exe in C:\Program Files\WGC, the folder whose
    // preferences.xml names the game's working_dir.
    prefix.write("C:\\Program Files\\WGC\\preferences.xml",
                 "<protocol><application><working_dir>D:\\Games\\WOT</working_dir>"
                 "</application></protocol>");
    std::string reg =
        "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-1-2-3-1000\n\n"
        "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\360 Wargaming Game "
        "Center] 1700000000\n#time=1da0c0c0c0c0c0c\n"
        "\"DisplayIcon\"=\"\\\"C:\\\\Program Files\\\\WGC\\\\wgc.exe\\\",0\"\n"
        "\"DisplayName\"=\"360 Wargaming Game Center\"\n\n";
    // user.reg sits at the prefix root on the host, so it is written with stdio rather than
    // prefix.write, which takes drive paths.
    std::FILE* f = std::fopen((prefix.root() + "/user.reg").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(reg.data(), 1, reg.size(), f);
    std::fclose(f);

    auto found = cli({"detect"});
    EXPECT_EQ(found.exit_code, 0) << found.out;
    EXPECT_EQ(found.out, "game_dir=D:\\Games\\WOT\ngame_version=1.10.0.4\n");
}

TEST_F(Cli, GameStatusFollowsTheClientAndStopEndsIt) {
    // `game stop` ends every client it sees by name: only ever in this program's own namespace.
    ASSERT_TRUE(test::in_own_pid_namespace());
    make_game("D:\\Games\\WOT");
    ASSERT_EQ(cli({"game-folder", "D:\\Games\\WOT"}).exit_code, 0);
    EXPECT_EQ(cli({"game", "status"}).out, "not running\n");
    {
        // Runs /bin/sleep 30 under the client's executable name, so status sees a running client
        // until stop ends it.
        test::ChildProcess client("/bin/sleep", "C:\\Games\\WOT\\WorldOfTanks.exe", {"30"});
        EXPECT_EQ(cli({"game", "status"}).out, "running\n");
        auto stop = cli({"game", "stop"});
        EXPECT_EQ(stop.exit_code, 0);
        EXPECT_EQ(stop.out, "not running\n");
        EXPECT_TRUE(client.ended());
    }
}

TEST_F(Cli, BadUsageExitsWithTwo) {
    // An unknown command, an unknown game subcommand, an unknown option and no arguments at all
    // each exit 2; the failure message names the first argument, or nothing for the empty case.
    for (std::vector<std::string> args : {std::vector<std::string>{"no-such-command"},
                                          {"game", "dance"},
                                          {"--no-such-option", "detect"},
                                          {}}) {
        EXPECT_EQ(cli(args).exit_code, 2) << (args.empty() ? "" : args[0]);
    }
}

TEST_F(Cli, AProgramFolderTheBoxMakesIsOwnerOnly) {
    namespace sfs = std::filesystem;
    // The folder and the folders above it that were missing.
    program_dir = prefix.root() + "/made/by/the/box";
    // The exit code is ignored: the run only makes the CLI create program_dir and its missing
    // parents.
    cli({"game-folder"});
    // Checks the topmost folder created and the leaf: after masking with perms::all, both must be
    // exactly owner_all (0700).
    for (const char* folder : {"/made", "/made/by/the/box"})
        EXPECT_EQ(sfs::status(prefix.root() + folder).permissions() & sfs::perms::all,
                  sfs::perms::owner_all)
            << folder;

    // A folder that is there already keeps its mode.
    program_dir = prefix.root() + "/shared";
    sfs::create_directory(program_dir);
    // The folder is made beforehand with 0750, a mode the CLI would not choose itself, so an
    // unchanged mode shows it left the folder alone.
    const auto mode = sfs::perms::owner_all | sfs::perms::group_read | sfs::perms::group_exec;
    sfs::permissions(program_dir, mode);
    cli({"game-folder"});
    EXPECT_EQ(sfs::status(program_dir).permissions() & sfs::perms::all, mode);
}

}  // namespace
}  // namespace xybox
