// SPDX-License-Identifier: GPL-3.0-or-later
// Installing plugins from the catalogue against xybox-server on loopback: the click on a
// download link, the archive download with its progress window, extraction, the registry file,
// re-installs, cancel, refusals and failed downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "app/forms.h"
#include "integration/catalogue_fixture.h"
#include "net/box_config.h"
#include "plugins/pages/download.h"
#include "plugins/pages/install_request.h"
#include "plugins/pages/package_install.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/registry/plugin_registry.h"
#include "support/fake_ui.h"
#include "support/server_fixture.h"
#include "support/wait.h"
#include "unit/plugins/plugin_test_support.h"
#include "util/codepage.h"

namespace xybox {
namespace {

namespace pf = plugin_forms;
using test::ServerFixture;

const std::filesystem::path kSample = XYBOX_SAMPLE_DIR;
using test::kDownloads;
constexpr const char* kCrosshairArchive = "/uploads/plugins/crosshair_1.2.7z";
constexpr const char* kDamageArchive = "/uploads/plugins/damage_panel_3.0.1.zip";

std::string read_host(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PluginInstall : public test::CatalogueTest {
  protected:
    static std::string page(const std::string& aid) {
        return server_->url("/plugin/view.php?aid=" + aid);
    }
    static std::string link(const std::string& aid) {
        return server_->url("/plugin/download.php?aid=" + aid);
    }

    // The user clicks the download link on the plugin's catalogue page; the window the browser
    // asked for must never open.
    void click_download(const std::string& aid, bool wait = true) {
        ui.navigate(ui::kMain, forms::kCatalogueBrowser, page(aid));
        ui::Event e{std::string(ui::kMain), forms::kCatalogueBrowser, ui::EventKind::NewWindow,
                    link(aid)};
        ui.dispatch(e);
        EXPECT_TRUE(e.forbid);
        if (wait) {
            EXPECT_TRUE(wait_for_download(kPluginDownload, 20000));
        }
    }

    std::string registry_bytes() const { return game.prefix.read(game.paths().plugin_list_file); }

    // Files of the download folder (to see that nothing half-written or refused lies there).
    std::vector<std::string> downloads() const { return test::entries_of(game.host(kDownloads)); }
};

// The registry as the box writes it: declaration, CR LF and tabs, code page 936, no final break.
std::string registry_text(const std::vector<PluginRecord>& records) {
    std::string x = "<?xml version=\"1.0\" encoding=\"gb18030\"?>\r\n<ModList>";
    for (const auto& r : records) {
        x += "\r\n\t<Package>";
        x += "\r\n\t\t<ID>" + r.id + "</ID>";
        x += "\r\n\t\t<Name>" + r.name + "</Name>";
        x += "\r\n\t\t<Pic>" + r.pic + "</Pic>";
        x += "\r\n\t\t<Version>" + r.version + "</Version>";
        x += "\r\n\t\t<Date>" + r.date + "</Date>";
        x += "\r\n\t\t<FileList>";
        for (const auto& f : r.files)
            x += "\r\n\t\t\t<File>" + f + "</File>";
        x += "\r\n\t\t</FileList>";
        x += "\r\n\t</Package>";
    }
    x += "\r\n</ModList>";
    return codepage::utf8_to_cp936(x);
}

const PluginRecord kCrosshair{"101",
                              "精准准星",
                              "C:\\Games\\WOT\\res_xyBox\\pic\\101.png",
                              "1.2",
                              "2024-05-20",
                              {"res_mods\\1.0\\gui\\flash\\crosshair_panel.xml",
                               "res_mods\\1.0\\gui\\maps\\icons\\crosshair\\center.png"}};
const PluginRecord kDamagePanel{
    "102",
    "伤害统计面板",
    "C:\\Games\\WOT\\res_xyBox\\pic\\102.png",
    "3.0.1",
    "2024-04-02",
    {"mods\\1.0\\xybox\\damage_panel.wotmod", "mods\\configs\\damage_panel\\config.json",
     "mods\\configs\\damage_panel\\说明.txt"}};

// Every file a record lists is in the game folder with the bytes of the server's package.
void expect_installed(const test::GameFolder& game, const std::string& aid,
                      const PluginRecord& record) {
    for (const auto& rel : record.files) {
        std::string path = rel;
        std::replace(path.begin(), path.end(), '\\', '/');
        EXPECT_EQ(game.prefix.read(game.in_game(rel)),
                  read_host(kSample / "plugins" / aid / "files" / std::filesystem::u8path(path)))
            << rel;
    }
}

TEST_F(PluginInstall, InstallsASevenZipAndAZipPluginFromTheCatalogue) {
    click_download("101");  // 7z, absolute Location, absolute picture address
    EXPECT_EQ(ui.message_texts(), std::vector<std::string>{"安装完毕！"});
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    // The link is not followed: its Location line names the archive, which is checked with HEAD
    // and then fetched with the box's download request.
    const std::string port = std::to_string(server_->port());
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{"GET /plugin/download.php?aid=101", "GET /api/?id=101",
                                        "GET /uploads/pic/101_picture.png",
                                        std::string("HEAD ") + kCrosshairArchive,
                                        std::string("GET ") + kCrosshairArchive}));
    const test::RecordedRequest archive_get = server_->requests().back();
    EXPECT_NE(archive_get.raw_head.find("\r\nRange:bytes=0-\r\n"), std::string::npos)
        << archive_get.raw_head;
    EXPECT_NE(archive_get.header("User-Agent").find("Chrome/76.0.3809.132"), std::string::npos);
    EXPECT_FALSE(archive_get.has_header("Cookie"));

