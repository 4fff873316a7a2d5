// SPDX-License-Identifier: GPL-3.0-or-later
// The box behind a real nginx, as a host runs it: nginx with the shipped site file
// (deploy/nginx/xybox.conf, only its addresses and folder put in) on a free loopback port, in
// front of xybox-server started with the options of the shipped system unit
// (deploy/systemd/xybox-server.service). xybox-cli installs a plugin, takes up a broken download
// where it ended and logs in, all through nginx; nginx serves the downloads itself from the
// folder the server publishes them to, and the member area's limits count each visitor, not the
// front. A missing nginx or systemd-analyze fails the tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/run_process.h"
#include "support/sample_site.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "support/wait.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGame = "D:\\Games\\WOT";
constexpr const char* kCode = "AB12";  // the server's fixed captcha
constexpr const char* kArchive = "/uploads/plugins/front_skin_1.0.zip";
constexpr const char* kPicture = "/uploads/pic/401_cover.png";

std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const stdfs::path& path, const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

// Replaces the one occurrence of `from`; a shipped file that no longer holds it would leave the
// test running something else than it means to, so that throws.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
        throw std::runtime_error("expected \"" + from + "\" once in the shipped file");
    text.replace(at, from.size(), to);
}

stdfs::path make_temp_dir(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temp folder from " + pattern);
    return pattern;
}

std::string find_program(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    }
    return {};
}

// A loopback port nobody listens on now.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0)
        ::close(fd);
    return port;
}

bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The words of the unit's ExecStart= (continued lines joined), without the program.
std::vector<std::string> unit_exec_args(const std::string& unit) {
    std::istringstream lines(unit);
    std::string line, command;
    bool in_exec = false;
    while (std::getline(lines, line)) {
        if (!in_exec && line.rfind("ExecStart=", 0) == 0) {
            in_exec = true;
            line = line.substr(10);
        }
        if (!in_exec)
            continue;
        bool continued = !line.empty() && line.back() == '\\';
        command += (continued ? line.substr(0, line.size() - 1) : line) + " ";
        if (!continued)
            break;
    }
    std::istringstream words(command);
    std::vector<std::string> out;
    std::string word;
    while (words >> word)
        out.push_back(word);
    if (out.empty())
        throw std::runtime_error("the unit has no ExecStart=");
    out.erase(out.begin());
    return out;
}

