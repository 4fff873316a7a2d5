// SPDX-License-Identifier: GPL-3.0-or-later
// A game patch moves the game to a new version folder: the real xybox-cli, against xybox-server,
// moves three installed plugins there in one answer (the question when the folder is applied,
// and the migrate command), is killed at every step of the move and at every step of the
// recovery after it, and fails on a new folder it cannot write, putting everything back.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "formats/xml_tree.h"
#include "platform/files.h"
#include "plugins/registry/plugin_registry.h"
#include "support/cli_game_suite.h"
#include "support/run_process.h"
#include "support/sample_site.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "util/codepage.h"

namespace xybox {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kGame = test::kSuiteGame;
using test::read_host;
using test::write_host;
constexpr const char* kQuestion =
    "question: 游戏已更新到 1.10.1.0，有 3 "
    "个插件还在旧版本目录（1.10.0.4）中，是否迁移到新版本目录？\n";
constexpr const char* kDone = "information: 插件迁移完毕！共迁移 3 个插件。\n";
constexpr const char* kFailed = "information: 插件迁移失败，请重试！\n";
// A version that leads from res_mods\<version> to a folder beside the game folder.
constexpr const char* kClimbingVersion = "1.10.1.0\\..\\..\\..\\escaped";

// Three plugins made for the 1.10.0.4 folders: 301 over the player's file, 302 over a file of
// 301, 303 over a file the 1.10.1.0 folder has of its own.
class Site : public test::PluginSite {
  public:
    Site() {
        add("301", "7z",
            {{"res_mods/1.10.0.4/gui/player.xml", "301's"},
             {"res_mods/1.10.0.4/shared/cfg.xml", "301"},
             {"mods/1.10.0.4/a.wotmod", "a"}});
        add("302", "zip",
            {{"res_mods/1.10.0.4/shared/cfg.xml", "302"}, {"mods/1.10.0.4/b.wotmod", "b"}});
        add("303", "7z",
            {{"res_mods/1.10.0.4/gui/game.xml", "303's"}, {"res_mods/1.10.0.4/c/only.txt", "c"}});
        // A package that carries a version.xml of its own, whose version climbs out of the game
        // folder, and a file beside res_mods.
        add("304", "zip",
            {{"version.xml", std::string("<version.xml>\n\t<version> v.") + kClimbingVersion +
                                 " #1</version>\n</version.xml>\n"},
             {"readme.txt", "read me"},
             {"res_mods/1.0/autostart.desktop", "304's"}});
    }
};

class PluginMigration : public test::CliGameSuite<Site> {
  protected:
    // The player's folder, the three plugins installed for 1.10.0.4, then the patch.
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        set_version("1.10.0.4");
        prefix.write(std::string(kGame) + "\\res_mods\\1.10.0.4\\gui\\player.xml", "the player's");
        prefix.write(std::string(kGame) + "\\mods\\1.10.0.4\\keep.wotmod", "kept");
        prefix.write(std::string(kGame) + "\\res_mods\\1.10.1.0\\gui\\game.xml", "the game's own");
        original = mod_files();
        ASSERT_EQ(cli({"game-folder", kGame}).exit_code, 0);
        for (const std::string aid : {"301", "302", "303"}) {
            test::ProcessResult r = cli({"install", server_->url("/plugin/view.php?aid=" + aid),
                                         server_->url("/plugin/download.php?aid=" + aid)});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        set_version("1.10.1.0");
        installed = mod_files();
    }

    void set_version(const std::string& v) {
        prefix.write(std::string(kGame) + "\\version.xml",
                     "<?xml version=\"1.0\"?>\n<version.xml>\n\t<version> v." + v +
                         " #1234</version>\n</version.xml>\n");
    }

    std::string game_file(const std::string& rel) const { return read_host(game_host() / rel); }
    std::string config() const {
        return codepage::gb18030_to_utf8(read_host(fsys::path(program_dir) / "config.ini"));
    }

