// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/download/download_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "net/web_request.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/window_thread.h"
#include "plugins/download/download_policy.h"
#include "plugins/download/part_file.h"
#include "util/shutdown.h"

namespace xybox {

// ---------------------------------------------------------------------------------------------
// SpeedMeter

void SpeedMeter::add(float sample) {
    std::lock_guard lock(mutex_);
    samples_[position_] = sample;
    position_ = (position_ + 1) % kSlots;
    count_ = std::min(count_ + 1, kSlots);
}

float SpeedMeter::mean() const {
    std::lock_guard lock(mutex_);
    if (count_ == 0)
        return 0;
    float sum = 0;
    for (int i = 0; i < count_; ++i)
        sum += samples_[i];
    return sum / static_cast<float>(count_);
}

int SpeedMeter::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

namespace {

constexpr const char* kDownloadAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/76.0.3809.132 Safari/537.36";
constexpr auto kFirstReport = std::chrono::milliseconds(500);
constexpr auto kReportPeriod = std::chrono::milliseconds(495);
// A server whose file keeps changing under the download is not followed for ever.
constexpr int kMaxStartsOver = 2;

std::mutex g_timing_mutex;
DownloadTiming g_timing;

enum class Outcome { Complete, Cancelled, Failed };

// How one request of the download ended.
enum class Attempt {
    Done,         // the answer's body is in the part
    Broken,       // cut short by the network: worth another request for the rest
    Cancelled,    // stopped by the user or the program's end
    Failed,       // refused or unwritable: no use asking again
    StartOver,    // the answer does not continue the part: the part must go
    Unsatisfied,  // 416: nothing left to send after the part, or the part does not fit
    TooLong,      // a body passed the size announced, or the limit of an unknown one
    NoRoom,       // the announced size does not fit the disk: refused before writing
};

// The value of the final answer's header line, "" when it has none.
std::string answer_header(CURL* easy, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header ||
        !header->value)
        return {};
    return header->value;
}

// The validator of the answer: the ETag, unless it is weak (a weak tag may not stand in
// If-Range), else Last-Modified; "" when it has none that could go into a header line.
std::string answer_validator(CURL* easy) {
    const std::string etag = answer_header(easy, "ETag");
    std::string validator =
        !etag.empty() && !etag.starts_with("W/") ? etag : answer_header(easy, "Last-Modified");
    if (http::has_control_characters(validator))
        validator.clear();
    return validator;
}

// Transfers that broke on the way, rather than being refused: worth taking up again.
bool transfer_broke(CURLcode code) {
    switch (code) {
        case CURLE_PARTIAL_FILE:        // closed before Content-Length was reached
        case CURLE_RECV_ERROR:          // reset by the peer
        case CURLE_SEND_ERROR:          // reset while asking
        case CURLE_GOT_NOTHING:         // closed before any answer
        case CURLE_OPERATION_TIMEDOUT:  // the connection could not be made in time
            return true;
        default:
            return false;
    }
}

// A download stops for its own cancel and when the box is closing; either way its part stays.
bool stopping(const std::stop_token& stop) {
    return stop.stop_requested() || shutdown_requested();
}

// Watches one request: it ends at a stop, and when no byte moved for the stall time-out (libcurl's
// own low-speed check averages over several seconds, so a burst just before the line went silent
// would hide the silence for a while).
struct TransferWatch {
    const std::stop_token* stop = nullptr;
    std::chrono::steady_clock::duration stall_timeout{};
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    bool stalled = false;
};

int watch_transfer(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& w = *static_cast<TransferWatch*>(user);
    if (stopping(*w.stop))
        return 1;
    const auto now = std::chrono::steady_clock::now();
    if (down != w.last_down || up != w.last_up) {
        w.last_down = down;
        w.last_up = up;
        w.last_move = now;
    } else if (now - w.last_move >= w.stall_timeout) {
        w.stalled = true;
        return 1;
    }
    return 0;
}

// Sleeps for `pause`, giving way at once to a cancel and within a moment to the box closing.
// False when it gave way.
bool pause_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds pause) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stopping(stop) && std::chrono::steady_clock::now() < until)
        cv.wait_until(
            lock, stop,
            std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
            [&stop] { return stop.stop_requested(); });
    return !stopping(stop);
}

class Exchange;

