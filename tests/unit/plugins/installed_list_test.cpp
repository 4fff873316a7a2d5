// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/installed_list.h"
#include "platform/files.h"

#include <filesystem>

#include "plugin_test_support.h"
#include "plugins/pages/plugin_updates.h"

namespace xybox {
namespace {

namespace pf = plugin_forms;

// Remembers every text written into the progress window, in order.
class RecordingUi : public test::FakeUi {
  public:
    // Builds the fake from the same plugin test forms the other fixtures use, so every control the
    // list page touches exists.
    RecordingUi() : FakeUi(test::plugin_test_forms()) {}
    // Records each Text write to the progress window as "control=text", in call order, then hands
    // the write on; other windows and properties pass straight through unrecorded.
    void set(std::string_view window, std::string_view control, ui::Prop prop,
             const ui::Value& value) override {
        if (window == ui::kProgress && prop == ui::Prop::Text) {
            // The lock keeps appends to progress_texts from interleaving if set is called from
            // more than one thread.
            std::lock_guard lock(m_);
            progress_texts.push_back(std::string(control) + "=" + ui::to_text(value));
        }
        // Forwarding after recording keeps the base fake's state, so text(), visible() and get()
        // still read what was set.
        FakeUi::set(window, control, prop, value);
    }
    std::vector<std::string> progress_texts;

  private:
    std::mutex m_;
};

// Pairs a game folder with the recording UI; each test builds its registry, refreshes the list and
// then drives it through clicks or direct uninstall calls.
class InstalledListTest : public ::testing::Test {
  protected:
    test::GameFolder game;
    RecordingUi ui;

    // The clicks in the tests below reach the list page only through the handlers registered here
    // on this UI.
    InstalledListTest() { register_plugin_list_handlers(ui); }

    // Writes a registry holding these records (and their files and pictures in the game).
    void registry(const std::vector<PluginRecord>& records) {
        // Writes a ModList tree with one entry per record. It also creates each listed file with
        // its own path as content, and a picture holding "\x89PNG" plus the ID, so a row's picture
        // tells which record it came from, e.g. "\x89PNG104" for record 4.
        XmlTree tree;
        tree.xml_new("ModList");
        for (const PluginRecord& r : records) {
            append_record(tree, r);
            // Paths containing ".." are never created, so a record's escaping entries exist on
            // disk only if a test writes their target itself.
            for (const std::string& f : r.files)
                if (f.find("..") == std::string::npos)
                    game.prefix.write(game.in_game(f), f);
            if (!r.pic.empty())
                game.prefix.write(r.pic, "\x89PNG" + r.id);
        }
        // An ASSERT here returns only from this helper; the calling test goes on but is marked
        // failed.
        ASSERT_TRUE(save_xml_file(tree, game.paths().plugin_list_file));
    }

    // record(n) gives ID 100+n. For example, record(3) is ID "103", title "插件3", version "v3",
    // date "2024-03", and a picture named "103.png" in the box's picture folder.
    PluginRecord record(int n, std::vector<std::string> files = {}) {
        const std::string id = std::to_string(100 + n);
        return {id,
                "插件" + std::to_string(n),
                game.paths().box_pic_dir + "\\" + id + ".png",
                "v" + std::to_string(n),
                "2024-0" + std::to_string(n),
                std::move(files)};
    }

