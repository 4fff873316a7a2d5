// SPDX-License-Identifier: GPL-3.0-or-later
// Plugin installs and uninstalls as transactions, driven through the real xybox-cli against
// xybox-server: a process killed at every step of an install, an uninstall and a reinstall (and
// its recovery killed in turn), a full disk, a folder that cannot be written, a journal that
// cannot be written, a forged journal, two processes at once, and file names that code page 936
// lacks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "formats/xml_tree.h"
#include "platform/files.h"
#include "plugins/registry/plugin_registry.h"
#include "support/cli_game_suite.h"
#include "support/run_process.h"
#include "support/sample_site.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "unit/plugins/plugin_test_support.h"
#include "util/codepage.h"

// Uninstalling first looks for a running WorldOfTanks.exe: these tests never run beside one that
// starts a stand-in client (the build gives such files one lock).
namespace xybox {
namespace {

namespace fsys = std::filesystem;
using namespace std::string_literals;

constexpr const char* kGame = test::kSuiteGame;
using test::read_host;
using test::write_host;
constexpr const char* kBusy = "information: 另一个插件操作正在进行，请稍后再试！";

std::string random_bytes(size_t n) {
    std::mt19937 gen(42);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

// A box site of its own: plugins made for these tests, packed by the server at its start.
class Site : public test::PluginSite {
  public:
    Site() {
        // A replaces the player's own file and brings a file that B replaces too.
        add("201", "7z",
            {{"res_mods/1.10.0.4/gui/player.xml", "A's"},
             {"res_mods/1.10.0.4/shared/cfg.xml", "A"},
             {"res_mods/1.10.0.4/a/one.txt", "1"},
             {"mods/1.10.0.4/a.wotmod", "a"}});
        add("202", "zip",
            {{"res_mods/1.10.0.4/shared/cfg.xml", "B"}, {"mods/1.10.0.4/b.wotmod", "b"}});
        // Names code page 936 has no bytes for.
        add("203", "7z",
            {{"res_mods/1.10.0.4/한국어/설정.xml", "ko"},
             {"mods/1.10.0.4/Größe_ñandú_😀.wotmod", "names"}});
        // Small enough for the staging folder, too big for a full res_mods.
        add("204", "zip",
            {{"res_mods/1.10.0.4/gui/player.xml", "D's"},
             {"res_mods/1.10.0.4/zz/big.bin", random_bytes(600 * 1024)}});
        // Bigger than a whole small game disk.
        add("205", "zip", {{"mods/1.10.0.4/huge.bin", random_bytes(3 * 1024 * 1024)}});
        // Many files, so that two installs overlap.
        std::vector<std::pair<std::string, std::string>> many;
        for (int i = 0; i < 1500; ++i)
            many.push_back({"res_mods/1.10.0.4/many/f" + std::to_string(i) + ".txt",
                            std::string(200, static_cast<char>('a' + i % 26))});
        add("206", "zip", many);
    }
};

class PluginTransaction : public test::CliGameSuite<Site> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        make_game_folder();
        ASSERT_EQ(cli({"game-folder", kGame}).exit_code, 0);
    }

    void make_game_folder() {
        prefix.write(std::string(kGame) + "\\version.xml",
                     "<?xml version=\"1.0\"?>\n<version.xml>\n"
                     "\t<version> v.1.10.0.4 #1234</version>\n</version.xml>\n");
        prefix.write(std::string(kGame) + "\\res_mods\\1.10.0.4\\gui\\player.xml", "the player's");
        prefix.write(std::string(kGame) + "\\mods\\1.10.0.4\\keep.wotmod", "kept");
    }

    test::ProcessResult install(const std::string& aid, long crash_after = 0) {
        return cli({"install", server_->url("/plugin/view.php?aid=" + aid),
                    server_->url("/plugin/download.php?aid=" + aid)},
                   crash_after);
    }
    // Installs a plugin that is installed already, answering the question with OK.
    test::ProcessResult reinstall(const std::string& aid, long crash_after = 0) {
        return cli({"--yes", "install", server_->url("/plugin/view.php?aid=" + aid),
                    server_->url("/plugin/download.php?aid=" + aid)},
                   crash_after);
    }
    int records_of(const std::string& aid) const {
        int n = 0;
        for (const PluginRecord& r : load_plugin_records(registry_file()))
            n += r.id == aid;
        return n;
    }
    fsys::path box_host() const { return game_host() / "res_xyBox"; }

