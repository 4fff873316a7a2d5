// SPDX-License-Identifier: GPL-3.0-or-later
// The plugin download's display (speed text, bar, the end of a download) and the speed meter;
// the transfers themselves are tested against the server in tests/integration.
#include "plugins/pages/download.h"

#include <gtest/gtest.h>

#include <chrono>

#include "plugin_test_support.h"
#include "plugins/pages/install_request.h"

namespace xybox {
namespace {

namespace pf = plugin_forms;

TEST(DownloadSpeed, TextSwitchesToMegabytesOnlyAbove1024) {
    struct Case {
        float kbps;
        const char* text;
    } cases[] = {
        {0, "0.00 KB/s"},        {1023.996f, "1024.00 KB/s"}, {1024, "1024.00 KB/s"},
        {1536, "1.50 MB/s"},     {12.345f, "12.35 KB/s"},     {1048576, "1024.00 MB/s"},
        {1024.01f, "1.00 MB/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_speed(c.kbps), c.text) << c.kbps;
}

// A failed download tells the user what they can do about it: free space, wait for the other
// download, or try again.
TEST(DownloadFailureText, EachReasonHasItsMessage) {
    struct Case {
        DownloadFailure failure;
        std::int64_t needed, available;
        const char* text;
    } cases[] = {
        {DownloadFailure::NoRoom, std::int64_t{1} << 30, 31 * 1024 * 1024 + 512 * 1024,
         "磁盘空间不足，无法下载插件（需要 1.00 GB，可用 31.50 MB）"},
        {DownloadFailure::NoRoom, 5000, 100,
         "磁盘空间不足，无法下载插件（需要 4.88 KB，可用 100 B）"},
        {DownloadFailure::DiskFull, 0, 0, "磁盘已满，下载失败！"},
        {DownloadFailure::InUse, 0, 0, "该插件正在下载中，请等待下载完成！"},
        {DownloadFailure::Other, 0, 0, "下载失败，请重试！"},
        {DownloadFailure::None, 0, 0, "下载失败，请重试！"},
    };
    for (const Case& c : cases) {
        DownloadReport r;
        r.kind = kDownloadFailed;
        r.failure = c.failure;
        r.needed = c.needed;
        r.available = c.available;
        EXPECT_EQ(download_failure_text(r), c.text);
    }
}

TEST(DownloadSpeed, MeterAveragesTheLastSixtySamples) {
    SpeedMeter m;
    EXPECT_EQ(m.mean(), 0);
    m.add(10);
    m.add(20);
    EXPECT_FLOAT_EQ(m.mean(), 15);
    for (int i = 0; i < 60; ++i)
        m.add(100);  // the two first samples are overwritten by the 59th and 60th of these
    EXPECT_EQ(m.count(), 60);
    EXPECT_FLOAT_EQ(m.mean(), 100);
}

class PluginDownloadDisplay : public ::testing::Test {
  protected:
    test::FakeUi ui{test::plugin_test_forms()};

    DownloadReport report(int kind) {
        DownloadReport r;
        r.number = kPluginDownload;
        r.kind = kind;
        return r;
    }
};

TEST_F(PluginDownloadDisplay, ProgressShowsTruncatedPercentAndSpeed) {
    ui.open_window(ui::kProgress, false, ui::kMain);
    ui.set_enabled(ui::kProgress, pf::kCancelButton, false);
    download_progress(report(kDownloadPreparing));
    EXPECT_EQ(ui.text(ui::kProgress, pf::kStatusLine), "准备下载...");

    DownloadReport r = report(kDownloadProgress);
    r.fraction = 0.999f;
    r.speed_kbps = 1536;
    download_progress(r);
    EXPECT_EQ(ui::to_int(ui.get(ui::kProgress, pf::kProgressBar, ui::Prop::ProgressMax)), 100);
    EXPECT_EQ(ui::to_int(ui.get(ui::kProgress, pf::kProgressBar, ui::Prop::ProgressPos)), 99);
    EXPECT_EQ(ui.text(ui::kProgress, pf::kStatusLine), "下载速度：1.50 MB/s");
    EXPECT_TRUE(ui.enabled(ui::kProgress, pf::kCancelButton));
    EXPECT_FALSE(ui.visible(ui::kProgress, pf::kFileLine));

    // Another download number is not the plugin download's business.
    DownloadReport other = r;
    other.number = 2;
    other.fraction = 0.5f;
    download_progress(other);
    EXPECT_EQ(ui::to_int(ui.get(ui::kProgress, pf::kProgressBar, ui::Prop::ProgressPos)), 99);
}

TEST_F(PluginDownloadDisplay, TheEndClosesTheWindowAndAFailureSaysSo) {
    ui.open_window(ui::kProgress, false, ui::kMain);
    DownloadReport cancelled = report(kDownloadFinished);
    cancelled.complete = false;
    download_progress(cancelled);
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    EXPECT_TRUE(ui.messages().empty());

    ui.open_window(ui::kProgress, false, ui::kMain);
    download_progress(report(kDownloadFailed));
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    ASSERT_EQ(ui.message_texts(), std::vector<std::string>{"下载失败，请重试！"});
    EXPECT_EQ(ui.messages()[0].icon, ui::Icon::Information);
}

TEST_F(PluginDownloadDisplay, ARetryIsAnnouncedWithTheCancelButtonUsable) {
    ui.open_window(ui::kProgress, false, ui::kMain);
    ui.set_enabled(ui::kProgress, pf::kCancelButton, false);
    DownloadReport r = report(kDownloadRetrying);
    r.retry = 2;
    r.retries = 3;
    download_progress(r);
    EXPECT_EQ(ui.text(ui::kProgress, pf::kStatusLine), "网络中断，正在重试（2/3）…");
    EXPECT_TRUE(ui.enabled(ui::kProgress, pf::kCancelButton));
    EXPECT_TRUE(ui.window_open(ui::kProgress));
    EXPECT_TRUE(ui.messages().empty());

    // Once bytes flow again the speed takes the line back.
    DownloadReport on = report(kDownloadProgress);
    on.speed_kbps = 12;
    download_progress(on);
    EXPECT_EQ(ui.text(ui::kProgress, pf::kStatusLine), "下载速度：12.00 KB/s");

    // The box waits 1, 2 and 4 s before its three retries, and gives a silent line a minute.
    const DownloadTiming box;
    EXPECT_EQ(box.retry_pauses,
              (std::vector<std::chrono::milliseconds>{
                  std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)}));
    EXPECT_EQ(box.stall_timeout, std::chrono::seconds(60));
    EXPECT_EQ(partial_file_of("C:\\d\\a.zip"), "C:\\d\\a.zip.xybox-part");
    EXPECT_EQ(partial_meta_of("C:\\d\\a.zip"), "C:\\d\\a.zip.xybox-part.meta");
}

TEST(DownloadTable, ADownloadThatCannotStartFailsAndLeavesTheTable) {
    std::vector<int> kinds;
    std::mutex m;
    ASSERT_EQ(start_download(
                  "", "C:\\x.zip",
                  [&](const DownloadReport& r) {
                      std::lock_guard lock(m);
                      kinds.push_back(r.kind);
                  },
                  7),
              1);
    EXPECT_TRUE(wait_for_download(7, 5000));
    EXPECT_EQ(kinds, std::vector<int>{kDownloadFailed});
    EXPECT_EQ(cancel_download(7), 0);
}

TEST(UrlQueryValue, FirstPairWithExactlyThatKey) {
    struct Case {
        const char* address;
        const char* key;
        const char* value;
    } cases[] = {
        {"http://s/plugin/view.php?aid=12&x=1", "aid", "12"},
        {"http://s/plugin/view.php?x=1&aid=12", "aid", "12"},
        {"http://s/plugin/view.php?aid=1&aid=2", "aid", "1"},
        {"http://s/plugin/view.php?AID=12", "aid", ""},
        {"http://s/plugin/view.php?aidx=3&aid=4", "aid", "4"},
        {"http://s/plugin/view.php", "aid", ""},
        {"http://s/plugin/view.php?aid=", "aid", ""},
        // A "&" without "=" of its own takes the next pair into its key ("flag&aid"); the walk
        // stops at a "&" that no "=" follows.
        {"http://s/v.php?x=1&flag&aid=9", "aid", ""},
        {"http://s/v.php?a=1&b", "a", "1"},
        // The first "?" starts the query: a later "?" is part of a value.
        {"http://s/a?aid=5/view.php?aid=6", "aid", "5/view.php?aid=6"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(url_query_value(c.address, c.key), c.value) << c.address;
}

}  // namespace
}  // namespace xybox
