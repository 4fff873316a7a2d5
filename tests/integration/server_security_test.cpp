// SPDX-License-Identifier: GPL-3.0-or-later
// xybox-server facing clients that mean harm, over real loopback connections: the test switches
// kept to loopback servers with throw-away accounts, oversized requests refused before they are
// kept, a captcha that a simple reading program cannot read, limits on password and account
// guessing, member pages that stay quick while passwords are hashed, logins that end with a
// password change or a lock, sessions that one address cannot push out, a member file for its
// owner only, and symbolic links in the content that are not followed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "support/run_process.h"
#include "support/sample_site.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "support/wait.h"

namespace xybox::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kCode = "AB12";  // the fixed captcha of the servers below
constexpr const char* kLoggedIn = "成功登录，正在转向会员中心！";
constexpr const char* kLocked = "你的帐号已被锁定，不能登录！";

// The text of a member page's message.
std::string message_of(const HttpReply& reply) {
    const std::string open = "<div class=\"msg\">";
    size_t from = reply.body.find(open);
    size_t to = reply.body.find("</div>", from);
    if (from == std::string::npos || to == std::string::npos)
        return "<no message: " + reply.status_line + ">";
    return reply.body.substr(from + open.size(), to - from - open.size());
}

// One visitor of the site: its own loopback address and its own member cookie.
class Visitor {
  public:
    explicit Visitor(const ServerFixture& server, std::string ip = "127.0.0.1")
        : port_(server.port()), ip_(std::move(ip)) {}

    HttpReply get(const std::string& target) { return exchange("GET", target, {}); }
    HttpReply post(const std::string& target, const std::string& form) {
        return exchange("POST", target, form);
    }

    // Fetches a captcha (the servers here fix its code), then logs in.
    std::string login(const std::string& name, const std::string& password) {
        get("/include/vdimgck.php");
        return message_of(post("/member/user-denglu.php",
                               "dopost=login&userid=" + percent_encode(name) + "&pwd=" +
                                   percent_encode(password) + "&vdcode=" + kCode + "&keeptime=0"));
    }
    std::string who_am_i() { return get("/member/user-huiyuanxinxi.php").body; }
    bool logged_in() { return who_am_i().find("\"msg\":\"ok\"") != std::string::npos; }
    const std::string& cookie() const { return cookie_; }
    void set_cookie(std::string cookie) { cookie_ = std::move(cookie); }

  private:
    HttpReply exchange(const std::string& method, const std::string& target,
                       const std::string& form) {
        HeaderList headers;
        if (!cookie_.empty())
            headers.emplace_back("Cookie", "xybox_member=" + cookie_);
        if (method == "POST")
            headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        HttpReply reply = http_exchange_from(ip_, port_, method, target, headers, form);
        std::string set = reply.header("Set-Cookie");
        if (set.rfind("xybox_member=", 0) == 0) {
            cookie_ = set.substr(13, set.find(';') - 13);
            if (cookie_ == "deleted")
                cookie_.clear();
        }
        return reply;
    }

    int port_;
    std::string ip_;
    std::string cookie_;
};

void add_member(const ServerFixture& server, const std::string& name, const std::string& password) {
    HttpReply r = server.request(
        "POST", "/__test/account", {{"Content-Type", "application/x-www-form-urlencoded"}},
        "userid=" + percent_encode(name) + "&pwd=" + percent_encode(password) +
            "&email=" + percent_encode(name + "@example.com"));
    ASSERT_EQ(r.status, 200) << r.body;
}

void set_locked(const ServerFixture& server, const std::string& name, bool locked) {
    HttpReply r = server.request(
        "POST", "/__test/account", {{"Content-Type", "application/x-www-form-urlencoded"}},
        "userid=" + percent_encode(name) + "&locked=" + (locked ? "1" : "0"));
    ASSERT_EQ(r.status, 200) << r.body;
}

// Runs the server for at most `seconds` (then `timeout` stops it with SIGTERM and exits 124).
ProcessResult run_server_for(std::vector<std::string> args, int seconds) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s",     "TERM", std::to_string(seconds),
                                     XYBOX_SERVER_BIN,   "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

TEST(ServerSecurity, TestSwitchesRunOnlyOnLoopbackWithThrowAwayAccounts) {
    TempDir dir;
    const std::string db = (dir / "members.db").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"test mode on a public address", {"--test-mode", "--host", "192.0.2.1"}, "loopback"},
        {"fixed captcha on a public address",
         {"--captcha", kCode, "--host", "2001:db8::1"},
         "loopback"},
        {"test mode with a member file", {"--test-mode", "--member-db", db}, "--member-db"},
        {"fixed captcha with a member file",
         {"--captcha", kCode, "--member-db", db},
         "--member-db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult r = run_server_for(c.args, 5);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");          // it never listened
        EXPECT_FALSE(fs::exists(db));  // nor opened the member file
    }

    // On a loopback address with accounts in memory both work, and each says it is on.
    ProcessResult r = run_server_for({"--test-mode", "--captcha", kCode, "--host", "127.0.0.2"}, 2);
    EXPECT_EQ(r.exit_code, 124) << r.err;  // ran until stopped
    EXPECT_EQ(r.out.rfind("listening on http://127.0.0.2:", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("warning: test mode is on"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("warning: every captcha is fixed to ") + kCode),
              std::string::npos)
        << r.err;
}

