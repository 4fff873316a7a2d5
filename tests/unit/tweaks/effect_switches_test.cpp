// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/effect_switches.h"

#include "tweaks_test_support.h"
#include "util/codepage.h"

namespace xybox {
namespace {

using test::FileTree;
namespace stdfs = std::filesystem;

const char* const kYunBox = "选择框_关闭云彩";

// The pack "yun" has a file at the top, one in a sub-folder and one with a non-ASCII name. The
// pack "wq" has a single file. keep.xml is a user file in the override folder that no switch may
// touch.
class EffectSwitchTest : public ::testing::Test {
  protected:
    test::ToolsWorld world;

    EffectSwitchTest() {
        world.make_tools_data({
            {"yun", {{"a/b.xml", "<b/>"}, {"c.dds", "dds"}, {"templates/天空.xml", "<sky/>"}}},
            {"wq", {{"particles/exhaust.xml", "<e/>"}}},
        });
        world.prefix.write(std::string(test::ToolsWorld::kOverride) + "\\gui\\keep.xml", "mine");
    }

    // A user's click: the box toggles, then the click handler runs.
    void click(const char* box) {
        // The check state flips before the handler runs, as on a real click, so the handler sees
        // the new state.
        world.ui.set_checked(ui::kMain, box, !world.ui.checked(ui::kMain, box));
        world.ui.click(ui::kMain, box);
    }
    // The program's data\temp folder and the box's staging folder are work folders. Each switch
    // must leave both of them gone.
    bool leftovers() const {
        return world.prefix.exists(std::string(test::ToolsWorld::kProgram) + "\\data\\temp") ||
               world.prefix.exists(world.paths.box_dir + "\\staging");
    }
};

// Switching on copies the pack into the override folder and writes a marker. The marker lists each
// copied path relative to the override folder, with a leading backslash and CRLF line ends.
// Switching off deletes exactly the listed files and the marker, bringing back the snapshot taken
// before.
TEST_F(EffectSwitchTest, OnCopiesAndListsThePackOffRestoresTheOverrideFolder) {
    const FileTree before = world.override_files();
    click(kYunBox);

    // In listing order: a folder's files before its sub-folders; names in code page 936.
    EXPECT_EQ(world.marker("yun"),
              codepage::utf8_to_cp936("\\c.dds\r\n\\a\\b.xml\r\n\\templates\\天空.xml\r\n"));
    FileTree on = before;
    on.insert({{"a/b.xml", "<b/>"}, {"c.dds", "dds"}, {"templates/天空.xml", "<sky/>"}});
    EXPECT_EQ(world.override_files(), on);
    EXPECT_FALSE(leftovers());

    click(kYunBox);
    EXPECT_FALSE(world.marker_exists("yun"));
    EXPECT_EQ(world.override_files(), before);
    EXPECT_TRUE(world.ui.messages().empty());
}

// A second switch-on appends to the marker instead of replacing it, so the path is listed twice.
// Switching off still succeeds and deletes the file once.
TEST_F(EffectSwitchTest, OnTwiceListsEveryFileTwiceAndOffRemovesThem) {
    EXPECT_TRUE(switch_effect_on("wq").ok());
    EXPECT_TRUE(switch_effect_on("wq").ok());
    EXPECT_EQ(world.marker("wq"), "\\particles\\exhaust.xml\r\n\\particles\\exhaust.xml\r\n");
    EXPECT_TRUE(switch_effect_off("wq").ok());
    EXPECT_FALSE(world.marker_exists("wq"));
    EXPECT_EQ(world.override_files(), (FileTree{{"gui/keep.xml", "mine"}}));
}

// Stale content already in box_temp_dir or in data\temp must not be mistaken for part of the pack.
TEST_F(EffectSwitchTest, LeftoversInTheWorkFoldersAreNeitherListedNorCopied) {
    world.prefix.write(world.paths.box_temp_dir + "\\stale\\plugin.xml", "x");
    world.prefix.write(std::string(test::ToolsWorld::kProgram) + "\\data\\temp\\wq.dat", "broken");
    EXPECT_TRUE(switch_effect_on("wq").ok());
    EXPECT_EQ(world.marker("wq"), "\\particles\\exhaust.xml\r\n");
    EXPECT_EQ(world.override_files(),
              (FileTree{{"gui/keep.xml", "mine"}, {"particles/exhaust.xml", "<e/>"}}));
}

// Each listed line tries to reach outside the override folder in a different way: ".." segments, a
// drive path, a doubled leading backslash, a name with no leading backslash, and forward slashes.
// The marker also holds an empty line. Switching off still succeeds, removes only \listed.xml, and
// deletes the marker.
TEST_F(EffectSwitchTest, MarkerLinesThatLeaveTheOverrideFolderAreNotDeleted) {
    const std::string game = test::ToolsWorld::kGame;
    const std::string override_dir = test::ToolsWorld::kOverride;
    const std::vector<std::string> victims = {
        game + "\\res_mods\\outside.xml",  // "\..\outside.xml"
        game + "\\res_mods\\up.xml",       // "\a\..\..\up.xml"
        "C:\\victim.txt",                  // "C:\victim.txt"
        override_dir + "glued.xml",        // "glued.xml" has no leading "\"
        game + "\\res_mods\\slash.xml",    // "\a/../../slash.xml"
    };
    for (const auto& v : victims)
        world.prefix.write(v, "keep");
    world.prefix.write(override_dir + "\\listed.xml", "pack");
    world.prefix.write(game + "\\res_xyBox\\impact\\yun.info",
                       "\\..\\outside.xml\r\n\\a\\..\\..\\up.xml\r\nC:\\victim.txt\r\n"
                       "\\\\C:\\victim.txt\r\nglued.xml\r\n\r\n\\a/../../slash.xml\r\n"
                       "\\listed.xml");

    EXPECT_TRUE(switch_effect_off("yun").ok());
    for (const auto& v : victims)
        EXPECT_TRUE(world.prefix.exists(v)) << v;
    EXPECT_FALSE(world.prefix.exists(override_dir + "\\listed.xml"));
    EXPECT_FALSE(world.marker_exists("yun"));
}

// Every case starts from a fresh world whose yun pack holds c.dds, then runs the same click. Only
// "no game folder" shows a message and opens the settings page. Only an unset tools data file
// writes to the error log. No case may create a marker or put files in the override folder.
TEST_F(EffectSwitchTest, RefusalsAndFailuresLeaveTheGameAlone) {
    struct Case {
        const char* what;
        std::function<void(test::ToolsWorld&)> arrange;
        std::vector<std::string> messages;
        bool logged;
        bool settings_page;
    };
    const Case cases[] = {
        {"game running", [](test::ToolsWorld& w) { w.running = true; }, {}, false, false},
        {"no game folder",
         [](test::ToolsWorld& w) { w.paths = PluginPaths{}; },
         {"请选择游戏目录！"},
         false,
         true},
        {"tools page never provisioned",
         [](test::ToolsWorld&) { set_tools_data_file(""); },
         {},
         true,
         false},
        {"pack missing",
         [](test::ToolsWorld& w) {
             // The tools data is rebuilt without a yun pack.
             w.make_tools_data({{"wq", {{"x", "y"}}}});
         },
         {},
         false,
         false},
        // Nothing installed: the switch must not read "on".
        {"pack without files",
         [](test::ToolsWorld& w) {
             // A yun pack that exists but holds no files.
             w.make_tools_data({{"yun", {}}});
         },
         {},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ToolsWorld w;
        w.make_tools_data({{"yun", {{"c.dds", "dds"}}}});
        c.arrange(w);
        w.ui.set_checked(ui::kMain, kYunBox, true);
        w.ui.click(ui::kMain, kYunBox);

        EXPECT_EQ(w.ui.message_texts(), c.messages);
        EXPECT_TRUE(w.ui.checked(ui::kMain, kYunBox)) << "the box keeps what the click gave it";
        // Page 4 is expected when the case sends the user to the settings page, and page 0
        // otherwise.
        EXPECT_EQ(w.ui.current_page(ui::kMain, tools_forms::kPages), c.settings_page ? 4 : 0);
        EXPECT_FALSE(w.marker_exists("yun"));
        EXPECT_TRUE(w.override_files().empty());
        // The error log is read as code page 936. The logged case must hold exactly one line, the
        // one naming the tools data file.
        const std::string log = codepage::cp936_to_utf8(w.error_log());
        if (c.logged) {
            EXPECT_NE(log.find("   解压：" + tools_data_file() + " 失败！\r\n"), std::string::npos)
                << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

// The marker is written before any file of the pack is placed, and a step that fails takes back
// everything the switch did: the override folder, the marker and the work folders are as they
// were, and the player is told.
TEST_F(EffectSwitchTest, AMarkerOrFileThatCannotBeWrittenLeavesTheGameAsItWas) {
    const std::string game = test::ToolsWorld::kGame;
    const std::string override_dir = test::ToolsWorld::kOverride;
    const std::string marker = game + "\\res_xyBox\\impact\\yun.info";
    const std::string earlier = "\\c.dds\r\n";
    // Each case blocks a different step of switching on. In the third case c.dds is placed before
    // templates\天空.xml fails, so rollback must restore the user's own c.dds.
    struct Case {
        const char* what;
        std::function<void(test::ToolsWorld&)> arrange;
        std::string message;
        bool earlier_marker;  // yun was switched on before with a marker listing c.dds
    };
    const Case cases[] = {
        {"the marker folder is a file",
         [&](test::ToolsWorld& w) { w.prefix.write(game + "\\res_xyBox\\impact", "not a folder"); },
         "开启特效失败，无法写入记录文件：" + marker, false},
        {"a pack folder's name is taken by a file",
         [&](test::ToolsWorld& w) { w.prefix.write(override_dir + "\\a", "mine"); },
         "开启特效失败，无法写入文件：" + override_dir + "\\a\\b.xml", false},
        {"a pack file's name is taken by a folder, after other files were placed",
         [&](test::ToolsWorld& w) {
             w.prefix.write(override_dir + "\\c.dds", "mine");
             w.prefix.write(override_dir + "\\templates\\天空.xml\\inside.xml", "mine");
         },
         "开启特效失败，无法写入文件：" + override_dir + "\\templates\\天空.xml", false},
        {"an earlier marker comes back as it was",
         [&](test::ToolsWorld& w) {
             w.prefix.write(marker, earlier);
             w.prefix.write(override_dir + "\\c.dds", "dds");
             w.prefix.write(override_dir + "\\templates\\天空.xml\\inside.xml", "mine");
         },
         "开启特效失败，无法写入文件：" + override_dir + "\\templates\\天空.xml", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ToolsWorld w;
        w.make_tools_data(
            {{"yun", {{"a/b.xml", "<b/>"}, {"c.dds", "dds"}, {"templates/天空.xml", "<sky/>"}}}});
        w.prefix.write(override_dir + "\\gui\\keep.xml", "mine");
        c.arrange(w);
        // The snapshot is taken after arrange, so the user's blocking files belong to the state
        // that must come back.
        const FileTree before = w.override_files();

        w.ui.set_checked(ui::kMain, kYunBox, true);
        w.ui.click(ui::kMain, kYunBox);

        EXPECT_EQ(w.ui.message_texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(w.override_files(), before);
        EXPECT_FALSE(stdfs::is_directory(w.host(override_dir + "\\a")))
            << "a folder the pack made stays";
        if (c.earlier_marker)
            EXPECT_EQ(w.marker("yun"), earlier);
        else
            EXPECT_FALSE(w.marker_exists("yun"));
        EXPECT_FALSE(w.prefix.exists(std::string(test::ToolsWorld::kProgram) + "\\data\\temp"));
        EXPECT_FALSE(w.prefix.exists(w.paths.box_dir + "\\staging"));
    }
}

// Every box is checked first, so the refresh must clear the boxes whose marker is missing as well
// as set the one that exists.
TEST_F(EffectSwitchTest, RefreshShowsWhichMarkersExist) {
    ASSERT_TRUE(switch_effect_on("yun").ok());
    for (const EffectSwitch& s : effect_switches())
        world.ui.set_checked(ui::kMain, s.check_box, true);
    refresh_effect_switches();
    for (const EffectSwitch& s : effect_switches())
        EXPECT_EQ(world.ui.checked(ui::kMain, s.check_box), std::string(s.code) == "yun") << s.code;
}

TEST_F(EffectSwitchTest, AVersionThatLeavesResModsCountsAsNone) {
    for (const char* version : {"..\\..", "1.0/../..", "..", "a\\b"}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(safe_game_version(version), "");
    }
    EXPECT_EQ(safe_game_version("1.10.0.4"), "1.10.0.4");

    world.set_version("..\\..\\..\\xybox");
    EXPECT_TRUE(switch_effect_on("wq").ok());
    // The files land in res_mods itself, never beside the game or the program.
    EXPECT_TRUE(world.prefix.exists("C:\\Games\\WOT\\res_mods\\particles\\exhaust.xml"));
    EXPECT_FALSE(world.prefix.exists("C:\\xybox\\particles"));
    EXPECT_TRUE(switch_effect_off("wq").ok());
    EXPECT_FALSE(world.prefix.exists("C:\\Games\\WOT\\res_mods\\particles\\exhaust.xml"));
}

}  // namespace
}  // namespace xybox