    // One flag per row frame, rows 1 to 5, since a page shows five records.
    std::vector<bool> rows_visible() {
        std::vector<bool> v;
        for (int k = 1; k <= 5; ++k)
            v.push_back(ui.visible(ui::kMain, pf::row_frame(k)));
        return v;
    }
    std::string paging() { return ui.text(ui::kMain, pf::kPagingText); }
};

// Seven records at five a page give two pages. Page 2 shows records 6 and 7 in rows 1 and 2 and
// hides rows 3 to 5 along with their uninstall buttons, and the page number stays within 1 and 2.
TEST_F(InstalledListTest, PagesThroughSevenRecordsFiveAtATime) {
    std::vector<PluginRecord> seven;
    for (int n = 1; n <= 7; ++n)
        seven.push_back(record(n));
    registry(seven);

    refresh_plugin_list();
    EXPECT_EQ(paging(), "当前第1页 / 共2页 / 7条");
    EXPECT_EQ(rows_visible(), std::vector<bool>(5, true));
    EXPECT_EQ(ui.tag(ui::kMain, pf::row_frame(1)), "101");
    EXPECT_EQ(ui.text(ui::kMain, pf::row_title(5)), "插件5");
    EXPECT_EQ(ui.text(ui::kMain, pf::row_version(2)), "版本号：v2");
    EXPECT_EQ(ui.text(ui::kMain, pf::row_date(3)), "安装日期：2024-03");
    EXPECT_EQ(ui::to_text(ui.get(ui::kMain, pf::row_picture(4), ui::Prop::Picture)), "\x89PNG104");

    ui.click(ui::kMain, pf::kPreviousPage);  // already on the first page
    EXPECT_EQ(paging(), "当前第1页 / 共2页 / 7条");

    ui.click(ui::kMain, pf::kNextPage);
    EXPECT_EQ(paging(), "当前第2页 / 共2页 / 7条");
    EXPECT_EQ(rows_visible(), (std::vector<bool>{true, true, false, false, false}));
    EXPECT_FALSE(ui.visible(ui::kMain, pf::row_uninstall(3)));
    EXPECT_EQ(ui.tag(ui::kMain, pf::row_frame(1)), "106");
    EXPECT_EQ(ui.text(ui::kMain, pf::row_title(2)), "插件7");

    ui.click(ui::kMain, pf::kNextPage);  // past the last page: nothing
    EXPECT_EQ(plugin_list_state().page, 2);
    ui.click(ui::kMain, pf::kPreviousPage);
    EXPECT_EQ(paging(), "当前第1页 / 共2页 / 7条");
}

TEST_F(InstalledListTest, EmptyRegistryAndMissingFile) {
    // A page of seven shown first: with the registry gone the count must not keep its numbers.
    std::vector<PluginRecord> seven;
    for (int n = 1; n <= 7; ++n)
        seven.push_back(record(n));
    registry(seven);
    refresh_plugin_list();
    ASSERT_EQ(paging(), "当前第1页 / 共2页 / 7条");
    // The remove must succeed, or the next refresh would still read seven records.
    ASSERT_TRUE(std::filesystem::remove(game.host(game.paths().plugin_list_file)));
    refresh_plugin_list();  // no registry file: no rows, no plugins counted
    EXPECT_EQ(rows_visible(), std::vector<bool>(5, false));
    // With no records the page count is 0, yet the current page stays at 1 and Next cannot move
    // it.
    EXPECT_EQ(paging(), "当前第1页 / 共0页 / 0条");
    ui.click(ui::kMain, pf::kNextPage);
    EXPECT_EQ(plugin_list_state().page, 1);
    EXPECT_EQ(paging(), "当前第1页 / 共0页 / 0条");

    // An existing registry with no records must show the same as no file at all.
    registry({});
    refresh_plugin_list();
    EXPECT_EQ(rows_visible(), std::vector<bool>(5, false));
    EXPECT_EQ(paging(), "当前第1页 / 共0页 / 0条");
    ui.click(ui::kMain, pf::kNextPage);
    EXPECT_EQ(plugin_list_state().page, 1);
}

// Record 1 has three files. The countdown after each deletion is the number of files still left: 3
// files give 2, 1, 0.
TEST_F(InstalledListTest, UninstallButtonDeletesFilesWithCountdownAndRefreshes) {
    registry({record(1, {"res_mods\\1.0\\a.txt", "mods\\b.dat", "mods\\sub\\c.swf"}), record(2)});
    refresh_plugin_list();

    ui.click(ui::kMain, pf::row_uninstall(1));

    EXPECT_EQ(ui.progress_texts,
              (std::vector<std::string>{
                  "透明标签_删除提示=清理文件：a.txt", "透明标签_下载速度=正在卸载旧插件...2",
                  "透明标签_删除提示=清理文件：b.dat", "透明标签_下载速度=正在卸载旧插件...1",
                  "透明标签_删除提示=清理文件：c.swf", "透明标签_下载速度=正在卸载旧插件...0"}));
    // The bar's maximum is the file count, and its position reads 0 once the run is over.
    EXPECT_EQ(ui::to_int(ui.get(ui::kProgress, pf::kProgressBar, ui::Prop::ProgressPos)), 0);
    EXPECT_EQ(ui::to_int(ui.get(ui::kProgress, pf::kProgressBar, ui::Prop::ProgressMax)), 3);
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    for (const char* f : {"res_mods\\1.0\\a.txt", "mods\\b.dat", "mods\\sub\\c.swf"})
        EXPECT_FALSE(game.prefix.exists(game.in_game(f))) << f;
    // Folders stay; so does the other plugin's picture.
    EXPECT_TRUE(game.prefix.exists(game.in_game("mods\\sub")));
    // The uninstalled record's picture goes with it.
    EXPECT_FALSE(game.prefix.exists(game.paths().box_pic_dir + "\\101.png"));
    EXPECT_TRUE(game.prefix.exists(game.paths().box_pic_dir + "\\102.png"));

    std::vector<PluginRecord> left = load_plugin_records(game.paths().plugin_list_file);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "102");
    EXPECT_EQ(paging(), "当前第1页 / 共1页 / 1条");
    EXPECT_EQ(ui.tag(ui::kMain, pf::row_frame(1)), "102");
}

// Only "mods\a.dat" lies inside the game folder. The other four entries climb out with "..", name
// a drive, or start at the root, and each must be refused, leaving outside.txt as it is.
TEST_F(InstalledListTest, UninstallRemovesEveryRecordWithTheIdAndRefusesEscapingEntries) {
    game.prefix.write("C:\\Games\\outside.txt", "keep");
    PluginRecord a = record(1, {"mods\\a.dat", "..\\outside.txt", "mods\\..\\..\\outside.txt",
                                "C:\\Games\\outside.txt", "\\Games\\outside.txt"});
    a.pic = "C:\\keep.png";  // not in the box's picture folder: never deleted
    PluginRecord b = record(2, {"mods\\b.dat"});
    // Two registry entries share one ID; an uninstall by that ID must remove both.
    b.id = a.id;  // the same plugin recorded twice, one after the other
    registry({a, b, record(3, {"mods\\c.dat"})});
    game.prefix.write("C:\\keep.png", "keep");
    // Loads the file just written into the registry that uninstall_plugin works on.
    with_registry([&](XmlTree& t) { open_registry(t, game.paths().plugin_list_file); });

    // An unknown ID removes 0 records and opens no progress window.
    EXPECT_EQ(uninstall_plugin("none", false).value(), 0);
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    EXPECT_TRUE(ui.progress_texts.empty());

    // The result is the count of records removed: both entries with ID 101.
    EXPECT_EQ(uninstall_plugin(a.id, false).value(), 2);
    EXPECT_EQ(game.prefix.read("C:\\Games\\outside.txt"), "keep");
    EXPECT_EQ(game.prefix.read("C:\\keep.png"), "keep");
    EXPECT_FALSE(game.prefix.exists(game.in_game("mods\\a.dat")));
    EXPECT_FALSE(game.prefix.exists(game.in_game("mods\\b.dat")));
    EXPECT_TRUE(game.prefix.exists(game.in_game("mods\\c.dat")));
    // Two runs: the countdown of each reached 0.
    EXPECT_EQ(std::count(ui.progress_texts.begin(), ui.progress_texts.end(),
                         "透明标签_下载速度=正在卸载旧插件...0"),
              2);
    std::vector<PluginRecord> left = load_plugin_records(game.paths().plugin_list_file);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "103");
}

