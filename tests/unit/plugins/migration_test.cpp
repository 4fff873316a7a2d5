// SPDX-License-Identifier: GPL-3.0-or-later
// Plugins following the game to its new version folder: the stacks of versions move with their
// files, what no record lists stays in the old folder, every uninstall afterwards restores what
// was there, and a failure puts everything back.
#include "plugins/transaction/migration.h"

#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "plugin_test_support.h"
#include "plugins/archive/archive_extraction.h"
#include "plugins/pages/installed_list.h"
#include "plugins/pages/package_install.h"

namespace xybox {
namespace {

constexpr const char* kNewVersion = "1.10.1.0";

class MigrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The player's own files: one in the old folder that A replaces, one nobody lists, and
        // one of the new version's folder that C's file lands on.
        write("res_mods\\1.10.0.4\\gui\\player.xml", "the player's");
        write("mods\\1.10.0.4\\keep.wotmod", "kept");
        write("res_mods\\1.10.1.0\\gui\\game.xml", "the game's own");
        original = mod_files();
    }

    // A over the player's file, B over A's file, C over a file the new folder has.
    void install_three() {
        ASSERT_EQ(install("A", {{"res_mods/1.10.0.4/gui/player.xml", "A's"},
                                {"res_mods/1.10.0.4/shared/cfg.xml", "A"},
                                {"mods/1.10.0.4/a.wotmod", "a"}}),
                  OutcomeKind::Done);
        ASSERT_EQ(install("B", {{"res_mods/1.10.0.4/shared/cfg.xml", "B"},
                                {"mods/1.10.0.4/b.wotmod", "b"}}),
                  OutcomeKind::Done);
        ASSERT_EQ(install("C", {{"res_mods/1.10.0.4/gui/game.xml", "C's"},
                                {"res_mods/1.10.0.4/c/only.txt", "c"}}),
                  OutcomeKind::Done);
    }

    OutcomeKind install(const std::string& id, const std::vector<test::TestEntry>& entries) {
        const std::string archive = "C:\\dl\\" + id + ".7z";
        test::write_test_archive(game.host(archive), test::ArchiveFormat::SevenZip, entries);
        set_pending_record({id, "插件" + id, "", "1.0", "2024-01-01", {}});
        return unpack_and_install(archive).kind;
    }

    PluginPaths patched() const {
        PluginPaths p = game.paths();
        p.game_version = kNewVersion;
        return p;
    }