    // The invariant after a kill: the registry parses, and every file that is not the player's
    // own as it was before any plugin came is listed by a record.
    void expect_consistent() {
        if (prefix.exists(registry_file())) {
            XmlTree tree;
            ASSERT_TRUE(load_xml_file(tree, registry_file())) << prefix.read(registry_file());
        }
        std::set<std::string> listed;
        for (const PluginRecord& r : load_plugin_records(registry_file()))
            for (std::string f : r.files) {
                std::replace(f.begin(), f.end(), '\\', '/');
                listed.insert(f);
            }
        for (const auto& [path, data] : mod_files()) {
            auto it = original.find(path);
            if (it == original.end() || it->second != data) {
                EXPECT_TRUE(listed.count(path)) << path << " is nobody's";
            }
        }
    }

    // The migrated folder: each plugin in the new folder, only the player's files in the old.
    void expect_migrated() {
        EXPECT_EQ(game_file("res_mods/1.10.1.0/gui/player.xml"), "301's");
        EXPECT_EQ(game_file("res_mods/1.10.1.0/shared/cfg.xml"), "302");
        EXPECT_EQ(game_file("res_mods/1.10.1.0/gui/game.xml"), "303's");
        EXPECT_EQ(game_file("res_mods/1.10.1.0/c/only.txt"), "c");
        EXPECT_EQ(game_file("mods/1.10.1.0/a.wotmod"), "a");
        EXPECT_EQ(game_file("mods/1.10.1.0/b.wotmod"), "b");
        std::map<std::string, std::string> old;
        for (const auto& [path, data] : mod_files())
            if (path.find("1.10.0.4") != std::string::npos)
                old[path] = data;
        EXPECT_EQ(old, (std::map<std::string, std::string>{
                           {"mods/1.10.0.4/keep.wotmod", "kept"},
                           {"res_mods/1.10.0.4/gui/player.xml", "the player's"}}));
        for (const PluginRecord& r : load_plugin_records(registry_file()))
            for (const std::string& f : r.files)
                EXPECT_EQ(f.find("1.10.0.4"), std::string::npos) << r.id << ": " << f;
    }

    // Uninstalls the three, checking what each one brings back, and ends at the player's folder.
    void expect_uninstalls_restore() {
        test::ProcessResult r = cli({"uninstall", "302"});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(game_file("res_mods/1.10.1.0/shared/cfg.xml"), "301");
        r = cli({"uninstall", "303"});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(game_file("res_mods/1.10.1.0/gui/game.xml"), "the game's own");
        r = cli({"uninstall", "301"});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(mod_files(), original);
        EXPECT_TRUE(load_plugin_records(registry_file()).empty());
        const fsys::path box = game_host() / "res_xyBox";
        EXPECT_FALSE(fsys::exists(box / "staging"));
        EXPECT_FALSE(fsys::exists(box / "transaction.journal"));
        EXPECT_TRUE(!fsys::exists(box / "backup") || fsys::is_empty(box / "backup"));
    }

