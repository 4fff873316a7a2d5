// SPDX-License-Identifier: GPL-3.0-or-later
// Installed plugins that know when they are out of date, against xybox-server on loopback: the
// "管理" page marks the version label of a plugin the server offers in another version, without
// waiting for the server, asking each ID once, and only on rows that still show that plugin;
// `xybox-cli updates` lists the same plugins.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "integration/cli_fixture.h"
#include "net/box_config.h"
#include "platform/files.h"
#include "plugins/pages/installed_list.h"
#include "plugins/pages/plugin_updates.h"
#include "support/run_process.h"
#include "support/server_fixture.h"
#include "unit/plugins/plugin_test_support.h"

namespace xybox {
namespace {

namespace pf = plugin_forms;
using test::ServerFixture;

constexpr std::int64_t kRed = ui::rgb(255, 0, 0);

// The sample server offers 101 in version 1.2 and 102 in 3.0.1, and knows no other ID.
class PluginUpdates : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<ServerFixture>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
        forget_server_versions();
        update_box_config([](BoxConfig& c) { c.site_url = server_->base_url(); });
        register_plugin_list_handlers(ui);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_plugin_update_check(20000));
        reset_box_config_for_tests();
        forget_server_versions();
    }

    void registry(const std::vector<std::pair<std::string, std::string>>& id_versions) {
        XmlTree tree;
        tree.xml_new("ModList");
        for (const auto& [id, version] : id_versions)
            append_record(tree, PluginRecord{id, "插件" + id, "", version, "2024-01-01", {}});
        ASSERT_TRUE(save_xml_file(tree, game.paths().plugin_list_file));
    }

    std::string version(int row) { return ui.text(ui::kMain, pf::row_version(row)); }
    std::int64_t color(int row) {
        return ui::to_int(ui.get(ui::kMain, pf::row_version(row), ui::Prop::TextColor));
    }
    std::vector<std::string> info_requests() const {
        std::vector<std::string> out;
        for (const auto& r : server_->requests())
            if (r.path() == "/api/")
                out.push_back(r.target);
        return out;
    }

    test::GameFolder game;
    test::FakeUi ui{test::plugin_test_forms()};
    static inline std::unique_ptr<ServerFixture> server_;
};

TEST_F(PluginUpdates, RowsOfOutOfDatePluginsSayWhichVersionTheServerOffers) {
    // Another version, the same version, an ID the server does not know, the same IDs again, and
    // a version that differs from the server's by a trailing blank only (exact text counts).
    registry({{"101", "1.1"}, {"102", "3.0.1"}, {"999", "0.1"}, {"101", "1.2"}, {"102", "3.0.1 "}});
    const std::int64_t plain = color(1);
    refresh_plugin_list();
    ASSERT_TRUE(wait_for_plugin_update_check(20000));

    EXPECT_EQ(version(1), "版本号：1.1（可更新至 1.2）");
    EXPECT_EQ(color(1), kRed);
    EXPECT_EQ(version(2), "版本号：3.0.1");
    EXPECT_EQ(version(3), "版本号：0.1");
    EXPECT_EQ(version(4), "版本号：1.2");
    EXPECT_EQ(version(5), "版本号：3.0.1 （可更新至 3.0.1）");
    for (int row : {2, 3, 4})
        EXPECT_EQ(color(row), plain) << row;
    // The rest of the row is as before.
    EXPECT_EQ(ui.text(ui::kMain, pf::row_title(1)), "插件101");
    EXPECT_EQ(ui.text(ui::kMain, pf::row_date(1)), "安装日期：2024-01-01");

    // One question per ID, however often it is installed, and none again for the next showing.
    EXPECT_EQ(info_requests(),
              (std::vector<std::string>{"/api/?id=101", "/api/?id=102", "/api/?id=999"}));
    refresh_plugin_list();
    ASSERT_TRUE(wait_for_plugin_update_check(20000));
    EXPECT_EQ(info_requests().size(), 3u);
    EXPECT_EQ(version(1), "版本号：1.1（可更新至 1.2）");
    EXPECT_EQ(color(1), kRed);
}