// Records of older versions named the picture as the server did, so two plugins can show one
// picture: it goes with the last record that shows it, and never before its record is gone.
TEST_F(InstalledListTest, APictureGoesOnlyWithTheLastRecordThatShowsIt) {
    // Both A and B record this one picture.
    const std::string shared = game.paths().box_pic_dir + "\\same.png";
    PluginRecord a = record(1, {"mods\\a.dat"});
    PluginRecord b = record(2, {"mods\\b.dat"});
    a.pic = b.pic = shared;
    // C's file cannot be deleted (a folder of files stands in its place): its uninstall fails.
    PluginRecord c = record(3, {"mods\\c"});
    registry({a, b, c});
    // A folder with a file inside replaces C's file, so deleting "mods\c" fails.
    std::filesystem::remove(game.host(game.in_game("mods\\c")));
    game.prefix.write(game.in_game("mods\\c\\inside.dat"), "x");

    // B still shows the picture, so removing A must leave it.
    EXPECT_EQ(uninstall_plugin(a.id, false).value(), 1);
    EXPECT_TRUE(game.prefix.exists(shared));
    // The failed uninstall reports its message and leaves C's own picture in place.
    EXPECT_FALSE(uninstall_plugin(c.id, false).ok());
    EXPECT_EQ(ui.messages().back().text, "卸载失败，请重试！");
    EXPECT_EQ(ui.messages().back().icon, ui::Icon::Information);
    EXPECT_TRUE(game.prefix.exists(c.pic));
    // With the obstacle gone, the journal left by the failed uninstall can complete.
    std::filesystem::remove_all(game.host(game.in_game("mods\\c")));
    // The next operation finishes C's uninstall from its journal first, picture and all.
    EXPECT_EQ(uninstall_plugin(b.id, false).value(), 1);
    EXPECT_FALSE(game.prefix.exists(shared));
    EXPECT_FALSE(game.prefix.exists(c.pic));
    EXPECT_TRUE(load_plugin_records(game.paths().plugin_list_file).empty());
}