    std::map<std::string, std::string> original;   // the player's folder, no plugin yet
    std::map<std::string, std::string> installed;  // the three plugins in the old folders
};

// Applying the patched folder asks once; Yes moves all three, the answer is remembered and not
// asked again. Afterwards each uninstall restores exactly what was there.
TEST_F(PluginMigration, TheQuestionOnApplyingTheFolderMovesAllThreeOnce) {
    // Where nobody can answer (no terminal, no --yes) nothing is asked and nothing remembered.
    test::ProcessResult quiet = cli({"list"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out.find("question:"), std::string::npos) << quiet.out;
    EXPECT_EQ(mod_files(), installed);

    test::ProcessResult asked = cli({"--yes", "list"});
    EXPECT_EQ(asked.exit_code, 0) << asked.out << asked.err;
    EXPECT_EQ(asked.out.substr(0, asked.out.find('\n') + 1), kQuestion) << asked.out;
    EXPECT_NE(asked.out.find(kDone), std::string::npos) << asked.out;
    EXPECT_NE(config().find("[Plugins]\r\nMigratedVersion=1.10.1.0"), std::string::npos)
        << config();
    expect_migrated();

    // The old folders get a plugin file again (copied by hand): the answer for 1.10.1.0 stands.
    write_host(game_host() / "res_mods/1.10.0.4/shared/cfg.xml", "by hand");
    test::ProcessResult again = cli({"--yes", "list"});
    EXPECT_EQ(again.out.find("question:"), std::string::npos) << again.out;
    fsys::remove(game_host() / "res_mods/1.10.0.4/shared/cfg.xml");
    fsys::remove(game_host() / "res_mods/1.10.0.4/shared");
    expect_uninstalls_restore();
}

// `xybox-cli migrate`: answered by --yes; without an answer nothing moves; with nothing left in
// an old folder it says so.
TEST_F(PluginMigration, TheMigrateCommandAsksAndMoves) {
    test::ProcessResult declined = cli({"migrate"});
    EXPECT_EQ(declined.exit_code, 3) << declined.out;
    EXPECT_EQ(declined.out, kQuestion);
    EXPECT_EQ(mod_files(), installed);
    EXPECT_EQ(config().find("MigratedVersion"), std::string::npos) << config();

    test::ProcessResult moved = cli({"--yes", "migrate"});
    EXPECT_EQ(moved.exit_code, 0) << moved.out << moved.err;
    EXPECT_EQ(moved.out, std::string(kQuestion) + kDone);
    expect_migrated();

    test::ProcessResult nothing = cli({"--yes", "migrate"});
    EXPECT_EQ(nothing.exit_code, 0);
    EXPECT_EQ(nothing.out, "information: no plugin is in an old version folder\n");
    expect_uninstalls_restore();
}

// Killed at every step of the migration, and its recovery (a front end's start) killed at each
// of its own steps in turn: after each kill the folder is consistent, and once recovered the
// migration is done (or done by asking again), and uninstalling brings back the player's folder.
TEST_F(PluginMigration, AMigrationKilledAtAnyStepIsFinishedOrUndone) {
    const fsys::path saved = fsys::path(prefix.root()) / "saved-game";
    fsys::copy(game_host(), saved, fsys::copy_options::recursive);
    long steps = 0;
    for (long n = 1; n < 200; ++n) {
        SCOPED_TRACE("killed at step " + std::to_string(n));
        fsys::remove_all(game_host());
        fsys::copy(saved, game_host(), fsys::copy_options::recursive);
        test::ProcessResult killed = cli({"--yes", "migrate"}, n);
        if (killed.exit_code == 0) {
            steps = n - 1;
            break;
        }
        expect_killed(killed);
        expect_consistent();
        bool recovered = false;
        for (long m = 1; m < 200 && !recovered && !HasFailure(); ++m) {
            SCOPED_TRACE("recovery killed at step " + std::to_string(m));
            test::ProcessResult r = cli({"game-folder", kGame}, m);
            recovered = r.exit_code == 0;
            if (!recovered) {
                expect_killed(r);
                expect_consistent();
            }
        }
        ASSERT_TRUE(recovered);
        EXPECT_FALSE(fsys::exists(game_host() / "res_xyBox" / "transaction.journal"));
        test::ProcessResult done = cli({"--yes", "migrate"});
        EXPECT_EQ(done.exit_code, 0) << done.out << done.err << error_log();
        expect_migrated();
        expect_uninstalls_restore();
        if (HasFailure())
            return;
    }
    std::cout << "migration steps: " << steps << "\n";
    // The journal, nine files out to the holding folder and nine into place, its phase, the
    // registry, the clean-up.
    EXPECT_GE(steps, 20);
}

// The new version's folder cannot be written (a read-only mount, as root): the migration says it
// failed, puts every file back, keeps the registry and the question, and logs the reason; once
// the folder can be written it goes through.
TEST_F(PluginMigration, AnUnwritableNewFolderIsAFailureAndIsUndone) {
    // Nothing lies in the way there, so the first write into the folder is what fails.
    fsys::remove_all(game_host() / "res_mods/1.10.1.0/gui");
    const std::map<std::string, std::string> before = mod_files();
    const std::string registry = prefix.read(registry_file());
    {
        test::ReadOnlyFolder read_only(game_host() / "res_mods/1.10.1.0");
        ASSERT_EQ(read_only.error(), "");
        test::ProcessResult r = cli({"--yes", "migrate"});
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.out, std::string(kQuestion) + kFailed);
        EXPECT_EQ(mod_files(), before);
        EXPECT_EQ(prefix.read(registry_file()), registry);
        EXPECT_FALSE(fsys::exists(game_host() / "res_xyBox" / "transaction.journal"));
        EXPECT_FALSE(fsys::exists(game_host() / "res_xyBox" / "staging"));
        EXPECT_EQ(config().find("MigratedVersion"), std::string::npos) << config();
        EXPECT_NE(error_log().find("Read-only file system"), std::string::npos) << error_log();
    }
    test::ProcessResult r = cli({"--yes", "migrate"});
    EXPECT_EQ(r.exit_code, 0) << r.out << error_log();
    EXPECT_EQ(game_file("res_mods/1.10.1.0/shared/cfg.xml"), "302");
}

// The same failure killed at every step, the recovery killed at each of its own: whichever way
// the journal points when the process dies (placing, or putting back), the next start ends with
// every file back where it was and the records as they were.
TEST_F(PluginMigration, AFailingMigrationKilledAtAnyStepEndsPutBack) {
    fsys::remove_all(game_host() / "res_mods/1.10.1.0/gui");
    const std::map<std::string, std::string> before = mod_files();
    const std::string registry = prefix.read(registry_file());
    const fsys::path saved = fsys::path(prefix.root()) / "saved-game";
    fsys::copy(game_host(), saved, fsys::copy_options::recursive);
    long steps = 0;
    for (long n = 1; n < 200; ++n) {
        SCOPED_TRACE("killed at step " + std::to_string(n));
        fsys::remove_all(game_host());
        fsys::copy(saved, game_host(), fsys::copy_options::recursive);
        test::ReadOnlyFolder read_only(game_host() / "res_mods/1.10.1.0");
        ASSERT_EQ(read_only.error(), "");
        test::ProcessResult killed = cli({"--yes", "migrate"}, n);
        if (killed.exit_code == 1) {
            EXPECT_NE(killed.out.find(kFailed), std::string::npos) << killed.out;
            steps = n - 1;
            break;
        }
        expect_killed(killed);
        expect_consistent();
        bool recovered = false;
        for (long m = 1; m < 200 && !recovered && !HasFailure(); ++m) {
            SCOPED_TRACE("recovery killed at step " + std::to_string(m));
            test::ProcessResult r = cli({"game-folder", kGame}, m);
            recovered = r.exit_code == 0;
            if (!recovered) {
                expect_killed(r);
                expect_consistent();
            }
        }
        ASSERT_TRUE(recovered);
        EXPECT_EQ(mod_files(), before);
        EXPECT_EQ(prefix.read(registry_file()), registry);
        EXPECT_FALSE(fsys::exists(game_host() / "res_xyBox" / "transaction.journal"));
        EXPECT_FALSE(fsys::exists(game_host() / "res_xyBox" / "staging"));
        if (HasFailure())
            return;
    }
    std::cout << "steps of a failing migration: " << steps << "\n";
    // The journal, the records, files out, the failed placing, and back.
    EXPECT_GE(steps, 15);
}

// Everything below D:\Games but the game folder: where a version that climbs out would lead.
std::set<std::string> beside_game(const fsys::path& games, const fsys::path& game) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fsys::recursive_directory_iterator(games, ec);
         it != fsys::recursive_directory_iterator(); ++it) {
        if (it->path() == game) {
            it.disable_recursion_pending();
            continue;
        }
        out.insert(fsys::relative(it->path(), games).string());
    }
    return out;
}