TEST_F(PluginUpdates, ThePageNeverWaitsAndALateAnswerMarksOnlyRowsThatStillShowItsPlugin) {
    // Seven plugins: 101 (out of date) on row 1 of page 1, 102 (out of date) on row 1 of page 2.
    registry({{"101", "1.0"},
              {"201", "1"},
              {"202", "1"},
              {"203", "1"},
              {"204", "1"},
              {"102", "2.0"},
              {"205", "1"}});
    const std::int64_t plain = color(1);
    ASSERT_TRUE(server_->behave({.path = "/api/?id=101", .delay_ms = 1500, .times = 1}));
    refresh_plugin_list();
    // The page is there while the server still thinks about the first answer.
    EXPECT_EQ(ui.text(ui::kMain, pf::kPagingText), "当前第1页 / 共2页 / 7条");
    EXPECT_EQ(version(1), "版本号：1.0");
    EXPECT_FALSE(wait_for_plugin_update_check(0));

    // The user pages on before the answer for 101 arrives: row 1 now shows 102.
    ui.click(ui::kMain, pf::kNextPage);
    ASSERT_EQ(ui.tag(ui::kMain, pf::row_frame(1)), "102");
    ASSERT_TRUE(wait_for_plugin_update_check(20000));
    EXPECT_EQ(version(1), "版本号：2.0（可更新至 3.0.1）");
    EXPECT_EQ(color(1), kRed);
    EXPECT_EQ(version(2), "版本号：1");
    EXPECT_EQ(color(2), plain);

    // Back on page 1 the answer shows from what is known, without asking again; the red goes
    // with the plugin, not with the row.
    const size_t asked = info_requests().size();
    ui.click(ui::kMain, pf::kPreviousPage);
    EXPECT_EQ(version(1), "版本号：1.0（可更新至 1.2）");
    EXPECT_EQ(color(1), kRed);
    ui.click(ui::kMain, pf::kNextPage);
    ui.click(ui::kMain, pf::kPreviousPage);
    EXPECT_EQ(info_requests().size(), asked);
    registry({{"201", "1"}, {"101", "1.0"}});
    refresh_plugin_list();
    EXPECT_EQ(version(1), "版本号：1");
    EXPECT_EQ(color(1), plain);
    EXPECT_EQ(color(2), kRed);
}

TEST_F(PluginUpdates, WithoutAnAnswerNothingIsMarked) {
    registry({{"101", "1.0"}, {"102", "1.0"}});
    // The server answers the first question with something that is not plugin information and
    // breaks off the second.
    ASSERT_TRUE(server_->behave({.path = "/api/?id=101", .body = "<html>maintenance</html>"}));
    ASSERT_TRUE(server_->behave({.path = "/api/?id=102", .cut_after_bytes = 5}));
    refresh_plugin_list();
    ASSERT_TRUE(wait_for_plugin_update_check(20000));
    EXPECT_EQ(version(1), "版本号：1.0");
    EXPECT_EQ(version(2), "版本号：1.0");
    EXPECT_EQ(color(1), color(3));

    // Nor is anything asked while the site's address is not known yet.
    forget_server_versions();
    ASSERT_TRUE(server_->reset());
    reset_box_config_for_tests();
    refresh_plugin_list();
    ASSERT_TRUE(wait_for_plugin_update_check(20000));
    EXPECT_TRUE(info_requests().empty());
}

class UpdatesCli : public test::CliTest {
  protected:
    test::Behaviour offers(const std::string& id, const std::string& version) {
        return {.path = "/api/?id=" + id,
                .body = R"({"title":"t","pic":"","date":"d","version":")" + version + R"("})"};
    }
};

TEST_F(UpdatesCli, PrintsOneLinePerOutOfDatePluginInRegistryOrder) {
    for (const char* aid : {"102", "101"}) {
        auto installed = cli({"install", server_->url(std::string("/plugin/view.php?aid=") + aid),
                              server_->url(std::string("/plugin/download.php?aid=") + aid)});
        ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    }
    // Installed 102 3.0.1, then 101 1.2, exactly what the server offers.
    struct Case {
        const char* what;
        std::vector<test::Behaviour> behaviours;
        std::string out;
    } cases[] = {
        {"nothing out of date", {}, ""},
        {"one newer version", {offers("101", "1.3")}, "101\t1.2\t1.3\n"},
        {"an older one counts too, and the order is the registry's",
         {offers("101", "1.3"), offers("102", "3.0")},
         "102\t3.0.1\t3.0\n101\t1.2\t1.3\n"},
        {"a plugin the server does not know",
         {offers("101", "2.0"), {.path = "/api/?id=102", .status = 404, .body = "{}"}},
         "101\t1.2\t2.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server_->reset());
        for (const test::Behaviour& b : c.behaviours)
            ASSERT_TRUE(server_->behave(b));
        auto run = cli({"updates"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        std::vector<std::string> asked;
        for (const auto& r : server_->requests())
            if (r.path() == "/api/")
                asked.push_back(r.target);
        EXPECT_EQ(asked, (std::vector<std::string>{"/api/?id=102", "/api/?id=101"}));
    }
}

TEST_F(UpdatesCli, AServerThatCannotBeReachedExitsWithOneAndPrintsNothing) {
    auto installed = cli({"install", server_->url("/plugin/view.php?aid=101"),
                          server_->url("/plugin/download.php?aid=101")});
    ASSERT_EQ(installed.exit_code, 0) << installed.out;

    // No parameters at all: the box's message goes to stderr.
    auto unreachable = cli({"updates"}, "http://127.0.0.1:1");
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_EQ(unreachable.out, "");
    EXPECT_NE(unreachable.err.find("获取盒子参数信息失败，错误代码：0"), std::string::npos)
        << unreachable.err;

    // The parameters come, the plugin information breaks off.
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->behave({.path = "/api/?id=101", .cut_after_bytes = 3}));
    auto broken = cli({"updates"});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.out, "");
}

}  // namespace
}  // namespace xybox