// One running download: its counters, its speed meter and its reports.
class Downloader {
  public:
    Downloader(std::string address, std::string target, ProgressReceiver receiver, int number)
        : address_(std::move(address)),
          target_(std::move(target)),
          receiver_(std::move(receiver)),
          number_(number) {}

    void run(std::stop_token stop);

  private:
    friend class Exchange;

    Outcome transfer(std::stop_token stop);
    std::int64_t take_up_kept_part(PartFile& part, PartInfo& info);
    std::optional<Outcome> settle(Attempt attempt, PartFile& part, const PartInfo& info,
                                  std::int64_t from, bool written);
    bool pause_before_retry(const std::stop_token& stop, int retry, const DownloadTiming& timing);
    void begin_reporting();
    void stop_reporting();
    void report(int kind, bool complete = false, int retry = 0, int retries = 0);
    void fail_for(DownloadFailure failure, std::int64_t needed = 0, std::int64_t available = 0) {
        failure_ = failure;
        needed_ = needed;
        available_ = available;
    }
    void add_received(std::int64_t bytes) {
        std::lock_guard lock(bytes_mutex_);
        received_ += bytes;
        transferred_ += bytes;
    }
    // The file now holds `bytes`: progress goes on from there, and the speed counts only what
    // arrives from now on.
    void set_received(std::int64_t bytes) {
        {
            std::lock_guard lock(bytes_mutex_);
            received_ = bytes;
        }
        std::lock_guard lock(report_mutex_);
        received_at_last_report_ = bytes;
    }

    const std::string address_;
    const std::string target_;
    const ProgressReceiver receiver_;
    const int number_;

    std::mutex bytes_mutex_;
    std::int64_t received_ = 0;
    std::int64_t transferred_ = 0;
    std::atomic<std::int64_t> total_{0};
    // Why the download failed, when it did for a reason the user can act on (written by the
    // download's thread before its final report).
    DownloadFailure failure_ = DownloadFailure::Other;
    std::int64_t needed_ = 0;
    std::int64_t available_ = 0;

    std::mutex report_mutex_;
    std::int64_t received_at_last_report_ = 0;
    SpeedMeter meter_;
    std::atomic<bool> started_{false};
    std::chrono::steady_clock::time_point start_time_;
    std::jthread timer_;
};

// One request of a download, and what its answer does to the part: the answer decides what the
// body is, the rest of the part (206 from where the part ends, of the same total and version)
// or the whole file again (200: the server ignored the range, or the file changed since the
// part began), which replaces the part.
class Exchange {
  public:
    Exchange(Downloader& d, std::stop_token& stop, PartFile& part, PartInfo& info,
             std::int64_t from, const DownloadTiming& timing)
        : d_(d), stop_(stop), part_(part), info_(info), from_(from), timing_(timing) {}

    Attempt run();

  private:
    bool configure(CURL* h, http::HeaderList& headers, TransferWatch& watch);
    bool begin_body();
    bool continue_part(curl_off_t length, const std::string& validator);
    bool room_for(std::int64_t rest, std::int64_t freed);
    bool take(std::string_view chunk);
    Attempt result(CURLcode code, long status, const TransferWatch& watch,
                   const http::SuccessOnlyWriter& writer) const;

    Downloader& d_;
    std::stop_token& stop_;
    PartFile& part_;
    PartInfo& info_;
    const std::int64_t from_;
    const DownloadTiming& timing_;
    CURL* h_ = nullptr;
    bool first_chunk_ = true;
    bool start_over_ = false;
    bool file_failed_ = false;
    bool too_long_ = false;
    bool no_room_ = false;
    std::int64_t body_limit_ = -1;  // -1: none
    std::int64_t written_ = 0;      // body bytes of this answer
};