// The update hint appears only when the server's version is Known and its text differs exactly
// from the installed one. Unknown and Unreachable never add it, even with a version text.
TEST(VersionLabel, MarksAnotherVersionOfferedByTheServerOnly) {
    using S = ServerVersion;
    struct Case {
        const char* installed;
        ServerVersion server;
        const char* label;
    } cases[] = {
        {"1.2", {S::Known, "1.3"}, "版本号：1.2（可更新至 1.3）"},
        {"1.3", {S::Known, "1.2"}, "版本号：1.3（可更新至 1.2）"},  // any other version
        {"1.2", {S::Known, "1.2"}, "版本号：1.2"},
        {"v1.2", {S::Known, "V1.2"}, "版本号：v1.2（可更新至 V1.2）"},  // exact text
        {"", {S::Known, "1.0"}, "版本号：（可更新至 1.0）"},
        {"1.2", {S::Unknown, ""}, "版本号：1.2"},
        {"1.2", {S::Unreachable, ""}, "版本号：1.2"},
        {"1.2", {S::Unknown, "1.3"}, "版本号：1.2"},  // only a version the server offers
    };
    for (const Case& c : cases) {
        EXPECT_EQ(version_label(c.installed, c.server), c.label) << c.installed;
        // update_available must agree with the label: true exactly when the label carries the
        // "可更新" hint.
        EXPECT_EQ(update_available(c.installed, c.server),
                  std::string(c.label).find("可更新") != std::string::npos)
            << c.installed;
    }
}

// Remembered server versions outlive a test, so they are forgotten before and after. The colour of
// row 1's version text read before any refresh is taken as the plain colour.
TEST_F(InstalledListTest, RowsOfPluginsWithAnotherVersionOnTheServerTurnRed) {
    forget_server_versions();
    std::vector<PluginRecord> seven;
    for (int n = 1; n <= 7; ++n)
        seven.push_back(record(n));
    registry(seven);
    // 101 has another version (red). 102 has the same version and 103 an Unknown one (both plain).
    // 107, shown on page 2 in row 2, has v7.1 (red).
    remember_server_version("101", {ServerVersion::Known, "v9"});
    remember_server_version("102", {ServerVersion::Known, "v2"});
    remember_server_version("103", {ServerVersion::Unknown, ""});
    remember_server_version("107", {ServerVersion::Known, "v7.1"});
    const std::int64_t plain =
        ui::to_int(ui.get(ui::kMain, pf::row_version(1), ui::Prop::TextColor));

    refresh_plugin_list();
    auto color = [&](int k) {
        return ui::to_int(ui.get(ui::kMain, pf::row_version(k), ui::Prop::TextColor));
    };
    EXPECT_EQ(ui.text(ui::kMain, pf::row_version(1)), "版本号：v1（可更新至 v9）");
    EXPECT_EQ(color(1), kUpdateAvailableColor);
    EXPECT_EQ(kUpdateAvailableColor, ui::rgb(255, 0, 0));
    EXPECT_EQ(ui.text(ui::kMain, pf::row_version(2)), "版本号：v2");
    EXPECT_EQ(ui.text(ui::kMain, pf::row_version(3)), "版本号：v3");
    EXPECT_EQ(color(2), plain);
    EXPECT_EQ(color(3), plain);

    // The second page: row 1 shows an up-to-date plugin and has its own colour back; row 2
    // shows an out-of-date one.
    ui.click(ui::kMain, pf::kNextPage);
    EXPECT_EQ(ui.text(ui::kMain, pf::row_version(1)), "版本号：v6");
    // The colour is set for each row on every fill, so a row that was red on page 1 turns plain
    // again when it shows an up-to-date plugin.
    EXPECT_EQ(color(1), plain);
    EXPECT_EQ(ui.text(ui::kMain, pf::row_version(2)), "版本号：v7（可更新至 v7.1）");
    EXPECT_EQ(color(2), kUpdateAvailableColor);
    forget_server_versions();
}

// While the game runs, the uninstall button changes nothing: the file and the registry entry both
// stay.
TEST_F(InstalledListTest, UninstallWaitsForTheGameToClose) {
    registry({record(1, {"mods\\a.dat"})});
    refresh_plugin_list();
    game.running = true;
    ui.click(ui::kMain, pf::row_uninstall(1));
    EXPECT_TRUE(game.prefix.exists(game.in_game("mods\\a.dat")));
    EXPECT_EQ(load_plugin_records(game.paths().plugin_list_file).size(), 1u);
}

}  // namespace
}  // namespace xybox
