// SPDX-License-Identifier: GPL-3.0-or-later
// Downloads that survive a bad network, against xybox-server on loopback: a transfer that breaks
// (closed early, stalled) is taken up where the part file ends; the server's answer decides
// whether the part grows (206), is replaced (200) or is already whole (416); three retries at
// most; a cancelled or failed download keeps its part for the next one, which goes on with it
// (also in the next run of the program); a part of another address, or too old, is thrown away;
// two runs of the console never write one part at once.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "app/forms.h"
#include "net/box_config.h"
#include "plugins/pages/download.h"
#include "plugins/pages/install_request.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/registry/plugin_registry.h"
#include "support/fake_ui.h"
#include "support/run_process.h"
#include "support/sample_site.h"
#include "support/server_fixture.h"
#include "support/wait.h"
#include "unit/plugins/plugin_test_support.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;
namespace pf = plugin_forms;
using test::ServerFixture;
using namespace std::chrono_literals;

constexpr const char* kArchivePath = "/uploads/plugins/hd_skin_2.0.zip";
constexpr const char* kDownloads = "C:\\xybox\\已下载目录";
constexpr const char* kTarget = "C:\\xybox\\已下载目录\\hd_skin_2.0.zip";
constexpr int kNumber = 5;

// A content folder with one plugin whose archive is a few hundred KB: big enough to be cut
// anywhere, small enough for a test.
class ResumeContent {
  public:
    ResumeContent() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/xybox-resume-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            throw std::runtime_error("cannot make a temp folder from " + pattern);
        root_ = made;
        write("site.conf", "site_name = resume\n");
        std::mt19937 random(301);
        std::string skin(300000, '\0');
        for (char& c : skin)
            c = static_cast<char>(random());
        test::write_sample_plugin(root_, "301",
                                  {{"title", "高清皮肤"},
                                   {"version", "2.0"},
                                   {"date", "2024-06-01"},
                                   {"format", "zip"},
                                   {"archive", "hd_skin_2.0.zip"}},
                                  {{"res_mods/hd/skin.bin", skin}});
    }
    ~ResumeContent() {
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }
    const stdfs::path& root() const { return root_; }

  private:
    void write(const std::string& rel, const std::string& bytes) {
        stdfs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << bytes;
    }
    stdfs::path root_;
};

// Every report of one download, in order.
struct Reports {
    std::mutex mutex;
    std::vector<DownloadReport> all;

    ProgressReceiver receiver() {
        return [this](const DownloadReport& r) {
            std::lock_guard lock(mutex);
            all.push_back(r);
        };
    }
    std::vector<DownloadReport> copy() {
        std::lock_guard lock(mutex);
        return all;
    }
    std::vector<DownloadReport> of_kind(int kind) {
        std::vector<DownloadReport> out;
        for (const DownloadReport& r : copy())
            if (r.kind == kind)
                out.push_back(r);
        return out;
    }
};