bool Exchange::configure(CURL* h, http::HeaderList& headers, TransferWatch& watch) {
    std::string url = d_.address_;
    if (url.find("://") == std::string::npos)
        url = "http://" + url;
    url = request_text::wire_path(url);
    // The line the box has always sent, asking for the rest of the file when a part is there;
    // If-Range makes a server whose file changed send it whole instead of a piece of another file
    // (a part is only continued when it has a validator).
    bool lists_ok = http::append_header(headers, "Range:bytes=" + std::to_string(from_) + "-");
    if (lists_ok && from_ > 0 && !info_.validator.empty())
        lists_ok = http::append_header(headers, "If-Range:" + info_.validator);
    if (!lists_ok || !http::append_header(headers, "Accept:"))
        return false;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The options that keep the download on its schemes, its redirects in bounds and its peer
    // checked: one libcurl refuses fails the download rather than run it with less protection.
    for (const CURLcode code :
         {curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
          // A download that began on https stays there: a redirect to http would hand the
          // archive to anyone on the way.
          curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(url)),
          curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L),
          curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L), http::apply_tls_verification(h),
          // no proxy, whatever the environment says
          curl_easy_setopt(h, CURLOPT_PROXY, "")}) {
        if (code != CURLE_OK)
            return false;
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, kDownloadAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // The archive download carries no cookies.
    http::use_shared_cookies(h, false);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 60000L);
    // A cancel also ends a transfer that is waiting for its next byte; a silent line ends it
    // after the stall time-out (libcurl asks the watch at least once a second).
    watch.stop = &stop_;
    watch.stall_timeout = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1),
                                                                        timing_.stall_timeout);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &watch_transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    return true;
}

Attempt Exchange::run() {
    http::EasyHandle easy = http::make_easy();
    if (!easy)
        return Attempt::Failed;
    h_ = easy.get();
    http::HeaderList headers;
    TransferWatch watch;
    if (!configure(h_, headers, watch))
        return Attempt::Failed;
    http::SuccessOnlyWriter writer;
    writer.sink = [this](std::string_view chunk) { return take(chunk); };
    http::attach_success_only_writer(h_, writer);

    const CURLcode code = curl_easy_perform(h_);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return result(code, status, watch, writer);
}

Attempt Exchange::result(CURLcode code, long status, const TransferWatch& watch,
                         const http::SuccessOnlyWriter& writer) const {
    if (stopping(stop_))
        return Attempt::Cancelled;
    if (start_over_)
        return Attempt::StartOver;
    if (too_long_)
        return Attempt::TooLong;
    if (no_room_)
        return Attempt::NoRoom;
    if (status == 416)
        return Attempt::Unsatisfied;
    // An error page, a file that could not be written or an empty answer is not worth asking
    // again; a connection that broke is.
    if (writer.refused_status != 0 || file_failed_ || writer.sink_failed)
        return Attempt::Failed;
    if (watch.stalled || transfer_broke(code))
        return Attempt::Broken;
    if (code != CURLE_OK || first_chunk_)
        return Attempt::Failed;
    return Attempt::Done;
}

bool Exchange::take(std::string_view chunk) {
    if (stopping(stop_))
        return false;
    if (first_chunk_) {
        first_chunk_ = false;
        if (!begin_body())
            return false;
        d_.begin_reporting();
    }
    written_ += static_cast<std::int64_t>(chunk.size());
    if (body_limit_ >= 0 && written_ > body_limit_) {
        too_long_ = true;
        return false;
    }
    if (!part_.write(chunk)) {
        file_failed_ = true;
        return false;
    }
    d_.add_received(static_cast<std::int64_t>(chunk.size()));
    return true;
}

