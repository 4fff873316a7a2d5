// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The plugin download: the engine's download number 1 (download_engine.h), shown in the progress
// window, with its cancel button, and handing a complete archive to extraction and installation.
// The window says "网络中断，正在重试（k/3）…" while a broken transfer waits to be taken up again.
#include <cstdint>
#include <string>

#include "plugins/download/download_engine.h"
#include "util/outcome.h"

namespace xybox::ui {
class Ui;
}

namespace xybox {

// Download number of the plugin download (also used by the tools page's data file download).
inline constexpr int kPluginDownload = 1;

// The status line while a broken transfer is taken up again: "网络中断，正在重试（k/n）…".
std::string retry_status_text(int retry, int retries);

// The speed as the status line writes it: above 1024 KB/s in MB/s, otherwise in KB/s, always
// two decimals ("1024.00 KB/s", "1.50 MB/s").
std::string format_speed(float speed_kbps);

// A size as the messages write it: "512 B", "31.50 KB", "1.00 GB" (1024 per step, two decimals).
std::string format_size(std::int64_t bytes);

// What the user is told when a download failed: "磁盘空间不足，无法下载插件（需要 X，可用 Y）"
// when it does not fit the disk, "磁盘已满，下载失败！" when the disk filled up meanwhile,
// "该插件正在下载中，请等待下载完成！" when another download (another box, the console) has its
// file, and "下载失败，请重试！" otherwise.
std::string download_failure_text(const DownloadReport& report);

// Asks the download to stop; it stops writing at its next chunk and reports kind 3 with
// `complete` false. Returns 1 when asked, 0 when no download runs at all, -1 when none runs with
// that number. With `wait` it then waits up to `wait_ms` for the download to leave the table
// (its final report included), letting the window handle its events meanwhile.
int cancel_download(int number, bool wait = false, int wait_ms = 2000);

// The plugin download: remembers `install_after`, clears the cancel mark, opens the progress
// window and starts download number 1 with download_progress as its receiver. While another
// download number 1 runs it is refused and nothing changes (false). The tools page downloads its
// data file with install_after false: the window closes at the end and nothing is unpacked.
bool download_plugin_archive(const std::string& address, const std::string& target,
                             bool install_after);

// The receiver of the plugin download: "准备下载..." (kind 1); percent on the bar, cancel enabled,
// the file line hidden and "下载速度：<speed>" (kind 2); "网络中断，正在重试（k/3）…" with cancel
// enabled while a broken transfer waits to be taken up again (kind 4); at the end the window
// closes, or, for a complete download with install_after and no cancel, unpack_and_install unpacks
// and installs it and the installed list's update check runs again (kind 3). A failed download
// closes the window and tells the user why (download_failure_text). Reports of other download
// numbers are ignored.
void download_progress(const DownloadReport& report);

// How the last plugin download that ended came out, once its end was acted on: done (installed,
// or for a download without install the file complete), cancelled, or why not, with the message
// the user was shown. Until the download that runs has ended: failed (Why::Internal).
Outcome plugin_download_outcome();

// Also hands every report of the plugin download to `observer` (empty to stop), right after the
// window showed it and before the download's end is acted on: front ends without a window
// (the console) print the progress from it. Runs on the download's threads.
void set_download_observer(ProgressReceiver observer);

// The progress window's cancel button: marks the plugin download cancelled and asks it to stop
// without waiting; its final report then closes the window.
void cancel_plugin_download();
void register_download_handlers(ui::Ui& ui);

}  // namespace xybox