class DownloadResume : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        content_ = std::make_unique<ResumeContent>();
        server_ = std::make_unique<ServerFixture>(
            ServerFixture::Options{.content_dir = content_->root().string()});
        if (!server_->running())
            return;
        const test::HttpReply whole = server_->get(kArchivePath);
        archive_ = whole.body;
        etag_ = whole.header("ETag");
    }
    static void TearDownTestSuite() {
        server_.reset();
        content_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_GT(archive_.size(), 250000u);
        ASSERT_FALSE(etag_.empty());
        ASSERT_TRUE(server_->reset());
        set_download_timing({.retry_pauses = {20ms, 20ms, 20ms}, .stall_timeout = 1s});
        game.prefix.make_dirs(kDownloads);
    }
    void TearDown() override {
        cancel_download(kNumber, false);
        cancel_download(kPluginDownload, false);
        EXPECT_TRUE(wait_for_download(kNumber, 20000));
        EXPECT_TRUE(wait_for_download(kPluginDownload, 20000));
        set_download_timing({});
    }

    std::string url() const { return server_->url(kArchivePath); }

    // Runs the download to its end and returns its reports.
    std::vector<DownloadReport> download(Reports& reports) {
        EXPECT_EQ(start_download(url(), kTarget, reports.receiver(), kNumber), 1);
        EXPECT_TRUE(wait_for_download(kNumber, 20000));
        return reports.copy();
    }

    // The archive requests the server saw, as sent.
    std::vector<test::RecordedRequest> archive_gets() const {
        std::vector<test::RecordedRequest> out;
        for (const auto& r : server_->requests())
            if (r.method == "GET" && r.path() == kArchivePath)
                out.push_back(r);
        return out;
    }

    // A part left behind by an earlier download, with its sidecar.
    void leave_part(const std::string& bytes, const std::string& address, std::int64_t total,
                    const std::string& validator) {
        game.prefix.write(partial_file_of(kTarget), bytes);
        game.prefix.write(partial_meta_of(kTarget), "xybox-part 1\naddress " + address +
                                                        "\ntotal " + std::to_string(total) +
                                                        "\nvalidator " + validator + "\n");
    }
    std::string part() const { return game.prefix.read(partial_file_of(kTarget)); }
    bool part_kept() const {
        return game.prefix.exists(partial_file_of(kTarget)) &&
               game.prefix.exists(partial_meta_of(kTarget));
    }
    std::vector<std::string> download_folder() const {
        return test::entries_of(game.host(kDownloads));
    }

    test::GameFolder game;
    static inline std::unique_ptr<ResumeContent> content_;
    static inline std::unique_ptr<ServerFixture> server_;
    static inline std::string archive_;
    static inline std::string etag_;
};

// The rest is asked for with the part's size and the validator, in the order the box sends them.
std::string resume_lines(std::int64_t from, const std::string& validator) {
    return "\r\nRange:bytes=" + std::to_string(from) + "-\r\nIf-Range:" + validator + "\r\n";
}

TEST_F(DownloadResume, ABrokenTransferGoesOnWhereThePartEnds) {
    struct Case {
        const char* what;
        int stall_ms;
    } cases[] = {
        {"the connection closes early (short body against Content-Length)", 0},
        // Far longer than the wait for the download: only the stall time-out ends this one.
        {"the line goes silent past the stall time-out", 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server_->reset());
        game.prefix.write(kTarget, "an older download of the same name");
        ASSERT_TRUE(server_->behave({.path = kArchivePath,
                                     .method = "GET",
                                     .times = 1,
                                     .cut_after_bytes = 100000,
                                     .stall_ms = c.stall_ms}));
        Reports reports;
        const std::vector<DownloadReport> all = download(reports);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().kind, kDownloadFinished);
        EXPECT_TRUE(all.back().complete);
        EXPECT_TRUE(game.prefix.read(kTarget) == archive_) << "the archive, whole and in order";
        // Nothing crossed the network twice.
        EXPECT_EQ(all.back().transferred, static_cast<std::int64_t>(archive_.size()));

        const auto gets = archive_gets();
        ASSERT_EQ(gets.size(), 2u);
        EXPECT_NE(gets[0].raw_head.find("\r\nRange:bytes=0-\r\n"), std::string::npos);
        EXPECT_FALSE(gets[0].has_header("If-Range"));
        EXPECT_NE(gets[1].raw_head.find(resume_lines(100000, etag_)), std::string::npos)
            << gets[1].raw_head;

        // One retry, announced with where the file stood; progress goes on from there.
        const auto retries = reports.of_kind(kDownloadRetrying);
        ASSERT_EQ(retries.size(), 1u);
        EXPECT_EQ(retries[0].retry, 1);
        EXPECT_EQ(retries[0].retries, 3);
        EXPECT_EQ(retries[0].received, 100000);
        bool after_retry = false;
        for (const DownloadReport& r : all) {
            after_retry = after_retry || r.kind == kDownloadRetrying;
            if (after_retry) {
                EXPECT_GE(r.received, 100000) << "kind " << r.kind;
            }
        }
        EXPECT_EQ(download_folder(), std::vector<std::string>{"hd_skin_2.0.zip"});
    }
}