    std::map<std::string, std::string> mod_files() {
        std::map<std::string, std::string> out;
        for (const char* top : {"res_mods", "mods"}) {
            const std::filesystem::path root = game.host(game.in_game(top));
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
                 it != std::filesystem::recursive_directory_iterator(); ++it) {
                if (!it->is_regular_file())
                    continue;
                std::ifstream in(it->path(), std::ios::binary);
                out[std::string(top) + "/" + std::filesystem::relative(it->path(), root).string()] =
                    std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        return out;
    }
    void write(std::string_view rel, std::string_view data) {
        game.prefix.write(game.in_game(rel), std::string(data));
    }
    std::string read(std::string_view rel) { return game.prefix.read(game.in_game(rel)); }
    bool exists(std::string_view rel) { return game.prefix.exists(game.in_game(rel)); }
    std::vector<std::string> files_of(const std::string& id) {
        for (const PluginRecord& r : load_plugin_records(game.paths().plugin_list_file))
            if (r.id == id)
                return r.files;
        return {};
    }

    test::GameFolder game;
    test::FakeUi ui{test::plugin_test_forms()};
    std::map<std::string, std::string> original;
};

// The Done-when scenario, with and without a plugin installed into the new folder after the
// patch (D, over B's file): one answer moves all three, and whatever the order of the
// uninstalls afterwards, each one restores what was there and the last leaves the folders as
// the player had them.
TEST_F(MigrationTest, ThreePluginsMoveWithTheirStacksAndUninstallCleanly) {
    struct Case {
        const char* name;
        bool with_d;
        std::vector<std::string> order;
        std::string cfg_after_first;  // the shared file after the first uninstall
    };
    const Case cases[] = {
        {"oldest first", false, {"A", "B", "C"}, "B"},
        {"newest first", false, {"C", "B", "A"}, "B"},
        {"the one in the middle first", false, {"B", "A", "C"}, "A"},
        {"beside a plugin of the new folder", true, {"B", "D", "A", "C"}, "D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_three();
        if (c.with_d) {
            ASSERT_EQ(install("D", {{"res_mods/1.10.1.0/shared/cfg.xml", "D"}}), OutcomeKind::Done);
        }
        const MigrationCandidates found = find_plugins_to_migrate(patched());
        EXPECT_EQ(found.plugins, 3);
        EXPECT_EQ(found.old_versions, std::vector<std::string>{"1.10.0.4"});
        EXPECT_EQ(migration_question(kNewVersion, found),
                  "游戏已更新到 1.10.1.0，有 3 "
                  "个插件还在旧版本目录（1.10.0.4）中，是否迁移到新版本目录？");

        ASSERT_EQ(migrate_plugins(patched()).value(), 3) << ui.last_message();
        EXPECT_EQ(ui.last_message(), "插件迁移完毕！共迁移 3 个插件。");
        // Each plugin's files in the new folder, the records saying so.
        EXPECT_EQ(read("res_mods\\1.10.1.0\\gui\\player.xml"), "A's");
        EXPECT_EQ(read("res_mods\\1.10.1.0\\shared\\cfg.xml"), c.with_d ? "D" : "B");
        EXPECT_EQ(read("res_mods\\1.10.1.0\\gui\\game.xml"), "C's");
        EXPECT_EQ(read("mods\\1.10.1.0\\a.wotmod"), "a");
        EXPECT_EQ(files_of("B"), (std::vector<std::string>{"mods\\1.10.1.0\\b.wotmod",
                                                           "res_mods\\1.10.1.0\\shared\\cfg.xml"}));
        for (const char* id : {"A", "C"})
            for (const std::string& f : files_of(id))
                EXPECT_EQ(f.find("1.10.0.4"), std::string::npos) << f;
        // The old folders hold only what no record listed; emptied folders are gone.
        EXPECT_EQ(read("res_mods\\1.10.0.4\\gui\\player.xml"), "the player's");
        EXPECT_EQ(read("mods\\1.10.0.4\\keep.wotmod"), "kept");
        EXPECT_FALSE(exists("res_mods\\1.10.0.4\\shared"));
        EXPECT_FALSE(exists("res_mods\\1.10.0.4\\c"));
        EXPECT_FALSE(exists("res_xyBox\\transaction.journal"));
        EXPECT_FALSE(exists("res_xyBox\\staging"));
        EXPECT_EQ(find_plugins_to_migrate(patched()).plugins, 0);

        ASSERT_EQ(uninstall_plugin(c.order[0], false).value(), 1);
        EXPECT_EQ(read("res_mods\\1.10.1.0\\shared\\cfg.xml"), c.cfg_after_first);
        for (size_t k = 1; k < c.order.size(); ++k)
            ASSERT_EQ(uninstall_plugin(c.order[k], false).value(), 1) << c.order[k];
        EXPECT_EQ(mod_files(), original);
        EXPECT_TRUE(test::entries_of(game.host(game.paths().box_dir + "\\backup")).empty());
        EXPECT_TRUE(load_plugin_records(game.paths().plugin_list_file).empty());
    }
}

// What counts as an old version folder: versions other than the game's, below res_mods and
// mods only; mods\configs and files right in res_mods never move.
TEST_F(MigrationTest, OnlyVersionFoldersOfOtherVersionsAreOld) {
    struct Case {
        const char* entry;
        const char* old;
    };
    const Case cases[] = {
        {"res_mods\\1.10.0.4\\gui\\a.xml", "1.10.0.4"},
        {"mods\\1.9.1.0\\a.wotmod", "1.9.1.0"},
        {"RES_MODS\\1.10.0.4 Common Test\\a.xml", "1.10.0.4 Common Test"},
        {"res_mods/1.10.0.4/a.xml", "1.10.0.4"},
        {"res_mods\\1.10.1.0\\a.xml", ""},
        {"mods\\configs\\xvm.xc", ""},
        {"res_mods\\xvm.xc", ""},
        {"res_mods\\1.10.0.4\\", ""},
        {"bin\\1.10.0.4\\a.dll", ""},
        {"1.10.0.4\\res_mods\\a.xml", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(old_version_folder(c.entry, kNewVersion), c.old) << c.entry;
}

// A file in the way that no record accounts for (a stale backup where a moved file's stack needs
// its place) is never written over: the migration refuses before it changes anything.
TEST_F(MigrationTest, AFileInTheWayStopsTheMigrationBeforeAnyChange) {
    install_three();
    write("res_xyBox\\backup\\A\\res_mods\\1.10.1.0\\shared\\cfg.xml", "stale");
    const std::map<std::string, std::string> before = mod_files();
    const std::string registry = game.prefix.read(game.paths().plugin_list_file);
    EXPECT_FALSE(migrate_plugins(patched()).ok());
    EXPECT_EQ(ui.last_message(), "插件迁移失败，请重试！");
    EXPECT_EQ(mod_files(), before);
    EXPECT_EQ(game.prefix.read(game.paths().plugin_list_file), registry);
    EXPECT_EQ(read("res_xyBox\\backup\\A\\res_mods\\1.10.1.0\\shared\\cfg.xml"), "stale");
    EXPECT_FALSE(exists("res_xyBox\\transaction.journal"));
}

// The new version's folder cannot be written (a read-only mount): the files already taken out of
// the old folders go back, the registry stays as it was, the user hears of the failure; once the
// folder can be written the migration goes through.
TEST_F(MigrationTest, AnUnwritableNewFolderPutsEverythingBack) {
    install_three();
    const std::string registry = game.prefix.read(game.paths().plugin_list_file);
    const std::string target = game.host(game.in_game("res_mods\\1.10.1.0"));
    // C's file lands on the game's own file there: that one is moved aside first, which the
    // read-only mount refuses before anything else could be lost.
    std::filesystem::remove(target + "/gui/game.xml");
    std::filesystem::remove(target + "/gui");
    {
        ASSERT_EQ(::mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        struct Unmount {
            std::string at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{target};
        ASSERT_EQ(
            ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        const std::map<std::string, std::string> before_mount = mod_files();
        EXPECT_FALSE(migrate_plugins(patched()).ok());
        EXPECT_EQ(ui.last_message(), "插件迁移失败，请重试！");
        EXPECT_EQ(mod_files(), before_mount);
        EXPECT_EQ(game.prefix.read(game.paths().plugin_list_file), registry);
        EXPECT_FALSE(exists("res_xyBox\\transaction.journal"));
        EXPECT_FALSE(exists("res_xyBox\\staging"));
    }
    EXPECT_EQ(migrate_plugins(patched()).value(), 3);
    EXPECT_EQ(read("res_mods\\1.10.1.0\\gui\\game.xml"), "C's");
    EXPECT_EQ(read("res_mods\\1.10.0.4\\gui\\player.xml"), "the player's");
}

}  // namespace
}  // namespace xybox
