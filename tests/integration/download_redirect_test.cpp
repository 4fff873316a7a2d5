// SPDX-License-Identifier: GPL-3.0-or-later
// An archive download that began on https never leaves it: a TLS server of the test's own (with
// an authority of the test's own) answers with a redirect, to plain http on the box server, or
// to another https address. The first fails and leaves nothing behind, the second is followed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/forms.h"
#include "platform/http.h"
#include "plugins/pages/download.h"
#include "support/fake_ui.h"
#include "support/server_fixture.h"
#include "support/tls_server.h"
#include "unit/plugins/plugin_test_support.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kArchivePath = "/uploads/plugins/crosshair_1.2.7z";
constexpr const char* kDownloads = "C:\\xybox\\已下载目录";
constexpr const char* kTarget = "C:\\xybox\\已下载目录\\crosshair_1.2.7z";
constexpr const char* kPayload = "the archive, over tls\n";
constexpr int kNumber = 8;

void write_host(const stdfs::path& path, const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string redirect_to(const std::string& location) {
    return "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

class HttpsRedirect : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok());
        ASSERT_TRUE(box_server.running());
        // The box server's own archive is a real zip: had the download taken it, it would be
        // installed.
        archive = box_server.get(kArchivePath).body;
        ASSERT_FALSE(archive.empty());
        root = game.prefix.root() + "/www";
        write_host(stdfs::path(root) / "to-http", redirect_to(box_server.url(kArchivePath)));
        write_host(stdfs::path(root) / "payload",
                   "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(std::strlen(kPayload)) +
                       "\r\n\r\n" + kPayload);
        http::set_ca_file(certs.ca_file());
        pair = certs.issue("tls", "IP:127.0.0.1");
        tls = std::make_unique<test::TlsServer>(pair, root, test::TlsServer::Serving::Answers);
        ASSERT_TRUE(tls->running());
        write_host(stdfs::path(root) / "to-https", redirect_to(tls->url("/payload")));
        game.prefix.make_dirs(kDownloads);
    }
    void TearDown() override {
        cancel_download(kNumber, false);
        EXPECT_TRUE(wait_for_download(kNumber, 20000));
        http::set_ca_file("");
    }

    std::vector<std::string> download_folder() const {
        return test::entries_of(game.host(kDownloads));
    }

    test::GameFolder game;
    test::TestCertificates certs;
    test::TestCertificates::Pair pair;
    test::ServerFixture box_server;
    std::unique_ptr<test::TlsServer> tls;
    std::string root;
    std::string archive;
};

TEST_F(HttpsRedirect, ARedirectMayNotLeaveHttps) {
    struct Case {
        const char* what;
        std::string path;
        bool followed;
    } cases[] = {
        {"https to http: refused", "/to-http", false},
        // Redirects as such still work, which shows the refusal above is about the scheme.
        {"https to https: followed", "/to-https", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : download_folder())
            stdfs::remove(game.host(std::string(kDownloads) + "\\" + name));
        ASSERT_TRUE(box_server.reset());
        DownloadReport last;
        ASSERT_EQ(
            start_download(
                tls->url(c.path), kTarget, [&](const DownloadReport& r) { last = r; }, kNumber),
            1);
        ASSERT_TRUE(wait_for_download(kNumber, 30000));
        EXPECT_EQ(last.kind, c.followed ? kDownloadFinished : kDownloadFailed);
        EXPECT_EQ(last.complete, c.followed);
        if (c.followed) {
            EXPECT_EQ(game.prefix.read(kTarget), kPayload);
        } else {
            // Never asked for over plain http, and nothing that could be taken for the archive.
            for (const auto& r : box_server.requests())
                EXPECT_NE(r.path(), kArchivePath);
            EXPECT_TRUE(download_folder().empty());
        }
    }
}

TEST_F(HttpsRedirect, ThePluginDownloadFailsAndInstallsNothing) {
    test::FakeUi ui(forms::all());
    ASSERT_TRUE(download_plugin_archive(tls->url("/to-http"), kTarget, true));
    ASSERT_TRUE(wait_for_download(kPluginDownload, 30000));
    EXPECT_EQ(ui.message_texts(), std::vector<std::string>{"下载失败，请重试！"});
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    EXPECT_FALSE(game.prefix.exists(game.paths().plugin_list_file));
    EXPECT_TRUE(test::entries_of(game.host(game.in_game("res_mods"))).empty());
    EXPECT_TRUE(download_folder().empty());
}

}  // namespace
}  // namespace xybox