TEST_F(DownloadResume, TheAnswerDecidesWhatBecomesOfThePart) {
    const auto size = static_cast<std::int64_t>(archive_.size());
    struct Case {
        const char* what;
        std::string part;           // left by an earlier download ("" for none)
        std::int64_t recorded = 0;  // the total its sidecar names
        std::vector<test::Behaviour> behaviours;
        std::vector<std::string> ranges;  // Range lines of the archive requests, in order
        std::int64_t transferred;
    } cases[] = {
        {"206 from where the part ends: appended",
         archive_.substr(0, 120000),
         size,
         {},
         {"Range:bytes=120000-"},
         size - 120000},
        {"200 after the file changed: the part is replaced by the whole file",
         "",
         0,
         {{.path = kArchivePath, .method = "GET", .times = 1, .cut_after_bytes = 90000},
          {.path = kArchivePath, .method = "GET", .times = 1, .change_validator = true}},
         {"Range:bytes=0-", "Range:bytes=90000-"},
         90000 + size},
        {"416 for a part of the recorded size: it is whole, nothing is sent",
         archive_,
         size,
         {},
         {"Range:bytes=" + std::to_string(size) + "-"},
         0},
        {"416 for a part of another size: the download starts over",
         archive_ + "tail",
         size + 8,
         {},
         {"Range:bytes=" + std::to_string(size + 4) + "-", "Range:bytes=0-"},
         size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server_->reset());
        game.prefix.make_dirs(kDownloads);
        for (const std::string& name : download_folder())
            std::filesystem::remove(game.host(std::string(kDownloads) + "\\" + name));
        if (!c.part.empty())
            leave_part(c.part, url(), c.recorded, etag_);
        for (const test::Behaviour& b : c.behaviours)
            ASSERT_TRUE(server_->behave(b));

        Reports reports;
        const std::vector<DownloadReport> all = download(reports);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().kind, kDownloadFinished);
        EXPECT_TRUE(all.back().complete);
        EXPECT_EQ(all.back().transferred, c.transferred);
        EXPECT_TRUE(game.prefix.read(kTarget) == archive_);
        EXPECT_EQ(download_folder(), std::vector<std::string>{"hd_skin_2.0.zip"});

        const auto gets = archive_gets();
        ASSERT_EQ(gets.size(), c.ranges.size());
        for (size_t i = 0; i < gets.size(); ++i) {
            EXPECT_NE(gets[i].raw_head.find("\r\n" + c.ranges[i] + "\r\n"), std::string::npos)
                << gets[i].raw_head;
            // A range from 0 is no continuation: it carries no condition.
            EXPECT_EQ(gets[i].has_header("If-Range"), c.ranges[i] != "Range:bytes=0-");
            if (gets[i].has_header("If-Range")) {
                EXPECT_EQ(gets[i].header("If-Range"), etag_);
            }
        }
    }
}

TEST_F(DownloadResume, AKeptPartShowsProgressAndSpeedFromWhereItStands) {
    const auto size = static_cast<std::int64_t>(archive_.size());
    leave_part(archive_.substr(0, 250000), url(), size, etag_);
    // The rest comes slowly enough for a few progress reports.
    ASSERT_TRUE(
        server_->behave({.path = kArchivePath, .method = "GET", .throttle_bytes_per_sec = 40000}));
    Reports reports;
    const std::vector<DownloadReport> all = download(reports);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().complete);
    EXPECT_TRUE(game.prefix.read(kTarget) == archive_);

    const auto progress = reports.of_kind(kDownloadProgress);
    ASSERT_FALSE(progress.empty());
    for (const DownloadReport& r : progress) {
        EXPECT_GE(r.received, 250000);
        EXPECT_EQ(r.total, size);
        EXPECT_GE(r.fraction, 250000.0f / static_cast<float>(size));
        // About 40 KB/s arrive; the 250 KB already on disk are no speed (they would read as
        // hundreds of KB/s in the first sample).
        EXPECT_LT(r.speed_kbps, 200.0f);
    }
}

