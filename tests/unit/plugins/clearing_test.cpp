// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/clearing.h"

#include "plugin_test_support.h"
#include "plugins/pages/installed_list.h"

namespace xybox {
namespace {

namespace pf = plugin_forms;

// The exact text of the first message box, compared verbatim with its \r\n breaks and trailing
// spaces; when the answer is no, RefusalsChangeNothing expects this message and nothing after it.
const char* const kQuestion =
    "本次操作会清空所有插件，包括其它盒子安装的插件以及自助安装的插件。 是否继续执行操作？ "
    "\r\n- <是> 继续操作 \r\n - <否> 取消操作 ";

// Each test gets its own game folder and fake UI; the constructor fills the folder before any test
// body runs.
class ClearingTest : public ::testing::Test {
  protected:
    test::GameFolder game;
    test::FakeUi ui{test::plugin_test_forms()};

    // Handlers are registered on `ui` before any click can reach them. Each write puts one "x"
    // file in a folder that clearing empties, or in one it must keep; the list file gets an empty
    // ModList root so that the plugin list has a document to read.
    ClearingTest() {
        register_clearing_handlers(ui);
        for (const char* f :
             {"res_mods\\1.10.0.4\\gui\\a.swf", "res_mods\\other\\b.txt",
              "mods\\1.10.0.4\\c.wotmod", "res_xyBox\\ModList.xml", "res_xyBox\\pic\\1.png",
              "res_xyBox\\impact\\x.info", "res\\scripts\\client\\d.pyc", "res\\packages\\gui.pkg",
              "WorldOfTanks.exe"})
            game.prefix.write(game.in_game(f), "x");
        game.prefix.write(game.paths().plugin_list_file,
                          "<?xml version=\"1.0\" encoding=\"gb18030\"?><ModList/>");
    }
    // Returns the entries of a folder inside the game folder; an empty `sub` names the game folder
    // itself, as the snapshot in AVersionThatIsNoPlainNameMakesNoFolder uses.
    std::vector<std::string> in_game(std::string_view sub) {
        return test::entries_of(game.host(game.in_game(sub)));
    }
};

TEST_F(ClearingTest, ClearAllLeavesOnlyTheEmptyLayout) {
    // Loads the list first, so that the registry holds a document; the last check expects that
    // document to be gone after clearing.
    refresh_plugin_list();
    // What the page read while it listed seven plugins.
    ui.set_text(ui::kMain, pf::kPagingText, "当前第1页 / 共2页 / 7条");
    // The answer is scripted before the click, because the question is asked while the click is
    // handled.
    ui.script_answers({ui::Answer::Yes});
    ui.click(ui::kMain, pf::kClearAllLink);

    // Exactly two messages: the question first, then the message that clearing has finished.
    ASSERT_EQ(ui.messages().size(), 2u);
    EXPECT_EQ(ui.messages()[0].text, kQuestion);
    EXPECT_EQ(ui.messages()[0].buttons, ui::Buttons::YesNo);
    EXPECT_EQ(ui.messages()[0].icon, ui::Icon::Question);
    EXPECT_EQ(ui.messages()[1].text, "全部插件清空完成！");

    // The version folders stay but are emptied; "other" under res_mods is removed.
    EXPECT_EQ(in_game("res_mods"), std::vector<std::string>{"1.10.0.4"});
    EXPECT_EQ(in_game("res_mods\\1.10.0.4"), std::vector<std::string>{});
    EXPECT_EQ(in_game("mods"), std::vector<std::string>{"1.10.0.4"});
    EXPECT_EQ(in_game("mods\\1.10.0.4"), std::vector<std::string>{});
    // The lock file stays: other processes must keep meeting the same one.
    EXPECT_EQ(in_game("res_xyBox"), (std::vector<std::string>{"pic", "temp", "xybox.lock"}));
    EXPECT_EQ(in_game("res_xyBox\\pic"), std::vector<std::string>{});
    EXPECT_EQ(in_game("res"), std::vector<std::string>{"packages"});  // script folder gone
    EXPECT_TRUE(game.prefix.exists(game.in_game("WorldOfTanks.exe")));
    // The clear applies the game folder exactly once; every refusal case below expects zero.
    EXPECT_EQ(game.folder_applied, 1);
    // The list shows no plugins afterwards.
    EXPECT_FALSE(ui.visible(ui::kMain, pf::row_frame(1)));
    // The paging text goes from seven entries on two pages to zero entries and zero pages.
    EXPECT_EQ(ui.text(ui::kMain, pf::kPagingText), "当前第1页 / 共0页 / 0条");
    EXPECT_FALSE(with_registry([](XmlTree& t) { return t.has_document(); }));
}

// A game version that is no plain version name (read from a file anyone may write) names no
// folder: clearing leaves res_mods and mods empty and makes nothing anywhere else.
TEST_F(ClearingTest, AVersionThatIsNoPlainNameMakesNoFolder) {
    // Snapshots taken once, before any version is tried; after each version, both must still match
    // them.
    const std::vector<std::string> beside = test::entries_of(game.host("C:\\Games"));
    const std::vector<std::string> top = in_game("");
    // A backslash climb, a bare "..", a forward-slash climb and a name containing a space.
    for (const char* version : {"1.10.1.0\\..\\..\\..\\escaped", "..", "1.0/../../x", "1.0 x"}) {
        SCOPED_TRACE(version);
        PluginContext c = plugin_context();
        PluginPaths p = game.paths();
        p.game_version = version;
        // The lambda captures `p` by value, so every call returns the altered version.
        c.paths = [p] { return p; };
        set_plugin_context(std::move(c));
        ui.script_answers({ui::Answer::Yes});
        const Outcome cleared = clear_all_plugins();
        EXPECT_TRUE(cleared.ok()) << describe(cleared);
        EXPECT_EQ(ui.messages().back().text, "全部插件清空完成！");
        // Neither folder keeps even a version folder, because no version folder is named.
        EXPECT_EQ(in_game("res_mods"), std::vector<std::string>{});
        EXPECT_EQ(in_game("mods"), std::vector<std::string>{});
        EXPECT_EQ(test::entries_of(game.host("C:\\Games")), beside);
        EXPECT_EQ(in_game(""), top);
    }
}

TEST_F(ClearingTest, RefusalsChangeNothing) {
    struct Case {
        const char* what;
        bool running;
        bool answer_yes;
        bool remove_mods;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"game running", true, true, false, {"请关闭游戏后再操作！"}},
        {"answered no", false, false, false, {kQuestion}},
        {"no mods folder", false, true, true, {kQuestion, "执行错误，未发现插件目录！"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh UI for each case keeps earlier messages out of the comparison. The game folder
        // is shared, so "no mods folder" must stay the last case: the mods folder it removes is
        // never restored.
        test::FakeUi fresh(test::plugin_test_forms());
        register_clearing_handlers(fresh);
        game.running = c.running;
        if (c.remove_mods)
            std::filesystem::remove_all(game.host(game.in_game("mods")));
        if (c.answer_yes)
            fresh.script_answers({ui::Answer::Yes});
        fresh.click(ui::kMain, pf::kClearAllButton);
        EXPECT_EQ(fresh.message_texts(), c.messages);
        // res_mods still holds both folders that the constructor wrote, whichever refusal
        // happened.
        EXPECT_EQ(in_game("res_mods"), (std::vector<std::string>{"1.10.0.4", "other"}));
        EXPECT_TRUE(game.prefix.exists(game.in_game("res_xyBox\\ModList.xml")));
        EXPECT_TRUE(game.prefix.exists(game.in_game("res\\scripts\\client\\d.pyc")));
        EXPECT_EQ(game.folder_applied, 0);
    }
}

TEST_F(ClearingTest, ScriptFolderButtonDeletesOnlyThatFolder) {
    ui.click(ui::kMain, pf::kClearScriptFolderButton);
    EXPECT_FALSE(game.prefix.exists(game.in_game("res\\scripts")));
    EXPECT_TRUE(game.prefix.exists(game.in_game("res\\packages\\gui.pkg")));
    // The second click finds no folder and the next finds no cleaner script; neither shows a
    // message, and neither did the first click.
    ui.click(ui::kMain, pf::kClearScriptFolderButton);  // nothing left: nothing happens
    ui.click(ui::kMain, pf::kClearB4itButton);          // no cleaner script on this machine
    EXPECT_TRUE(ui.messages().empty());
}

// Doubled separators and forward slashes are accepted; a drive root is refused only when
// `refuse_root` is set. A bare drive, a relative path, a rooted path without a drive, a digit as
// the drive letter and an empty path are always refused.
TEST(SafeFolderPath, RefusesDrivesRootsAndRelativePaths) {
    struct Case {
        const char* path;
        bool refuse_root;
        bool safe;
    };
    const Case cases[] = {
        {"C:\\Games\\WOT\\res_mods\\", true, true},
        {"C:\\\\Games\\\\\\\\WOT\\\\res_mods\\\\", true, true},
        {"d:/games//wot/mods/", true, true},
        {"C:\\", true, false},
        {"C:\\\\", true, false},
        {"C:/", true, false},
        {"C:\\", false, true},
        {"C:", true, false},
        {"res_mods\\", true, false},
        {"\\res_mods\\", true, false},
        {"1:\\x\\", true, false},
        {"", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_safe_folder_path(c.path, c.refuse_root), c.safe) << c.path;
}

// `reset_folder` leaves the file when given "C:\\" or "C:"; given "C:\\a", it removes the folder's
// contents but keeps the folder itself.
TEST(ResetFolder, EmptiesAFolderButNeverADrive) {
    test::TempPrefix prefix;
    prefix.write("C:\\a\\b\\c.txt", "x");
    reset_folder("C:\\");
    reset_folder("C:");
    EXPECT_TRUE(prefix.exists("C:\\a\\b\\c.txt"));
    reset_folder("C:\\a");
    EXPECT_TRUE(prefix.exists("C:\\a"));
    EXPECT_EQ(test::entries_of(prefix.host("C:\\a")), std::vector<std::string>{});
}

}  // namespace
}  // namespace xybox