// A package with a version.xml at its top cannot replace the game's: only res_mods and mods are
// placed and recorded, and the closing message says how many files were left out. Then the
// same version.xml put into the game folder by other means: a version that is no plain version
// name counts as unknown; the question's Yes, the migrate command and clearing all write nothing
// outside the game folder.
TEST_F(PluginMigration, NoVersionFileLeadsTheBoxOutOfTheGameFolder) {
    const fsys::path games = game_host().parent_path();
    const std::set<std::string> outside = beside_game(games, game_host());
    const std::string version_file = game_file("version.xml");

    test::ProcessResult r = cli({"install", server_->url("/plugin/view.php?aid=304"),
                                 server_->url("/plugin/download.php?aid=304")});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("information: 安装完毕！（压缩包中有 2 个文件不在 res_mods 或 mods "
                         "中，未安装）\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(game_file("version.xml"), version_file);
    EXPECT_FALSE(fsys::exists(game_host() / "readme.txt"));
    EXPECT_EQ(game_file("res_mods/1.0/autostart.desktop"), "304's");
    for (const PluginRecord& rec : load_plugin_records(registry_file()))
        if (rec.id == "304") {
            EXPECT_EQ(rec.files, std::vector<std::string>{"res_mods\\1.0\\autostart.desktop"});
        }

    // The game's version is still 1.10.1.0: Yes moves all four plugins into its folders.
    r = cli({"--yes", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("information: 插件迁移完毕！共迁移 4 个插件。\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(game_file("res_mods/1.10.1.0/autostart.desktop"), "304's");
    EXPECT_EQ(beside_game(games, game_host()), outside);

    // The same file in the game folder: the version is unknown, as with no version.xml.
    write_host(game_host() / "version.xml",
               read_host(fsys::path(site_->dir()) / "plugins/304/files/version.xml"));
    const std::string registry = prefix.read(registry_file());
    r = cli({"game-folder"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("game_version=\n"), std::string::npos) << r.out;
    r = cli({"--yes", "migrate"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("information: the game's version is unknown"), std::string::npos) << r.out;
    EXPECT_NE(error_log().find("游戏版本号无法识别"), std::string::npos) << error_log();
    EXPECT_EQ(prefix.read(registry_file()), registry);
    r = cli({"--yes", "clear-all"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(fsys::is_directory(game_host() / "res_mods"));
    EXPECT_TRUE(fsys::is_directory(game_host() / "mods"));
    EXPECT_EQ(beside_game(games, game_host()), outside);
}

// The player linked the new version folders to the old ones (res_mods\1.10.1.0 -> 1.10.0.4): the
// plugins' files are where the game looks already. The migration changes the records only, the
// game still sees every file, and each uninstall afterwards restores what the player had.
TEST_F(PluginMigration, ALinkedVersionFolderChangesTheRecordsOnly) {
    fsys::remove_all(game_host() / "res_mods/1.10.1.0");
    fsys::remove_all(game_host() / "mods/1.10.1.0");
    fsys::create_directory_symlink("1.10.0.4", game_host() / "res_mods/1.10.1.0");
    fsys::create_directory_symlink("1.10.0.4", game_host() / "mods/1.10.1.0");
    const std::map<std::string, std::string> linked = mod_files();

    test::ProcessResult r = cli({"--yes", "migrate"});
    EXPECT_EQ(r.exit_code, 0) << r.out << error_log();
    EXPECT_NE(r.out.find(kDone), std::string::npos) << r.out;
    EXPECT_EQ(mod_files(), linked);
    EXPECT_EQ(game_file("res_mods/1.10.1.0/gui/player.xml"), "301's");
    EXPECT_EQ(game_file("res_mods/1.10.1.0/shared/cfg.xml"), "302");
    EXPECT_EQ(game_file("res_mods/1.10.1.0/gui/game.xml"), "303's");
    EXPECT_EQ(game_file("mods/1.10.1.0/b.wotmod"), "b");
    for (const PluginRecord& rec : load_plugin_records(registry_file()))
        for (const std::string& f : rec.files)
            EXPECT_EQ(f.find("1.10.0.4"), std::string::npos) << rec.id << ": " << f;

    r = cli({"uninstall", "302"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(game_file("res_mods/1.10.1.0/shared/cfg.xml"), "301");
    r = cli({"uninstall", "303"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    r = cli({"uninstall", "301"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(mod_files(), (std::map<std::string, std::string>{
                               {"mods/1.10.0.4/keep.wotmod", "kept"},
                               {"res_mods/1.10.0.4/gui/player.xml", "the player's"}}));
    const fsys::path box = game_host() / "res_xyBox";
    EXPECT_TRUE(!fsys::exists(box / "backup") || fsys::is_empty(box / "backup"));
}

}  // namespace
}  // namespace xybox