    // The invariant after a kill: the registry parses, and every file that differs from
    // `before` is listed by a record.
    void expect_consistent(const std::map<std::string, std::string>& before) {
        XmlTree tree;
        const std::string file = registry_file();
        if (prefix.exists(file)) {
            ASSERT_TRUE(load_xml_file(tree, file)) << prefix.read(file);
        }
        std::set<std::string> listed;
        for (const PluginRecord& r : load_plugin_records(file))
            for (std::string f : r.files) {
                std::replace(f.begin(), f.end(), '\\', '/');
                listed.insert(f);
            }
        for (const auto& [path, data] : mod_files()) {
            auto it = before.find(path);
            if (it == before.end() || it->second != data) {
                EXPECT_TRUE(listed.count(path)) << path << " is nobody's";
            }
        }
    }

    // After the last uninstall: the player's folder exactly, and nothing of ours but the
    // registry, the lock file and the box's folders.
    void expect_back_to(const std::map<std::string, std::string>& before) {
        EXPECT_EQ(mod_files(), before);
        const fsys::path box = game_host() / "res_xyBox";
        EXPECT_FALSE(fsys::exists(box / "staging"));
        EXPECT_FALSE(fsys::exists(box / "transaction.journal"));
        EXPECT_TRUE(!fsys::exists(box / "backup") || fsys::is_empty(box / "backup"));
        EXPECT_TRUE(load_plugin_records(registry_file()).empty());
        for (auto it = fsys::recursive_directory_iterator(game_host());
             it != fsys::recursive_directory_iterator(); ++it)
            EXPECT_EQ(it->path().filename().string().find(".xybox-tmp-"), std::string::npos)
                << it->path();
    }

    // A front end's start finishes what a killed run left. It is killed in turn at its 1st,
    // 2nd, ... step, each time on what the last killed start left, until one completes;
    // `consistent` checks the folder after each kill. Gives the number of killed starts.
    long recover_killed_at_each_step(const std::function<void()>& consistent) {
        for (long m = 1; m < 100; ++m) {
            SCOPED_TRACE("recovery killed at step " + std::to_string(m));
            test::ProcessResult r = cli({"game-folder", kGame}, m);
            if (r.exit_code == 0)
                return m - 1;
            expect_killed(r);
            consistent();
            if (HasFailure())
                return 0;
        }
        ADD_FAILURE() << "the recovery never ran to its end";
        return 0;
    }