// nginx run by the test: `daemon off`, so the process started is nginx's master and ends with
// the test; its pid file, logs and temp folders are in the test's folder.
class Nginx {
  public:
    Nginx(const stdfs::path& dir, const std::string& site_file, int port) : dir_(dir) {
        const std::string nginx = find_program("nginx");
        if (nginx.empty())
            throw std::runtime_error("nginx not found (scripts/install-deps.sh installs it)");
        const std::string d = dir.string();
        write_text(dir / "xybox.conf", site_file);
        // The test runs as root in a folder only root may enter; nginx's workers would run
        // as nobody without `user root`.
        write_text(dir / "nginx.conf",
                   "daemon off;\nuser root;\nworker_processes 1;\npid " + d +
                       "/nginx.pid;\nerror_log " + d +
                       "/error.log info;\nevents { worker_connections 256; }\nhttp {\n"
                       "  log_format front escape=none '$request_method $uri $status [$http_range] "
                       "[$http_if_range] [$sent_http_etag] $body_bytes_sent';\n"
                       "  access_log " +
                       d +
                       "/access.log front;\n"
                       // Slow enough that a download can be broken off half-way.
                       "  limit_rate 256k;\n"
                       "  client_body_temp_path " +
                       d +
                       "/body;\n"
                       "  proxy_temp_path " +
                       d +
                       "/proxy;\n"
                       "  fastcgi_temp_path " +
                       d +
                       "/fastcgi;\n"
                       "  uwsgi_temp_path " +
                       d +
                       "/uwsgi;\n"
                       "  scgi_temp_path " +
                       d +
                       "/scgi;\n"
                       "  include " +
                       d + "/xybox.conf;\n}\n");
        std::vector<std::string> args = {nginx,           "-p", d, "-c", d + "/nginx.conf", "-e",
                                         d + "/error.log"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const test::Envp envp(test::child_environment());
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), envp.get());
            ::_exit(127);
        }
        // Up once it accepts connections on its port; a config it refuses ends it at once.
        bool ended = false;
        const bool up = test::wait_until(
            [&] {
                int status = 0;
                ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
                return ended || accepts_connections(port);
            },
            20s);
        if (ended) {
            pid_ = -1;
            throw std::runtime_error("nginx ended at start: " + log("error.log"));
        }
        if (!up)
            throw std::runtime_error("nginx did not come up: " + log("error.log"));
    }
    ~Nginx() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        if (!test::wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; }, 5s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::string log(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Access log lines of GETs of one path, oldest first.
    std::vector<std::string> served(const std::string& path) const {
        std::vector<std::string> out;
        std::istringstream lines(log("access.log"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string method, uri;
            words >> method >> uri;
            if (method == "GET" && uri == path)
                out.push_back(line);
        }
        return out;
    }

  private:
    stdfs::path dir_;
    pid_t pid_ = -1;
};

class NginxFront : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        try {
            set_up_front();
        } catch (const std::exception& e) {
            setup_error_ = e.what();
        }
    }
    static void set_up_front() {
        root_ = make_temp_dir("xybox-front");
        port_ = free_port();
        if (port_ <= 0)
            throw std::runtime_error("no free loopback port");
        base_ = "http://127.0.0.1:" + std::to_string(port_);

        // The site's addresses lead to the front, as a host's base_url does.
        const stdfs::path content = root_ / "content";
        write_text(content / "site.conf", "site_name = front\nbase_url = " + base_ + "/\n");
        write_text(content / "plugins/401/cover.png", "\x89PNG\r\n\x1a\nnot really a picture");
        std::mt19937 random(401);
        std::string skin(500000, '\0');
        for (char& c : skin)
            c = static_cast<char>(random());
        test::write_sample_plugin(content, "401",
                                  {{"title", "前端皮肤"},
                                   {"version", "1.0"},
                                   {"date", "2024-07-01"},
                                   {"format", "zip"},
                                   {"archive", "front_skin_1.0.zip"},
                                   {"picture", "cover.png"}},
                                  {{"res_mods/front/skin.bin", skin}});
        // Files edited long ago: a published copy stamped with the time it was made would
        // show in its Last-Modified.
        const auto long_ago = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
        for (const auto& e : stdfs::recursive_directory_iterator(content))
            stdfs::last_write_time(e.path(), long_ago);
        // With the unit's umask, which must not keep nginx's workers out of what the server
        // publishes (nor out of what a former start left).
        struct UmaskGuard {
            mode_t before;
            ~UmaskGuard() { ::umask(before); }
        } umask_guard{::umask(0077)};
        // What an earlier start published and this one does not must not stay downloadable.
        write_text(root_ / "cache/published/uploads/plugins/withdrawn.zip", "old");
        // The cache folder as systemd makes it for the unit (CacheDirectory=, 0755), and the
        // folder that start published to as it made it; the server leaves the mode of a
        // folder it is given alone.
        stdfs::permissions(root_ / "cache", stdfs::perms(0755));
        stdfs::permissions(root_ / "cache/published", stdfs::perms(0755));

        // The server as the unit starts it; the test's own address, port and content, and
        // accounts in memory (the test switches refuse a database file).
        const std::string unit = read_text(XYBOX_DEPLOY_DIR "/systemd/xybox-server.service");
        std::vector<std::string> args;
        const std::vector<std::string> unit_args = unit_exec_args(unit);
        for (size_t i = 0; i < unit_args.size(); ++i) {
            const std::string& a = unit_args[i];
            if (a == "--host" || a == "--port" || a == "--member-db" || a == "--content") {
                ++i;
            } else if (a == "--publish" && i + 1 < unit_args.size()) {
                std::string dir = unit_args[++i];
                replace_once(dir, "${CACHE_DIRECTORY}", (root_ / "cache").string());
                published_ = dir;
                args.insert(args.end(), {a, dir});
            } else {
                args.push_back(a);
            }
        }
        if (published_.empty())
            throw std::runtime_error("the unit does not publish the downloads for nginx");
        args.insert(args.end(), {"--captcha", kCode});
        server_ = std::make_unique<test::ServerFixture>(test::ServerFixture::Options{
            .content_dir = content.string(), .extra_args = args, .test_mode = true});
        if (!server_->running())
            throw std::runtime_error("xybox-server did not start");

        std::string site = read_text(XYBOX_DEPLOY_DIR "/nginx/xybox.conf");
        replace_once(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(port_) + ";");
        replace_once(site, "listen [::]:80;", "");
        replace_once(site, "server 127.0.0.1:8930;",
                     "server 127.0.0.1:" + std::to_string(server_->port()) + ";");
        replace_once(site, "root /var/cache/xybox-server/published;", "root " + published_ + ";");
        // A second site on another port shows the key that the shipped file's connection
        // limit counts by, for a visitor address named in a header (nginx's realip module):
        // loopback cannot connect from two addresses of one IPv6 network.
        const std::string zone = "limit_conn_zone ";
        const size_t at = site.find(zone);
        if (at == std::string::npos)
            throw std::runtime_error("the shipped file has no limit_conn_zone");
        const size_t key_end = site.find(' ', at + zone.size());
        const std::string key = site.substr(at + zone.size(), key_end - at - zone.size());
        key_port_ = free_port();
        site += "server {\n  listen 127.0.0.1:" + std::to_string(key_port_) +
                ";\n  set_real_ip_from 127.0.0.1;\n  real_ip_header X-Test-Visitor;\n"
                "  location = /key { default_type application/octet-stream; return 200 " +
                key + "; }\n}\n";
        nginx_ = std::make_unique<Nginx>(root_ / "nginx", site, port_);
    }
    static void TearDownTestSuite() {
        nginx_.reset();
        server_.reset();
        std::error_code ec;
        if (!root_.empty())
            stdfs::remove_all(root_, ec);
    }

    void SetUp() override {
        ASSERT_EQ(setup_error_, "");
        ASSERT_TRUE(server_->reset());
        prefix.write(std::string(kGame) + "\\version.xml",
                     "<?xml version=\"1.0\"?>\n<version.xml>\n"
                     "\t<version> v.1.10.0.4 #1234</version>\n</version.xml>\n");
        prefix.make_dirs(std::string(kGame) + "\\res_mods");
        ASSERT_EQ(cli({"game-folder", kGame}).exit_code, 0);
    }

    // xybox-cli talking to the front.
    std::vector<std::string> cli_argv(std::vector<std::string> args) const {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--program-dir", program_dir, "--server",
                                      base_};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    test::ProcessResult cli(std::vector<std::string> args) const {
        return test::run_process(cli_argv(std::move(args)), prefix.environment());
    }
    std::vector<std::string> install_args() const {
        return {"install", base_ + "/plugin/view.php?aid=401",
                base_ + "/plugin/download.php?aid=401"};
    }
    // Requests that reached the server for this path.
    size_t server_saw(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : server_->requests())
            n += r.path() == path ? 1 : 0;
        return n;
    }
    // The part file a download leaves in the box's download folder, empty when none.
    stdfs::path part_file() const {
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(prefix.root(), ec);
             it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename().string().ends_with(".xybox-part"))
                return it->path();
        }
        return {};
    }

    test::TempPrefix prefix;
    std::string program_dir = prefix.root() + "/box";

    static inline stdfs::path root_;
    static inline int port_ = 0;
    static inline int key_port_ = 0;
    static inline std::string base_;
    static inline std::string published_;
    static inline std::string setup_error_;
    static inline std::unique_ptr<test::ServerFixture> server_;
    static inline std::unique_ptr<Nginx> nginx_;
};

