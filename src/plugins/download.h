#pragma once
// Downloads in the background with progress: a process-wide table of running downloads (one per
// download number), each on its own thread with libcurl, reporting to a progress receiver; and
// the plugin download on top of it, which shows its progress in the progress window and hands a
// complete archive to extraction and installation.
//
// Every download ends with exactly one final report: kind 3 when it finished (complete, or
// cancelled: see DownloadReport::complete) or kind -1 when it failed (connection error, answer
// that is not 2xx, empty answer, unwritable file). Kind 2 reports come from a report timer every
// 495-500 ms while bytes arrive. The file lands under its target name only when it is complete:
// it is written under a temporary name in the same folder and renamed at the end; a cancelled or
// failed download leaves no file behind (an older file of that name is kept as it was).
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace xybox::ui {
class Ui;
}

namespace xybox {

// Download number of the plugin download (also used by the tools page's data file download).
inline constexpr int kPluginDownload = 1;

enum DownloadKind : int {
    kDownloadFailed = -1,
    kDownloadPreparing = 1,
    kDownloadProgress = 2,
    kDownloadFinished = 3,
};

struct DownloadReport {
    int number = 0;
    int kind = 0;
    std::int64_t total = 0;  // Content-Length, 0 when the answer had none
    std::int64_t received = 0;
    std::int64_t remaining = 0;   // total - received, 0 when total is 0
    float fraction = 0;           // received / total, 0 when total is 0
    float speed_kbps = 0;         // mean of the last 60 samples, 0 while nothing arrived
    std::int64_t elapsed_ms = 0;  // since the transfer began
    std::string target;           // program path of the target file
    // Kind 3 only: true when the whole answer was written and the file is in place; false when
    // the download was cancelled.
    bool complete = false;
};

using ProgressReceiver = std::function<void(const DownloadReport&)>;

// Mean transfer speed over the last 60 samples. Thread-safe.
class SpeedMeter {
  public:
    static constexpr int kSlots = 60;
    void add(float sample);
    float mean() const;  // 0 before the first sample
    int count() const;

  private:
    mutable std::mutex mutex_;
    float samples_[kSlots] = {};
    int position_ = 0;
    int count_ = 0;
};

// The speed as the status line writes it: above 1024 KB/s in MB/s, otherwise in KB/s, always
// two decimals ("1024.00 KB/s", "1.50 MB/s").
std::string format_speed(float speed_kbps);

// Starts a download into `target` (program path) on a background thread. Returns 1 when started,
// -1 when a download with that number already runs (nothing changes then). An empty address or
// target starts a download that fails at once (kind -1). The receiver may be empty.
int start_download(const std::string& address, const std::string& target, ProgressReceiver receiver,
                   int number);

// Asks the download to stop; it stops writing at its next chunk and reports kind 3 with
// `complete` false. Returns 1 when asked, 0 when no download runs at all, -1 when none runs with
// that number. With `wait` it then waits up to `wait_ms` for the download to leave the table
// (its final report included), letting the window handle its events meanwhile.
int cancel_download(int number, bool wait = false, int wait_ms = 2000);

// True while a download with that number is in the table (for the plugin download this covers
// its extraction and installation, which run inside its final report).
bool download_running(int number);
// Waits until no download with that number is in the table; false when `timeout_ms` (negative:
// no limit) passed first. Does not pump the window's events (for front ends without a window
// loop, and tests).
bool wait_for_download(int number, int timeout_ms = -1);

// The plugin download: remembers `install_after`, clears the cancel mark, opens the progress
// window and starts download number 1 with download_progress as its receiver. While another
// download number 1 runs it is refused and nothing changes (false). The tools page downloads its
// data file with install_after false: the window closes at the end and nothing is unpacked.
bool download_plugin_archive(const std::string& address, const std::string& target,
                             bool install_after);

// The receiver of the plugin download: "准备下载..." (kind 1); percent on the bar, cancel enabled,
// the file line hidden and "下载速度：<speed>" (kind 2); at the end the window closes, or, for a
// complete download with install_after and no cancel, extract_archive unpacks and installs it
// (kind 3). A failed download closes the window and tells the user "下载失败，请重试！".
// Reports of other download numbers are ignored.
void download_progress(const DownloadReport& report);

// Also hands every report of the plugin download to `observer` (empty to stop), right after the
// window showed it and before the download's end is acted on: front ends without a window
// (the console) print the progress from it. Runs on the download's threads.
void set_download_observer(ProgressReceiver observer);

// The progress window's cancel button: marks the plugin download cancelled and asks it to stop
// without waiting; its final report then closes the window.
void cancel_plugin_download();
void register_download_handlers(ui::Ui& ui);

}  // namespace xybox
