// SPDX-License-Identifier: GPL-3.0-or-later
// xybox-cli and the Wine prefixes of a player's home: the game found in whichever prefix holds it,
// a folder given by its host path taking its prefix, the prefix remembered for the next run, and
// `game-folder` without a folder only looking.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/run_process.h"
#include "support/temp_prefix.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;

std::string read_host(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A home with no prefix pinned ($WINEPREFIX unset), as on a player's machine.
class CliPrefixes : public ::testing::Test {
  protected:
    test::TempHome home;
    const std::string box = home.root() + "/box";

    test::ProcessResult cli(std::vector<std::string> args) {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--program-dir", box};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, home.environment());
    }
};

TEST_F(CliPrefixes, DetectFindsTheGameInABottleAndTheNextRunKeepsToIt) {
    home.add_prefix(".wine");  // an empty ~/.wine comes first and has no record
    const std::string bottle = home.add_prefix(".local/share/bottles/bottles/WoT");
    home.add_game(bottle, "C:\\Games\\World_of_Tanks_CN");

    auto found = cli({"detect"});
    ASSERT_EQ(found.exit_code, 0) << found.out << found.err;
    EXPECT_EQ(found.out, "game_dir=C:\\Games\\World_of_Tanks_CN\ngame_version=1.10.0.4\n");
    EXPECT_NE(found.err.find("Wine prefix " + bottle + "\n"), std::string::npos) << found.err;
    EXPECT_TRUE(stdfs::is_directory(bottle + "/drive_c/Games/World_of_Tanks_CN/res_xyBox/temp"));
    EXPECT_NE(read_host(box + "/config.ini").find("[Wine]\r\nPrefix=" + bottle + "\r\n"),
              std::string::npos);

    // Another run: "C:\..." is read in the remembered bottle, not in ~/.wine.
    auto shown = cli({"game-folder"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.out, found.out);
    EXPECT_NE(shown.err.find("Wine prefix " + bottle + "\n"), std::string::npos) << shown.err;
}

TEST_F(CliPrefixes, AHostPathInsideAPrefixTakesThatPrefix) {
    const std::string lutris = home.add_prefix("Games/world-of-tanks");
    test::write_host_file(lutris + "/drive_c/Games/WOT/version.xml",
                          "<version> v.1.10.0.4 #1</version>");

    auto set = cli({"game-folder", lutris + "/drive_c/Games/WOT"});
    ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
    EXPECT_EQ(set.out, "game_dir=C:\\Games\\WOT\ngame_version=1.10.0.4\n");
    EXPECT_NE(set.err.find("Wine prefix " + lutris + "\n"), std::string::npos) << set.err;
    EXPECT_EQ(read_host(box + "/config.ini"),
              "[Wot_CN]\r\nWotPath=C:\\Games\\WOT\r\n\r\n[Wine]\r\nPrefix=" + lutris +
                  "\r\nOwner=wine\r\n");

    // A program path typed later means a drive of that prefix.
    auto again = cli({"game-folder", "c:\\games\\wot"});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(again.out, "game_dir=c:\\games\\wot\ngame_version=1.10.0.4\n");
}

struct FileState {
    std::string bytes;
    ino_t inode = 0;
    timespec modified{};
    bool operator==(const FileState& o) const {
        return bytes == o.bytes && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

FileState file_state(const std::string& path) {
    FileState s;
    s.bytes = read_host(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        s.inode = st.st_ino;
        s.modified = st.st_mtim;
    }
    return s;
}

// Asking for the saved folder changes nothing: config.ini keeps its bytes and its file, and no
// folder is made in the game or beside the program.
TEST(CliGameFolder, WithoutAFolderItOnlyLooks) {
    test::TempPrefix prefix;
    const std::string box = prefix.root() + "/box";
    prefix.write("D:\\WOT\\version.xml", "<version> v.1.10.0.4 #1</version>");
    test::write_host_file(box + "/config.ini",
                          "; the player's own note\r\n[Wot_CN]\r\nWotPath=D:\\WOT\r\n");
    const FileState before = file_state(box + "/config.ini");

    auto shown = test::run_process({XYBOX_CLI_BIN, "--program-dir", box, "game-folder"},
                                   prefix.environment());

    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.out, "game_dir=D:\\WOT\ngame_version=1.10.0.4\n");
    EXPECT_TRUE(file_state(box + "/config.ini") == before) << read_host(box + "/config.ini");
    EXPECT_FALSE(prefix.exists("D:\\WOT\\res_xyBox"));
    EXPECT_FALSE(stdfs::exists(box + "/已下载目录"));
}

}  // namespace
}  // namespace xybox