bool Exchange::begin_body() {
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(h_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const std::string validator = answer_validator(h_);
    if (status == 206 && from_ > 0)
        return continue_part(length, validator);
    if (status == 206) {
        const std::optional<ContentRange> range =
            parse_content_range(answer_header(h_, "Content-Range"));
        if (!range || range->first != 0) {
            start_over_ = true;
            return false;
        }
        const std::int64_t total = range->total >= 0 ? range->total : length > 0 ? length : 0;
        info_ = PartInfo{d_.address_, total, validator};
    } else {
        info_ =
            PartInfo{d_.address_, length > 0 ? static_cast<std::int64_t>(length) : 0, validator};
        d_.set_received(0);
    }
    d_.total_ = info_.total;
    // A body of unknown length is bounded like an answer held in memory, and by the room left
    // where it is written; one of a known size by that size (a server that sends more, chunked
    // past its Content-Range say, is not believed), which must fit the disk before anything is
    // written. The part this answer replaces gives its room back.
    if (info_.total > 0) {
        body_limit_ = info_.total;
        if (!room_for(info_.total, std::max<std::int64_t>(part_.size_on_disk(), 0)))
            return false;
    } else {
        body_limit_ = unknown_length_limit(timing_.unknown_length_cap, part_.free_space());
    }
    if (!part_.start(info_)) {
        file_failed_ = true;
        return false;
    }
    return true;
}

// A partial answer to a request for the rest of the part: appended when it begins where the
// part ends and is of the same file (same total, and the same version when it names one: a
// server that ignored If-Range could send a piece of another).
bool Exchange::continue_part(curl_off_t length, const std::string& validator) {
    const std::optional<ContentRange> range =
        parse_content_range(answer_header(h_, "Content-Range"));
    const std::int64_t total = !range              ? 0
                               : range->total >= 0 ? range->total
                               : length > 0        ? from_ + length
                                                   : 0;
    const bool other_version = !validator.empty() && validator != info_.validator;
    if (!range || range->first != from_ || total != info_.total || other_version) {
        start_over_ = true;
        return false;
    }
    body_limit_ = info_.total - from_;
    if (!room_for(body_limit_, 0))
        return false;
    if (!part_.append()) {
        file_failed_ = true;
        return false;
    }
    return true;
}

// Whether `rest` more bytes fit the download folder's disk, `freed` of them by the part this
// answer replaces; when they do not the download is refused before its first byte.
bool Exchange::room_for(std::int64_t rest, std::int64_t freed) {
    const std::optional<std::uint64_t> free_bytes = part_.free_space();
    if (!free_bytes)
        return true;
    const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2);
    const std::int64_t room = static_cast<std::int64_t>(std::min(*free_bytes, most)) + freed;
    if (rest <= room)
        return true;
    no_room_ = true;
    d_.fail_for(DownloadFailure::NoRoom, rest, room);
    return false;
}

void Downloader::report(int kind, bool complete, int retry, int retries) {
    DownloadReport r;
    r.number = number_;
    r.kind = kind;
    r.target = target_;
    r.complete = complete;
    r.retry = retry;
    r.retries = retries;
    if (kind == kDownloadFailed) {
        r.failure = failure_;
        r.needed = needed_;
        r.available = available_;
    }
    {
        std::lock_guard lock(bytes_mutex_);
        r.received = received_;
        r.transferred = transferred_;
    }
    r.total = total_.load();
    if (r.total > 0) {
        r.fraction = static_cast<float>(static_cast<double>(r.received) / r.total);
        r.remaining = r.total - r.received;
    }
    {
        std::lock_guard lock(report_mutex_);
        if (r.received > 0 && kind != kDownloadRetrying) {
            // Reports come about every half second, so bytes / 512 per report is close to KB/s.
            const double sample = static_cast<double>(r.received - received_at_last_report_) / 512;
            received_at_last_report_ = r.received;
            meter_.add(static_cast<float>(sample));
            r.speed_kbps = meter_.mean();
        } else if (r.received > 0) {
            r.speed_kbps = meter_.mean();
        }
        if (started_)
            r.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start_time_)
                               .count();
    }
    if (receiver_)
        receiver_(r);
}

// Called when the body of an answer begins: the first time with "preparing", then the report
// timer (again after each retry, whose pause stopped it so that its text stays on screen).
void Downloader::begin_reporting() {
    if (!receiver_ || timer_.joinable())
        return;
    if (!started_) {
        {
            std::lock_guard lock(report_mutex_);
            start_time_ = std::chrono::steady_clock::now();
            started_ = true;
        }
        // "Preparing" is reported before the timer can report progress, so it never follows one.
        report(kDownloadPreparing);
    }
    timer_ = std::jthread([this](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        auto wait = kFirstReport;
        // Nothing notifies the variable: it only sleeps until the period is over or the stop.
        while (!cv.wait_for(lock, stop, wait, [&stop] { return stop.stop_requested(); })) {
            lock.unlock();
            report(kDownloadProgress);
            lock.lock();
            wait = kReportPeriod;
        }
    });
}

void Downloader::stop_reporting() {
    if (timer_.joinable()) {
        timer_.request_stop();
        timer_.join();
    }
    timer_ = std::jthread();
}

// A part left by an earlier download: where the download goes on (its size), or 0 after it was
// thrown away.
std::int64_t Downloader::take_up_kept_part(PartFile& part, PartInfo& info) {
    const std::int64_t kept = part.size_on_disk();
    const std::optional<PartInfo> kept_info = part.info();
    const std::int64_t from =
        resume_point(kept_info, kept, address_, part.younger_than(kPartialMaxAge));
    if (from > 0)
        info = *kept_info;
    else if (kept >= 0 || kept_info)
        part.discard();
    total_ = info.total;
    set_received(from);
    return from;
}

