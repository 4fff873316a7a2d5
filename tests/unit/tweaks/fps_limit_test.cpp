// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/fps_limit.h"

#include "tweaks_test_support.h"

namespace xybox {
namespace {

namespace tf = tools_forms;
namespace stdfs = std::filesystem;

// The limit sits in the sixth child of the sixth child of the root.
const char* const kTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<engine_config.xml>\n"
    "<a/><b/><c/><d/><e/>\n"
    "<gameUpdate><t1>1</t1><t2/><t3/><t4/><t5/><maxFrameRate>120</maxFrameRate></gameUpdate>\n"
    "</engine_config.xml>\n";

// The tools data holds a minimal yun pack and kTemplate as the engine_config template. The file at
// override_file is the only one these tests let the FPS handlers create or delete.
class FpsLimitTest : public ::testing::Test {
  protected:
    test::ToolsWorld world;
    const std::string override_file =
        std::string(test::ToolsWorld::kOverride) + "\\engine_config.xml";

    FpsLimitTest() { world.make_tools_data({{"yun", {{"c.dds", "dds"}}}}, kTemplate); }

    void enter_and_set(std::string_view typed) {
        world.ui.type(ui::kMain, tf::kFpsEdit, typed);
        world.ui.click(ui::kMain, tf::kFpsSet);
    }
    // Reads the element at kFpsNodePath, the limit's element in the override file.
    std::string limit_in_file() { return read_xml_node_text(override_file, kFpsNodePath); }
    std::string shown() { return world.ui.text(ui::kMain, tf::kFpsEdit); }
    std::string status() { return world.ui.text(ui::kMain, tf::kFpsStatus); }
    std::int64_t status_color() {
        return ui::to_int(world.ui.get(ui::kMain, tf::kFpsStatus, ui::Prop::TextColor));
    }
};

// Before any set, the refresh returns false, the box shows the not-set text, and restore is
// disabled. The first set must create the override from the template with the XML declaration
// still at offset 0, show green success, enable restore and remove the staging folder.
TEST_F(FpsLimitTest, FirstSetCreatesTheOverrideFromTheTemplate) {
    world.prefix.write(world.paths.box_temp_dir + "\\old\\x.xml", "stale");
    EXPECT_FALSE(refresh_fps_display());
    EXPECT_EQ(shown(), "未设置");
    EXPECT_FALSE(world.ui.enabled(ui::kMain, tf::kFpsRestore));

    enter_and_set("60");
    EXPECT_EQ(limit_in_file(), "60");
    EXPECT_EQ(
        world.prefix.read(override_file).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0),
        0u);
    EXPECT_EQ(status(), "设置成功！");
    EXPECT_EQ(status_color(), ui::rgb(0, 128, 0));
    EXPECT_EQ(shown(), "60");
    EXPECT_TRUE(world.ui.enabled(ui::kMain, tf::kFpsRestore));
    // Nothing of the unpacked tools data is left behind.
    EXPECT_FALSE(world.prefix.exists(world.paths.box_dir + "\\staging"));
    EXPECT_TRUE(world.ui.messages().empty());
}

// Each case rewrites the override from the template, where the limit is 120, and uses a fresh UI,
// so a refused entry can be checked against 120. Full-width digits count, so "０６０" becomes 60, and
// a fraction is cut, so 75.9 becomes 75. The box then shows the value written. Empty text and the
// not-set text get a different message from values below 50.
TEST_F(FpsLimitTest, EntriesAreReadAsLeadingIntegersOfAtLeastFifty) {
    world.prefix.write(override_file, kTemplate);
    struct Case {
        const char* typed;
        const char* written;  // nullptr: refused with `message`, the file keeps 120
        const char* message;
    };
    const Case cases[] = {
        {"60", "60", nullptr},
        {"０６０", "60", nullptr},
        {"75.9", "75", nullptr},
        {"50", "50", nullptr},
        {"49", nullptr, "游戏帧数限制不可小于50！"},
        {"abc", nullptr, "游戏帧数限制不可小于50！"},
        {"", nullptr, "请输入FPS值！"},
        {"未设置", nullptr, "请输入FPS值！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        world.prefix.write(override_file, kTemplate);
        test::FakeUi ui(test::tools_test_forms());
        register_tools_handlers(ui);
        ui.type(ui::kMain, tf::kFpsEdit, c.typed);
        ui.click(ui::kMain, tf::kFpsSet);
        if (c.written) {
            EXPECT_EQ(limit_in_file(), c.written);
            EXPECT_EQ(ui.text(ui::kMain, tf::kFpsEdit), c.written);
            EXPECT_TRUE(ui.messages().empty());
        } else {
            EXPECT_EQ(limit_in_file(), "120");
            EXPECT_EQ(ui.message_texts(), std::vector<std::string>{c.message});
        }
    }
}

// An existing override, even an empty one, is never replaced with the template. The status label
// keeps its initial text and no message appears.
TEST_F(FpsLimitTest, AForeignOverrideIsNeitherReplacedNorChanged) {
    world.prefix.write(override_file, "");
    enter_and_set("60");
    EXPECT_EQ(world.prefix.read(override_file), "");
    EXPECT_EQ(shown(), "未设置");
    EXPECT_EQ(status(), "设置状态") << "no status for a silent failure";
    EXPECT_TRUE(world.ui.messages().empty());
}

// The first limit reaches the override folder whole or not at all: a template that cannot take
// the value, or a move that fails, leaves no override behind and is shown in red.
TEST_F(FpsLimitTest, AFirstSetThatFailsLeavesNoOverrideAndSaysSo) {
    // The whole res_mods tree is snapshotted, so a failed first set may leave nothing behind
    // anywhere in it, not just at override_file.
    const std::string override_dir = test::ToolsWorld::kOverride;
    struct Case {
        const char* what;
        std::string engine_config;  // the template in the tools data file
        std::function<void(test::ToolsWorld&)> arrange;
    };
    const Case cases[] = {
        {"a template without the limit's element",
         "<?xml version=\"1.0\"?>\n<engine_config.xml><a/></engine_config.xml>\n",
         [](test::ToolsWorld&) {}},
        {"the override folder is missing", kTemplate,
         [&](test::ToolsWorld& w) { stdfs::remove_all(w.host(override_dir)); }},
        {"a file in place of the override folder", kTemplate,
         [&](test::ToolsWorld& w) {
             stdfs::remove_all(w.host(override_dir));
             w.prefix.write(override_dir, "mine");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ToolsWorld w;
        w.make_tools_data({{"yun", {{"c.dds", "dds"}}}}, c.engine_config);
        c.arrange(w);
        const std::string res_mods = w.host(std::string(test::ToolsWorld::kGame) + "\\res_mods");
        const test::FileTree before = test::files_below(res_mods);

        w.ui.type(ui::kMain, tf::kFpsEdit, "60");
        w.ui.click(ui::kMain, tf::kFpsSet);
        EXPECT_EQ(w.ui.text(ui::kMain, tf::kFpsStatus), "设置失败！");
        EXPECT_EQ(ui::to_int(w.ui.get(ui::kMain, tf::kFpsStatus, ui::Prop::TextColor)),
                  ui::rgb(255, 0, 0));
        EXPECT_EQ(w.ui.text(ui::kMain, tf::kFpsEdit), "未设置");
        EXPECT_FALSE(w.ui.enabled(ui::kMain, tf::kFpsRestore));
        EXPECT_FALSE(w.prefix.exists(override_file));
        EXPECT_EQ(test::files_below(res_mods), before);
        EXPECT_FALSE(w.prefix.exists(w.paths.box_dir + "\\staging"));
        EXPECT_TRUE(w.ui.messages().empty());
    }
}

// An override that lacks the element still counts as present, so the refresh returns true and
// shows "0". Setting then fails in red and leaves the file byte for byte as it was.
TEST_F(FpsLimitTest, AnOverrideWithoutTheElementFailsInRed) {
    const std::string shallow =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<engine_config.xml><a/></engine_config.xml>";
    world.prefix.write(override_file, shallow);
    EXPECT_TRUE(refresh_fps_display());
    EXPECT_EQ(shown(), "0");
    enter_and_set("60");
    EXPECT_EQ(status(), "设置失败！");
    EXPECT_EQ(status_color(), ui::rgb(255, 0, 0));
    EXPECT_EQ(world.prefix.read(override_file), shallow);
}

// With no game folder, setting shows a message and switches to the settings page instead of
// touching files.
TEST_F(FpsLimitTest, NoGameFolderSendsTheUserToTheSettings) {
    world.paths = PluginPaths{};
    enter_and_set("60");
    EXPECT_EQ(world.ui.message_texts(), std::vector<std::string>{"请选择游戏目录！"});
    EXPECT_EQ(world.ui.current_page(ui::kMain, tf::kPages), tf::kSettingsPage);
}

// Restore does not check whether the game is running. A second restore, with nothing left to
// delete, returns Failed, and its message is the red status text naming the file to delete by
// hand.
TEST_F(FpsLimitTest, RestoreDeletesTheOverrideEvenWhileTheGameRuns) {
    world.prefix.write(override_file, kTemplate);
    refresh_fps_display();
    world.running = true;
    world.ui.click(ui::kMain, tf::kFpsRestore);
    EXPECT_FALSE(world.prefix.exists(override_file));
    EXPECT_EQ(status(), "还原成功！");
    EXPECT_EQ(shown(), "未设置");
    EXPECT_FALSE(world.ui.enabled(ui::kMain, tf::kFpsRestore));

    const Outcome again = restore_fps_limit();  // nothing left to delete
    EXPECT_EQ(again.kind, OutcomeKind::Failed);
    EXPECT_EQ(again.message, status());
    EXPECT_EQ(status(), "还原失败！请手动删除：" + override_file);
    EXPECT_EQ(status_color(), ui::rgb(255, 0, 0));
}

// Giving the FPS box the focus clears it only when it shows the not-set text. A real value such as
// 60 stays.
TEST_F(FpsLimitTest, FocusClearsOnlyTheNotSetText) {
    for (const char* before : {"未设置", "60"}) {
        world.ui.set_focus(ui::kMain, tf::kYuanEdit);
        world.ui.set_text(ui::kMain, tf::kFpsEdit, before);
        world.ui.set_focus(ui::kMain, tf::kFpsEdit);
        EXPECT_EQ(shown(), std::string(before) == "60" ? "60" : "");
    }
}

}  // namespace
}  // namespace xybox
