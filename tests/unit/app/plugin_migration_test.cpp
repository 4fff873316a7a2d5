// SPDX-License-Identifier: GPL-3.0-or-later
// The question after a game patch: asked once per game version when the game folder is applied,
// the answer remembered in config.ini, a failed migration asked again, the "管理" page shown anew.
#include "app/plugin_migration.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/game_folder.h"
#include "formats/xml_tree.h"
#include "platform/files.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"
#include "support/fake_ui.h"
#include "support/temp_prefix.h"
#include "util/codepage.h"

namespace xybox {
namespace {

constexpr const char* kGame = "D:\\Games\\WOT";
constexpr const char* kQuestion =
    "游戏已更新到 1.10.1.0，有 1 个插件还在旧版本目录（1.10.0.4）中，是否迁移到新版本目录？";
constexpr const char* kOld = "D:\\Games\\WOT\\res_mods\\1.10.0.4\\gui\\a.xml";
constexpr const char* kNew = "D:\\Games\\WOT\\res_mods\\1.10.1.0\\gui\\a.xml";

class PluginMigrationOffer : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_app_paths_for_tests();
        prefix.make_dirs("C:\\Box");
        set_program_dir("C:\\Box");
        // As the box wires it: the list page reads the applied folder's paths.
        PluginContext context;
        context.paths = [] {
            const AppPaths a = app_paths();
            return PluginPaths{a.game_dir,         a.box_dir,      a.box_pic_dir, a.box_temp_dir,
                               a.plugin_list_file, a.res_mods_dir, a.game_version};
        };
        set_plugin_context(std::move(context));
        set_version("1.10.0.4");
        prefix.write(kOld, "plugin");
        XmlTree tree;
        tree.xml_new(kRegistryRoot);
        append_record(tree,
                      {"7", "插件七", "", "1.0", "2024-01-01", {"res_mods\\1.10.0.4\\gui\\a.xml"}});
        prefix.make_dirs(std::string(kGame) + "\\res_xyBox");
        ASSERT_TRUE(save_xml_file(tree, std::string(kGame) + "\\res_xyBox\\ModList.xml"));
        set_game_folder(kGame);  // nothing to ask about yet
        ASSERT_TRUE(ui.messages().empty()) << ui.last_message();
        set_version("1.10.1.0");
    }
    void TearDown() override {
        set_plugin_context({});
        reset_app_paths_for_tests();
    }

    void set_version(const std::string& v) {
        prefix.write(std::string(kGame) + "\\version.xml",
                     "<version.xml>\n\t<version> v." + v + " #1</version>\n</version.xml>\n");
    }
    std::string config() const {
        return codepage::gb18030_to_utf8(prefix.read("C:\\Box\\config.ini"));
    }
    // The texts of the message boxes that applying the folder shows.
    std::vector<std::string> apply() {
        const size_t before = ui.messages().size();
        set_game_folder(kGame);
        std::vector<std::string> out;
        for (size_t i = before; i < ui.messages().size(); ++i)
            out.push_back(ui.messages()[i].text);
        return out;
    }

    test::TempPrefix prefix;
    test::FakeUi ui{forms::all()};
};

// No: nothing moves, and the answer stands for this version; the next patch asks again.
TEST_F(PluginMigrationOffer, NoIsRememberedForThisVersionOnly) {
    ui.script_answers({ui::Answer::No});
    EXPECT_EQ(apply(), std::vector<std::string>{kQuestion});
    EXPECT_EQ(ui.messages().back().icon, ui::Icon::Question);
    EXPECT_EQ(ui.messages().back().buttons, ui::Buttons::YesNo);
    EXPECT_TRUE(prefix.exists(kOld));
    EXPECT_NE(config().find("[Plugins]\r\nMigratedVersion=1.10.1.0\r\n"), std::string::npos)
        << config();
    EXPECT_TRUE(apply().empty());

    set_version("1.10.2.0");
    ui.script_answers({ui::Answer::No});
    const std::vector<std::string> asked = apply();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("游戏已更新到 1.10.2.0"), std::string::npos) << asked[0];
}

// Yes moves the plugin, tells the count, shows the open "管理" page anew and is remembered; a
// migration that failed is asked about again at the next application.
TEST_F(PluginMigrationOffer, YesMigratesAndOnlyASuccessIsRemembered) {
    // A stale file where the plugin's stack needs its place makes the migration fail.
    const std::string stale =
        std::string(kGame) + "\\res_xyBox\\backup\\7\\res_mods\\1.10.1.0\\gui\\a.xml";
    prefix.write(stale, "stale");
    ui.script_answers({ui::Answer::Yes});
    EXPECT_EQ(apply(), (std::vector<std::string>{kQuestion, "插件迁移失败，请重试！"}));
    EXPECT_EQ(config().find("MigratedVersion"), std::string::npos) << config();
    EXPECT_TRUE(prefix.exists(kOld));

    std::filesystem::remove(prefix.host(stale));
    ui.select_page(ui::kMain, forms::kPages, forms::kManagePage);
    ui.script_answers({ui::Answer::Yes});
    EXPECT_EQ(apply(), (std::vector<std::string>{kQuestion, "插件迁移完毕！共迁移 1 个插件。"}));
    EXPECT_EQ(prefix.read(kNew), "plugin");
    EXPECT_FALSE(prefix.exists(kOld));
    EXPECT_EQ(ui.text(ui::kMain, plugin_forms::row_title(1)), "插件七");
    EXPECT_NE(config().find("MigratedVersion=1.10.1.0"), std::string::npos) << config();
    EXPECT_TRUE(apply().empty());
}

// The "管理" page opened before the start-up applied the folder shows that folder's plugins once
// it is applied, not the empty list it had.
TEST_F(PluginMigrationOffer, AnOpenManagePageShowsTheAppliedFoldersPlugins) {
    reset_app_paths_for_tests();
    set_program_dir("C:\\Box");
    ui.select_page(ui::kMain, forms::kPages, forms::kManagePage);
    ui.script_answers({ui::Answer::No});
    apply();
    EXPECT_EQ(ui.text(ui::kMain, plugin_forms::row_title(1)), "插件七");
    EXPECT_EQ(ui.text(ui::kMain, plugin_forms::kPagingText), "当前第1页 / 共1页 / 1条");
}

}  // namespace
}  // namespace xybox