// What a request that did not break makes of the download; nullopt: it starts over.
std::optional<Outcome> Downloader::settle(Attempt attempt, PartFile& part, const PartInfo& info,
                                          std::int64_t from, bool written) {
    const std::int64_t size = part.size_on_disk();
    switch (attempt) {
        case Attempt::Done:
            if (!written || (info.total > 0 && size != info.total)) {
                // A file of another length than announced is never taken for the archive; one
                // longer than the whole can never become it.
                if (size > info.total)
                    part.discard();
                return Outcome::Failed;
            }
            return part.commit() ? Outcome::Complete : Outcome::Failed;
        case Attempt::Unsatisfied:
            if (from == 0)
                return Outcome::Failed;
            // Nothing after the part: it is whole when it has the recorded size.
            if (size == info.total)
                return part.commit() ? Outcome::Complete : Outcome::Failed;
            return std::nullopt;
        case Attempt::StartOver:
            return std::nullopt;
        case Attempt::Cancelled:
            return Outcome::Cancelled;
        case Attempt::TooLong:
        case Attempt::NoRoom:
            part.discard();
            return Outcome::Failed;
        case Attempt::Failed:
        case Attempt::Broken:
            break;
    }
    return Outcome::Failed;
}

bool Downloader::pause_before_retry(const std::stop_token& stop, int retry,
                                    const DownloadTiming& timing) {
    // The timer's speed text would cover the retry text: it starts again with the bytes.
    stop_reporting();
    report(kDownloadRetrying, false, retry, static_cast<int>(timing.retry_pauses.size()));
    return pause_unless_stopped(stop, timing.retry_pauses[static_cast<size_t>(retry - 1)]);
}

Outcome Downloader::transfer(std::stop_token stop) {
    if (address_.empty() || target_.empty() || http::has_control_characters(address_))
        return Outcome::Failed;
    const std::string host_target = fs::to_host(target_);
    if (host_target.empty())
        return Outcome::Failed;
    const size_t cut = target_.find_last_of("\\/");
    if (cut != std::string::npos && cut > 0)
        create_directory_chain(target_.substr(0, cut));

    PartFile part(host_target);
    // Another download writing this part (another box, the console) owns it: nothing of it is
    // touched here.
    switch (part.lock()) {
        case PartFile::Lock::Held:
            break;
        case PartFile::Lock::InUse:
            fail_for(DownloadFailure::InUse);
            return Outcome::Failed;
        case PartFile::Lock::Failed:
            return Outcome::Failed;
    }
    PartInfo info;
    std::int64_t from = take_up_kept_part(part, info);
    const DownloadTiming timing = download_timing();
    const int retries = static_cast<int>(timing.retry_pauses.size());
    int retry = 0;
    int starts_over = 0;
    while (true) {
        const Attempt attempt = Exchange(*this, stop, part, info, from, timing).run();
        // What came is on disk before anything else happens: it is what the next request, or
        // the next download of this address, goes on with.
        const bool written = part.close();
        // A full disk is not taken up again: the part would only keep it full.
        if (part.disk_full() && attempt != Attempt::Cancelled) {
            part.discard();
            fail_for(DownloadFailure::DiskFull);
            return Outcome::Failed;
        }
        if (attempt == Attempt::Broken) {
            const std::int64_t next = resume_point(info, part.size_on_disk(), address_, true);
            if (next == 0)
                part.discard();
            retry = retry_after_break(retry, retries, next > from);
            from = next;
            set_received(from);
            if (retry == 0)
                return Outcome::Failed;
            if (!pause_before_retry(stop, retry, timing))
                return Outcome::Cancelled;
            continue;
        }
        if (const std::optional<Outcome> outcome = settle(attempt, part, info, from, written)) {
            if (*outcome == Outcome::Failed && part.disk_full())
                fail_for(DownloadFailure::DiskFull);
            return *outcome;
        }
        if (++starts_over > kMaxStartsOver)
            return Outcome::Failed;
        part.discard();
        info = PartInfo{};
        from = 0;
        total_ = 0;
        set_received(0);
    }
}

// --- the download table ----------------------------------------------------------------------

struct Entry {
    int number = 0;
    std::uint64_t serial = 0;
    std::string address;
    std::jthread thread;
};

