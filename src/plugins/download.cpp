#include "plugins/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "net/web_request.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/ui.h"
#include "plugins/archive_extraction.h"
#include "plugins/plugin_forms.h"
#include "plugins/progress_window.h"
#include "util/files.h"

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
// Suffix of the file a download is written into until it is complete.
constexpr const char* kPartialSuffix = ".xybox-part";

enum class Outcome { Complete, Cancelled, Failed };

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
    Outcome transfer(std::stop_token stop);
    void begin_reporting();
    void stop_reporting();
    void report(int kind, bool complete = false);
    void add_received(std::int64_t bytes) {
        std::lock_guard lock(bytes_mutex_);
        received_ += bytes;
    }

    const std::string address_;
    const std::string target_;
    const ProgressReceiver receiver_;
    const int number_;

    std::mutex bytes_mutex_;
    std::int64_t received_ = 0;
    std::atomic<std::int64_t> total_{0};

    std::mutex report_mutex_;
    std::int64_t received_at_last_report_ = 0;
    SpeedMeter meter_;
    std::atomic<bool> started_{false};
    std::chrono::steady_clock::time_point start_time_;
    std::jthread timer_;
};

void Downloader::report(int kind, bool complete) {
    DownloadReport r;
    r.number = number_;
    r.kind = kind;
    r.target = target_;
    r.complete = complete;
    {
        std::lock_guard lock(bytes_mutex_);
        r.received = received_;
    }
    r.total = total_.load();
    if (r.total > 0) {
        r.fraction = static_cast<float>(static_cast<double>(r.received) / r.total);
        r.remaining = r.total - r.received;
    }
    {
        std::lock_guard lock(report_mutex_);
        if (r.received > 0) {
            // Reports come about every half second, so bytes / 512 per report is close to KB/s.
            const double sample = static_cast<double>(r.received - received_at_last_report_) / 512;
            received_at_last_report_ = r.received;
            meter_.add(static_cast<float>(sample));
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

void Downloader::begin_reporting() {
    if (!receiver_)
        return;
    {
        std::lock_guard lock(report_mutex_);
        start_time_ = std::chrono::steady_clock::now();
        started_ = true;
    }
    // "Preparing" is reported before the timer can report progress, so it never follows one.
    report(kDownloadPreparing);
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
}

// The file being written: a temp name beside the target until the download is complete.
class PartialFile {
  public:
    explicit PartialFile(std::string host_target)
        : target_(std::move(host_target)), path_(target_ + kPartialSuffix) {}
    ~PartialFile() { discard(); }

    bool write(std::string_view bytes) {
        if (failed_)
            return false;
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd_ < 0) {
                failed_ = true;
                return false;
            }
            buffer_.reserve(kInitialBuffer);
        }
        // Bytes go out through one buffer, enlarged only for a chunk bigger than it.
        if (buffer_.size() + bytes.size() > buffer_.capacity() && !flush())
            return false;
        if (bytes.size() > buffer_.capacity())
            buffer_.reserve(bytes.size());
        buffer_.append(bytes);
        return true;
    }

    // Puts the complete file in place under the target name. A rename that fails (the target
    // is a folder, say) removes the part file: it is closed by then, so discard() would not.
    bool commit() {
        if (fd_ < 0 || !flush() || ::fsync(fd_) != 0) {
            discard();
            return false;
        }
        ::close(fd_);
        fd_ = -1;
        if (::rename(path_.c_str(), target_.c_str()) != 0) {
            ::unlink(path_.c_str());
            return false;
        }
        const std::string folder = target_.substr(0, target_.find_last_of('/') + 1);
        const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }

    // Drops an incomplete file; the target (if it existed) is left as it was.
    void discard() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
            ::unlink(path_.c_str());
        }
    }

  private:
    bool flush() {
        size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failed_ = true;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        buffer_.clear();
        return true;
    }

    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool failed_ = false;
    std::string buffer_;
};

int abort_on_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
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

    std::string url = address_;
    if (url.find("://") == std::string::npos)
        url = "http://" + url;
    url = request_text::wire_path(url);

    http::EasyHandle easy = http::make_easy();
    if (!easy)
        return Outcome::Failed;
    CURL* h = easy.get();
    http::HeaderList headers;
    // The exact line the box has always sent; the server answers 206 with the whole file.
    if (!http::append_header(headers, "Range:bytes=0-") || !http::append_header(headers, "Accept:"))
        return Outcome::Failed;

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
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    // A cancel also ends a transfer that is waiting for its next byte.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abort_on_stop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);

    PartialFile file(host_target);
    bool first_chunk = true;
    http::SuccessOnlyWriter writer;
    writer.sink = [&](std::string_view chunk) {
        if (stop.stop_requested())
            return false;
        if (first_chunk) {
            first_chunk = false;
            curl_off_t length = -1;
            curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            total_ = length > 0 ? static_cast<std::int64_t>(length) : 0;
            if (!file.write(chunk))
                return false;
            begin_reporting();
        } else if (!file.write(chunk)) {
            return false;
        }
        add_received(static_cast<std::int64_t>(chunk.size()));
        return true;
    };
    http::attach_success_only_writer(h, writer);

    const CURLcode code = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    stop_reporting();

    if (stop.stop_requested()) {
        file.discard();
        return Outcome::Cancelled;
    }
    // An error page, a broken connection, an empty answer or a file that could not be written
    // never becomes the target file.
    if (code != CURLE_OK || writer.refused_status != 0 || writer.sink_failed || first_chunk) {
        file.discard();
        return Outcome::Failed;
    }
    return file.commit() ? Outcome::Complete : Outcome::Failed;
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
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 2000);
        while (download_running(number) && std::chrono::steady_clock::now() < deadline) {
            ui::current().process_events();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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
    open_progress_window();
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
        case kDownloadFinished:
            notify_observer(report);
            if (g_cancelled || !g_install_after || !report.complete)
                close_progress_window();
            else
                extract_archive(true, report.target, "");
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
