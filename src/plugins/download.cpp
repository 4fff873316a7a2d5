#include "plugins/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "net/web_request.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/ui.h"
#include "platform/window_thread.h"
#include "plugins/archive_extraction.h"
#include "plugins/installed_list.h"
#include "plugins/package_install.h"
#include "plugins/plugin_forms.h"
#include "plugins/progress_window.h"
#include "util/files.h"
#include "util/shutdown.h"

namespace xybox {

namespace pf = plugin_forms;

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

std::string format_speed(float speed_kbps) {
    double value = speed_kbps;
    const char* unit = " KB/s";
    if (value - 1024 > 0.0000001) {
        value /= 1024;
        unit = " MB/s";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::string(text) + unit;
}

namespace {

constexpr const char* kDownloadAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/76.0.3809.132 Safari/537.36";
constexpr size_t kInitialBuffer = 10240;
constexpr auto kFirstReport = std::chrono::milliseconds(500);
constexpr auto kReportPeriod = std::chrono::milliseconds(495);
// Suffix of the file a download is written into until it is complete, and of its sidecar.
constexpr const char* kPartialSuffix = ".xybox-part";
constexpr const char* kMetaSuffix = ".meta";
constexpr std::string_view kMetaFirstLine = "xybox-part 1";
// A server whose file keeps changing under the download is not followed for ever.
constexpr int kMaxStartsOver = 2;

std::mutex g_timing_mutex;
DownloadTiming g_timing;

enum class Outcome { Complete, Cancelled, Failed };

// What the sidecar of a part remembers: which address the part belongs to, how long the whole
// file is and the server's validator, so that only the same file is ever continued.
struct PartInfo {
    std::string address;
    std::int64_t total = 0;  // 0: unknown, the part cannot be continued
    std::string validator;   // ETag, else Last-Modified; empty: none given
};

bool parse_number(std::string_view text, std::int64_t& out) {
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

std::string encode_part_info(const PartInfo& info) {
    return std::string(kMetaFirstLine) + "\naddress " + info.address + "\ntotal " +
           std::to_string(info.total) + "\nvalidator " + info.validator + "\n";
}

std::optional<PartInfo> decode_part_info(std::string_view text) {
    PartInfo info;
    bool first = true, address = false, total = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;  // a sidecar always ends with its line break: this one was cut
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            if (line != kMetaFirstLine)
                return std::nullopt;
            first = false;
            continue;
        }
        const size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "address") {
            info.address = value;
            address = true;
        } else if (key == "total") {
            if (!parse_number(value, info.total))
                return std::nullopt;
            total = true;
        } else if (key == "validator") {
            info.validator = value;
        }
    }
    if (first || !address || !total)
        return std::nullopt;
    return info;
}

void sync_folder_of(const std::string& host_path) {
    const std::string folder = host_path.substr(0, host_path.find_last_of('/') + 1);
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The sidecar is state: written beside itself and renamed over, so it is old or new, never half.
bool write_file_atomic_host(const std::string& host_path, std::string_view bytes) {
    const std::string temp = host_path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), host_path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    sync_folder_of(host_path);
    return true;
}

std::optional<std::string> read_small_file(const std::string& host_path) {
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    char buf[4096];
    ssize_t n;
    // A sidecar is a few lines; anything larger is not one of ours.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 65536)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0 || out.size() >= 65536)
        return std::nullopt;
    return out;
}

// The file being written and its sidecar: a temp name beside the target until the download is
// complete. Whatever was written stays when the download stops short, so that it can go on later.
class PartFile {
  public:
    explicit PartFile(std::string host_target)
        : target_(std::move(host_target)),
          path_(target_ + kPartialSuffix),
          meta_(path_ + kMetaSuffix) {}
    ~PartFile() { close(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Size of the part on disk; -1 when there is none.
    std::int64_t size_on_disk() const {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return -1;
        return static_cast<std::int64_t>(st.st_size);
    }

    bool younger_than(std::chrono::seconds age) const {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) != 0)
            return false;
        const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        return std::chrono::system_clock::now() - written < age;
    }