    server_->reset();
    click_download("102");  // zip, site-relative Location and picture, a Chinese file name
    EXPECT_EQ(ui.last_message(), "安装完毕！");
    EXPECT_EQ(request_lines().back(), std::string("GET ") + kDamageArchive);

    EXPECT_EQ(registry_bytes(), registry_text({kCrosshair, kDamagePanel}));
    expect_installed(game, "101", kCrosshair);
    expect_installed(game, "102", kDamagePanel);
    EXPECT_EQ(game.prefix.read(kCrosshair.pic), read_host(kSample / "plugins/101/picture.png"));
    EXPECT_EQ(game.prefix.read(kDamagePanel.pic), read_host(kSample / "plugins/102/cover.png"));
    // The archives stay in the download folder, whole; the package folder is gone.
    EXPECT_EQ(downloads(),
              (std::vector<std::string>{"crosshair_1.2.7z", "damage_panel_3.0.1.zip"}));
    EXPECT_EQ(game.prefix.read(std::string(kDownloads) + "\\crosshair_1.2.7z"),
              server_->get(kCrosshairArchive).body);
    EXPECT_FALSE(game.prefix.exists(game.paths().box_dir + "\\staging"));
}

TEST_F(PluginInstall, ReinstallKeepsTheOldPluginUntilTheNewOneIsIn) {
    click_download("101");
    click_download("102");
    ASSERT_EQ(registry_bytes(), registry_text({kCrosshair, kDamagePanel}));
    const std::string crosshair_file = game.in_game(kCrosshair.files[0]);
    const std::string crosshair_archive =
        game.prefix.read(std::string(kDownloads) + "\\crosshair_1.2.7z");
    ASSERT_FALSE(crosshair_archive.empty());

    // Cancel keeps everything and asks the server nothing.
    server_->reset();
    ui.script_answers({ui::Answer::Cancel});
    click_download("101");
    EXPECT_EQ(ui.last_message(), "这个插件您已经安装过了！您是否重复安装？");
    EXPECT_TRUE(request_lines().empty());
    EXPECT_TRUE(game.prefix.exists(crosshair_file));

    // OK keeps the old plugin while its new download runs, which the server answers with an
    // error page: the page never reaches the download folder or extraction, the window closes
    // with a message, and the old plugin is still installed as it was.
    ASSERT_TRUE(server_->behave({.path = kCrosshairArchive,
                                 .method = "GET",
                                 .status = 500,
                                 .body = "<html>server error</html>"}));
    ui.script_answers({ui::Answer::Ok});
    const size_t before = ui.messages().size();
    click_download("101");
    auto texts = ui.message_texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + before, texts.end()),
              (std::vector<std::string>{"这个插件您已经安装过了！您是否重复安装？",
                                        "下载失败，请重试！"}));
    EXPECT_EQ(ui.messages().back().icon, ui::Icon::Information);
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    EXPECT_TRUE(game.prefix.exists(crosshair_file));
    EXPECT_EQ(registry_bytes(), registry_text({kCrosshair, kDamagePanel}));
    // The archive of the first install is still the archive, not the error page.
    EXPECT_EQ(downloads(),
              (std::vector<std::string>{"crosshair_1.2.7z", "damage_panel_3.0.1.zip"}));
    EXPECT_EQ(game.prefix.read(std::string(kDownloads) + "\\crosshair_1.2.7z"), crosshair_archive);
    EXPECT_EQ(test::entries_of(game.host(game.paths().box_temp_dir)), std::vector<std::string>{});

    // Once the server answers again the new copy replaces the old one, now after the other one.
    server_->reset();
    ui.script_answers({ui::Answer::Ok});
    click_download("101");
    EXPECT_EQ(ui.last_message(), "安装完毕！");
    EXPECT_EQ(registry_bytes(), registry_text({kDamagePanel, kCrosshair}));
    expect_installed(game, "101", kCrosshair);
}