struct Table {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Entry> entries;
    std::vector<std::jthread> finished;  // threads past their last step, joined by the next start
    std::uint64_t next_serial = 1;

    // At exit every download is asked to stop and waited for, so no thread outlives the table.
    ~Table() {
        std::vector<std::jthread> threads;
        {
            std::lock_guard lock(mutex);
            for (Entry& e : entries) {
                e.thread.request_stop();
                threads.push_back(std::move(e.thread));
            }
            for (std::jthread& t : finished)
                threads.push_back(std::move(t));
            finished.clear();
        }
        for (std::jthread& t : threads)
            if (t.joinable() && t.get_id() != std::this_thread::get_id())
                t.join();
    }
};

Table& table() {
    static Table t;
    return t;
}

void Downloader::run(std::stop_token stop) {
    const Outcome outcome = transfer(stop);
    stop_reporting();
    if (outcome == Outcome::Failed)
        report(kDownloadFailed);
    else
        report(kDownloadFinished, outcome == Outcome::Complete);
}

void join_finished(std::vector<std::jthread>& threads) {
    for (std::jthread& t : threads) {
        if (!t.joinable())
            continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

// The end of a download's thread: it takes its own entry out of the table.
void leave_table(std::uint64_t serial) {
    Table& t = table();
    {
        std::lock_guard lock(t.mutex);
        auto it = std::find_if(t.entries.begin(), t.entries.end(),
                               [&](const Entry& e) { return e.serial == serial; });
        if (it != t.entries.end()) {
            if (it->thread.joinable())
                t.finished.push_back(std::move(it->thread));
            t.entries.erase(it);
        }
    }
    t.changed.notify_all();
}

}  // namespace

void set_download_timing(DownloadTiming timing) {
    std::lock_guard lock(g_timing_mutex);
    g_timing = std::move(timing);
}

DownloadTiming download_timing() {
    std::lock_guard lock(g_timing_mutex);
    return g_timing;
}

std::string partial_file_of(std::string_view target) {
    return std::string(target) + kPartialSuffix;
}

std::string partial_meta_of(std::string_view target) {
    return std::string(target) + kPartialSuffix + kMetaSuffix;
}

int start_download(const std::string& address, const std::string& target, ProgressReceiver receiver,
                   int number) {
    Table& t = table();
    std::vector<std::jthread> done;
    {
        std::lock_guard lock(t.mutex);
        done.swap(t.finished);
        for (const Entry& e : t.entries)
            if (e.number == number) {
                t.finished.swap(done);
                return -1;
            }
        Entry& entry = t.entries.emplace_back();
        entry.number = number;
        entry.serial = t.next_serial++;
        entry.address = address;
        auto downloader =
            std::make_shared<Downloader>(address, target, std::move(receiver), number);
        // The thread removes its own entry at its end; it needs the table lock for that, so it
        // cannot get there before the entry is complete.
        entry.thread = std::jthread([downloader, serial = entry.serial](std::stop_token stop) {
            downloader->run(stop);
            leave_table(serial);
        });
    }
    join_finished(done);
    return 1;
}

int stop_download(int number) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (t.entries.empty())
        return 0;
    auto it = std::find_if(t.entries.begin(), t.entries.end(),
                           [&](const Entry& e) { return e.number == number; });
    if (it == t.entries.end())
        return -1;
    it->thread.request_stop();
    return 1;
}

bool download_running(int number) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return std::any_of(t.entries.begin(), t.entries.end(),
                       [&](const Entry& e) { return e.number == number; });
}

bool wait_for_download(int number, int timeout_ms) {
    // The window's thread must not block here: the download reports through the ui port, whose
    // calls that thread answers. It keeps painting and serving them while it waits.
    if (window_thread::is_current()) {
        std::optional<std::chrono::milliseconds> limit;
        if (timeout_ms >= 0)
            limit = std::chrono::milliseconds(timeout_ms);
        return window_thread::wait_until([number] { return !download_running(number); }, limit);
    }
    Table& t = table();
    std::unique_lock lock(t.mutex);
    auto gone = [&] {
        return std::none_of(t.entries.begin(), t.entries.end(),
                            [&](const Entry& e) { return e.number == number; });
    };
    if (timeout_ms < 0) {
        t.changed.wait(lock, gone);
        return true;
    }
    return t.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), gone);
}

}  // namespace xybox