TEST(ServerSecurity, MemberFileIsCreatedForItsOwnerOnly) {
    TempDir dir;
    const fs::path db = dir / "members.db";
    mode_t old_mask = ::umask(022);  // the usual mask, under which a plain create gives 0644
    ProcessResult r = run_server_for({"--member-db", db.string()}, 1);
    ::umask(old_mask);
    EXPECT_EQ(r.exit_code, 124) << r.err;
    ASSERT_TRUE(fs::exists(db));
    EXPECT_EQ(fs::status(db).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// --- request sizes ---------------------------------------------------------------------------

struct RawAnswer {
    bool answered = false;  // a whole answer head arrived
    int status = 0;
    std::string body;
    size_t sent = 0;
};

// Sends `request`, then the pieces `more` hands out (until it hands out ""), while watching for
// the answer; stops sending when the server answers or closes, after max_bytes, or at the
// deadline. Bounded in bytes and in time whatever the server does.
RawAnswer push_request(int port, std::string request, const std::function<std::string()>& more,
                       size_t max_bytes, milliseconds timeout = milliseconds(4000)) {
    RawAnswer result;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            ::close(fd);
        return result;
    }
    auto deadline = Clock::now() + timeout;
    std::string pending = std::move(request);
    bool sending = true;
    std::string raw;
    while (Clock::now() < deadline) {
        if (sending && pending.empty()) {
            pending = result.sent < max_bytes && more ? more() : std::string();
            sending = !pending.empty();
        }
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            raw.append(buf, static_cast<size_t>(n));
            size_t head_end = raw.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                size_t cl = raw.find("Content-Length: ");
                size_t length =
                    cl < head_end ? std::strtoul(raw.c_str() + cl + 16, nullptr, 10) : 0;
                if (raw.size() >= head_end + 4 + length) {
                    result.answered = true;
                    result.status = std::atoi(raw.c_str() + 9);
                    result.body = raw.substr(head_end + 4, length);
                    break;
                }
            }
        } else if (sending && (p.revents & POLLOUT)) {
            ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                sending = false;  // the server closed its side; its answer may still be there
                pending.clear();
            } else if (n > 0) {
                pending.erase(0, static_cast<size_t>(n));
                result.sent += static_cast<size_t>(n);
            }
        }
    }
    ::close(fd);
    return result;
}

long peak_memory_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

TEST(ServerSecurity, OversizedRequestsAreRefusedBeforeTheyAreKept) {
    ServerFixture server;
    ASSERT_TRUE(server.running());
    const std::string login_head =
        "POST /member/user-denglu.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string block(64 * 1024, 'a');
    std::string header_lines;
    for (int i = 0; header_lines.size() < 160 * 1024; ++i)
        header_lines += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'x') + "\r\n";

    struct Case {
        const char* what;
        std::string request;
        std::function<std::string()> more;
        size_t max_bytes;
        int status;
    } cases[] = {
        {"a body of 300 MB by its length", login_head + "Content-Length: 314572800\r\n\r\n",
         [&] { return block; }, 32u << 20, 413},
        {"a chunked body of 2 MB", login_head + "Transfer-Encoding: chunked\r\n\r\n",
         [&] { return "10000\r\n" + block + "\r\n"; }, 2u << 20, 413},
        {"one header line of 100 KB",
         "GET /api/index.php?id=box HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " +
             std::string(100 * 1024, 'a') + "\r\n\r\n",
         nullptr, 0, 431},
        {"160 KB of header lines",
         "GET /api/index.php?id=box HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header_lines + "\r\n",
         nullptr, 0, 431},
    };
    long before = peak_memory_kb(server.pid());
    ASSERT_GT(before, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto start = Clock::now();
        RawAnswer answer = push_request(server.port(), c.request, c.more, c.max_bytes);
        EXPECT_TRUE(answer.answered);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_LT(Clock::now() - start, milliseconds(3000));  // not after a read time-out
    }
    // What was pushed at the server was not kept (32 MB went its way in the first case).
    EXPECT_LT(peak_memory_kb(server.pid()) - before, 16 * 1024);

    // Requests within the limits still get through.
    HttpReply echo = server.request("POST", "/__test/echo", {{"Content-Type", "text/plain"}},
                                    std::string(900 * 1024, 'b'));
    EXPECT_EQ(echo.status, 200);
    EXPECT_GE(echo.body.size(), 900u * 1024);
    std::string near_limit;
    while (near_limit.size() < 56 * 1024)
        near_limit +=
            "X-Filler-" + std::to_string(near_limit.size()) + ": " + std::string(60, 'x') + "\r\n";
    RawAnswer big_head = push_request(
        server.port(),
        "GET /api/index.php?id=box HTTP/1.1\r\nHost: 127.0.0.1\r\n" + near_limit + "\r\n", nullptr,
        0);
    EXPECT_EQ(big_head.status, 200);
    RawAnswer chunked = push_request(server.port(),
                                     "POST /__test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                                     nullptr, 0);
    EXPECT_EQ(chunked.status, 200);
    EXPECT_TRUE(chunked.body.ends_with("\r\n\r\nhello")) << chunked.body;
}

// --- captcha ------------------------------------------------------------------------------

struct Bitmap {
    int width = 0, height = 0;
    std::vector<std::array<int, 3>> px;  // r, g, b; row 0 at the top
    bool dark(int x, int y) const {
        const auto& p = px[y * width + x];
        return p[0] + p[1] + p[2] < 400;
    }
};

Bitmap read_bmp(const std::string& b) {
    Bitmap bmp;
    auto u32 = [&b](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
    };
    if (b.size() < 54 || b.compare(0, 2, "BM") != 0 || b[28] != 24)
        return bmp;
    int w = static_cast<int>(u32(18)), h = static_cast<int>(u32(22));
    size_t offset = u32(10), row = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
    if (w <= 0 || h <= 0 || b.size() < offset + row * h)
        return bmp;
    bmp.width = w, bmp.height = h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            size_t at = offset + row * (h - 1 - y) + 3 * x;  // stored bottom-up, as b, g, r
            bmp.px.push_back({static_cast<unsigned char>(b[at + 2]),
                              static_cast<unsigned char>(b[at + 1]),
                              static_cast<unsigned char>(b[at])});
        }
    }
    return bmp;
}