    std::optional<PartInfo> info() const {
        std::optional<std::string> text = read_small_file(meta_);
        return text ? decode_part_info(*text) : std::nullopt;
    }

    // Starts the part afresh for `info`: the sidecar first, so no part is ever without one.
    bool start(const PartInfo& info) {
        close();
        if (!write_file_atomic_host(meta_, encode_part_info(info)))
            return false;
        return open(O_TRUNC);
    }

    // Goes on at the end of the part as it is on disk.
    bool append() {
        close();
        return open(O_APPEND);
    }

    bool write(std::string_view bytes) {
        if (failed_ || fd_ < 0)
            return false;
        // Bytes go out through one buffer, enlarged only for a chunk bigger than it.
        if (buffer_.size() + bytes.size() > buffer_.capacity() && !flush())
            return false;
        if (bytes.size() > buffer_.capacity())
            buffer_.reserve(bytes.size());
        buffer_.append(bytes);
        return true;
    }

    // Writes out what is buffered and closes the part; false when bytes could not be written.
    bool close() {
        bool ok = true;
        if (fd_ >= 0) {
            ok = flush();
            ::close(fd_);
            fd_ = -1;
        }
        buffer_.clear();
        failed_ = false;
        return ok;
    }

    // Puts the complete file in place under the target name and drops the sidecar. A rename that
    // fails (the target is a folder, say) removes the part: its name cannot be taken later either.
    bool commit() {
        if (!close()) {
            discard();
            return false;
        }
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!synced || ::rename(path_.c_str(), target_.c_str()) != 0) {
            discard();
            return false;
        }
        sync_folder_of(target_);
        ::unlink(meta_.c_str());
        return true;
    }

    // Drops the part and its sidecar; the target (if it existed) is left as it was.
    void discard() {
        close();
        ::unlink(path_.c_str());
        ::unlink(meta_.c_str());
        ::unlink((meta_ + ".tmp").c_str());  // left by a run killed while writing the sidecar
    }

  private:
    bool open(int mode) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | mode, 0644);
        if (fd_ < 0)
            return false;
        buffer_.reserve(kInitialBuffer);
        return true;
    }

    bool flush() {
        if (failed_)
            return false;
        if (!write_all(fd_, buffer_)) {
            failed_ = true;
            return false;
        }
        buffer_.clear();
        return true;
    }

    std::string target_;
    std::string path_;
    std::string meta_;
    int fd_ = -1;
    bool failed_ = false;
    std::string buffer_;
};

struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t total = -1;  // -1: "*"
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
std::optional<ContentRange> parse_content_range(std::string_view text) {
    if (!text.starts_with("bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    const size_t dash = text.find('-'), slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    ContentRange r;
    if (!parse_number(text.substr(0, dash), r.first) ||
        !parse_number(text.substr(dash + 1, slash - dash - 1), r.last) || r.last < r.first)
        return std::nullopt;
    const std::string_view total = text.substr(slash + 1);
    if (total != "*" && (!parse_number(total, r.total) || r.total <= r.last))
        return std::nullopt;
    return r;
}

// The value of the final answer's header line, "" when it has none.
std::string answer_header(CURL* easy, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header ||
        !header->value)
        return {};
    return header->value;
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
    // How one request of the download ended.
    enum class Attempt {
        Done,        // the answer's body is in the part
        Broken,      // cut short by the network: worth another request for the rest
        Cancelled,   // stopped by the user or the program's end
        Failed,      // refused or unwritable: no use asking again
        StartOver,   // the answer does not continue the part: the part must go
        Unsatisfied  // 416: nothing left to send after the part, or the part does not fit
    };

    Outcome transfer(std::stop_token stop);
    Attempt exchange(std::stop_token& stop, PartFile& part, PartInfo& info, std::int64_t from,
                     const DownloadTiming& timing);
    void begin_reporting();
    void stop_reporting();
    void report(int kind, bool complete = false, int retry = 0, int retries = 0);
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

    std::mutex report_mutex_;
    std::int64_t received_at_last_report_ = 0;
    SpeedMeter meter_;
    std::atomic<bool> started_{false};
    std::chrono::steady_clock::time_point start_time_;
    std::jthread timer_;
};

void Downloader::report(int kind, bool complete, int retry, int retries) {
    DownloadReport r;
    r.number = number_;
    r.kind = kind;
    r.target = target_;
    r.complete = complete;
    r.retry = retry;
    r.retries = retries;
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

Downloader::Attempt Downloader::exchange(std::stop_token& stop, PartFile& part, PartInfo& info,
                                         std::int64_t from, const DownloadTiming& timing) {
    std::string url = address_;
    if (url.find("://") == std::string::npos)
        url = "http://" + url;
    url = request_text::wire_path(url);

    http::EasyHandle easy = http::make_easy();
    if (!easy)
        return Attempt::Failed;
    CURL* h = easy.get();
    http::HeaderList headers;
    // The line the box has always sent, asking for the rest of the file when a part is there;
    // If-Range makes a server whose file changed send it whole instead of a piece of another file.
    bool lists_ok = http::append_header(headers, "Range:bytes=" + std::to_string(from) + "-");
    if (lists_ok && from > 0 && !info.validator.empty())
        lists_ok = http::append_header(headers, "If-Range:" + info.validator);
    if (!lists_ok || !http::append_header(headers, "Accept:"))
        return Attempt::Failed;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
    http::apply_tls_verification(h);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kDownloadAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
    // The archive download carries no cookies.
    http::use_shared_cookies(h, false);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 60000L);
    // A cancel also ends a transfer that is waiting for its next byte; a silent line ends it
    // after the stall time-out (libcurl asks the watch at least once a second).
    TransferWatch watch;
    watch.stop = &stop;
    watch.stall_timeout = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1),
                                                                        timing.stall_timeout);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &watch_transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);

    bool first_chunk = true;
    bool start_over = false;
    bool file_failed = false;

    // The answer decides what the body is: the rest of the part (206 from where the part ends,
    // of the same total) or the whole file again (200: the server ignored the range, or the file
    // changed since the part began), which replaces the part.
    auto begin_body = [&]() -> bool {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        const std::string etag = answer_header(h, "ETag");
        // A weak tag may not stand in If-Range; the date then serves.
        std::string validator =
            !etag.empty() && !etag.starts_with("W/") ? etag : answer_header(h, "Last-Modified");
        if (http::has_control_characters(validator))
            validator.clear();
        if (status == 206) {
            const std::optional<ContentRange> range =
                parse_content_range(answer_header(h, "Content-Range"));
            const std::int64_t total = !range              ? 0
                                       : range->total >= 0 ? range->total
                                       : length > 0        ? from + length
                                                           : 0;
            if (!range || range->first != from || (from > 0 && total != info.total)) {
                start_over = true;
                return false;
            }
            if (from > 0) {
                if (!part.append()) {
                    file_failed = true;
                    return false;
                }
                return true;
            }
            info = PartInfo{address_, total, validator};
        } else {
            info =
                PartInfo{address_, length > 0 ? static_cast<std::int64_t>(length) : 0, validator};
            set_received(0);
        }
        total_ = info.total;
        if (!part.start(info)) {
            file_failed = true;
            return false;
        }
        return true;
    };

    http::SuccessOnlyWriter writer;
    writer.sink = [&](std::string_view chunk) {
        if (stopping(stop))
            return false;
        if (first_chunk) {
            first_chunk = false;
            if (!begin_body())
                return false;
            begin_reporting();
        }
        if (!part.write(chunk)) {
            file_failed = true;
            return false;
        }
        add_received(static_cast<std::int64_t>(chunk.size()));
        return true;
    };
    http::attach_success_only_writer(h, writer);

    const CURLcode code = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    if (stopping(stop))
        return Attempt::Cancelled;
    if (start_over)
        return Attempt::StartOver;
    if (status == 416)
        return Attempt::Unsatisfied;
    // An error page, a file that could not be written or an empty answer is not worth asking
    // again; a connection that broke is.
    if (writer.refused_status != 0 || file_failed || writer.sink_failed)
        return Attempt::Failed;
    if (watch.stalled || transfer_broke(code))
        return Attempt::Broken;
    if (code != CURLE_OK || first_chunk)
        return Attempt::Failed;
    return Attempt::Done;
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
    PartInfo info;
    std::int64_t from = 0;
    // A part left by an earlier download goes on only when it belongs to this address, its
    // sidecar names the whole size, it is not longer than that, and it is recent.
    const std::int64_t kept = part.size_on_disk();
    const std::optional<PartInfo> kept_info = part.info();
    if (kept > 0 && kept_info && kept_info->address == address_ && kept_info->total > 0 &&
        kept <= kept_info->total && part.younger_than(kPartialMaxAge)) {
        info = *kept_info;
        from = kept;
    } else if (kept >= 0 || kept_info) {
        part.discard();
    }
    total_ = info.total;
    set_received(from);

    const DownloadTiming timing = download_timing();
    const int retries = static_cast<int>(timing.retry_pauses.size());
    int retry = 0;
    int starts_over = 0;
    while (true) {
        const Attempt attempt = exchange(stop, part, info, from, timing);
        // What came is on disk before anything else happens: it is what the next request, or
        // the next download of this address, goes on with.
        const bool written = part.close();
        switch (attempt) {
            case Attempt::Done: {
                const std::int64_t size = part.size_on_disk();
                if (!written || (info.total > 0 && size != info.total)) {
                    // A file of another length than announced is never taken for the archive;
                    // one longer than the whole can never become it.
                    if (size > info.total)
                        part.discard();
                    return Outcome::Failed;
                }
                return part.commit() ? Outcome::Complete : Outcome::Failed;
            }
            case Attempt::Unsatisfied:
                if (from == 0)
                    return Outcome::Failed;
                // Nothing after the part: it is whole when it has the recorded size.
                if (part.size_on_disk() == info.total)
                    return part.commit() ? Outcome::Complete : Outcome::Failed;
                [[fallthrough]];
            case Attempt::StartOver:
                if (++starts_over > kMaxStartsOver)
                    return Outcome::Failed;
                part.discard();
                info = PartInfo{};
                from = 0;
                total_ = 0;
                set_received(0);
                continue;
            case Attempt::Cancelled:
                return Outcome::Cancelled;
            case Attempt::Failed:
                return Outcome::Failed;
            case Attempt::Broken:
                break;
        }

        if (retry == retries)
            return Outcome::Failed;
        ++retry;
        // The timer's speed text would cover the retry text: it starts again with the bytes.
        stop_reporting();
        report(kDownloadRetrying, false, retry, retries);
        // The pause gives way at once to a cancel, and within a moment to the box closing.
        {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            const auto until = std::chrono::steady_clock::now() +
                               timing.retry_pauses[static_cast<size_t>(retry - 1)];
            while (!stopping(stop) && std::chrono::steady_clock::now() < until)
                cv.wait_until(lock, stop,
                              std::min(until, std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(50)),
                              [&stop] { return stop.stop_requested(); });
            if (stopping(stop))
                return Outcome::Cancelled;
        }
        from = std::max<std::int64_t>(0, part.size_on_disk());
        // Without the whole size the rest cannot be checked: the file is asked for again.
        if (from > 0 && info.total <= 0) {
            part.discard();
            from = 0;
        }
        set_received(from);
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

// --- the plugin download's process-wide marks -------------------------------------------------

std::mutex g_plugin_start_mutex;
std::atomic<bool> g_cancelled{false};
std::atomic<bool> g_install_after{false};

std::mutex g_observer_mutex;
ProgressReceiver g_observer;

void notify_observer(const DownloadReport& report) {
    ProgressReceiver observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    if (observer)
        observer(report);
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

std::string retry_status_text(int retry, int retries) {
    return "网络中断，正在重试（" + std::to_string(retry) + "/" + std::to_string(retries) + "）…";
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
            Table& tt = table();
            {
                std::lock_guard lock(tt.mutex);
                auto it = std::find_if(tt.entries.begin(), tt.entries.end(),
                                       [&](const Entry& e) { return e.serial == serial; });
                if (it != tt.entries.end()) {
                    if (it->thread.joinable())
                        tt.finished.push_back(std::move(it->thread));
                    tt.entries.erase(it);
                }
            }
            tt.changed.notify_all();
        });
    }
    join_finished(done);
    return 1;
}

