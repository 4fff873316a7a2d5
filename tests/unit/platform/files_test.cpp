// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/shell.h"
#include "support/temp_prefix.h"
#include "support/wait.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

class FilesTest : public ::testing::Test {
  protected:
    test::TempPrefix prefix;
};

TEST_F(FilesTest, ExistenceTellsFilesFromFolders) {
    prefix.write("C:\\Games\\WOT\\version.xml", "v");
    prefix.make_dirs("C:\\Games\\WOT\\a_folder");
    struct Case {
        const char* path;
        bool dir, file;
    };
    const Case cases[] = {
        {"C:\\Games\\WOT", true, false},
        {"C:\\games\\wot\\", true, false},
        {"C:\\Games\\WOT\\version.xml", false, true},
        {"C:\\GAMES\\WOT\\VERSION.XML", false, true},
        {"C:\\Games\\WOT\\version.xml\\", false, false},
        {"C:\\Games\\WOT\\missing", false, false},
        {"Q:\\Games", false, false},
        {"", false, false},
        // Wildcards: the first match in enumeration order decides.
        {"C:\\Games\\WOT\\*.xml", false, true},
        {"C:\\Games\\WOT\\*", false, false},  // "a_folder" comes first
        {"C:\\Games\\WOT\\*.dds", false, false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(directory_exists(k.path), k.dir) << k.path;
        EXPECT_EQ(file_exists(k.path), k.file) << k.path;
    }
}

TEST_F(FilesTest, CreateDirectoryChainBuildsEveryMissingLevel) {
    EXPECT_TRUE(create_directory_chain("C:/a/b"));
    EXPECT_TRUE(stdfs::is_directory(prefix.root() + "/drive_c/a/b"));

    prefix.make_dirs("D:\\Games");
    EXPECT_TRUE(create_directory_chain("D:\\Games\\WOT\\res_xyBox\\pic"));
    EXPECT_TRUE(directory_exists("D:\\Games\\WOT\\res_xyBox\\pic"));
    EXPECT_TRUE(create_directory_chain("d:\\games\\wot\\RES_XYBOX\\pic\\"));  // exists: fine
    EXPECT_FALSE(stdfs::exists(prefix.root() + "/drive_d/games"));  // resolved, not duplicated

    prefix.write("C:\\file", "x");
    EXPECT_FALSE(create_directory_chain("C:\\file\\sub"));  // a file stands in the way
    EXPECT_FALSE(create_directory_chain("ab"));
    EXPECT_FALSE(create_directory_chain("Q:\\x\\y"));
}

TEST_F(FilesTest, FindFilesListsFilesFolderByFolder) {
    prefix.write("C:\\pkg\\README", "");
    prefix.write("C:\\pkg\\b.TXT", "");
    prefix.write("C:\\pkg\\a.dat", "");
    prefix.write("C:\\pkg\\sub\\x.txt", "");
    prefix.write("C:\\pkg\\sub\\deeper\\y.txt", "");
    prefix.write("C:\\pkg\\Sub2\\z.txt", "");
    prefix.make_dirs("C:\\pkg\\empty");

    int pumps = 0;
    auto pump = [&pumps] { ++pumps; };
    Strings all = find_files("C:\\pkg", "*.*", true, true, pump);
    EXPECT_EQ(all,
              (Strings{"C:\\pkg\\a.dat", "C:\\pkg\\b.TXT", "C:\\pkg\\README", "C:\\pkg\\sub\\x.txt",
                       "C:\\pkg\\sub\\deeper\\y.txt", "C:\\pkg\\Sub2\\z.txt"}));
    EXPECT_EQ(pumps, 6 + 4);  // every file and every sub-folder (sub, deeper, Sub2, empty)

    struct Case {
        const char* folder;
        const char* patterns;
        bool full, recursive;
        Strings expected;
    };
    const Case cases[] = {
        {"C:\\pkg\\", "*.txt|README", false, false, {"b.TXT", "README"}},
        {"C:\\pkg", "*.txt", false, true, {"b.TXT", "x.txt", "y.txt", "z.txt"}},
        {"C:\\pkg", "\\*.dat", true, false, {"C:\\pkg\\a.dat"}},  // pattern with a separator
        {"C:\\pkg", "*.dds", true, true, {}},
        {"C:\\missing", "*.*", true, true, {}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(find_files(k.folder, k.patterns, k.full, k.recursive, pump), k.expected)
            << k.folder << " " << k.patterns;
}

TEST_F(FilesTest, FindFilesDoesNotLoopThroughALinkedFolder) {
    prefix.write("C:\\pkg\\sub\\x.txt", "");
    stdfs::create_symlink(prefix.host("C:\\pkg"), prefix.host("C:\\pkg\\sub\\up"));
    EXPECT_EQ(find_files("C:\\pkg", "*.*", false, true, [] {}), Strings{"x.txt"});
}

TEST_F(FilesTest, CopyFolderMergesAndOverwrites) {
    prefix.write("C:\\src\\res_mods\\1.0\\a.dds", "new a");
    prefix.write("C:\\src\\b.txt", "new b");
    prefix.make_dirs("C:\\src\\empty");
    prefix.write("D:\\game\\b.txt", "old b");
    prefix.write("D:\\game\\keep.txt", "keep");
    prefix.write("D:\\game\\RES_MODS\\1.0\\other.dds", "other");

    copy_folder("C:\\src", "D:\\game");
    EXPECT_EQ(prefix.read("D:\\game\\b.txt"), "new b");
    EXPECT_EQ(prefix.read("D:\\game\\keep.txt"), "keep");
    EXPECT_EQ(prefix.read("D:\\game\\RES_MODS\\1.0\\a.dds"), "new a");  // merged into RES_MODS
    EXPECT_EQ(prefix.read("D:\\game\\RES_MODS\\1.0\\other.dds"), "other");
    EXPECT_TRUE(directory_exists("D:\\game\\empty"));
    EXPECT_FALSE(prefix.exists("D:\\game\\src"));       // contents merge, the folder does not nest
    EXPECT_EQ(prefix.read("C:\\src\\b.txt"), "new b");  // source untouched

    copy_folder("C:\\src", "D:\\fresh\\target");  // a missing destination is created
    EXPECT_EQ(prefix.read("D:\\fresh\\target\\res_mods\\1.0\\a.dds"), "new a");
}

TEST_F(FilesTest, DeleteTreeRefusesRootsAndKeepsLinkTargets) {
    prefix.write("C:\\keep\\x.txt", "x");
    prefix.write("D:\\outside\\canary.txt", "alive");
    prefix.write("C:\\tree\\ro.txt", "r");
    ASSERT_TRUE(fs::set_read_only("C:\\tree\\ro.txt", true));
    stdfs::create_symlink(prefix.host("D:\\outside"), prefix.host("C:\\tree\\link"));

    struct Refused {
        const char* path;
    };
    const Refused refused[] = {{""},        {"\\"},     {"\\tree"},      {"C:"},
                               {"C:\\"},    {"C:\\\\"}, {"C:\\missing"}, {"C:\\keep\\x.txt"},
                               {"Q:\\tree"}};
    for (const Refused& k : refused)
        EXPECT_FALSE(delete_tree(k.path)) << k.path;
    EXPECT_EQ(prefix.read("C:\\keep\\x.txt"), "x");

    EXPECT_TRUE(delete_tree("C:\\TREE"));
    EXPECT_FALSE(prefix.exists("C:\\tree"));
    EXPECT_EQ(prefix.read("D:\\outside\\canary.txt"), "alive");
}

// A stand-in Wine that records how it was called.
class ShellOpenTest : public FilesTest {
  protected:
    void SetUp() override {
        if (const char* w = std::getenv("WINE"))
            old_wine_ = w, had_wine_ = true;
        out_ = prefix.root() + "/wine-args";
        script_ = prefix.root() + "/fake-wine";
        std::string body =
            "#!/bin/sh\n{ echo \"$WINEPREFIX\"; for a in \"$@\"; do echo \"$a\"; done; } > " +
            out_ + ".tmp && mv " + out_ + ".tmp " + out_ + "\n";
        FILE* f = std::fopen(script_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(body.c_str(), f);
        std::fclose(f);
        ::chmod(script_.c_str(), 0755);
        setenv("WINE", script_.c_str(), 1);
    }
    void TearDown() override {
        if (had_wine_)
            setenv("WINE", old_wine_.c_str(), 1);
        else
            unsetenv("WINE");
    }
    // The recorded call, once the detached process has written it.
    Strings recorded() {
        test::wait_until([&] { return stdfs::exists(out_); }, std::chrono::seconds(5),
                         std::chrono::milliseconds(25));
        Strings lines;
        FILE* f = std::fopen(out_.c_str(), "r");
        if (f == nullptr)
            return lines;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, f) != nullptr) {
            std::string line = buf;
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            lines.push_back(line);
        }
        std::fclose(f);
        return lines;
    }
    std::string out_, script_, old_wine_;
    bool had_wine_ = false;
};

TEST_F(ShellOpenTest, ProgramsRunThroughWineDetached) {
    prefix.write("C:\\ProgramData\\OGRE\\OBcleaner.cmd", "@echo off\r\n");
    EXPECT_TRUE(shell_open_file("C:\\programdata\\ogre\\OBCLEANER.CMD", "-a \"b c\"", 1));
    EXPECT_EQ(recorded(),
              (Strings{prefix.root(), "start", "/min", "/unix",
                       prefix.host("C:\\ProgramData\\OGRE\\OBcleaner.cmd"), "-a", "b c"}));
}

TEST_F(ShellOpenTest, OnlyAMissingFileFails) {
    EXPECT_FALSE(shell_open_file("", "", 0));
    EXPECT_FALSE(shell_open_file("C:\\Games\\WOT\\wgc_api.exe", "", 0));
    EXPECT_FALSE(shell_open_file("Q:\\x.exe", "", 0));
    EXPECT_FALSE(stdfs::exists(out_));  // nothing was started

    // Folders, other files and web addresses go to the desktop's opener; an address is no path.
    prefix.make_dirs("C:\\Games\\WOT");
    prefix.write("C:\\readme.txt", "");
    struct Case {
        const char* target;
        Strings command;
    };
    const Case cases[] = {
        {"C:\\games\\wot", {"xdg-open", prefix.host("C:\\Games\\WOT")}},
        {"C:\\readme.txt", {"xdg-open", prefix.host("C:\\readme.txt")}},
        {"https://box.example/update", {"xdg-open", "https://box.example/update"}},
        {"HTTP://box.example/a?b=1", {"xdg-open", "HTTP://box.example/a?b=1"}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(shell::command_for(k.target, "", 0), k.command) << k.target;
}

TEST(ShellCommandLine, SplitsLikeWindows) {
    struct Case {
        const char* text;
        Strings args;
    };
    const Case cases[] = {
        {"", {}},
        {"  a   b ", {"a", "b"}},
        {"\"C:\\Program Files\\x\" -y", {"C:\\Program Files\\x", "-y"}},
        {"a\\\\b \\\"q\\\"", {"a\\\\b", "\"q\""}},
        {"\"a\\\\\" b", {"a\\", "b"}},
        {"\"\"", {""}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(shell::split_command_line(k.text), k.args) << k.text;
}

}  // namespace
}  // namespace xybox
