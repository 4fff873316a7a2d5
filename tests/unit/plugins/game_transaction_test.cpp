// SPDX-License-Identifier: GPL-3.0-or-later
// The game-folder transaction in one process: the stack of versions that install and uninstall
// keep per file, a damaged registry, and the lock that keeps a second process out.
#include "plugins/transaction/game_transaction.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include "plugin_test_support.h"
#include "plugins/archive/archive_extraction.h"
#include "plugins/pages/clearing.h"
#include "plugins/pages/installed_list.h"
#include "plugins/pages/package_install.h"
#include "plugins/registry/backup_name.h"
#include "plugins/transaction/folder_lock.h"
#include "plugins/transaction/transaction_files.h"

namespace xybox {
namespace {

using test::ArchiveFormat;

constexpr const char* kShared = "res_mods\\1.10.0.4\\shared\\cfg.xml";
constexpr const char* kPlayers = "res_mods\\1.10.0.4\\gui\\player.xml";

class GameTransactionTest : public ::testing::Test {
  protected:
    test::GameFolder game;
    test::FakeUi ui{test::plugin_test_forms()};

    OutcomeKind install(const std::string& id, const std::vector<test::TestEntry>& entries) {
        const std::string archive = "C:\\dl\\" + id + ".7z";
        test::write_test_archive(game.host(archive), ArchiveFormat::SevenZip, entries);
        set_pending_record({id, "插件" + id, "", "1.0", "2024-01-01", {}});
        return unpack_and_install(archive).kind;
    }