TEST_F(NginxFront, InstallsAPluginWhoseDownloadsNginxServes) {
    auto installed = cli(install_args());
    EXPECT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    EXPECT_NE(installed.out.find("information: 安装完毕！"), std::string::npos) << installed.out;
    EXPECT_EQ(cli({"list"}).out.substr(0, 4), "401\t");
    EXPECT_EQ(prefix.read(std::string(kGame) + "\\res_mods\\front\\skin.bin").size(), 500000u);

    // The pages went through to the server; the archive and the picture came from nginx.
    EXPECT_EQ(server_saw("/plugin/download.php"), 1u);
    EXPECT_EQ(server_saw(kArchive), 0u);
    EXPECT_EQ(server_saw(kPicture), 0u);
    EXPECT_FALSE(nginx_->served(kArchive).empty()) << nginx_->log("access.log");
    EXPECT_FALSE(nginx_->served(kPicture).empty()) << nginx_->log("access.log");
    for (const auto& r : server_->requests())
        EXPECT_EQ(r.header("X-Forwarded-For"), "127.0.0.1") << r.target;

    // nginx hands out the very bytes the server packed, with the same Last-Modified, so a
    // download's validator holds across a restart of either.
    const test::HttpReply direct = server_->get(kArchive);
    const test::HttpReply front = test::http_exchange(port_, "GET", kArchive);
    ASSERT_EQ(direct.status, 200);
    ASSERT_EQ(front.status, 200);
    EXPECT_TRUE(front.body == direct.body);
    EXPECT_EQ(front.header("Last-Modified"), direct.header("Last-Modified"));
    EXPECT_FALSE(front.header("ETag").empty());

    // Everyone may read what the server published, down from the folder nginx's root names.
    for (const std::string rel : {"", "/uploads", "/uploads/plugins", "/uploads/pic"}) {
        const auto perms = stdfs::status(published_ + rel).permissions();
        EXPECT_EQ(perms & (stdfs::perms::others_read | stdfs::perms::others_exec),
                  stdfs::perms::others_read | stdfs::perms::others_exec)
            << published_ + rel;
    }
    for (const char* file : {kArchive, kPicture}) {
        const auto perms = stdfs::status(published_ + file).permissions();
        EXPECT_EQ(perms & stdfs::perms::others_read, stdfs::perms::others_read) << file;
    }

    // A file a former start published is gone; the test switches are not reachable.
    EXPECT_EQ(test::http_exchange(port_, "GET", "/uploads/plugins/withdrawn.zip").status, 404);
    EXPECT_EQ(test::http_exchange(port_, "GET", "/__test/requests").status, 404);
}

