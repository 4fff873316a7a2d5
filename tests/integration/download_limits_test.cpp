// SPDX-License-Identifier: GPL-3.0-or-later
// Downloads that cannot fill the disk and cannot collide, on a small disk of the test's own (a
// 32 MiB tmpfs mounted over the download folder, in the test program's own mount namespace):
// an archive announced larger than the free space is refused before a byte is written, a body
// is never taken past the size it announced, a disk that fills up while the body is written
// costs the part and says so, and a second download of the file another one is writing is
// refused and touches nothing. The odd answers come from an https server whose answers the test
// writes, or from xybox-server on loopback.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/forms.h"
#include "platform/http.h"
#include "plugins/pages/download.h"
#include "support/fake_ui.h"
#include "support/own_pid_namespace.h"
#include "support/server_fixture.h"
#include "support/tls_server.h"
#include "support/wait.h"
#include "unit/plugins/plugin_test_support.h"

namespace xybox {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDownloads = "C:\\xybox\\已下载目录";
constexpr const char* kTarget = "C:\\xybox\\已下载目录\\big_pack.7z";
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kGiB = 1024 * kMiB;

// A tmpfs of `size` mounted over a folder of the test's temp prefix, unmounted when it goes.
// The test program runs in a mount namespace of its own (own_pid_namespace), so nothing outside
// it ever sees the mount.
class SmallDisk {
  public:
    SmallDisk(std::string host_dir, const char* size) : dir_(std::move(host_dir)) {
        if (!test::in_own_pid_namespace()) {
            error_ = "not in the test's own namespaces: no mount is made";
            return;
        }
        const std::string options = std::string("size=") + size;
        if (::mount("xybox-test", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            error_ = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    std::int64_t free_bytes() const {
        struct statvfs st {};
        if (::statvfs(dir_.c_str(), &st) != 0)
            return -1;
        return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
    }

    // Another program writes a file until the disk takes no more.
    bool fill(const std::string& name) {
        const int fd =
            ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        std::string block(static_cast<size_t>(kMiB), 'f');
        size_t step = block.size();
        bool full = false;
        while (!full) {
            const ssize_t n = ::write(fd, block.data(), step);
            if (n > 0)
                continue;
            if (n < 0 && errno != ENOSPC)
                break;
            if (step == 1)
                full = true;
            else
                step /= 2;
        }
        ::close(fd);
        return full;
    }

  private:
    std::string dir_;
    std::string error_;
    bool mounted_ = false;
};

// A whole answer as it goes on the wire, the header block as given.
std::string raw_answer(const std::string& head, const std::string& body) {
    return head + "Connection: close\r\n\r\n" + body;
}

// A body of `size` bytes in one chunk of chunked transfer coding, properly ended.
std::string one_chunk(std::int64_t size) {
    char line[32];
    std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(size));
    return line + std::string(static_cast<size_t>(size), 'c') + "\r\n0\r\n\r\n";
}

class DownloadLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok());
        http::set_ca_file(certs.ca_file());
        set_download_timing({.retry_pauses = {20ms, 20ms, 20ms}, .stall_timeout = 5s});
        game.prefix.make_dirs(kDownloads);
        disk = std::make_unique<SmallDisk>(game.host(kDownloads), "32m");
        ASSERT_TRUE(disk->mounted()) << disk->error();
    }
    void TearDown() override {
        set_download_observer({});
        cancel_download(kPluginDownload, false);
        EXPECT_TRUE(wait_for_download(kPluginDownload, 20000));
        set_download_timing({});
        http::set_ca_file("");
        disk.reset();
    }

    std::vector<std::string> download_folder() const {
        return test::entries_of(game.host(kDownloads));
    }