    // Every file below res_mods and mods with its content.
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
    std::string read(std::string_view rel) { return game.prefix.read(game.in_game(rel)); }
    bool exists(std::string_view rel) { return game.prefix.exists(game.in_game(rel)); }
};

// Plugin A replaces the player's own file and brings a shared one; B replaces the shared one.
// Whatever the order of the uninstalls, each step leaves what the plugins still installed
// would have left, and the end is the player's folder byte for byte.
TEST_F(GameTransactionTest, UninstallUnwindsTheStackOfVersionsInAnyOrder) {
    game.prefix.write(game.in_game(kPlayers), "the player's own");
    game.prefix.write(game.in_game("mods\\keep.wotmod"), "untouched");
    const std::map<std::string, std::string> before = mod_files();

    struct Case {
        std::vector<std::string> order;
        std::string shared_after_first;  // "" when the file must be gone
        std::string players_after_first;
    };
    const Case cases[] = {
        {{"A", "B"}, "B", "the player's own"},
        {{"B", "A"}, "A", "A's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order[0] + " first");
        ASSERT_EQ(install("A", {{"res_mods/1.10.0.4/shared/cfg.xml", "A"},
                                {"res_mods/1.10.0.4/gui/player.xml", "A's"},
                                {"mods/a.wotmod", "a"}}),
                  OutcomeKind::Done);
        ASSERT_EQ(install("B", {{"res_mods/1.10.0.4/shared/cfg.xml", "B"}, {"mods/b.wotmod", "b"}}),
                  OutcomeKind::Done);
        EXPECT_EQ(read(kShared), "B");
        EXPECT_EQ(read(kPlayers), "A's");

        ASSERT_EQ(uninstall_plugin(c.order[0], false).value(), 1);
        EXPECT_EQ(read(kShared), c.shared_after_first);
        EXPECT_EQ(read(kPlayers), c.players_after_first);
        EXPECT_EQ(exists("mods\\a.wotmod"), c.order[0] != "A");
        EXPECT_EQ(exists("mods\\b.wotmod"), c.order[0] != "B");

        ASSERT_EQ(uninstall_plugin(c.order[1], false).value(), 1);
        EXPECT_EQ(mod_files(), before);
        EXPECT_FALSE(exists("res_xyBox\\backup\\A"));
        EXPECT_FALSE(exists("res_xyBox\\backup\\B"));
        EXPECT_FALSE(exists("res_xyBox\\transaction.journal"));
        EXPECT_TRUE(load_plugin_records(game.paths().plugin_list_file).empty());
    }
}

// The ID comes from the catalogue's address: one that climbs out or names a drive must never
// turn the backup folder into a path elsewhere (the stale backup of an ID is deleted before an
// install, and the backups are deleted after an uninstall).
TEST_F(GameTransactionTest, HostileIdsNeverLeaveTheBackupFolder) {
    game.prefix.write(game.in_game(kPlayers), "the player's own");
    game.prefix.write(game.in_game("mods\\keep.wotmod"), "untouched");
    game.prefix.write("C:\\Other\\precious.txt", "elsewhere");
    const std::map<std::string, std::string> before = mod_files();
    for (const char* id :
         {"..\\..\\mods", "..\\..\\..\\..\\Other", "C:\\Other", "a/../../mods", ".."}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(install(id, {{"res_mods/1.10.0.4/gui/player.xml", "plugin's"}}),
                  OutcomeKind::Done);
        EXPECT_EQ(read(kPlayers), "plugin's");
        EXPECT_EQ(read("mods\\keep.wotmod"), "untouched");
        EXPECT_EQ(uninstall_plugin(id, false).value(), 1);
        EXPECT_EQ(mod_files(), before);
        EXPECT_EQ(game.prefix.read("C:\\Other\\precious.txt"), "elsewhere");
    }
    EXPECT_TRUE(test::entries_of(game.host(game.paths().box_dir + "\\backup")).empty());
}

// The backup folder's name is on players' disks: the same ID must keep naming the same folder.
// A plain ID stays as it is, any other is written out in hexadecimal, and one over 64 bytes ends
// with the SHA-256 of the whole ID.
TEST(BackupName, NamesStayAsPlayersHaveThem) {
    // 68 bytes: the name keeps the first 64 in hexadecimal and adds the hash of all 68.
    const std::string long_id = std::string(60, 'x') + "插件-x";
    std::string sixty_x;  // "x" is 0x78
    for (int i = 0; i < 60; ++i)
        sixty_x += "78";
    const struct {
        std::string id, name;
    } cases[] = {
        {"plugin_1-A", "plugin_1-A"},
        {"..", "~2e2e"},
        {"a b", "~612062"},
        {long_id, "~" + sixty_x + "e68f92e4" +
                      "~f73201ba06054a582133892f8b5dfb0682177ada817f8cf89857b3f11eabacb1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backup_name(c.id), c.name) << c.id;
}

// IDs that once shared a backup folder: ".." was written out as "id-2e2e", which is also a plain
// ID, and IDs over 64 bytes were cut before they were written out. Each of a pair replaces the
// same file; whichever goes first, the other's stack survives and the player's file comes back.
TEST_F(GameTransactionTest, IdsThatOnceSharedABackupFolderKeepTheirOwn) {
    game.prefix.write(game.in_game(kPlayers), "the player's own");
    const std::map<std::string, std::string> before = mod_files();
    const std::string long_a = std::string(64, 'x') + "/a";
    const std::string long_b = std::string(64, 'x') + "/b";
    struct Case {
        std::string first, second;
    };
    const Case cases[] = {
        {"id-2e2e", ".."},
        {"..", "id-2e2e"},
        {long_a, long_b},
        {std::string(70, 'y'), std::string(71, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " then " + c.second);
        EXPECT_NE(backup_name(c.first), backup_name(c.second));
        for (bool older_first : {true, false}) {
            ASSERT_EQ(install(c.first, {{"res_mods/1.10.0.4/gui/player.xml", "first's"}}),
                      OutcomeKind::Done);
            ASSERT_EQ(install(c.second, {{"res_mods/1.10.0.4/gui/player.xml", "second's"}}),
                      OutcomeKind::Done);
            const std::string& gone = older_first ? c.first : c.second;
            const std::string& stays = older_first ? c.second : c.first;
            ASSERT_EQ(uninstall_plugin(gone, false).value(), 1);
            EXPECT_EQ(read(kPlayers), older_first ? "second's" : "first's");
            ASSERT_EQ(uninstall_plugin(stays, false).value(), 1);
            EXPECT_EQ(mod_files(), before);
        }
    }
    // Plain IDs keep the folder names players' existing backups have.
    for (const char* plain : {"101", "id-2e2e", "Plugin_7-b"})
        EXPECT_EQ(backup_name(plain), plain);
}

// A registry torn by another program is found by the list page or by the next install; either
// way it is kept aside, told once, and every complete record before the damage stays.
TEST_F(GameTransactionTest, ADamagedRegistryIsKeptAsideAndItsCompleteRecordsSurvive) {
    ASSERT_EQ(install("1", {{"mods/one.dat", "1"}}), OutcomeKind::Done);
    ASSERT_EQ(install("2", {{"mods/two.dat", "2"}}), OutcomeKind::Done);
    const std::string file = game.paths().plugin_list_file;
    const std::string whole = game.prefix.read(file);
    // A third record torn half-way, as a crash of another program while writing would leave.
    const std::string torn = whole.substr(0, whole.rfind("</ModList>")) +
                             "\r\n\t<Package>\r\n\t\t<ID>3</ID>\r\n\t\t<Name>三";

    struct Case {
        const char* name;
        std::function<void()> finds_it;
        std::vector<std::string> ids_after;
    };
    const Case cases[] = {
        {"the list page", [] { refresh_plugin_list(); }, {"1", "2"}},
        {"the next install",
         [&] {
             install("4", {{"mods/four.dat", "4"}});
         },
         {"1", "2", "4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        game.prefix.write(file, whole);
        game.prefix.write(file, torn);
        const size_t shown = ui.messages().size();
        c.finds_it();
        ASSERT_GT(ui.messages().size(), shown);
        const ui::Message said = ui.messages()[shown];
        const std::string prefix = "插件列表文件已损坏，已保留副本：";
        ASSERT_EQ(said.text.rfind(prefix, 0), 0u) << said.text;
        EXPECT_EQ(said.icon, ui::Icon::Exclamation);
        const std::string kept = said.text.substr(prefix.size());
        EXPECT_EQ(kept.rfind("ModList.xml.damaged-", 0), 0u);
        EXPECT_EQ(game.prefix.read(game.paths().box_dir + "\\" + kept), torn);
        std::filesystem::remove(game.host(game.paths().box_dir + "\\" + kept));

        std::vector<std::string> ids;
        for (const PluginRecord& r : load_plugin_records(file))
            ids.push_back(r.id);
        EXPECT_EQ(ids, c.ids_after);
        // Told once: the registry reads again.
        const size_t after = ui.messages().size();
        refresh_plugin_list();
        EXPECT_EQ(ui.messages().size(), after);
    }
    EXPECT_EQ(uninstall_plugin("2", false).value(), 1);
    EXPECT_FALSE(exists("mods\\two.dat"));
}

// Another process holding the game folder: every operation that would change it says so and
// changes nothing.
TEST_F(GameTransactionTest, EveryOperationWaitsItsTurnBehindAnotherProcess) {
    ASSERT_EQ(install("1", {{"mods/one.dat", "1"}}), OutcomeKind::Done);
    const std::string lock_host = game.host(game.paths().box_dir + "\\" + kLockFileName);
    const int other = ::open(lock_host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    const std::map<std::string, std::string> before = mod_files();
    const std::string registry = game.prefix.read(game.paths().plugin_list_file);

    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"install",
         [&] {
             install("2", {{"mods/two.dat", "2"}});
         }},
        {"uninstall", [&] { EXPECT_EQ(uninstall_plugin("1", false).error().why, Why::Busy); }},
        {"clear all",
         [&] {
             ui.script_answers({ui::Answer::Yes});
             EXPECT_EQ(clear_all_plugins().why, Why::Busy);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t shown = ui.messages().size();
        c.run();
        ASSERT_GT(ui.messages().size(), shown);
        EXPECT_EQ(ui.messages().back().text, kOperationBusyMessage);
        EXPECT_EQ(ui.messages().back().icon, ui::Icon::Information);
        EXPECT_FALSE(ui.window_open(ui::kProgress));
        EXPECT_EQ(mod_files(), before);
        EXPECT_EQ(game.prefix.read(game.paths().plugin_list_file), registry);
    }

    ::close(other);  // the other process ends: its lock goes with it
    EXPECT_EQ(uninstall_plugin("1", false).value(), 1);
    EXPECT_FALSE(exists("mods\\one.dat"));
}

// A process killed while it holds the game folder may leave a temporary file anywhere it was
// writing; the next operation, even in a box that has been running all along, removes it. A
// holder that lets go normally leaves no mark, so the next one need not walk the folders.
TEST_F(GameTransactionTest, TheNextOperationCleansUpAfterAHolderKilledMidWay) {
    const std::string temp = "res_mods\\1.10.0.4\\gui\\.player.xml.xybox-tmp-99999-0";
    const std::string lock_host = game.host(game.paths().box_dir + "\\" + kLockFileName);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Result<GameFolderLock> lock = GameFolderLock::try_acquire(game.paths());
        if (lock)
            game.prefix.write(game.in_game(temp), "half");
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(exists(temp));

    ASSERT_EQ(install("1", {{"mods/one.dat", "1"}}), OutcomeKind::Done);
    EXPECT_FALSE(exists(temp));
    EXPECT_EQ(std::filesystem::file_size(lock_host), 0u);
}

// The transaction's walk through the game folder never goes through "." or "..", whatever text
// checked the path before: such a component is refused, and nothing is made on the way.
TEST_F(GameTransactionTest, TheFolderWalkNeverGoesThroughDotDot) {
    txn::Tree tree;
    ASSERT_TRUE(tree.open(game.host(game.paths().game_dir)));
    const std::vector<std::string> beside = test::entries_of(game.host("C:\\Games"));
    const std::vector<std::string> top = test::entries_of(game.host(game.paths().game_dir));
    const std::vector<std::vector<std::string>> walks = {
        {"res_mods", "1.10.1.0", "..", "..", "..", "escaped"},
        {"..", "escaped"},
        {"res_mods", ".", "made"},
    };
    for (const std::vector<std::string>& comps : walks) {
        SCOPED_TRACE(comps.front() + "\\" + comps[1]);
        errno = 0;
        EXPECT_EQ(tree.folder(comps, comps.size(), true), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(test::entries_of(game.host("C:\\Games")), beside);
    EXPECT_EQ(test::entries_of(game.host(game.paths().game_dir)), top);
    EXPECT_EQ(test::entries_of(game.host(game.paths().res_mods_dir)), std::vector<std::string>{});
    // A plain path still walks.
    EXPECT_GE(tree.folder({"res_mods", "1.10.1.0"}, 2, true), 0);
}

}  // namespace
}  // namespace xybox