    // Runs `step` killed at its 1st, 2nd, ... step that changes the game folder, each time on the
    // game folder as `saved` holds it, until it runs to its end. After each kill, `consistent`
    // checks the folder, the recovery is killed at each of its own steps (checked the same way),
    // and `after_recovery` checks what the finished recovery left. Gives the number of steps (0
    // when a check failed).
    long for_each_kill_point(const fsys::path& saved,
                             const std::function<test::ProcessResult(long)>& step,
                             const std::function<void()>& consistent,
                             const std::function<void()>& after_recovery) {
        for (long n = 1; n < 400; ++n) {
            SCOPED_TRACE("killed at step " + std::to_string(n));
            fsys::remove_all(game_host());
            fsys::copy(saved, game_host(), fsys::copy_options::recursive);
            test::ProcessResult killed = step(n);
            if (killed.exit_code == 0)
                return n - 1;
            expect_killed(killed);
            consistent();
            recover_killed_at_each_step(consistent);
            after_recovery();
            if (HasFailure())
                return 0;
        }
        ADD_FAILURE() << "never ran to its end";
        return 0;
    }
    // A copy of the game folder as it is now, for for_each_kill_point.
    fsys::path save_game_folder() const {
        const fsys::path saved = fsys::path(prefix.root()) / "saved-game";
        fsys::copy(game_host(), saved, fsys::copy_options::recursive);
        return saved;
    }
};

// Killed at every step that changes the game folder, from unpacking to the last clean-up, an
// install leaves a folder whose uninstall brings back exactly what was there, and the next
// install works.
TEST_F(PluginTransaction, AnInstallKilledAtAnyStepCanBeUndoneAndRedone) {
    const std::map<std::string, std::string> before = mod_files();
    long kills = 0;
    const long steps = for_each_kill_point(
        save_game_folder(), [&](long n) { return install("201", n); },
        [&] { expect_consistent(before); },
        [&] {
            expect_consistent(before);
            test::ProcessResult undone = cli({"uninstall", "201"});
            EXPECT_TRUE(undone.exit_code == 0 || undone.exit_code == 1) << undone.out;
            expect_back_to(before);
            if (++kills % 5 == 1) {
                test::ProcessResult redone = install("201");
                EXPECT_EQ(redone.exit_code, 0) << redone.out << redone.err << error_log();
                EXPECT_EQ(read_host(game_host() / "res_mods/1.10.0.4/gui/player.xml"), "A's");
            }
        });
    std::cout << "install steps: " << steps << "\n";
    // Unpacking four files, the journal, the record, placing with one backup, the clean-up.
    EXPECT_GE(steps, 10);
}

// The same for a plugin the player installs from an archive of his own, packed in one wrapping
// folder: a kill anywhere between unpacking and the source's record leaves a folder whose
// uninstall brings back exactly what was there.
TEST_F(PluginTransaction, AnInstallFromAFileKilledAtAnyStepCanBeUndoneAndRedone) {
    const std::string archive = prefix.root() + "/downloads/forum_mod_v1.0.zip";
    test::write_test_archive(archive, test::ArchiveFormat::Zip,
                             {{"Forum Mod/res_mods/1.10.0.4/gui/player.xml", "F's"},
                              {"Forum Mod/res_mods/1.10.0.4/f/one.txt", "1"},
                              {"Forum Mod/mods/1.10.0.4/f.wotmod", "f"},
                              {"Forum Mod/readme.txt", "r"}});
    const std::string id = "local:forum_mod_v1.0.zip";
    const std::map<std::string, std::string> before = mod_files();
    long kills = 0;
    const long steps = for_each_kill_point(
        save_game_folder(),
        [&](long n) {
            return cli({"install-file", archive}, n);
        },
        [&] { expect_consistent(before); },
        [&] {
            expect_consistent(before);
            test::ProcessResult undone = cli({"uninstall", id});
            EXPECT_TRUE(undone.exit_code == 0 || undone.exit_code == 1) << undone.out;
            expect_back_to(before);
            if (++kills % 5 == 1) {
                test::ProcessResult redone = cli({"install-file", archive});
                EXPECT_EQ(redone.exit_code, 0) << redone.out << redone.err << error_log();
                EXPECT_EQ(read_host(game_host() / "res_mods/1.10.0.4/gui/player.xml"), "F's");
                EXPECT_EQ(records_of(id), 1);
            }
        });
    std::cout << "install-file steps: " << steps << "\n";
    EXPECT_GE(steps, 8);
}

// The same for an uninstall of the older of two plugins that share a file.
TEST_F(PluginTransaction, AnUninstallKilledAtAnyStepFinishesAndKeepsTheStack) {
    const std::map<std::string, std::string> before = mod_files();
    ASSERT_EQ(install("201").exit_code, 0);
    ASSERT_EQ(install("202").exit_code, 0);
    const long steps = for_each_kill_point(
        save_game_folder(),
        [&](long n) {
            return cli({"uninstall", "201"}, n);
        },
        [&] { expect_consistent(before); },
        [&] {
            expect_consistent(before);
            // The next run finishes the uninstall: B's file stays, the player's own is back.
            test::ProcessResult again = cli({"uninstall", "201"});
            EXPECT_TRUE(again.exit_code == 0 || again.exit_code == 1) << again.out;
            EXPECT_EQ(read_host(game_host() / "res_mods/1.10.0.4/shared/cfg.xml"), "B");
            EXPECT_EQ(read_host(game_host() / "res_mods/1.10.0.4/gui/player.xml"), "the player's");
            EXPECT_EQ(cli({"uninstall", "202"}).exit_code, 0);
            expect_back_to(before);
        });
    std::cout << "uninstall steps: " << steps << "\n";
    EXPECT_GE(steps, 6);
}

// A game folder on a disk too small for the plugin, and a res_mods on its own full disk: the
// install says it failed, exits 1, and leaves the folder as it was (the player's file that the
// plugin had already replaced is back), with the reason in the error log.
TEST_F(PluginTransaction, AFullDiskIsAFailureAndIsUndone) {
    struct Case {
        const char* name;
        const char* mount_at;  // below the game folder
        const char* size;
        const char* aid;
    };
    const Case cases[] = {
        {"whole game disk full", "", "1m", "205"},
        {"res_mods on its own full disk", "res_mods", "256k", "204"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(game_host());
        const fsys::path mount_point = game_host() / c.mount_at;
        fsys::create_directories(mount_point);
        const std::string options = std::string("size=") + c.size;
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0)
            FAIL() << "cannot mount a small file system (the tests run as root): "
                   << std::strerror(errno);
        struct Unmount {
            fsys::path at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{mount_point};
        make_game_folder();
        ASSERT_EQ(cli({"game-folder", kGame}).exit_code, 0);
        const std::map<std::string, std::string> before = mod_files();
        const std::string log_before = read_host(fsys::path(program_dir) / "错误日志.log");

        test::ProcessResult r = install(c.aid);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find("information: 安装失败，请重试！\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("安装完毕"), std::string::npos);
        EXPECT_EQ(mod_files(), before);
        EXPECT_EQ(read_host(game_host() / "res_mods/1.10.0.4/gui/player.xml"), "the player's");
        EXPECT_TRUE(load_plugin_records(registry_file()).empty());
        EXPECT_FALSE(fsys::exists(game_host() / "res_xyBox" / "staging"));
        EXPECT_FALSE(fsys::exists(game_host() / "res_xyBox" / "backup" / c.aid));
        const std::string log =
            codepage::gb18030_to_utf8(read_host(fsys::path(program_dir) / "错误日志.log"));
        EXPECT_GT(log.size(), log_before.size());
        EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    }
}

// The player's file cannot be put back (its folder is read-only): the uninstall says it failed,
// exits 1, and keeps the record, the backup and the journal; the next start, once the folder can
// be written again, finishes it from the journal. An install into that folder fails and is
// undone whole.
TEST_F(PluginTransaction, AFolderThatCannotBeWrittenNeverCostsThePlayersFile) {
    const std::map<std::string, std::string> before = mod_files();
    const fsys::path gui = game_host() / "res_mods/1.10.0.4/gui";
    const fsys::path backup = box_host() / "backup/201/res_mods/1.10.0.4/gui/player.xml";
    ASSERT_EQ(install("201").exit_code, 0);
    ASSERT_EQ(read_host(backup), "the player's");
    {
        test::ReadOnlyFolder read_only(gui);
        ASSERT_EQ(read_only.error(), "");
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            test::ProcessResult r = cli({"--yes", "uninstall", "201"});
            EXPECT_EQ(r.exit_code, 1) << r.out;
            EXPECT_NE(r.out.find("information: 卸载失败，请重试！\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("uninstalled"), std::string::npos) << r.out;
            EXPECT_EQ(records_of("201"), 1);
            EXPECT_EQ(read_host(backup), "the player's");
            EXPECT_TRUE(fsys::exists(box_host() / "transaction.journal"));
            EXPECT_EQ(read_host(gui / "player.xml"), "A's");
        }
        const std::string log = error_log();
        EXPECT_NE(log.find("res_mods\\1.10.0.4\\gui\\player.xml"), std::string::npos) << log;
        EXPECT_NE(log.find("Read-only file system"), std::string::npos) << log;
    }
    // Writable again: the next start finishes the uninstall from the journal.
    test::ProcessResult r = cli({"game-folder", kGame});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    expect_back_to(before);

    test::ReadOnlyFolder read_only(gui);
    ASSERT_EQ(read_only.error(), "");
    r = install("201");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("information: 安装失败，请重试！\n"), std::string::npos) << r.out;
    read_only.release();
    expect_back_to(before);
}

// A whole game folder that cannot be written (a read-only mount, a sandbox) is no busy folder:
// every plugin command says the folder cannot be written, names it and gives the system's
// reason; the uninstall never says the plugin is missing, and `list` still shows it. Once the
// folder can be written again, the uninstall works.
TEST_F(PluginTransaction, AReadOnlyGameFolderIsSaidSoAndThePluginStaysListed) {
    const std::map<std::string, std::string> before = mod_files();
    ASSERT_EQ(install("201").exit_code, 0);
    const std::map<std::string, std::string> installed = mod_files();
    const std::string unwritable =
        "information: 游戏目录无法写入，插件操作未执行："s + kGame + "（Read-only file system）\n";
    {
        test::ReadOnlyFolder read_only(game_host());
        ASSERT_EQ(read_only.error(), "");
        struct Case {
            const char* name;
            std::vector<std::string> args;
        };
        const Case cases[] = {
            {"uninstall", {"--yes", "uninstall", "201"}},
            {"install",
             {"install", server_->url("/plugin/view.php?aid=202"),
              server_->url("/plugin/download.php?aid=202")}},
            {"clear all", {"--yes", "clear-all"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            test::ProcessResult r = cli(c.args);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_NE(r.out.find(unwritable), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find(kBusy), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("no installed plugin"), std::string::npos) << r.out;
            EXPECT_EQ(mod_files(), installed);
        }
        test::ProcessResult listed = cli({"list"});
        EXPECT_EQ(listed.exit_code, 0) << listed.out;
        EXPECT_EQ(listed.out.rfind("201\t", 0), 0u) << listed.out;
        EXPECT_EQ(records_of("201"), 1);
    }
    test::ProcessResult r = cli({"--yes", "uninstall", "201"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(mod_files(), before);
}

// A reinstall keeps the old copy until the new one is in: a journal that cannot be written
// stops it before anything changed, and a download that fails leaves the old plugin as it was.
// Either way the old record keeps its backups, and its uninstall brings the player's file back.
// A reinstall that works replaces the record, and the player's file still comes back after it.
TEST_F(PluginTransaction, AReinstallThatCannotFinishKeepsTheOldCopy) {
    const std::map<std::string, std::string> before = mod_files();
    const fsys::path backup = box_host() / "backup/201/res_mods/1.10.0.4/gui/player.xml";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> mend;
        const char* message;
    };
    const Case cases[] = {
        {"the journal cannot be written",
         [&] { fsys::create_directories(box_host() / "transaction.journal" / "in-the-way"); },
         [&] { fsys::remove_all(box_host() / "transaction.journal"); },
         "information: 安装失败，请重试！\n"},
        {"the download fails",
         [&] {
             ASSERT_TRUE(server_->behave(
                 {.path = "/uploads/plugins/201.7z", .method = "GET", .status = 500}));
         },
         [&] { ASSERT_TRUE(server_->reset()); }, "下载失败，请重试！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(install("201").exit_code, 0);
        const std::map<std::string, std::string> installed = mod_files();
        c.spoil();
        test::ProcessResult r = reinstall("201");
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        c.mend();
        EXPECT_EQ(records_of("201"), 1);
        EXPECT_EQ(read_host(backup), "the player's");
        EXPECT_EQ(mod_files(), installed);
        r = cli({"uninstall", "201"});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        expect_back_to(before);
    }

    ASSERT_EQ(install("201").exit_code, 0);
    test::ProcessResult r = reinstall("201");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(records_of("201"), 1);
    EXPECT_EQ(read_host(backup), "the player's");
    EXPECT_EQ(cli({"uninstall", "201"}).exit_code, 0);
    expect_back_to(before);
}

// Killed at any step of a reinstall (and its recovery killed in turn), the folder holds the old
// copy or the new one, never neither, and the uninstall brings back the player's folder.
TEST_F(PluginTransaction, AReinstallKilledAtAnyStepLeavesOneOfTheTwo) {
    const std::map<std::string, std::string> before = mod_files();
    ASSERT_EQ(install("201").exit_code, 0);
    auto one_copy = [&] {
        expect_consistent(before);
        EXPECT_EQ(records_of("201"), 1);
    };
    const long steps = for_each_kill_point(
        save_game_folder(), [&](long n) { return reinstall("201", n); }, one_copy,
        [&] {
            one_copy();
            EXPECT_EQ(read_host(game_host() / "res_mods/1.10.0.4/gui/player.xml"), "A's");
            EXPECT_EQ(cli({"uninstall", "201"}).exit_code, 0);
            expect_back_to(before);
        });
    std::cout << "reinstall steps: " << steps << "\n";
    EXPECT_GE(steps, 10);
}

// A journal written by someone else, naming a file outside the game folder after a NUL byte
// (a check that stops at the NUL sees "res_mods"): the next start refuses those paths whole and
// touches nothing outside.
TEST_F(PluginTransaction, AForgedJournalWithANulTouchesNothingOutside) {
    const std::string outside = "res_mods\0\\..\\..\\..\\Other\\precious.txt"s;
    const std::string outside_folder = "res_mods\0\\..\\..\\..\\Other"s;
    struct Case {
        const char* name;
        std::string journal;
    };
    const Case cases[] = {
        {"an uninstall deletes it", "uninstall\n201\n1\n1\nD\t1\t" + outside + "\t\n"},
        {"an uninstall moves it in",
         "uninstall\n201\n1\n1\nM\t1\t" + outside + "\tres_mods\\1.10.0.4\\stolen.txt\n"},
        {"an uninstall moves over it",
         "uninstall\n201\n1\n1\nM\t1\tres_mods\\1.10.0.4\\gui\\player.xml\t" + outside + "\n"},
        {"an install's staging folder", "install\n201\n1\n" + outside_folder + "\n"},
        {"a reinstall",
         "reinstall\n201\n1\n1\nres_xyBox\\staging\\1-0\nt\n\n1\n2024\nD\t1\t" + outside + "\t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefix.write("D:\\Other\\precious.txt", "elsewhere");
        write_host(box_host() / "transaction.journal", "xybox-journal 1\n" + c.journal);
        const std::map<std::string, std::string> before = mod_files();
        test::ProcessResult r = cli({"game-folder", kGame});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(prefix.read("D:\\Other\\precious.txt"), "elsewhere");
        EXPECT_EQ(mod_files(), before);
    }
}

// A page that names the ID twice (once percent-encoded) reads as one plugin to the server and as
// another to the box: refused before anything is fetched or changed.
TEST_F(PluginTransaction, APageThatNamesTheIdTwiceIsRefused) {
    const std::map<std::string, std::string> before = mod_files();
    test::ProcessResult r = cli({"install", server_->url("/plugin/view.php?%61id=202&aid=201"),
                                 server_->url("/plugin/download.php?aid=201")});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("information: 插件地址有误，请刷新页面后重试！\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(mod_files(), before);
    EXPECT_TRUE(load_plugin_records(registry_file()).empty());
}

// Another process busy with the folder: install and uninstall change nothing and say so. Two
// real installs at once both end as what they report.
TEST_F(PluginTransaction, TwoProcessesNeverShareTheGameFolder) {
    ASSERT_EQ(install("202").exit_code, 0);
    const std::map<std::string, std::string> installed = mod_files();
    {
        const std::string lock = (game_host() / "res_xyBox" / "xybox.lock").string();
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        for (test::ProcessResult r : {install("201"), cli({"uninstall", "202"})}) {
            EXPECT_EQ(r.exit_code, 4) << r.out;
            EXPECT_NE(r.out.find(kBusy), std::string::npos) << r.out;
        }
        EXPECT_EQ(mod_files(), installed);
        ::close(fd);
    }
    ASSERT_EQ(cli({"uninstall", "202"}).exit_code, 0);

    const std::map<std::string, std::string> before = mod_files();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::ProcessResult first, second;
        std::thread other([&] { second = install("201"); });
        first = install("206");
        other.join();
        const std::vector<PluginRecord> records = load_plugin_records(registry_file());
        for (const auto& [aid, r] : {std::pair{"206", first}, std::pair{"201", second}}) {
            const bool recorded = std::any_of(records.begin(), records.end(),
                                              [&](const PluginRecord& p) { return p.id == aid; });
            if (r.exit_code == 0)
                EXPECT_TRUE(recorded) << aid << " said done but has no record";
            else
                EXPECT_NE(r.out.find(kBusy), std::string::npos) << r.out;
            if (recorded) {
                EXPECT_EQ(cli({"uninstall", aid}).exit_code, 0);
            }
        }
        EXPECT_EQ(mod_files(), before);
    }
}

// Names code page 936 lacks reach the registry and config.ini intact: the plugin uninstalls
// completely, and a game folder named in Hangul is the one the next start applies.
TEST_F(PluginTransaction, NamesOutsideCodePage936SurviveEveryFile) {
    const std::map<std::string, std::string> before = mod_files();
    ASSERT_EQ(install("203").exit_code, 0);
    EXPECT_EQ(read_host(game_host() / "res_mods/1.10.0.4/한국어/설정.xml"), "ko");
    const std::vector<PluginRecord> records = load_plugin_records(registry_file());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].files, (std::vector<std::string>{"mods\\1.10.0.4\\Größe_ñandú_😀.wotmod",
                                                          "res_mods\\1.10.0.4\\한국어\\설정.xml"}));
    EXPECT_EQ(cli({"uninstall", "203"}).exit_code, 0);
    EXPECT_EQ(mod_files(), before);

    const std::string hangul = "D:\\Games\\한국 Tank";
    prefix.write(hangul + "\\version.xml",
                 "<?xml version=\"1.0\"?>\n<version.xml>\n"
                 "\t<version> v.1.10.0.4 #1234</version>\n</version.xml>\n");
    ASSERT_EQ(cli({"game-folder", hangul}).exit_code, 0);
    // A later run applies the saved folder: the plugin lands in the Hangul folder.
    ASSERT_EQ(install("202").exit_code, 0);
    EXPECT_TRUE(fsys::exists(prefix.host(hangul + "\\mods\\1.10.0.4\\b.wotmod")));
    EXPECT_FALSE(fsys::exists(prefix.host("D:\\Games\\?? Tank")));
}

}  // namespace
}  // namespace xybox