TEST_F(DownloadResume, AfterThreeRetriesWithoutProgressTheDownloadFailsAndItsPartServesTheNextOne) {
    const auto size = static_cast<std::int64_t>(archive_.size());
    // The first answer breaks after 50000 bytes, every later one before its first byte.
    ASSERT_TRUE(server_->behave(
        {.path = kArchivePath, .method = "GET", .times = 1, .cut_after_bytes = 50000}));
    ASSERT_TRUE(server_->behave({.path = kArchivePath, .method = "GET", .cut_after_bytes = 0}));
    Reports first;
    std::vector<DownloadReport> all = download(first);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().kind, kDownloadFailed);
    std::vector<int> retry_numbers;
    for (const DownloadReport& r : first.of_kind(kDownloadRetrying))
        retry_numbers.push_back(r.retry);
    EXPECT_EQ(retry_numbers, (std::vector<int>{1, 2, 3}));
    auto gets = archive_gets();
    ASSERT_EQ(gets.size(), 4u);
    EXPECT_NE(gets[0].raw_head.find("\r\nRange:bytes=0-\r\n"), std::string::npos);
    for (int i = 1; i < 4; ++i)
        EXPECT_NE(gets[static_cast<size_t>(i)].raw_head.find(resume_lines(50000, etag_)),
                  std::string::npos);
    // Never taken for the archive, and kept for later.
    EXPECT_FALSE(game.prefix.exists(kTarget));
    ASSERT_TRUE(part_kept());
    EXPECT_TRUE(part() == archive_.substr(0, 50000));
    EXPECT_EQ(game.prefix.read(partial_meta_of(kTarget)), "xybox-part 1\naddress " + url() +
                                                              "\ntotal " + std::to_string(size) +
                                                              "\nvalidator " + etag_ + "\n");

    // The next download of the same archive asks only for the rest.
    ASSERT_TRUE(server_->reset());
    Reports second;
    all = download(second);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().complete);
    EXPECT_EQ(all.back().transferred, size - 50000);
    gets = archive_gets();
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_NE(gets[0].raw_head.find(resume_lines(50000, etag_)), std::string::npos);
    EXPECT_TRUE(game.prefix.read(kTarget) == archive_);
    EXPECT_FALSE(part_kept());
}

// The budget of retries is for breaks in a row: a long download over a bad line may break
// more often than that, as long as each resume brought bytes.
TEST_F(DownloadResume, EveryBreakAfterProgressGetsTheWholeBudgetAgain) {
    const auto size = static_cast<std::int64_t>(archive_.size());
    // Four breaks, each 50000 bytes further on.
    ASSERT_TRUE(server_->behave(
        {.path = kArchivePath, .method = "GET", .times = 4, .cut_after_bytes = 50000}));
    Reports reports;
    const std::vector<DownloadReport> all = download(reports);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().kind, kDownloadFinished);
    EXPECT_TRUE(all.back().complete);
    EXPECT_TRUE(game.prefix.read(kTarget) == archive_);
    EXPECT_EQ(all.back().transferred, size);
    std::vector<int> retry_numbers;
    for (const DownloadReport& r : reports.of_kind(kDownloadRetrying))
        retry_numbers.push_back(r.retry);
    EXPECT_EQ(retry_numbers, (std::vector<int>{1, 1, 1, 1}));
    const auto gets = archive_gets();
    ASSERT_EQ(gets.size(), 5u);
    for (int i = 1; i < 5; ++i)
        EXPECT_NE(gets[static_cast<size_t>(i)].raw_head.find(resume_lines(50000 * i, etag_)),
                  std::string::npos);
    EXPECT_EQ(download_folder(), std::vector<std::string>{"hd_skin_2.0.zip"});
}

