#pragma once
// Downloads in the background with progress: a process-wide table of running downloads (one per
// download number), each on its own thread with libcurl, reporting to a progress receiver; and
// the plugin download on top of it, which shows its progress in the progress window and hands a
// complete archive to extraction and installation.
//
// Every download ends with exactly one final report: kind 3 when it finished (complete, or
// cancelled: see DownloadReport::complete) or kind -1 when it failed (connection error, answer
// that is not 2xx, empty answer, unwritable file, a transfer that kept breaking). Kind 2 reports
// come from a report timer every 495-500 ms while bytes arrive.
//
// The file is written as "<target>.xybox-part" beside the target, with a sidecar
// "<target>.xybox-part.meta" that records the address, the total size and the server's validator
// (ETag, else Last-Modified). A transfer that breaks (connection reset or closed early, stall,
// body shorter than its Content-Length) is taken up again by the download itself after the
// pauses of download_timing(), asking for the rest only ("Range:bytes=N-" with "If-Range:" the
// validator); the window says "网络中断，正在重试（k/3）…" meanwhile (kind 4 reports). A cancelled
// or failed download keeps its part and sidecar, so that the next download of the same address goes
// on where it stopped; a part of another address or older than 7 days is thrown away. The file
// lands under its target name only when it is complete, by a rename.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
    // The transfer broke and is taken up again after a pause (DownloadReport::retry says which
    // time); more kind 2 reports follow once bytes arrive again.
    kDownloadRetrying = 4,
};

struct DownloadReport {
    int number = 0;
    int kind = 0;
    // Size of the whole file: the Content-Length of a whole answer, the total of a partial
    // answer's Content-Range; 0 when the answer named none.
    std::int64_t total = 0;
    // Bytes of the file so far: a resumed download starts at the size of the part it goes on
    // with, a download the server sent whole again starts over at 0.
    std::int64_t received = 0;
    std::int64_t remaining = 0;   // total - received, 0 when total is 0
    float fraction = 0;           // received / total, 0 when total is 0
    float speed_kbps = 0;         // mean of the last 60 samples, 0 while nothing arrived
    std::int64_t elapsed_ms = 0;  // since the transfer began
    std::string target;           // program path of the target file
    // Kind 3 only: true when the whole answer was written and the file is in place; false when
    // the download was cancelled.
    bool complete = false;
    // Kind 4: this is the retry-th of `retries` attempts to take the transfer up again (1-based).
    int retry = 0;
    int retries = 0;
    // Body bytes that came over the network in this download, every attempt counted (a resumed
    // download does not count the part it went on with).
    std::int64_t transferred = 0;
};

// How long a download waits before each attempt to take a broken transfer up again (the number
// of pauses is the number of attempts), and how long a transfer may move no byte before it
// counts as broken. The box waits 1, 2 and 4 s and 60 s; tests shorten both.
struct DownloadTiming {
    std::vector<std::chrono::milliseconds> retry_pauses{
        std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
    std::chrono::seconds stall_timeout{60};
};
void set_download_timing(DownloadTiming timing);
DownloadTiming download_timing();

// The status line while a broken transfer is taken up again: "网络中断，正在重试（k/n）…".
std::string retry_status_text(int retry, int retries);

// Names of the files a download into `target` (program path) keeps until it is complete.
std::string partial_file_of(std::string_view target);  // target + ".xybox-part"
std::string partial_meta_of(std::string_view target);  // target + ".xybox-part.meta"
// A part older than this is never resumed: the server's file has most likely moved on.
inline constexpr std::chrono::hours kPartialMaxAge{24 * 7};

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
// no limit) passed first. On the window's thread the window keeps painting and serving the
// download's ui calls meanwhile (user input waits); elsewhere it simply blocks.
bool wait_for_download(int number, int timeout_ms = -1);

// The plugin download: remembers `install_after`, clears the cancel mark, opens the progress
// window and starts download number 1 with download_progress as its receiver. While another
// download number 1 runs it is refused and nothing changes (false). The tools page downloads its
// data file with install_after false: the window closes at the end and nothing is unpacked.
bool download_plugin_archive(const std::string& address, const std::string& target,
                             bool install_after);

// The receiver of the plugin download: "准备下载..." (kind 1); percent on the bar, cancel enabled,
// the file line hidden and "下载速度：<speed>" (kind 2); "网络中断，正在重试（k/3）…" with cancel
// enabled while a broken transfer waits to be taken up again (kind 4); at the end the window
// closes, or, for a complete download with install_after and no cancel, extract_archive unpacks
// and installs it and the installed list's update check runs again (kind 3). A failed download
// closes the window and tells the user "下载失败，请重试！". Reports of other download numbers are
// ignored.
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