// One IPv6 visitor is commonly handed a whole /64: the connection limit counts its addresses as
// one visitor, and an IPv4 visitor by its address.
TEST_F(NginxFront, TheConnectionLimitCountsAnIpv6VisitorByItsNetwork) {
    auto key_of = [](const std::string& visitor) {
        test::HttpReply r =
            test::http_exchange(key_port_, "GET", "/key", {{"X-Test-Visitor", visitor}});
        EXPECT_EQ(r.status, 200) << visitor;
        return r.body;
    };
    auto bytes_of = [](int family, const char* text, size_t keep) {
        unsigned char raw[16] = {};
        EXPECT_EQ(::inet_pton(family, text, raw), 1) << text;
        return std::string(reinterpret_cast<const char*>(raw), keep);
    };
    const std::string network = key_of("2001:db8:1:2::1");
    EXPECT_EQ(network, bytes_of(AF_INET6, "2001:db8:1:2::", 8));
    EXPECT_EQ(key_of("2001:db8:1:2:ffff:eeee:dddd:cccc"), network);
    EXPECT_NE(key_of("2001:db8:1:3::1"), network);
    EXPECT_EQ(key_of("192.0.2.7"), bytes_of(AF_INET, "192.0.2.7", 4));
    EXPECT_NE(key_of("192.0.2.8"), key_of("192.0.2.7"));
}