    // Runs the plugin download of `address` as the tools page does (nothing is unpacked) to its
    // end; the messages the user saw.
    std::vector<std::string> plugin_download(const std::string& address) {
        const size_t before = ui.message_texts().size();
        EXPECT_TRUE(download_plugin_archive(address, kTarget, false));
        EXPECT_TRUE(wait_for_download(kPluginDownload, 60000));
        const auto all = ui.message_texts();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    test::GameFolder game;
    test::TestCertificates certs;
    test::TestCertificates::Pair pair = certs.issue("site", "IP:127.0.0.1");
    test::FakeUi ui{forms::all()};
    std::unique_ptr<SmallDisk> disk;
};

// The answers announce a file of 1 GiB, or a small one, and send more than the disk holds
// (34 MiB): nothing of it may stay on the disk.
TEST_F(DownloadLimits, ABodyThatCannotFitIsRefusedAndLeavesTheDiskAsItWas) {
    const std::string flood(static_cast<size_t>(34 * kMiB), 'z');
    struct Case {
        const char* what;
        std::string answer;
        std::string message_start;
    } cases[] = {
        {"200 announcing 1 GiB",
         raw_answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kGiB) + "\r\n", flood),
         "磁盘空间不足，无法下载插件（需要 1.00 GB，可用 "},
        {"206 of a 1 GiB file from its first byte",
         raw_answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
                        std::to_string(kGiB - 1) + "/" + std::to_string(kGiB) +
                        "\r\nContent-Length: " + std::to_string(kGiB) + "\r\n",
                    flood),
         "磁盘空间不足，无法下载插件（需要 1.00 GB，可用 "},
        // A small file announced, a flood sent (chunked, which no Content-Length bounds).
        {"206 of a 100-byte file that sends 34 MiB",
         raw_answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\n"
                    "Transfer-Encoding: chunked\r\n",
                    one_chunk(34 * kMiB)),
         "下载失败，请重试！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : download_folder())
            std::filesystem::remove(game.host(std::string(kDownloads) + "\\" + name));
        test::ScriptedTlsServer site(pair, [&](const test::TlsRequest&) { return c.answer; });
        ASSERT_TRUE(site.running());
        const std::int64_t free_before = disk->free_bytes();
        ASSERT_GT(free_before, 30 * kMiB);

        const auto messages = plugin_download(site.url("/uploads/plugins/big_pack.7z"));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].starts_with(c.message_start)) << messages[0];
        EXPECT_FALSE(ui.window_open(ui::kProgress));
        EXPECT_TRUE(download_folder().empty());
        EXPECT_EQ(disk->free_bytes(), free_before);
        // Not asked again: what the disk cannot hold does not fit on the next attempt either.
        EXPECT_EQ(site.requests().size(), 1u);
    }
}

// The announced size fits, but another program fills the disk as the body begins: the download
// fails at once, says that the disk is full, and gives back what its part took.
TEST_F(DownloadLimits, ADiskThatFillsUpWhileWritingCostsThePart) {
    const std::int64_t size = 4 * kMiB;
    test::ScriptedTlsServer site(pair, [&](const test::TlsRequest&) {
        return raw_answer(
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nETag: \"v1\"\r\n",
            std::string(static_cast<size_t>(size), 'a'));
    });
    ASSERT_TRUE(site.running());
    std::atomic<bool> filled = false;
    set_download_observer([&](const DownloadReport& r) {
        if (r.kind == kDownloadPreparing)
            filled = disk->fill("other_program.dat");
    });

    const auto messages = plugin_download(site.url("/uploads/plugins/big_pack.7z"));
    ASSERT_TRUE(filled);
    EXPECT_EQ(messages, std::vector<std::string>{"磁盘已满，下载失败！"});
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    EXPECT_EQ(download_folder(), std::vector<std::string>{"other_program.dat"});
    EXPECT_EQ(site.requests().size(), 1u) << "a full disk is not tried again";
}

// Two downloads into one file at once, as two boxes (or a box and the console) would start them:
// the second is refused at once and touches nothing, the first ends with the server's file.
TEST_F(DownloadLimits, ASecondDownloadOfTheSameFileIsRefusedWhileTheFirstWrites) {
    test::ServerFixture server;
    ASSERT_TRUE(server.running());
    constexpr const char* kArchivePath = "/uploads/plugins/crosshair_1.2.7z";
    const std::string archive = server.get(kArchivePath).body;
    ASSERT_FALSE(archive.empty());
    ASSERT_TRUE(server.reset());  // the test's own request is none of the downloads'
    // The first download's answer waits a while, so that it holds the part meanwhile (a wait
    // shorter than the time a silent transfer counts as broken).
    set_download_timing({.retry_pauses = {20ms, 20ms, 20ms}, .stall_timeout = 60s});
    ASSERT_TRUE(
        server.behave({.path = kArchivePath, .method = "GET", .delay_ms = 5000, .times = 1}));

    constexpr int kFirst = 6;
    std::atomic<int> first_kind = 0;
    std::atomic<bool> first_complete = false;
    ASSERT_EQ(start_download(
                  server.url(kArchivePath), kTarget,
                  [&](const DownloadReport& r) {
                      if (r.kind == kDownloadFinished || r.kind == kDownloadFailed) {
                          first_complete = r.complete;
                          first_kind = r.kind;
                      }
                  },
                  kFirst),
              1);
    ASSERT_TRUE(test::wait_until([&] { return !server.requests().empty(); }, 10000ms));

    const auto messages = plugin_download(server.url(kArchivePath));
    EXPECT_EQ(messages, std::vector<std::string>{"该插件正在下载中，请等待下载完成！"});
    EXPECT_TRUE(download_running(kFirst)) << "the second ended only after the first";
    EXPECT_EQ(server.requests().size(), 1u) << "the second asked the server nothing";

    ASSERT_TRUE(wait_for_download(kFirst, 30000));
    EXPECT_EQ(first_kind, kDownloadFinished);
    EXPECT_TRUE(first_complete);
    EXPECT_EQ(download_folder(), std::vector<std::string>{"big_pack.7z"});
    EXPECT_TRUE(game.prefix.read(kTarget) == archive);
}

}  // namespace
}  // namespace xybox
