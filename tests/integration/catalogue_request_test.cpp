// SPDX-License-Identifier: GPL-3.0-or-later
// What the catalogue's install request accepts of the server and of the page: only new-window
// requests of the site's own pages for the site's own links become installs, only plain file
// names from a Location or a picture address are written under, and a download whose file cannot
// take its name leaves no part file behind, and nothing an https site names is fetched over plain
// http. Against xybox-server on loopback, and an https site whose answers the test writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/forms.h"
#include "app/main_window.h"
#include "integration/catalogue_fixture.h"
#include "net/box_config.h"
#include "platform/http.h"
#include "plugins/pages/download.h"
#include "plugins/pages/install_request.h"
#include "plugins/registry/plugin_registry.h"
#include "support/fake_ui.h"
#include "support/server_fixture.h"
#include "support/tls_server.h"
#include "unit/plugins/plugin_test_support.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;
using test::ServerFixture;

using test::kDownloads;
constexpr const char* kNoFileName = "网络文件名获取失败，请重试！";

// Every part file anywhere in the prefix, wherever a bad name may have put it.
std::vector<std::string> part_files(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".xybox-part") != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

class CatalogueRequest : public test::CatalogueTest {
  protected:
    // The browser shows `page`; the user clicks a link that opens a window for `link`.
    bool click(const std::string& page, const std::string& link) {
        ui.navigate(ui::kMain, forms::kCatalogueBrowser, page);
        ui::Event e{std::string(ui::kMain), forms::kCatalogueBrowser, ui::EventKind::NewWindow,
                    link};
        ui.dispatch(e);
        EXPECT_TRUE(wait_for_download(kPluginDownload, 20000));
        return e.forbid;
    }
    void click_download(const std::string& aid) {
        EXPECT_TRUE(click(server_->url("/plugin/view.php?aid=" + aid),
                          server_->url("/plugin/download.php?aid=" + aid)));
    }
};