// A download broken off (the program killed half-way) is taken up by the next run with a range
// that nginx answers from where the part ends.
TEST_F(NginxFront, TheNextRunTakesUpABrokenDownloadWhereItEnded) {
    const auto before = nginx_->served(kArchive).size();
    {
        test::ChildProcess first(
            XYBOX_CLI_BIN, XYBOX_CLI_BIN,
            [&] {
                auto argv = cli_argv(install_args());
                argv.erase(argv.begin());
                return argv;
            }(),
            prefix.environment());
        ASSERT_GT(first.pid(), 0);
        auto grown = [&] {
            std::error_code ec;
            const stdfs::path part = part_file();
            return !part.empty() && stdfs::file_size(part, ec) >= 100000 && !ec;
        };
        ASSERT_TRUE(test::wait_until([&] { return grown() || first.ended(); }, 30s, 5ms))
            << "the download never got going";
        ASSERT_TRUE(grown()) << "the first run ended before it was broken off";
        ::kill(first.pid(), SIGKILL);
        ASSERT_TRUE(test::wait_until([&] { return first.ended(); }, 10s, 5ms));
    }
    std::error_code ec;
    const auto kept = stdfs::file_size(part_file(), ec);
    ASSERT_FALSE(ec);
    ASSERT_GE(kept, 100000u);
    ASSERT_LT(kept, 500000u);

    auto resumed = cli(install_args());
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_EQ(cli({"list"}).out.substr(0, 4), "401\t");
    EXPECT_EQ(prefix.read(std::string(kGame) + "\\res_mods\\front\\skin.bin"),
              read_text(root_ / "content/plugins/401/files/res_mods/front/skin.bin"));

    // The second run asked for the rest only, naming the ETag nginx gave the first run.
    const auto lines = nginx_->served(kArchive);
    ASSERT_GE(lines.size(), before + 2) << nginx_->log("access.log");
    const std::string etag = test::http_exchange(port_, "HEAD", kArchive).header("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_NE(lines.back().find(" 206 [bytes=" + std::to_string(kept) + "-] [" + etag + "]"),
              std::string::npos)
        << lines.back();
    EXPECT_EQ(server_saw(kArchive), 0u);
}

TEST_F(NginxFront, MembersLogInAndTheLimitsCountEachVisitor) {
    ASSERT_EQ(server_
                  ->request("POST", "/__test/account",
                            {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "userid=bob1&pwd=secret1&email=bob%40example.com")
                  .status,
              200);
    const std::string image = prefix.root() + "/captcha.bmp";

    // One visitor (127.0.0.2) guesses until it is locked out; it cannot talk its way out by
    // naming another address.
    auto guess = [&](const test::HeaderList& extra) {
        const test::HttpReply captcha =
            test::http_exchange_from("127.0.0.2", port_, "GET", "/include/vdimgck.php");
        std::string cookie = captcha.header("Set-Cookie");
        cookie = cookie.substr(0, cookie.find(';'));
        test::HeaderList headers = {{"Cookie", cookie},
                                    {"Content-Type", "application/x-www-form-urlencoded"}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return test::http_exchange_from(
            "127.0.0.2", port_, "POST", "/member/user-denglu.php", headers,
            "dopost=login&userid=nobody9&pwd=guess&vdcode=" + std::string(kCode));
    };
    for (int i = 0; i < 5; ++i) {
        const test::HttpReply r = guess({});
        ASSERT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("用户名不存在！"), std::string::npos) << r.body;
    }
    for (const test::HeaderList& extra :
         {test::HeaderList{}, test::HeaderList{{"X-Forwarded-For", "10.1.2.3"}}}) {
        const test::HttpReply r = guess(extra);
        EXPECT_NE(r.body.find("你的帐号已被锁定，不能登录！"), std::string::npos) << r.body;
    }

    // Another visitor logs in through the same front; the session cookie passes both ways.
    ASSERT_EQ(cli({"captcha", image}).exit_code, 0);
    auto wrong = cli({"login", "bob1", "nope1", kCode});
    EXPECT_EQ(wrong.out, "exclamation: 密码错误！\n");
    ASSERT_EQ(cli({"captcha", image}).exit_code, 0);
    auto login = cli({"login", "bob1", "secret1", kCode});
    EXPECT_EQ(login.exit_code, 0) << login.out << login.err;
    const std::string member = "status=ok\nuser_name=bob1\nuser_flag=1\nemail=bob@example.com\n";
    EXPECT_EQ(login.out, member);
    EXPECT_EQ(cli({"whoami"}).out, member);
}

// The system unit is one systemd accepts as it is (its program put at the built server).
TEST(NginxFrontUnit, SystemdAcceptsTheUnit) {
    const std::string analyze = find_program("systemd-analyze");
    ASSERT_FALSE(analyze.empty()) << "systemd-analyze not found (package systemd)";
    std::string unit = read_text(XYBOX_DEPLOY_DIR "/systemd/xybox-server.service");
    replace_once(unit, "ExecStart=/usr/bin/xybox-server ", "ExecStart=" XYBOX_SERVER_BIN " ");
    const stdfs::path dir = make_temp_dir("xybox-unit");
    write_text(dir / "xybox-server.service", unit);
    auto r =
        test::run_process({analyze, "verify", "--man=no", (dir / "xybox-server.service").string()});
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
}  // namespace xybox