// Without a validator the request for the rest could not say which version of the file the part
// belongs to: a server whose file changed to another of the same size would send the rest of
// the new one, and the archive would be half of each. Such a part is never continued.
TEST_F(DownloadResume, APartWithoutValidatorIsStartedOver) {
    const auto size = static_cast<std::int64_t>(archive_.size());
    // The version the server had before: same size, other bytes.
    std::string before = archive_;
    for (size_t i = 0; i < 120000; i += 7)
        before[i] = static_cast<char>(before[i] ^ 0x5a);
    struct Case {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"a part kept from an earlier download",
         [&] { leave_part(before.substr(0, 120000), url(), size, ""); }},
        // The first answer, of the file as it was, breaks off after 1500 bytes (only its
        // beginning is scripted: a whole archive would not fit in a test switch).
        {"a transfer that broke, after which the file changed",
         [&] {
             ASSERT_TRUE(server_->behave(
                 {.path = kArchivePath,
                  .method = "GET",
                  .status = 206,
                  .body = before.substr(0, 2000),
                  .headers = {{"Content-Range",
                               "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size)}},
                  .times = 1,
                  .cut_after_bytes = 1500}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server_->reset());
        for (const std::string& name : download_folder())
            std::filesystem::remove(game.host(std::string(kDownloads) + "\\" + name));
        c.prepare();
        // The server names no validator for its file, and answers any range of it.
        ASSERT_TRUE(
            server_->behave({.path = kArchivePath, .method = "GET", .no_validators = true}));
        Reports reports;
        const std::vector<DownloadReport> all = download(reports);
        ASSERT_FALSE(all.empty());
        EXPECT_TRUE(all.back().complete);
        EXPECT_TRUE(game.prefix.read(kTarget) == archive_) << "exactly the new archive";
        for (const auto& get : archive_gets()) {
            EXPECT_NE(get.raw_head.find("\r\nRange:bytes=0-\r\n"), std::string::npos)
                << get.raw_head;
            EXPECT_FALSE(get.has_header("If-Range"));
        }
        EXPECT_EQ(download_folder(), std::vector<std::string>{"hd_skin_2.0.zip"});
    }
}

TEST_F(DownloadResume, ACancelDuringTheRetryPauseEndsAtOnceAndKeepsThePart) {
    set_download_timing({.retry_pauses = {30s, 30s, 30s}, .stall_timeout = 1s});
    ASSERT_TRUE(server_->behave(
        {.path = kArchivePath, .method = "GET", .times = 1, .cut_after_bytes = 70000}));
    Reports reports;
    ASSERT_EQ(start_download(url(), kTarget, reports.receiver(), kNumber), 1);
    test::wait_until([&] { return !reports.of_kind(kDownloadRetrying).empty(); }, 10s);
    ASSERT_EQ(reports.of_kind(kDownloadRetrying).size(), 1u);

    EXPECT_EQ(cancel_download(kNumber), 1);
    ASSERT_TRUE(wait_for_download(kNumber, 5000)) << "the pause gives way to the cancel";
    const auto all = reports.copy();
    EXPECT_EQ(all.back().kind, kDownloadFinished);
    EXPECT_FALSE(all.back().complete);
    EXPECT_EQ(archive_gets().size(), 1u);
    ASSERT_TRUE(part_kept());
    EXPECT_TRUE(part() == archive_.substr(0, 70000));
    EXPECT_FALSE(game.prefix.exists(kTarget));
}

TEST_F(DownloadResume, APartThatCannotBeContinuedIsThrownAway) {
    const auto size = static_cast<std::int64_t>(archive_.size());
    const std::string junk(100000, 'j');
    struct Case {
        const char* what;
        std::function<void()> leave;
    } cases[] = {
        {"another address", [&] { leave_part(junk, url() + "?v=1", size, etag_); }},
        {"no sidecar", [&] { game.prefix.write(partial_file_of(kTarget), junk); }},
        {"a sidecar without a total", [&] { leave_part(junk, url(), 0, etag_); }},
        {"a part longer than the total", [&] { leave_part(junk, url(), 99999, etag_); }},
        {"a damaged sidecar",
         [&] {
             leave_part(junk, url(), size, etag_);
             game.prefix.write(partial_meta_of(kTarget), "xybox-part 1\naddress " + url());
         }},
        {"a part older than seven days",
         [&] {
             leave_part(junk, url(), size, etag_);
             const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
             stdfs::last_write_time(game.host(partial_file_of(kTarget)), old);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server_->reset());
        for (const std::string& name : download_folder())
            std::filesystem::remove(game.host(std::string(kDownloads) + "\\" + name));
        c.leave();
        Reports reports;
        const std::vector<DownloadReport> all = download(reports);
        ASSERT_FALSE(all.empty());
        EXPECT_TRUE(all.back().complete);
        EXPECT_TRUE(game.prefix.read(kTarget) == archive_);
        const auto gets = archive_gets();
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_NE(gets[0].raw_head.find("\r\nRange:bytes=0-\r\n"), std::string::npos);
        EXPECT_FALSE(gets[0].has_header("If-Range"));
        EXPECT_EQ(download_folder(), std::vector<std::string>{"hd_skin_2.0.zip"});
    }
}

// The plugin download as the user sees it: the progress window while the box retries, the
// cancel button, the failure, and the install that goes on with the kept part.
class PluginResume : public DownloadResume {
  protected:
    // Every status line the progress window showed, in order.
    class RecordingUi : public test::FakeUi {
      public:
        RecordingUi() : FakeUi(forms::all()) {}
        void set(std::string_view window, std::string_view control, ui::Prop prop,
                 const ui::Value& value) override {
            if (window == ui::kProgress && control == pf::kStatusLine && prop == ui::Prop::Text) {
                std::lock_guard lock(m_);
                statuses_.push_back(ui::to_text(value));
            }
            FakeUi::set(window, control, prop, value);
        }
        std::vector<std::string> statuses() {
            std::lock_guard lock(m_);
            return statuses_;
        }

      private:
        std::mutex m_;
        std::vector<std::string> statuses_;
    };

    void SetUp() override {
        DownloadResume::SetUp();
        update_box_config([](BoxConfig& c) { c.site_url = server_->base_url(); });
        set_download_dir(kDownloads);
        register_catalogue_handlers(ui);
    }
    void TearDown() override {
        DownloadResume::TearDown();
        set_download_dir("");
        reset_box_config_for_tests();
    }

    void click_download(bool wait = true) {
        ui.navigate(ui::kMain, forms::kCatalogueBrowser, server_->url("/plugin/view.php?aid=301"));
        ui::Event e{std::string(ui::kMain), forms::kCatalogueBrowser, ui::EventKind::NewWindow,
                    server_->url("/plugin/download.php?aid=301")};
        ui.dispatch(e);
        if (wait) {
            EXPECT_TRUE(wait_for_download(kPluginDownload, 20000));
        }
    }

    RecordingUi ui;
};

TEST_F(PluginResume, TheWindowShowsTheRetriesAndAFailedDownloadIsNeverInstalled) {
    ASSERT_TRUE(server_->behave(
        {.path = kArchivePath, .method = "GET", .times = 1, .cut_after_bytes = 60000}));
    ASSERT_TRUE(server_->behave({.path = kArchivePath, .method = "GET", .cut_after_bytes = 0}));
    click_download();
    EXPECT_EQ(ui.message_texts(), std::vector<std::string>{"下载失败，请重试！"});
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    std::vector<std::string> retry_lines;
    for (const std::string& s : ui.statuses())
        if (s.starts_with("网络中断"))
            retry_lines.push_back(s);
    EXPECT_EQ(retry_lines,
              (std::vector<std::string>{"网络中断，正在重试（1/3）…", "网络中断，正在重试（2/3）…",
                                        "网络中断，正在重试（3/3）…"}));
    EXPECT_FALSE(game.prefix.exists(game.paths().plugin_list_file));
    EXPECT_FALSE(game.prefix.exists(game.in_game("res_mods\\hd\\skin.bin")));
    EXPECT_EQ(download_folder(), (std::vector<std::string>{"hd_skin_2.0.zip.xybox-part",
                                                           "hd_skin_2.0.zip.xybox-part.meta"}));

    // The next click on the same plugin goes on with the part and installs it.
    ASSERT_TRUE(server_->reset());
    click_download();
    EXPECT_EQ(ui.last_message(), "安装完毕！");
    const auto gets = archive_gets();
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_NE(gets[0].raw_head.find(resume_lines(60000, etag_)), std::string::npos);
    const auto records = load_plugin_records(game.paths().plugin_list_file);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, "301");
    EXPECT_EQ(game.prefix.read(game.in_game("res_mods\\hd\\skin.bin")).size(), 300000u);
    EXPECT_EQ(download_folder(), std::vector<std::string>{"hd_skin_2.0.zip"});
}

// A body that does not say how long it is may not fill the disk: past the cap the download
// fails as any other, and leaves nothing in the download folder.
TEST_F(PluginResume, ABodyOfUnknownLengthOverTheCapFails) {
    const auto size = static_cast<std::int64_t>(archive_.size());
    ASSERT_TRUE(server_->behave({.path = kArchivePath, .method = "GET", .unknown_length = true}));
    set_download_timing(
        {.retry_pauses = {20ms, 20ms, 20ms}, .stall_timeout = 1s, .unknown_length_cap = size - 1});
    click_download();
    EXPECT_EQ(ui.message_texts(), std::vector<std::string>{"下载失败，请重试！"});
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    EXPECT_TRUE(download_folder().empty());
    EXPECT_FALSE(game.prefix.exists(game.paths().plugin_list_file));
    const auto gets = archive_gets();
    ASSERT_EQ(gets.size(), 1u) << "a body over the cap is not asked for again";

    // The same body within the cap is the archive, and is installed.
    set_download_timing(
        {.retry_pauses = {20ms, 20ms, 20ms}, .stall_timeout = 1s, .unknown_length_cap = size});
    click_download();
    EXPECT_EQ(ui.last_message(), "安装完毕！");
    EXPECT_EQ(download_folder(), std::vector<std::string>{"hd_skin_2.0.zip"});
    EXPECT_TRUE(game.prefix.read(kTarget) == archive_);
}

TEST_F(PluginResume, TheCancelButtonWorksWhileTheBoxWaitsToRetry) {
    set_download_timing({.retry_pauses = {30s, 30s, 30s}, .stall_timeout = 1s});
    ASSERT_TRUE(server_->behave(
        {.path = kArchivePath, .method = "GET", .times = 1, .cut_after_bytes = 80000}));
    click_download(false);
    test::wait_until(
        [&] { return ui.text(ui::kProgress, pf::kStatusLine) == "网络中断，正在重试（1/3）…"; },
        10s);
    ASSERT_EQ(ui.text(ui::kProgress, pf::kStatusLine), "网络中断，正在重试（1/3）…");
    EXPECT_TRUE(ui.enabled(ui::kProgress, pf::kCancelButton));

    ui.click(ui::kProgress, pf::kCancelButton);
    ASSERT_TRUE(wait_for_download(kPluginDownload, 5000));
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    EXPECT_TRUE(ui.message_texts().empty());
    EXPECT_EQ(archive_gets().size(), 1u);
    EXPECT_TRUE(part_kept());
    EXPECT_FALSE(game.prefix.exists(game.paths().plugin_list_file));
}

// The console as a player runs it: its program folder in the prefix, the game folder set.
class ConsoleDownload : public DownloadResume {
  protected:
    static constexpr const char* kGame = "D:\\Games\\WOT";

    void SetUp() override {
        DownloadResume::SetUp();
        game.prefix.write(std::string(kGame) + "\\version.xml",
                          "<?xml version=\"1.0\"?>\n<version.xml>\n"
                          "\t<version> v.1.10.0.4 #1234</version>\n</version.xml>\n");
        game.prefix.make_dirs(std::string(kGame) + "\\res_mods");
        ASSERT_EQ(cli({"game-folder", kGame}).exit_code, 0);
    }

    test::ProcessResult cli(std::vector<std::string> args) const {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--program-dir", program_dir, "--server",
                                      server_->base_url()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, game.prefix.environment());
    }
    test::ProcessResult install() const {
        return cli({"install", server_->url("/plugin/view.php?aid=301"),
                    server_->url("/plugin/download.php?aid=301")});
    }

    const std::string program_dir = game.prefix.root() + "/box";
};

// The part outlives the program: the next run of xybox-cli goes on with it.
TEST_F(ConsoleDownload, TheNextRunOfTheProgramGoesOnWithThePart) {
    // The first run breaks off after 110000 bytes and its one retry is refused.
    ASSERT_TRUE(server_->behave(
        {.path = kArchivePath, .method = "GET", .times = 1, .cut_after_bytes = 110000}));
    ASSERT_TRUE(server_->behave(
        {.path = kArchivePath, .method = "GET", .status = 503, .body = "busy", .times = 1}));
    const auto failed = install();
    EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
    EXPECT_NE(failed.out.find("progress: connection lost, retry 1/3 at 110000/"), std::string::npos)
        << failed.out;
    EXPECT_NE(failed.out.find("information: 下载失败，请重试！"), std::string::npos);

    ASSERT_TRUE(server_->reset());
    const auto resumed = install();
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    const auto gets = archive_gets();
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_NE(gets[0].raw_head.find(resume_lines(110000, etag_)), std::string::npos)
        << gets[0].raw_head;
    EXPECT_EQ(cli({"list"}).out.substr(0, 4), "301\t");
}

// Two runs of the console install one plugin at once (as a box and the console could): the run
// that comes second while the first writes the part is refused at once and says why, and the
// first installs the server's archive. The first's answer waits a while, so it holds the part.
TEST_F(ConsoleDownload, ASecondRunDoesNotWriteThePartTheFirstIsWriting) {
    ASSERT_TRUE(
        server_->behave({.path = kArchivePath, .method = "GET", .delay_ms = 5000, .times = 1}));
    auto first = std::async(std::launch::async, [this] { return install(); });
    ASSERT_TRUE(test::wait_until([&] { return !archive_gets().empty(); }, 20000ms));

    const auto second = install();
    EXPECT_EQ(second.exit_code, 4) << "busy; " << second.out << second.err;
    EXPECT_NE(second.out.find("information: 该插件正在下载中，请等待下载完成！"), std::string::npos)
        << second.out;
    EXPECT_EQ(archive_gets().size(), 1u) << "the second run did not ask for the archive";

    const auto done = first.get();
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    EXPECT_EQ(cli({"list"}).out.substr(0, 4), "301\t");
    const std::string kept = program_dir + "/已下载目录/hd_skin_2.0.zip";
    std::ifstream in(kept, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes == archive_) << kept << " holds " << bytes.size() << " bytes";
}

}  // namespace
}  // namespace xybox