TEST_F(CatalogueRequest, OnlyTheSitesOwnPagesAndLinksBecomeInstalls) {
    // The game "runs" and the user keeps it: an install that starts asks that first and stops.
    int asked = 0;
    PluginContext context = plugin_context();
    context.confirm_game_closed = [&] {
        ++asked;
        return false;
    };
    set_plugin_context(context);

    const std::string page = server_->url("/plugin/view.php?aid=101");
    const std::string link = server_->url("/plugin/download.php?aid=101");
    const std::string elsewhere = "http://127.0.0.2:" + std::to_string(server_->port());
    struct Case {
        const char* what;
        std::string page, link;
        bool installs;
    } cases[] = {
        {"the site's page and link", page, link, true},
        {"a page of another site", elsewhere + "/plugin/view.php?aid=101", link, false},
        {"a page on another port", "http://127.0.0.1:1/plugin/view.php?aid=101", link, false},
        {"a local page", "file:///tmp/catalogue.html?aid=101", link, false},
        {"a link to another site", page, elsewhere + "/plugin/download.php?aid=101", false},
        {"a link over another scheme", page,
         "https://127.0.0.1:" + std::to_string(server_->port()) + "/plugin/download.php?aid=101",
         false},
        {"a link with the site as user name", page,
         "http://127.0.0.1:" + std::to_string(server_->port()) + "@127.0.0.2/x?aid=101", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asked = 0;
        EXPECT_TRUE(click(c.page, c.link)) << "the window never opens";
        EXPECT_EQ(asked, c.installs ? 1 : 0);
    }
    // Refusals are silent, and none of them asked the server anything.
    EXPECT_TRUE(ui.messages().empty());
    EXPECT_TRUE(request_lines().empty());
}

// The home page's links lead to the same plugin pages: their download link installs from the
// home browser under the same rules. Anything else the home page opens stays the desktop
// browser's (the request is not refused).
TEST_F(CatalogueRequest, TheHomeBrowserInstallsFromTheSitesPluginPagesOnly) {
    install_main_window_handlers(ui);
    int asked = 0;
    PluginContext context = plugin_context();
    context.confirm_game_closed = [&] {
        ++asked;
        return false;
    };
    set_plugin_context(context);

    const std::string page = server_->url("/plugin/view.php?aid=101");
    const std::string link = server_->url("/plugin/download.php?aid=101");
    const std::string elsewhere = "http://127.0.0.2:" + std::to_string(server_->port());
    struct Case {
        const char* what;
        std::string page, link;
        bool installs;
    } cases[] = {
        {"the site's plugin page and its download link", page, link, true},
        {"a page of another site", elsewhere + "/plugin/view.php?aid=101", link, false},
        {"a link to another site", page, elsewhere + "/plugin/download.php?aid=101", false},
        {"a local page", "file:///tmp/home.html", link, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asked = 0;
        ui.navigate(ui::kMain, forms::kHomeBrowser, c.page);
        ui::Event e{std::string(ui::kMain), forms::kHomeBrowser, ui::EventKind::NewWindow, c.link};
        ui.dispatch(e);
        EXPECT_TRUE(wait_for_download(kPluginDownload, 20000));
        EXPECT_EQ(e.forbid, c.installs);
        EXPECT_EQ(asked, c.installs ? 1 : 0);
    }
    EXPECT_TRUE(ui.messages().empty());
}

TEST_F(CatalogueRequest, ALocationThatNamesNoFileIsRefusedAndLeavesNoPartFile) {
    const std::string link_line = "GET /plugin/download.php?aid=101";
    const std::vector<std::string> locations = {
        "",
        ".",
        "..",
        "/uploads/plugins/",
        "/uploads/plugins/.",
        "/uploads/plugins/..",
        server_->url("/uploads/plugins/.."),
        server_->url(""),
    };
    for (const std::string& location : locations) {
        SCOPED_TRACE("Location: " + location);
        ASSERT_TRUE(server_->reset());
        ASSERT_TRUE(server_->behave(
            {.path = "/plugin/download.php", .status = 302, .headers = {{"Location", location}}}));
        // Every address such a name could lead to answers, so a download would begin.
        for (const char* path : {"/", "/.", "/..", "/uploads/", "/uploads/plugins/"})
            ASSERT_TRUE(server_->behave({.path = path, .body = "not an archive"}));
        const size_t before = ui.messages().size();
        click_download("101");
        ASSERT_EQ(ui.messages().size(), before + 1);
        EXPECT_EQ(ui.messages().back().text, kNoFileName);
        // Refused before the plugin's information, its picture or the archive were asked for.
        EXPECT_EQ(request_lines(), std::vector<std::string>{link_line});
        EXPECT_TRUE(part_files(game.prefix.root()).empty());
        EXPECT_TRUE(test::entries_of(game.host(kDownloads)).empty());
    }
    EXPECT_FALSE(game.prefix.exists(game.paths().plugin_list_file));
}

TEST_F(CatalogueRequest, APictureNameThatNamesNoFileIsNotFetched) {
    const std::string picture_folder = game.paths().box_dir + "\\pic";
    const std::vector<std::string> pictures = {
        "..", "/uploads/pic/..", "/uploads/pic/", server_->url("/uploads/pic/."), server_->url(""),
    };
    for (const std::string& picture : pictures) {
        SCOPED_TRACE("pic: " + picture);
        ASSERT_TRUE(server_->reset());
        ASSERT_TRUE(server_->behave(
            {.path = "/api/",
             .body = R"({"title":"准星","pic":")" + picture + R"(","date":"d","version":"v"})"}));
        // Every address a wrong name could lead to answers, so a fetch would write something.
        for (const char* path : {"/", "/uploads/", "/uploads/pic/"})
            ASSERT_TRUE(server_->behave({.path = path, .body = "not a picture"}));
        ui.script_answers({ui::Answer::Ok});  // the plugin is installed again after the first
        click_download("101");
        EXPECT_EQ(ui.last_message(), "安装完毕！");
        for (const std::string& line : request_lines())
            EXPECT_TRUE(line.starts_with("GET /plugin/") || line.starts_with("GET /api/") ||
                        line.find("/uploads/plugins/") != std::string::npos)
                << line;
        const auto records = load_plugin_records(game.paths().plugin_list_file);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].pic, picture_folder + "\\");
        EXPECT_TRUE(test::entries_of(game.host(picture_folder)).empty());
    }
}