// A simple reading program, of the kind that read every image of a captcha drawn with a plain
// 5×7 font: dark pixels, lone specks dropped, glyphs cut apart at empty columns, each matched
// against the font at the scale of its height and at every place it may sit, a cell counting as
// ink when most of its pixels are.
std::string simple_reader(const Bitmap& img) {
    static const std::pair<char, std::array<unsigned char, 7>> font[] = {
        {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
        {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
        {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
        {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
        {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
        {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
        {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
        {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
        {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}},
        {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
        {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
        {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
        {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
        {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
        {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
        {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
        {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
        {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
        {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
        {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
        {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
        {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
        {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
        {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
        {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
        {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
        {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
        {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
        {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
        {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
        {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    };
    const int w = img.width, h = img.height;
    std::vector<char> ink(static_cast<size_t>(w * h), 0);
    auto at = [&](int x, int y) { return x >= 0 && x < w && y >= 0 && y < h && ink[y * w + x]; };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            ink[y * w + x] = img.dark(x, y);
    }
    // Specks: dark pixels with fewer than two dark neighbours.
    std::vector<char> kept = ink;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int neighbours = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx)
                    neighbours += (dx || dy) && at(x + dx, y + dy);
            }
            kept[y * w + x] = ink[y * w + x] && neighbours >= 2;
        }
    }
    ink = kept;
    auto column_ink = [&](int x) {
        int n = 0;
        for (int y = 0; y < h; ++y)
            n += ink[y * w + x];
        return n;
    };
    std::string text;
    for (int x = 0; x < w; ++x) {
        if (column_ink(x) == 0)
            continue;
        int left = x, right = x, pixels = 0;
        while (right + 1 < w && column_ink(right + 1) > 0)
            ++right;
        x = right;
        int top = h, bottom = -1;
        for (int y = 0; y < h; ++y) {
            for (int cx = left; cx <= right; ++cx) {
                if (ink[y * w + cx])
                    top = std::min(top, y), bottom = std::max(bottom, y), ++pixels;
            }
        }
        if (pixels < 8 || bottom - top < 6)
            continue;  // a scrap, not a glyph
        int scale = std::max(1, static_cast<int>(std::lround((bottom - top + 1) / 7.0)));
        auto cell = [&](int x0, int y0) {
            int dark = 0;
            for (int dy = 0; dy < scale; ++dy) {
                for (int dx = 0; dx < scale; ++dx)
                    dark += at(x0 + dx, y0 + dy);
            }
            return dark * 2 > scale * scale;
        };
        char best = '?';
        int best_misses = 1 << 30;
        for (const auto& [c, rows] : font) {
            int fit = right + 1 - 5 * scale;  // flush right; flush left is `left`
            for (int ox = std::min(left, fit) - 1; ox <= std::max(left, fit) + 1; ++ox) {
                int misses = 0;
                for (int r = 0; r < 7; ++r) {
                    for (int col = 0; col < 5; ++col) {
                        bool on = cell(ox + col * scale, top + r * scale);
                        misses += on != (((rows[r] >> (4 - col)) & 1) != 0);
                    }
                }
                if (misses < best_misses)
                    best_misses = misses, best = c;
            }
        }
        text += best;
    }
    return text;
}

TEST(ServerSecurity, CaptchaIsNotReadByASimpleProgram) {
    int images = 0, read = 0;
    for (const char* code : {"KMWX", "3479", "PQRT", "CEFH", "AB25", "JNVY"}) {
        ServerFixture server({.extra_args = {"--captcha", code}});
        ASSERT_TRUE(server.running());
        for (int i = 0; i < 5; ++i) {
            HttpReply image = server.get("/include/vdimgck.php");
            ASSERT_EQ(image.status, 200);
            EXPECT_EQ(image.header("Content-Type"), "image/bmp");
            Bitmap bmp = read_bmp(image.body);
            // The box shows the picture as it comes, in a 79×27 box.
            ASSERT_EQ(bmp.width, 79);
            ASSERT_EQ(bmp.height, 27);
            ++images;
            read += simple_reader(bmp) == code;
        }
    }
    EXPECT_LE(read * 10, images) << read << " of " << images << " images were read";
}

// --- guessing -------------------------------------------------------------------------------

TEST(ServerSecurity, FailedLoginsLockTheClientAndSlowTheAccountDown) {
    // The default limit (5 a minute), with a lock short enough to wait out here.
    ServerFixture server({.extra_args = {"--captcha", kCode, "--lock-seconds", "3"}});
    ASSERT_TRUE(server.running());
    add_member(server, "bob1", "secret1");
    add_member(server, "carol1", "secret1");
    struct Step {
        const char* ip;
        const char* name;
        const char* password;
        std::string expect;
        bool slowed = false;  // the account's failures hold the answer back
    };
    auto run = [&](const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            SCOPED_TRACE(std::string(s.ip) + " " + s.name + " " + s.password);
            Visitor v(server, s.ip);
            auto start = Clock::now();
            EXPECT_EQ(v.login(s.name, s.password), s.expect);
            // The least wait of a slowed login; its answer never comes earlier.
            if (s.slowed) {
                EXPECT_GE(Clock::now() - start, milliseconds(1000));
            }
            EXPECT_EQ(v.logged_in(), s.expect == kLoggedIn);
        }
    };
    run({
        // Five wrong passwords for one account, each from another address: the account is
        // slowed down, not locked; its owner still logs in with the right password from
        // anywhere, and other accounts are not touched.
        {"127.0.0.2", "bob1", "wrong1", "密码错误！"},
        {"127.0.0.3", "bob1", "wrong2", "密码错误！"},
        {"127.0.0.4", "bob1", "wrong3", "密码错误！"},
        {"127.0.0.5", "bob1", "wrong4", "密码错误！"},
        {"127.0.0.6", "bob1", "wrong5", "密码错误！"},
        {"127.0.0.7", "bob1", "wrong6", "密码错误！", true},
        {"127.0.0.7", "bob1", "secret1", kLoggedIn, true},
        {"127.0.0.7", "carol1", "secret1", kLoggedIn},
        // The login cleared the account's failures.
        {"127.0.0.7", "bob1", "secret1", kLoggedIn},
        // Five failures from one address, each on another name: the address locks, for the
        // right password too; other addresses log in.
        {"127.0.0.8", "ghost1", "x1", "用户名不存在！"},
        {"127.0.0.8", "ghost2", "x1", "用户名不存在！"},
        {"127.0.0.8", "ghost3", "x1", "用户名不存在！"},
        {"127.0.0.8", "ghost4", "x1", "用户名不存在！"},
        {"127.0.0.8", "carol1", "wrong", "密码错误！"},
        {"127.0.0.8", "carol1", "secret1", kLocked},
        {"127.0.0.9", "carol1", "secret1", kLoggedIn},
        // A name that does not exist slows down the same way, so the wait tells nothing either.
        {"127.0.0.10", "ghost9", "x1", "用户名不存在！"},
        {"127.0.0.11", "GHOST9", "x1", "用户名不存在！"},
        {"127.0.0.12", "ghost9", "x1", "用户名不存在！"},
        {"127.0.0.13", "ghost9", "x1", "用户名不存在！"},
        {"127.0.0.14", "ghost9", "x1", "用户名不存在！"},
        {"127.0.0.15", "ghost9", "x1", "用户名不存在！", true},
    });
    std::this_thread::sleep_for(milliseconds(3300));
    run({
        {"127.0.0.8", "carol1", "secret1", kLoggedIn},
    });
}

TEST(ServerSecurity, AccountAndEmailChecksAreLimitedPerClient) {
    ServerFixture server({.extra_args = {"--check-limit", "3"}});
    ASSERT_TRUE(server.running());
    add_member(server, "bob1", "secret1");
    const std::string user = "/member/user-denglu.php?dopost=checkuser&uid=";
    const std::string mail = "/member/user-denglu.php?dopost=checkmail&email=";
    Visitor first(server, "127.0.0.2"), second(server, "127.0.0.3");
    EXPECT_EQ(first.get(user + "bob1").body, "×用户名已经存在！");
    EXPECT_EQ(first.get(user + "newbie1").body, "√用户名可以使用！");
    EXPECT_EQ(first.get(mail + "bob1%40example.com").body, "×Email已经被另一个帐号占用！");
    // Over the limit the answer holds none of the texts the box looks for, so it shows its
    // "unknown error, try again" hint, and the name's existence is not told.
    for (const std::string& target : {user + "bob1", mail + "bob1%40example.com"}) {
        std::string body = first.get(target).body;
        for (const char* told :
             {"√", "已经存在", "乱码", "特殊符号", "系统禁止", "占用", "格式有误"})
            EXPECT_EQ(body.find(told), std::string::npos) << target << ": " << body;
    }
    EXPECT_EQ(second.get(user + "bob1").body, "×用户名已经存在！");
    EXPECT_EQ(second.get(mail + "new%40example.com").body, "√可以使用！");
}

// --- the member lock ----------------------------------------------------------------------

TEST(ServerSecurity, WhoAmIIsAnsweredWhileALoginChecksItsPassword) {
    ServerFixture server({.extra_args = {"--captcha", kCode, "--login-limit", "0"}});
    ASSERT_TRUE(server.running());
    // A stored hash of many iterations: checking any password against it takes about a
    // second of real hashing, long enough to watch what else waits meanwhile.
    HttpReply made = server.request(
        "POST", "/__test/account", {{"Content-Type", "application/x-www-form-urlencoded"}},
        "userid=slow1&email=slow%40example.com&hash=" +
            percent_encode("pbkdf2-sha256$2500000$000102030405060708090a0b0c0d0e0f$"
                           "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
    ASSERT_EQ(made.status, 200);
    auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };

    Visitor alone(server);
    auto start = Clock::now();
    ASSERT_EQ(alone.login("slow1", "guess"), "密码错误！");
    double one_login = ms(Clock::now() - start);

    Visitor guesser(server, "127.0.0.2"), member(server, "127.0.0.3");
    ASSERT_TRUE(server.reset());
    std::atomic<bool> login_done = false;
    std::jthread login([&] {
        guesser.login("slow1", "guess");
        login_done = true;
    });
    // Once the login has reached the server its password is being checked; the member asks who
    // he is again and again until the check ends. Had the check held the member lock, one of
    // those answers would have waited for most of it.
    auto login_arrived = [&] {
        for (const auto& r : server.requests())
            if (r.method == "POST" && r.path() == "/member/user-denglu.php")
                return true;
        return false;
    };
    while (!login_arrived() && !login_done)
        std::this_thread::yield();
    double longest = 0;
    int answers = 0;
    while (!login_done) {
        start = Clock::now();
        EXPECT_NE(member.who_am_i().find("\"uun\""), std::string::npos);
        longest = std::max(longest, ms(Clock::now() - start));
        ++answers;
    }
    EXPECT_GT(answers, 0) << "the login ended before anyone asked";
    // Waiting for the hash would take most of a login; not waiting takes a small part of it.
    EXPECT_LT(longest * 4, one_login)
        << "longest who am I " << longest << " ms, one login " << one_login << " ms";
}

// --- sessions -------------------------------------------------------------------------------

TEST(ServerSecurity, APasswordChangeOrALockEndsTheOtherLogins) {
    ServerFixture server({.extra_args = {"--captcha", kCode}});
    ASSERT_TRUE(server.running());
    add_member(server, "bob1", "secret1");
    Visitor changer(server), other(server, "127.0.0.2");
    ASSERT_EQ(changer.login("bob1", "secret1"), kLoggedIn);
    ASSERT_EQ(other.login("bob1", "secret1"), kLoggedIn);

    changer.get("/include/vdimgck.php");
    HttpReply change = changer.post("/member/edit_baseinfo.php",
                                    "dopost=save&oldpwd=secret1&userpwd=secret2&userpwdok=secret2"
                                    "&email=bob1%40example.com&vdcode=AB12");
    ASSERT_EQ(message_of(change), "成功更新你的基本资料！");
    EXPECT_TRUE(changer.logged_in());  // the session that changed it goes on
    EXPECT_FALSE(other.logged_in());
    EXPECT_EQ(other.login("bob1", "secret1"), "密码错误！");

    // Locking the member: the login hears of the lock once, then it is over, and unlocking the
    // account does not bring it back.
    Visitor later(server, "127.0.0.3");
    ASSERT_EQ(later.login("bob1", "secret2"), kLoggedIn);
    set_locked(server, "bob1", true);
    EXPECT_NE(later.who_am_i().find("\"uug\":\"0\""), std::string::npos);
    EXPECT_FALSE(later.logged_in());
    set_locked(server, "bob1", false);
    EXPECT_FALSE(later.logged_in());
    EXPECT_FALSE(changer.logged_in());
    EXPECT_EQ(later.login("bob1", "secret2"), kLoggedIn);
}

// Cookie-less captcha requests from one address, several on each connection.
void flood_captchas(int port, int count) {
    const std::string one = "GET /include/vdimgck.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int done = 0;
    while (done < count) {
        int batch = std::min(5, count - done);  // the server answers five a connection
        std::string all;
        for (int i = 0; i < batch; ++i)
            all += one;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(all.size()));
        // Read until the server closes after the last answer.
        char buf[65536];
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            if (::recv(fd, buf, sizeof buf, 0) <= 0)
                break;
        }
        ::close(fd);
        done += batch;
    }
}

TEST(ServerSecurity, OneAddressCannotPushOutOtherVisitorsSessions) {
    ServerFixture server({.extra_args = {"--captcha", kCode}});
    ASSERT_TRUE(server.running());
    add_member(server, "bob1", "secret1");
    Visitor visitor(server, "127.0.0.2");
    visitor.get("/include/vdimgck.php");  // a captcha shown, not yet answered

    // More fresh sessions than the server keeps in all, from another address.
    std::vector<std::jthread> floods;
    for (int t = 0; t < 2; ++t)
        floods.emplace_back([&server] { flood_captchas(server.port(), 5025); });
    floods.clear();

    // The visitor's captcha is still the one it was shown.
    EXPECT_EQ(message_of(visitor.post("/member/user-denglu.php",
                                      "dopost=login&userid=bob1&pwd=secret1&vdcode=AB12")),
              kLoggedIn);
}

// --- test mode and the request log -------------------------------------------------------------

TEST(ServerSecurity, TestModeAnswersOnlyRequestsForThisMachine) {
    ServerFixture server({.extra_args = {"--captcha", kCode}});
    ASSERT_TRUE(server.running());
    add_member(server, "bob1", "secret1");
    Visitor visitor(server);
    ASSERT_EQ(visitor.login("bob1", "secret1"), kLoggedIn);
    visitor.get("/member/user-denglu.php?dopost=login&userid=bob1&pwd=secret1&vdcode=AB12");

    const std::string port = std::to_string(server.port());
    struct Case {
        std::string host;  // "" sends no Host line
        bool answered;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:" + port, true},
        {"localhost", true},
        {"LocalHost:" + port, true},
        {"127.8.9.10:80", true},
        {"[::1]", true},
        {"[::1]:" + port, true},
        {"rebound.example", false},
        {"rebound.example:" + port, false},
        {"127.0.0.1.rebound.example", false},
        {"localhost.rebound.example:" + port, false},
        {"128.0.0.1", false},
        {"0x7f.0.0.1", false},
        {"127.1", false},
        {"[::2]:" + port, false},
        {"[::1]x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Host: " + c.host);
        std::string head = "GET /__test/requests HTTP/1.1\r\n";
        if (!c.host.empty())
            head += "Host: " + c.host + "\r\n";
        RawAnswer a = push_request(server.port(), head + "Connection: close\r\n\r\n", nullptr, 0);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.status, c.answered ? 200 : 403);
        // Only an answered request sees the log.
        EXPECT_EQ(a.body.find("user-denglu") != std::string::npos, c.answered) << a.body;
    }
    // A foreign page cannot script answers either: the scripted 500 never comes.
    const std::string behave = "path=/api/index.php&status=500";
    RawAnswer scripted =
        push_request(server.port(),
                     "POST /__test/behave HTTP/1.1\r\nHost: rebound.example\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(behave.size()) + "\r\nConnection: close\r\n\r\n" + behave,
                     nullptr, 0);
    EXPECT_EQ(scripted.status, 403);
    EXPECT_EQ(server.get("/api/index.php?id=box").status, 200);

    // The log holds the forms with their passwords masked, everything else as sent.
    auto log = server.requests();
    std::vector<std::string> bodies, targets;
    for (const auto& r : log) {
        EXPECT_EQ(r.raw_head.find("secret1"), std::string::npos) << r.raw_head;
        EXPECT_EQ(r.body.find("secret1"), std::string::npos) << r.body;
        if (r.path() == "/member/user-denglu.php") {
            bodies.push_back(r.body);
            targets.push_back(r.target);
        }
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{
                          "dopost=login&userid=bob1&pwd=***&vdcode=AB12&keeptime=0", ""}));
    EXPECT_EQ(targets[1], "/member/user-denglu.php?dopost=login&userid=bob1&pwd=***&vdcode=AB12");
}

// --- member-area answers ----------------------------------------------------------------------

HeaderList with_cookie(const std::string& cookie, HeaderList more = {}) {
    more.emplace_back("Cookie", "xybox_member=" + cookie);
    return more;
}

TEST(ServerSecurity, AnswersCarryProtectiveHeadersAndTheSessionCookieItsAttributes) {
    ServerFixture server({.extra_args = {"--captcha", kCode}});
    ASSERT_TRUE(server.running());
    add_member(server, "bob1", "secret1");
    for (const char* target :
         {"/api/index.php?id=box", "/member/user-huiyuanxinxi.php", "/include/vdimgck.php",
          "/no/such/page", "/member/resetpassword.php", "/__test/requests"}) {
        SCOPED_TRACE(target);
        HttpReply r = server.get(target);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
        EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
    }

    // The session cookie: never for scripts, never sent along by other sites' forms, and over
    // https (a TLS front says so) never in clear text.
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        HeaderList front;
        if (https)
            front.emplace_back("X-Forwarded-Proto", "https");
        HttpReply captcha = http_exchange(server.port(), "GET", "/include/vdimgck.php", front);
        std::string set = captcha.header("Set-Cookie");
        ASSERT_EQ(set.rfind("xybox_member=", 0), 0u) << set;
        const std::string sid = set.substr(13, set.find(';') - 13);
        HeaderList form = with_cookie(sid, front);
        form.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        HttpReply login = http_exchange(server.port(), "POST", "/member/user-denglu.php", form,
                                        "dopost=login&userid=bob1&pwd=secret1&vdcode=AB12");
        ASSERT_EQ(message_of(login), kLoggedIn);
        HttpReply logout = http_exchange(server.port(), "GET",
                                         "/member/user-denglu.php?dopost=exit", with_cookie(sid));
        for (const std::string& cookie : {set, login.header("Set-Cookie")}) {
            EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
            EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
            EXPECT_EQ(cookie.find("; Secure") != std::string::npos, https) << cookie;
        }
        EXPECT_NE(logout.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
    }

    // A password change renews the changing session's id: the old id is worth nothing.
    Visitor member(server);
    ASSERT_EQ(member.login("bob1", "secret1"), kLoggedIn);
    const std::string before = member.cookie();
    member.get("/include/vdimgck.php");
    HttpReply change = member.post("/member/edit_baseinfo.php",
                                   "dopost=save&oldpwd=secret1&userpwd=secret2&userpwdok=secret2"
                                   "&email=bob1%40example.com&vdcode=AB12");
    ASSERT_EQ(message_of(change), "成功更新你的基本资料！");
    EXPECT_NE(change.header("Set-Cookie").find("; HttpOnly; SameSite=Lax"), std::string::npos);
    EXPECT_NE(member.cookie(), before);
    EXPECT_TRUE(member.logged_in());
    Visitor stale(server);
    stale.set_cookie(before);
    EXPECT_FALSE(stale.logged_in());
}

TEST(ServerSecurity, FormsWithPasswordsAreTakenOnlyAsPost) {
    ServerFixture server({.extra_args = {"--captcha", kCode}});
    ASSERT_TRUE(server.running());
    add_member(server, "bob1", "secret1");
    Visitor v(server);
    const std::string login = "dopost=login&userid=bob1&pwd=secret1&vdcode=AB12";

    // Over GET the login page is what a browser gets; the password is never checked.
    v.get("/include/vdimgck.php");
    EXPECT_EQ(message_of(v.get("/member/user-denglu.php?" + login)), "请使用盒子登录会员中心。");
    EXPECT_FALSE(v.logged_in());
    // A POST reads the form from its body, not from the address.
    v.get("/include/vdimgck.php");
    EXPECT_NE(message_of(v.post("/member/user-denglu.php?" + login, "")), kLoggedIn);
    EXPECT_FALSE(v.logged_in());
    const std::string reg =
        "dopost=regbase&userid=newbie1&userpwd=secret1&userpwdok=secret1"
        "&email=newbie1%40example.com&vdcode=AB12";
    v.get("/include/vdimgck.php");
    EXPECT_EQ(message_of(v.get("/member/user-zhuce.php?" + reg)), "请使用盒子注册会员。");
    v.get("/include/vdimgck.php");
    EXPECT_NE(message_of(v.post("/member/user-zhuce.php?" + reg, "")),
              "注册成功，欢迎你成为本站会员！");
    EXPECT_EQ(v.login("newbie1", "secret1"), "用户名不存在！");

    // The same forms as POST bodies work, and logging out stays a GET.
    v.get("/include/vdimgck.php");
    EXPECT_EQ(message_of(v.post("/member/user-denglu.php", login)), kLoggedIn);
    EXPECT_TRUE(v.logged_in());
    EXPECT_EQ(message_of(v.get("/member/user-denglu.php?dopost=exit")), "成功退出登录！");
    EXPECT_FALSE(v.logged_in());
    v.get("/include/vdimgck.php");
    EXPECT_EQ(message_of(v.post("/member/user-zhuce.php", reg)), "注册成功，欢迎你成为本站会员！");
}

// --- slow clients -------------------------------------------------------------------------------

// Connections from `ip` that each send `start` (a request that is not finished) and no more.
std::vector<int> held_connections(int port, const char* ip, int count, const std::string& start) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &source.sin_addr);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "connection " << i << ": " << std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            break;
        }
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        fds.push_back(fd);
    }
    return fds;
}

// Connections from `ip` that each send the start of a request head and never its end.
std::vector<int> unfinished_heads(int port, const char* ip, int count) {
    return held_connections(port, ip, count,
                            "GET /api/index.php?id=box HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: ");
}

// True when the server has closed the connection (after an answer or without one).
bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Adds a byte to every held head now and then, so that no wait for a single read ever ends.
class Trickle {
  public:
    explicit Trickle(const std::vector<int>& fds)
        : thread_([&fds](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  for (int fd : fds)
                      ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                  for (int i = 0; i < 5 && !stop.stop_requested(); ++i)
                      std::this_thread::sleep_for(milliseconds(100));
              }
          }) {}
    void stop() { thread_ = {}; }

  private:
    std::jthread thread_;
};

// Waits until the server has closed `want` of the connections (or gives up after 30 s); how
// many it closed.
size_t wait_until_closed(const std::vector<int>& fds, size_t want) {
    size_t closed = 0;
    std::vector<bool> seen(fds.size(), false);
    wait_until(
        [&] {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!seen[i] && closed_by_server(fds[i])) {
                    seen[i] = true;
                    ++closed;
                }
            }
            return closed >= want;
        },
        std::chrono::seconds(30), milliseconds(20));
    return closed;
}

void raise_descriptor_limit() {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
}

TEST(ServerSecurity, AnotherClientIsAnsweredWhileManyUnfinishedHeadsAreHeld) {
    raise_descriptor_limit();
    ServerFixture server;
    ASSERT_TRUE(server.running());
    // Far more than the server has workers, each kept busy.
    std::vector<int> held = unfinished_heads(server.port(), "127.0.0.1", 400);
    ASSERT_EQ(held.size(), 400u);
    Trickle trickle(held);

    // Another client is answered (the bound is only where the test gives up).
    HttpReply r = http_exchange_from("127.0.0.2", server.port(), "GET", "/api/index.php?id=box", {},
                                     {}, std::chrono::seconds(30));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);

    // One address holds only so many connections: the server closes the others.
    EXPECT_GE(wait_until_closed(held, held.size() - 64), held.size() - 64);
    trickle.stop();
    for (int fd : held)
        ::close(fd);
}

TEST(ServerSecurity, TheConnectionsOfOneClientCanBeLimitedFurther) {
    // A host behind a front raises the limit; one that wants it lower can have that too.
    ServerFixture server({.extra_args = {"--connections-per-client", "4"}});
    ASSERT_TRUE(server.running());
    std::vector<int> held = unfinished_heads(server.port(), "127.0.0.4", 10);
    ASSERT_EQ(held.size(), 10u);
    EXPECT_EQ(wait_until_closed(held, 6), 6u);
    for (int fd : held)
        ::close(fd);
    EXPECT_EQ(http_exchange_from("127.0.0.5", server.port(), "GET", "/api/index.php?id=box").status,
              200);
}

TEST(ServerSecurity, ARequestHeadMustArriveWholeWithinADeadline) {
    ServerFixture server;
    ASSERT_TRUE(server.running());
    std::vector<int> held = unfinished_heads(server.port(), "127.0.0.3", 1);
    ASSERT_EQ(held.size(), 1u);
    Trickle trickle(held);
    // Every single read gets a byte in time; the whole head never comes. The server ends the
    // connection (the bound is only where the test gives up).
    auto give_up = Clock::now() + std::chrono::seconds(60);
    bool closed = false;
    while (!closed && Clock::now() < give_up) {
        pollfd p{held[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0)
            closed = closed_by_server(held[0]);
    }
    EXPECT_TRUE(closed);
    trickle.stop();
    ::close(held[0]);
    // The client's next connection is served.
    EXPECT_EQ(http_exchange_from("127.0.0.3", server.port(), "GET", "/api/index.php?id=box").status,
              200);
}

TEST(ServerSecurity, SlowRequestBodiesHoldNoWorkerAndMustArriveInTime) {
    raise_descriptor_limit();
    ServerFixture server;
    ASSERT_TRUE(server.running());
    // As many connections as the server has workers, from two addresses (each at its cap): a
    // whole POST head each, then a body that trickles in and never ends.
    const std::string head =
        "POST /member/user-denglu.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n"
        "dopost=login&userid=";
    std::vector<int> held = held_connections(server.port(), "127.0.0.1", 32, head);
    std::vector<int> second = held_connections(server.port(), "127.0.0.2", 32, head);
    held.insert(held.end(), second.begin(), second.end());
    ASSERT_EQ(held.size(), 64u);
    Trickle trickle(held);

    // Another client is answered at once, again and again while the bodies trickle.
    auto until = Clock::now() + std::chrono::seconds(3);
    int answered = 0;
    while (Clock::now() < until) {
        auto start = Clock::now();
        HttpReply r = http_exchange_from("127.0.0.3", server.port(), "GET", "/api/index.php?id=box",
                                         {}, {}, std::chrono::seconds(5));
        auto took = Clock::now() - start;
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(took, std::chrono::seconds(1))
            << "answer " << answered << " took "
            << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
        if (r.status != 200 || took >= std::chrono::seconds(1))
            break;
        ++answered;
    }
    EXPECT_GT(answered, 1);

    // However its bytes trickle in, a body must be whole within its deadline: the server closes
    // every one of these connections (the bound is only where the test gives up).
    EXPECT_EQ(wait_until_closed(held, held.size()), held.size());
    trickle.stop();
    for (int fd : held)
        ::close(fd);
}

TEST(ServerSecurity, ASlowedDownLoginHoldsNoWorker) {
    // Each address locks after one failure and the account slows down after one, so that a
    // few failures reach the longest wait.
    ServerFixture server({.extra_args = {"--captcha", kCode, "--login-limit", "1"}});
    ASSERT_TRUE(server.running());
    // A stored hash of one iteration: checking a password costs nothing, so that what the test
    // sees is the slowdown's wait, not the hashing of many logins at once.
    HttpReply made = server.request(
        "POST", "/__test/account", {{"Content-Type", "application/x-www-form-urlencoded"}},
        "userid=bob1&email=bob1%40example.com&hash=" +
            percent_encode("pbkdf2-sha256$1$000102030405060708090a0b0c0d0e0f$"
                           "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
    ASSERT_EQ(made.status, 200);
    // One failure, then three side by side (each slowed by a second): the next wait is 8 s.
    EXPECT_EQ(Visitor(server, "127.0.1.1").login("bob1", "wrong"), "密码错误！");
    {
        std::vector<std::jthread> warm_up;
        for (int i = 2; i <= 4; ++i)
            warm_up.emplace_back([&server, i] {
                Visitor v(server, "127.0.1." + std::to_string(i));
                EXPECT_EQ(v.login("bob1", "wrong"), "密码错误！");
            });
    }
    ASSERT_TRUE(server.reset());

    // More slowed logins at once than the server has workers, each from its own address.
    constexpr int kLogins = 70;
    std::vector<std::string> answers(kLogins);
    std::vector<Clock::duration> waits(kLogins);
    std::atomic<int> answered = 0;
    std::vector<std::jthread> logins;
    for (int i = 0; i < kLogins; ++i)
        logins.emplace_back([&, i] {
            Visitor v(server, "127.0.2." + std::to_string(i + 1));
            auto start = Clock::now();
            answers[i] = v.login("bob1", "wrong");
            waits[i] = Clock::now() - start;
            ++answered;
        });
    auto logins_arrived = [&] {
        size_t n = 0;
        for (const auto& r : server.requests())
            n += r.method == "POST" && r.path() == "/member/user-denglu.php" ? 1 : 0;
        return n == kLogins;
    };
    EXPECT_TRUE(test::wait_until(logins_arrived, std::chrono::seconds(6)));

    // While every one of them waits for its answer, other clients are answered at once.
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        HttpReply r = http_exchange_from("127.0.0.3", server.port(), "GET", "/api/index.php?id=box",
                                         {}, {}, std::chrono::seconds(10));
        auto took = Clock::now() - start;
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(took, std::chrono::seconds(1))
            << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
        // Answered meanwhile, not once the logins let go of the server.
        EXPECT_EQ(answered.load(), 0);
    }
    logins.clear();  // joins
    // The slowdown itself still holds: every answer came, and none before its wait.
    for (int i = 0; i < kLogins; ++i) {
        EXPECT_EQ(answers[i], "密码错误！") << i;
        EXPECT_GE(waits[i], std::chrono::seconds(8)) << i;
    }
}

// --- content ----------------------------------------------------------------------------------

TEST(ServerSecurity, SymbolicLinksInTheContentAreNotFollowed) {
    TempDir content, outside;
    outside.write("secret.css", "SECRET");
    outside.write("dir/secret.css", "SECRET");
    content.write("site.conf", "site_name = s\nlogo = logo.png\n");
    content.write("logo.png", "logo");
    content.write("home.html", "<p>home</p>");
    content.write("static/ok.css", "ok{}");
    content.write("static/sub/a.css", "a{}");
    write_sample_plugin(content.root(), "7", {{"title", "t"}, {"picture", "pic.png"}},
                        {{"mods/x.dat", "x"}});
    content.write("plugins/7/pic.png", "pic");
    fs::create_symlink(outside / "secret.css", content / "static/link.css");
    fs::create_directory_symlink(outside / "dir", content / "static/linkdir");

    ServerFixture server({.content_dir = content.root().string(), .test_mode = false});
    ASSERT_TRUE(server.running());
    EXPECT_EQ(server.get("/static/ok.css").body, "ok{}");
    EXPECT_EQ(server.get("/static/sub/a.css").body, "a{}");
    EXPECT_EQ(server.get("/uploads/pic/7_pic.png").body, "pic");
    EXPECT_EQ(server.get("/home.html").body, "<p>home</p>");

    // Files swapped for links while the server runs are refused as well.
    for (const char* file : {"logo.png", "home.html", "plugins/7/pic.png"}) {
        fs::remove(content / file);
        fs::create_symlink(outside / "secret.css", content / file);
    }
    for (const char* target : {"/static/link.css", "/static/linkdir/secret.css",
                               "/uploads/pic/logo.png", "/uploads/pic/7_pic.png", "/home.html"}) {
        HttpReply r = server.get(target);
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target;
        if (std::string_view(target) != "/home.html") {
            EXPECT_EQ(r.status, 404) << target;
        }
    }
}

}  // namespace
}  // namespace xybox::test