TEST_F(PluginInstall, CancelStopsAThrottledDownloadAndRefusesASecondOne) {
    ASSERT_TRUE(
        server_->behave({.path = kDamageArchive, .method = "GET", .throttle_bytes_per_sec = 400}));
    click_download("102", false);
    ASSERT_TRUE(download_running(kPluginDownload));
    EXPECT_TRUE(ui.window_open(ui::kProgress));

    // Progress shows up in the window: the speed after the first report.
    EXPECT_TRUE(test::wait_until(
        [&] { return ui.text(ui::kProgress, pf::kStatusLine).starts_with("下载速度："); },
        std::chrono::seconds(10), std::chrono::milliseconds(20)))
        << ui.text(ui::kProgress, pf::kStatusLine);
    EXPECT_TRUE(ui.text(ui::kProgress, pf::kStatusLine).ends_with(" KB/s"));
    EXPECT_TRUE(ui.enabled(ui::kProgress, pf::kCancelButton));

    // A second plugin while one downloads: refused before anything is asked, removed or changed.
    const size_t requests_before = server_->requests().size();
    click_download("101", false);
    EXPECT_EQ(server_->requests().size(), requests_before);
    EXPECT_EQ(pending_record().id, "102");
    EXPECT_EQ(start_download(link("101"), "C:\\x.7z", {}, kPluginDownload), -1);
    EXPECT_FALSE(download_plugin_archive(link("101"), "C:\\x.7z", false));
    EXPECT_TRUE(ui.window_open(ui::kProgress));

    ui.click(ui::kProgress, pf::kCancelButton);
    ASSERT_TRUE(wait_for_download(kPluginDownload, 5000)) << "cancel waits for the next chunk only";
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    EXPECT_TRUE(ui.message_texts().empty());
    // The part stays (with what it needs to resume) under a name no install takes for an
    // archive; nothing was unpacked or recorded.
    EXPECT_EQ(downloads(), (std::vector<std::string>{"damage_panel_3.0.1.zip.xybox-part",
                                                     "damage_panel_3.0.1.zip.xybox-part.meta"}));
    EXPECT_TRUE(test::entries_of(game.host(game.in_game("mods"))).empty());
    EXPECT_TRUE(test::entries_of(game.host(game.paths().box_temp_dir)).empty());
    EXPECT_FALSE(game.prefix.exists(game.paths().plugin_list_file));
    EXPECT_EQ(cancel_download(kPluginDownload), 0);
}

TEST_F(PluginInstall, RefusedRequestsTellTheUserAndDownloadNothing) {
    struct Case {
        const char* what;
        test::Behaviour behaviour;
        const char* message;
    } cases[] = {
        {"a link answered without a Location line",
         {.path = "/plugin/download.php", .status = 200, .body = "<html>no redirect</html>"},
         "网络文件名获取失败，请重试！"},
        {"an archive that answers 404 to HEAD",
         {.path = kCrosshairArchive, .method = "HEAD", .status = 404},
         "文件资源不存在！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server_->reset());
        ASSERT_TRUE(server_->behave(c.behaviour));
        const size_t before = ui.messages().size();
        click_download("101");
        ASSERT_EQ(ui.messages().size(), before + 1);
        EXPECT_EQ(ui.messages().back().text, c.message);
        EXPECT_EQ(ui.messages().back().icon, ui::Icon::Information);
        EXPECT_FALSE(ui.window_open(ui::kProgress));
        for (const std::string& line : request_lines())
            EXPECT_NE(line, std::string("GET ") + kCrosshairArchive);
    }
    EXPECT_TRUE(downloads().empty());
    EXPECT_FALSE(game.prefix.exists(game.paths().plugin_list_file));
}

TEST_F(PluginInstall, WithoutAGameFolderTheSettingsPageIsShown) {
    set_plugin_context({});
    click_download("101");
    EXPECT_EQ(ui.message_texts(), std::vector<std::string>{"请选择游戏目录！"});
    EXPECT_EQ(ui.current_page(ui::kMain, forms::kPages), 4);
    EXPECT_TRUE(request_lines().empty());
}

}  // namespace
}  // namespace xybox