TEST_F(CatalogueRequest, APartFileWhoseRenameFailsIsRemoved) {
    // The target name is taken by a folder: the complete download cannot be renamed to it.
    const std::string target = std::string(kDownloads) + "\\crosshair_1.2.7z";
    game.prefix.write(target + "\\inside.txt", "a folder in the way");
    DownloadReport last;
    ASSERT_EQ(start_download(
                  server_->url("/uploads/plugins/crosshair_1.2.7z"), target,
                  [&](const DownloadReport& r) { last = r; }, 5),
              1);
    ASSERT_TRUE(wait_for_download(5, 20000));
    EXPECT_EQ(last.kind, kDownloadFailed);
    EXPECT_EQ(test::entries_of(game.host(kDownloads)),
              std::vector<std::string>{"crosshair_1.2.7z"});
    EXPECT_EQ(game.prefix.read(target + "\\inside.txt"), "a folder in the way");
}

// An https site's answers name the archive (the link's Location) and the picture (the plugin's
// information): neither is fetched over plain http, where anyone on the way could hand the box
// a file of their own. The archive is refused with nothing installed; the plugin is installed
// without its picture. The plain http server holds the same archive and would answer.
TEST_F(CatalogueRequest, NothingAnHttpsSiteNamesIsFetchedOverHttp) {
    constexpr const char* kArchivePath = "/uploads/plugins/crosshair_1.2.7z";
    constexpr const char* kPicturePath = "/uploads/pic/crosshair.png";
    test::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    const test::TestCertificates::Pair pair = certs.issue("site", "IP:127.0.0.1");
    struct TrustGuard {
        explicit TrustGuard(const std::string& ca) { http::set_ca_file(ca); }
        ~TrustGuard() { http::set_ca_file(""); }
    } trust(certs.ca_file());
    const std::string archive = server_->get(kArchivePath).body;
    ASSERT_FALSE(archive.empty());
    ASSERT_TRUE(server_->reset());  // the test's own request is none of the box's

    std::mutex mutex;
    std::string location;  // what the site's link and information name, per case
    std::string picture;
    test::ScriptedTlsServer site(pair, [&](const test::TlsRequest& r) {
        std::lock_guard lock(mutex);
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path == "/api/")
            return test::http_response(
                200, {"Content-Type: application/json"},
                R"({"title":"准星","pic":")" + picture + R"(","date":"d","version":"v"})");
        if (path == "/plugin/download.php")
            return test::http_response(302, {"Location: " + location});
        if (path == kArchivePath && r.method == "HEAD")
            return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) +
                   "\r\nConnection: close\r\n\r\n";
        if (path == kArchivePath)
            return test::http_response(200, {}, archive);
        if (path == kPicturePath)
            return test::http_response(200, {"Content-Type: image/png"}, "a picture");
        return test::http_response(404, {}, "not here");
    });
    ASSERT_TRUE(site.running());
    update_box_config([&](BoxConfig& c) { c.site_url = site.url(""); });
    const std::string picture_folder = game.paths().box_dir + "\\pic";

    struct Case {
        const char* what;
        std::string location, picture;
        bool installs, picture_fetched;
    } cases[] = {
        {"the archive on http", server_->url(kArchivePath), site.url(kPicturePath), false, false},
        {"the picture on http", site.url(kArchivePath), server_->url(kPicturePath), true, false},
        // Both on https: installed with its picture, which shows the refusals are about http.
        {"both on https", site.url(kArchivePath), site.url(kPicturePath), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(mutex);
            location = c.location;
            picture = c.picture;
        }
        for (const std::string& name : test::entries_of(game.host(picture_folder)))
            stdfs::remove(game.host(picture_folder + "\\" + name));
        const size_t before = ui.messages().size();
        ui.script_answers({ui::Answer::Ok});  // installed again after the first install
        EXPECT_TRUE(
            click(site.url("/plugin/view.php?aid=101"), site.url("/plugin/download.php?aid=101")));
        ASSERT_GT(ui.messages().size(), before);
        EXPECT_EQ(ui.last_message(), c.installs ? "安装完毕！" : kInsecureArchiveMessage);
        const auto records = load_plugin_records(game.paths().plugin_list_file);
        EXPECT_EQ(records.size(), c.installs ? 1u : 0u);
        EXPECT_EQ(test::entries_of(game.host(picture_folder)).empty(), !c.picture_fetched);
        if (!c.installs) {
            EXPECT_TRUE(test::entries_of(game.host(kDownloads)).empty());
        }
        if (c.installs && !records.empty()) {
            EXPECT_EQ(records[0].pic.ends_with(".png"), c.picture_fetched) << records[0].pic;
        }
    }
    // The plain http server was never asked for anything.
    EXPECT_EQ(request_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace xybox
