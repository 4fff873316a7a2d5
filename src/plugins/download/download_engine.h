// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The download engine: a process-wide table of running downloads (one per download number), each
// on its own thread with libcurl, reporting to a progress receiver. It makes no ui call; the plugin
// download (download.h) shows what it reports.
//
// Every download ends with exactly one final report: kind 3 when it finished (complete, or
// cancelled: see DownloadReport::complete) or kind -1 when it failed (connection error, answer
// that is not 2xx, empty answer, unwritable file, a transfer that kept breaking, a body past the
// size it announced or, of unknown length, past its cap, no room on the disk, the same target
// downloaded by another). Kind 2 reports come from a report timer every 495-500 ms while bytes
// arrive.
//
// The file is written as "<target>.xybox-part" beside the target, with a sidecar
// "<target>.xybox-part.meta" that records the address, the total size and the server's validator
// (ETag, else Last-Modified) (part_file.h). A transfer that breaks (connection reset or closed
// early, stall, body shorter than its Content-Length) is taken up again by the download itself
// after the pauses of download_timing(), asking for the rest only ("Range:bytes=N-" with
// "If-Range:" the validator) when the part has a whole size and a validator, and for the whole
// file otherwise; kind 4 reports say so meanwhile. A cancelled or failed download keeps its part
// and sidecar, so that the next download of the same address goes on where it stopped; a part of
// another address, without a validator, or older than 7 days is thrown away. The file lands under
// its target name only when it is complete, by a rename. The rules themselves are in
// download_policy.h. A download that begins on https follows redirects only to https.
//
// Every body is bounded by the size its answer announced, and refused before its first byte is
// written when that size (the rest, for a part that goes on) is more than the free space of the
// download folder. A disk that fills up while the body is written costs the part: kept, it would
// only keep the disk full. The part is locked while a download has it (part_file.h): a second
// download of the same target fails at once and touches nothing. DownloadReport::failure says
// why a download failed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace xybox {

enum DownloadKind : int {
    kDownloadFailed = -1,
    kDownloadPreparing = 1,
    kDownloadProgress = 2,
    kDownloadFinished = 3,
    // The transfer broke and is taken up again after a pause (DownloadReport::retry says which
    // time); more kind 2 reports follow once bytes arrive again.
    kDownloadRetrying = 4,
};

// Why a download failed (kind -1), where the user can do something about it.
enum class DownloadFailure : int {
    None = 0,
    Other,     // the network, the server, an unwritable file: trying again may help
    NoRoom,    // the announced size does not fit the download folder's disk (needed, available)
    DiskFull,  // the disk filled up while the body was written; the part is gone
    InUse,     // another download (another box, the console) is writing the same file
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
    // Kind 4: this is the retry-th of `retries` attempts to take the transfer up again (1-based;
    // a break after bytes arrived is the first again).
    int retry = 0;
    int retries = 0;
    // Body bytes that came over the network in this download, every attempt counted (a resumed
    // download does not count the part it went on with).
    std::int64_t transferred = 0;
    // Kind -1 only: why, and for NoRoom the bytes still to write and the bytes free.
    DownloadFailure failure = DownloadFailure::None;
    std::int64_t needed = 0;
    std::int64_t available = 0;
};

// The most a body of unknown length (no Content-Length) may hold; no more than the free space of
// the download folder's file system either. Far above any plugin archive, it keeps a server that
// never ends its answer from filling the disk.
inline constexpr std::int64_t kMaxUnknownLengthDownload = std::int64_t{2} * 1024 * 1024 * 1024;

// How long a download waits before each attempt to take a broken transfer up again (the number
// of pauses is the number of attempts in a row without progress: a break after bytes arrived
// starts the count again), how long a transfer may move no byte before it counts as broken, and
// the cap of a body of unknown length. The box waits 1, 2 and 4 s and 60 s; tests shorten both,
// and lower the cap.
struct DownloadTiming {
    std::vector<std::chrono::milliseconds> retry_pauses{
        std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
    std::chrono::seconds stall_timeout{60};
    std::int64_t unknown_length_cap = kMaxUnknownLengthDownload;
};
void set_download_timing(DownloadTiming timing);
DownloadTiming download_timing();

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

// Starts a download into `target` (program path) on a background thread. Returns 1 when started,
// -1 when a download with that number already runs (nothing changes then). An empty address or
// target starts a download that fails at once (kind -1). The receiver may be empty.
int start_download(const std::string& address, const std::string& target, ProgressReceiver receiver,
                   int number);

// Asks the download with that number to stop without waiting; it stops writing at its next chunk
// and reports kind 3 with `complete` false. Returns 1 when asked, 0 when no download runs at all,
// -1 when none runs with that number.
int stop_download(int number);

// True while a download with that number is in the table (for the plugin download this covers
// its extraction and installation, which run inside its final report).
bool download_running(int number);
// Waits until no download with that number is in the table; false when `timeout_ms` (negative:
// no limit) passed first. On the window's thread the window keeps painting and serving the
// download's ui calls meanwhile (user input waits); elsewhere it simply blocks.
bool wait_for_download(int number, int timeout_ms = -1);

}  // namespace xybox