int cancel_download(int number, bool wait, int wait_ms) {
    Table& t = table();
    {
        std::lock_guard lock(t.mutex);
        if (t.entries.empty())
            return 0;
        auto it = std::find_if(t.entries.begin(), t.entries.end(),
                               [&](const Entry& e) { return e.number == number; });
        if (it == t.entries.end())
            return -1;
        it->thread.request_stop();
    }
    if (wait) {
        window_thread::wait_until([number] { return !download_running(number); },
                                  std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 2000));
    }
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

bool download_plugin_archive(const std::string& address, const std::string& target,
                             bool install_after) {
    // A refused start must not touch the marks of the download that runs: its install-after
    // and cancel marks are read when it ends.
    std::lock_guard lock(g_plugin_start_mutex);
    if (download_running(kPluginDownload))
        return false;
    g_install_after = install_after;
    g_cancelled = false;
    open_progress_window(install_after ? pending_record().name : std::string());
    return start_download(address, target, download_progress, kPluginDownload) == 1;
}

void download_progress(const DownloadReport& report) {
    if (report.number != kPluginDownload)
        return;
    ui::Ui& u = ui::current();
    switch (report.kind) {
        case kDownloadPreparing:
            u.set_text(ui::kProgress, pf::kStatusLine, "准备下载...");
            notify_observer(report);
            break;
        case kDownloadProgress: {
            const int percent = static_cast<int>(report.fraction * 100);
            u.set_progress_max(ui::kProgress, pf::kProgressBar, 100);
            u.set_progress_pos(ui::kProgress, pf::kProgressBar, percent);
            u.set_enabled(ui::kProgress, pf::kCancelButton, true);
            u.set_visible(ui::kProgress, pf::kFileLine, false);
            u.set_text(ui::kProgress, pf::kStatusLine,
                       "下载速度：" + format_speed(report.speed_kbps));
            notify_observer(report);
            break;
        }
        case kDownloadRetrying:
            // The user may give up while the box waits for the network.
            u.set_enabled(ui::kProgress, pf::kCancelButton, true);
            u.set_text(ui::kProgress, pf::kStatusLine,
                       retry_status_text(report.retry, report.retries));
            notify_observer(report);
            break;
        case kDownloadFinished:
            notify_observer(report);
            if (g_cancelled || !g_install_after || !report.complete) {
                close_progress_window();
            } else {
                extract_archive(true, report.target, "");
                // The plugin just installed may be one the server has news about.
                check_plugin_updates();
            }
            break;
        case kDownloadFailed:
            notify_observer(report);
            // The window must not stay over the main window with nothing left to close it.
            close_progress_window();
            if (!g_cancelled)
                u.inform("下载失败，请重试！");
            break;
        default:
            break;
    }
}

void set_download_observer(ProgressReceiver observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

void cancel_plugin_download() {
    g_cancelled = true;
    cancel_download(kPluginDownload, false);
}

void register_download_handlers(ui::Ui& ui) {
    ui.on(ui::kProgress, pf::kCancelButton, ui::EventKind::Clicked,
          [](ui::Event&) { cancel_plugin_download(); });
}

}  // namespace xybox
