// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/download.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/ui.h"
#include "platform/window_thread.h"
#include "plugins/pages/package_install.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/pages/progress_window.h"
#include "plugins/pages/unpacking.h"
#include "plugins/registry/plugin_changes.h"

namespace xybox {

namespace pf = plugin_forms;

namespace {

// Held across the whole start in download_plugin_archive, so two starts cannot both pass the
// running check. The two flags belong to the download that runs and are read only when its end is
// reported, in finish or in the failure case.
std::mutex g_plugin_start_mutex;
std::atomic<bool> g_cancelled{false};
std::atomic<bool> g_install_after{false};

std::mutex g_observer_mutex;
ProgressReceiver g_observer;

std::mutex g_outcome_mutex;
// Reset to this failure at every accepted start, so plugin_download_outcome reads failed
// (Why::Internal) until finish or the failure branch stores the real result.
Outcome g_outcome = Outcome::failed(Why::Internal);

void set_outcome(Outcome outcome) {
    std::lock_guard lock(g_outcome_mutex);
    g_outcome = std::move(outcome);
}

// Failure kinds map to reasons as follows: NoRoom and DiskFull give Disk, InUse gives Busy, and
// None and Other fall through to Network. The message is the same text the user is shown.
Outcome failure_outcome(const DownloadReport& report) {
    const Why why =
        report.failure == DownloadFailure::NoRoom || report.failure == DownloadFailure::DiskFull
            ? Why::Disk
        : report.failure == DownloadFailure::InUse ? Why::Busy
                                                   : Why::Network;
    return Outcome::failed(why, download_failure_text(report));
}

void notify_observer(const DownloadReport& report) {
    // The receiver is copied under the lock and called after the lock is released. An observer
    // that calls set_download_observer therefore does not block on the non-recursive mutex.
    ProgressReceiver observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    if (observer)
        observer(report);
}

void show_progress(ui::Ui& u, const DownloadReport& report) {
    // The fraction is truncated, not rounded: 0.476 shows as 47 on a bar whose maximum is 100.
    const int percent = static_cast<int>(report.fraction * 100);
    u.set_progress_max(ui::kProgress, pf::kProgressBar, 100);
    u.set_progress_pos(ui::kProgress, pf::kProgressBar, percent);
    u.set_enabled(ui::kProgress, pf::kCancelButton, true);
    u.set_visible(ui::kProgress, pf::kFileLine, false);
    u.set_text(ui::kProgress, pf::kStatusLine, "下载速度：" + format_speed(report.speed_kbps));
}

void finish(const DownloadReport& report) {
    // A cancel mark or an incomplete report closes the window and gives cancelled. A complete
    // download without install_after gives done. Only a complete, uncancelled download with
    // install_after reaches the unpacking below.
    if (g_cancelled || !g_install_after || !report.complete) {
        close_progress_window();
        set_outcome(!g_cancelled && report.complete ? Outcome::done() : Outcome::cancelled());
        return;
    }
    const Outcome installed = unpack_and_install(report.target);
    // Whoever shows the installed plugins (the "管理" page) hears of the change here, where the
    // game folder's lock is no longer held.
    notify_plugins_changed();
    set_outcome(installed);
}

}  // namespace

std::string format_speed(float speed_kbps) {
    double value = speed_kbps;
    const char* unit = " KB/s";
    // The comparison is strictly above 1024, so exactly 1024 stays "1024.00 KB/s", while 1536
    // becomes 1536 / 1024 = "1.50 MB/s".
    if (value - 1024 > 0.0000001) {
        value /= 1024;
        unit = " MB/s";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::string(text) + unit;
}

std::string format_size(std::int64_t bytes) {
    // Negative sizes print as "0 B".
    if (bytes < 1024)
        return std::to_string(bytes < 0 ? 0 : bytes) + " B";
    double value = static_cast<double>(bytes);
    const char* units[] = {" KB", " MB", " GB", " TB"};
    // The unit index starts at -1 and bytes is at least 1024 here, so the loop runs at least once.
    // The index is capped at 3, so larger values stay in TB. For example, 32256 / 1024 gives 31.50
    // KB, and 1073741824 divided three times gives 1.00 GB.
    int unit = -1;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::string(text) + units[unit];
}

std::string download_failure_text(const DownloadReport& report) {
    switch (report.failure) {
        case DownloadFailure::NoRoom:
            return "磁盘空间不足，无法下载插件（需要 " + format_size(report.needed) + "，可用 " +
                   format_size(report.available) + "）";
        case DownloadFailure::DiskFull:
            return "磁盘已满，下载失败！";
        case DownloadFailure::InUse:
            return "该插件正在下载中，请等待下载完成！";
        case DownloadFailure::None:
        case DownloadFailure::Other:
            break;
    }
    return "下载失败，请重试！";
}

std::string retry_status_text(int retry, int retries) {
    return "网络中断，正在重试（" + std::to_string(retry) + "/" + std::to_string(retries) + "）…";
}

int cancel_download(int number, bool wait, int wait_ms) {
    const int asked = stop_download(number);
    // The result of stop_download is passed through. The wait happens only when the stop was asked
    // (1) and waiting was requested.
    if (asked != 1 || !wait)
        return asked;
    // The download's last report may be queued to this thread's window: its events go on
    // meanwhile.
    window_thread::wait_until([number] { return !download_running(number); },
                              std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 2000));
    return 1;
}

bool download_plugin_archive(const std::string& address, const std::string& target,
                             bool install_after) {
    // A refused start must not touch the marks of the download that runs: its install-after
    // and cancel marks are read when it ends.
    std::lock_guard lock(g_plugin_start_mutex);
    // A refused start returns before any mark, the outcome or the window is touched.
    if (download_running(kPluginDownload))
        return false;
    g_install_after = install_after;
    g_cancelled = false;
    set_outcome(Outcome::failed(Why::Internal));
    // The window is titled with the pending plugin's name only when the archive is to be
    // installed.
    open_progress_window(install_after ? pending_record().name : std::string());
    return start_download(address, target, download_progress, kPluginDownload) == 1;
}

void download_progress(const DownloadReport& report) {
    // Every other download number is ignored here, including the window, the observer and the
    // outcome.
    if (report.number != kPluginDownload)
        return;
    ui::Ui& u = ui::current();
    switch (report.kind) {
        case kDownloadPreparing:
            u.set_text(ui::kProgress, pf::kStatusLine, "准备下载...");
            notify_observer(report);
            break;
        case kDownloadProgress:
            show_progress(u, report);
            notify_observer(report);
            break;
        case kDownloadRetrying:
            // The user may give up while the box waits for the network.
            u.set_enabled(ui::kProgress, pf::kCancelButton, true);
            u.set_text(ui::kProgress, pf::kStatusLine,
                       retry_status_text(report.retry, report.retries));
            notify_observer(report);
            break;
        case kDownloadFinished:
            notify_observer(report);
            finish(report);
            break;
        case kDownloadFailed:
            notify_observer(report);
            // The window must not stay over the main window with nothing left to close it.
            close_progress_window();
            // After the user's own cancel, the failure closes the window without a message and
            // counts as cancelled.
            if (!g_cancelled)
                u.inform(download_failure_text(report));
            set_outcome(g_cancelled ? Outcome::cancelled() : failure_outcome(report));
            break;
        default:
            break;
    }
}

void set_download_observer(ProgressReceiver observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

Outcome plugin_download_outcome() {
    std::lock_guard lock(g_outcome_mutex);
    return g_outcome;
}

void cancel_plugin_download() {
    // The mark is set before the stop request, so the final report that the stop causes already
    // reads it.
    g_cancelled = true;
    cancel_download(kPluginDownload, false);
}

void register_download_handlers(ui::Ui& ui) {
    ui.on(ui::kProgress, pf::kCancelButton, ui::EventKind::Clicked, [](ui::Event&) {
        // The same button stops an archive of the player's own while it unpacks.
        request_unpack_cancel();
        cancel_plugin_download();
    });
}

}  // namespace xybox
