// SPDX-License-Identifier: GPL-3.0-or-later
// The two request operations against xybox-server on loopback: what goes on the wire, cookies
// between calls and threads, redirects, the header-block limit, status codes, failures, proxies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/web_request.h"
#include "net/winhttp_request.h"
#include "platform/http.h"
#include "plugins/pages/download.h"
#include "plugins/pages/install_request.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"

namespace xybox {
namespace {

using test::HeaderList;
using test::ServerFixture;

// The agent the everyday request sends unless the caller names another; the tests compare whole
// header lists against it, so it must match byte for byte.
const std::string kIeAgent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

// Fixture for every test below: one loopback server shared by the suite, and a SetUp that empties
// both the server's record and the process-wide cookie store, so each test sees only its own calls
// and cookies.
class HttpTest : public ::testing::Test {
  protected:
    // The server starts once for the suite, not once per test; the per-test reset in SetUp is what
    // keeps the tests apart.
    static void SetUpTestSuite() { server_ = std::make_unique<ServerFixture>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        // Clears what the server recorded and any scripted behaviour, so last_request() and
        // requests().empty() reflect only this test's calls.
        ASSERT_TRUE(server_->reset());
        // The store is shared by every thread and both operations, so a cookie left by an earlier
        // test would otherwise show up in the Cookie headers compared here.
        http::clear_shared_cookies();
    }

    static std::string url(const std::string& target) { return server_->url(target); }
    static std::string host() { return "127.0.0.1:" + std::to_string(server_->port()); }
    // On an empty log this marks the test failed but still returns an empty record, so the checks
    // that follow run instead of reading past the end of the vector.
    static test::RecordedRequest last_request() {
        auto requests = server_->requests();
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? test::RecordedRequest{} : requests.back();
    }

    // An inline static member, so the suite-wide server needs no definition outside the class.
    static inline std::unique_ptr<ServerFixture> server_;
};

// Expected order: Host, agent, Accept, a Referer equal to the address itself, then the language.
// There is no Content-Type or Content-Length because no body is sent.
TEST_F(HttpTest, WebRequestGetSendsTheStandardHeadersInOrderAndNoBody) {
    // An out-of-range method number is a GET, and a GET never carries the post text.
    WebRequest request{.url = url("/__test/echo?a=B"),
                       .method = static_cast<HttpMethod>(9),
                       .post_text = "ignored=1"};
    const Bytes body = web_request(request);

    const auto recorded = last_request();
    EXPECT_EQ(recorded.method, "GET");
    EXPECT_EQ(recorded.target, "/__test/echo?a=B");
    EXPECT_EQ(recorded.headers, (HeaderList{{"Host", host()},
                                            {"User-Agent", kIeAgent},
                                            {"Accept", "*/*"},
                                            {"Referer", url("/__test/echo?a=B")},
                                            {"Accept-Language", "zh-cn"}}));
    EXPECT_EQ(recorded.body, "");
    EXPECT_EQ(body, recorded.raw_head);  // the echo answers with the head as it arrived
    // headers_out holds the whole response head, from the status line to the blank line that
    // closes it.
    EXPECT_TRUE(request.headers_out.starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(request.headers_out.ends_with("\r\n\r\n"));
}

// Post text is converted before it is sent, and Content-Length counts the converted bytes, not the
// characters of the source text.
TEST_F(HttpTest, WebRequestPostSendsFormTypeAndTheBodyInCodePage936) {
    WebRequest request{.url = url("/__test/echo"),
                       .method = HttpMethod::Post,
                       .post_text = "userid=星垣&text=a b"};
    web_request(request);

    // The expected wire form of the post text; only the Chinese part changes, and the ASCII around
    // it passes through as it is.
    const std::string gbk_body = "userid=\xD0\xC7\xD4\xAB&text=a b";
    const auto recorded = last_request();
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.headers, (HeaderList{{"Host", host()},
                                            {"User-Agent", kIeAgent},
                                            {"Accept", "*/*"},
                                            {"Referer", url("/__test/echo")},
                                            {"Accept-Language", "zh-cn"},
                                            {"Content-Type", "application/x-www-form-urlencoded"},
                                            {"Content-Length", std::to_string(gbk_body.size())}}));
    EXPECT_EQ(recorded.body, gbk_body);

    // Bytes go as they are, ahead of the text; caller headers replace the defaults they name.
    WebRequest raw{.url = url("/__test/echo"),
                   .method = HttpMethod::Put,
                   .post_text = "not this",
                   .extra_headers = "user-agent: Tester/1\r\naccept: a/b",
                   .post_bytes = std::string("\x01\x00\xff", 3)};
    web_request(raw);
    const auto put = last_request();
    EXPECT_EQ(put.method, "PUT");
    // Lower-case names in extra_headers replace the defaults where they stand: the default
    // spelling and position stay and only the values change. With raw bytes there is no form
    // Content-Type, only the length of 3.
    EXPECT_EQ(put.headers, (HeaderList{{"Host", host()},
                                       {"User-Agent", "Tester/1"},
                                       {"Accept", "a/b"},
                                       {"Referer", url("/__test/echo")},
                                       {"Accept-Language", "zh-cn"},
                                       {"Content-Length", "3"}}));
    // The NUL in the middle shows the bytes are sent by length and not cut at a zero byte.
    EXPECT_EQ(put.body, std::string("\x01\x00\xff", 3));
}

// The object builds its list in another order than the everyday request: the agent comes last,
// after the language.
TEST_F(HttpTest, WinHttpRequestGetAndPostSendTheObjectsHeaderList) {
    WinHttpRequest get{.url = url("/__test/echo?q=1")};
    winhttp_request(get);
    EXPECT_EQ(get.status_out, 200);
    auto recorded = last_request();
    EXPECT_EQ(recorded.method, "GET");
    EXPECT_EQ(recorded.headers, (HeaderList{{"Host", host()},
                                            {"Accept", "*/*"},
                                            {"Referer", url("/__test/echo?q=1")},
                                            {"Accept-Language", "zh-cn"},
                                            {"User-Agent", kIeAgent}}));

    // The keep-alive line is left to the client; a header set twice keeps the later value.
    WinHttpRequest post{.url = url("/__test/echo"),
                        .method = HttpMethod::Post,
                        .post_text = "k=值",
                        .extra_headers = "X-One: 1\r\nConnection: keep-alive\r\nX-One: 2"};
    winhttp_request(post);
    EXPECT_EQ(post.status_out, 200);
    recorded = last_request();
    EXPECT_EQ(recorded.method, "POST");
    // X-One takes the slot right after Host and keeps its later value 2, and no Connection line
    // appears. Content-Length 5 is two ASCII bytes plus the three bytes that the one Chinese
    // character takes in UTF-8.
    EXPECT_EQ(recorded.headers, (HeaderList{{"Host", host()},
                                            {"X-One", "2"},
                                            {"Accept", "*/*"},
                                            {"Referer", url("/__test/echo")},
                                            {"Accept-Language", "zh-cn"},
                                            {"User-Agent", kIeAgent},
                                            {"Content-Type", "application/x-www-form-urlencoded"},
                                            {"Content-Length", "5"}}));
    EXPECT_EQ(recorded.body, "k=值");  // UTF-8 on the wire, as the object sends text

    // Without the completed list, the object's own agent and nothing else.
    WinHttpRequest bare{.url = url("/__test/echo"), .complete_headers = false};
    winhttp_request(bare);
    EXPECT_EQ(last_request().headers,
              (HeaderList{{"Host", host()}, {"User-Agent", std::string(kWinHttpObjectAgent)}}));
}

TEST_F(HttpTest, NonAsciiAddressCharactersTravelPercentEncoded) {
    // The everyday request speaks code page 936 to the server, the object UTF-8.
    WebRequest web{.url = url("/__test/echo?name=星 垣")};
    web_request(web);
    // The space in the query is encoded as well, as %20, so nothing of the address reaches the
    // request line raw.
    EXPECT_EQ(last_request().target, "/__test/echo?name=%D0%C7%20%D4%AB");

    WinHttpRequest object{.url = url("/__test/echo?name=星")};
    winhttp_request(object);
    EXPECT_EQ(last_request().target, "/__test/echo?name=%E6%98%9F");
}

TEST_F(HttpTest, CookieSetByOneCallGoesWithTheNextFromAnyThreadAndEitherOperation) {
    // The cookie endpoint sets the named cookie. cookies_out reports the cookies of that answer in
    // name=value form.
    WebRequest set{.url = url("/__test/cookie?name=sid&value=abc")};
    web_request(set);
    EXPECT_EQ(set.cookies_out, "sid=abc");

    WebRequest next{.url = url("/__test/echo")};
    web_request(next);
    EXPECT_EQ(last_request().header("Cookie"), "sid=abc");

    // Each thread is joined before the next one starts, so the calls never overlap. What is
    // checked is only that the store is not kept per thread or per operation.
    std::jthread([] {
        WinHttpRequest other{.url = url("/__test/cookie?name=th&value=2")};
        winhttp_request(other);
    }).join();
    std::jthread([] {
        WebRequest again{.url = url("/__test/echo")};
        web_request(again);
    }).join();
    // The store's cookies go right after the agent, ahead of the request's own header lines.
    EXPECT_EQ(last_request().headers, (HeaderList{{"Host", host()},
                                                  {"User-Agent", kIeAgent},
                                                  {"Cookie", "sid=abc; th=2"},
                                                  {"Accept", "*/*"},
                                                  {"Referer", url("/__test/echo")},
                                                  {"Accept-Language", "zh-cn"}}));

    // Kept in a file and brought back, the store answers as before.
    const std::string saved = http::export_shared_cookies();
    EXPECT_NE(saved.find("\tth\t2"), std::string::npos);
    http::clear_shared_cookies();
    WebRequest cleared{.url = url("/__test/echo")};
    web_request(cleared);
    // After clearing, no Cookie line is sent at all, rather than an empty one.
    EXPECT_FALSE(last_request().has_header("Cookie"));
    http::import_shared_cookies(saved);
    WebRequest restored{.url = url("/__test/echo")};
    web_request(restored);
    EXPECT_EQ(last_request().header("Cookie"), "sid=abc; th=2");
}

// Six threads each set their own cookie five times while the others are doing the same.
TEST_F(HttpTest, ConcurrentRequestsShareOneCookieStore) {
    constexpr int kThreads = 6;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 5; ++i) {
                    const std::string value = std::to_string(i);
                    // Even-numbered threads use the everyday request and odd ones the object, so
                    // both operations write into the store at the same time.
                    if (t % 2 == 0) {
                        WebRequest call{.url = url("/__test/cookie?name=c" + std::to_string(t) +
                                                   "&value=" + value)};
                        web_request(call);
                    } else {
                        WinHttpRequest call{.url = url("/__test/cookie?name=c" + std::to_string(t) +
                                                       "&value=" + value)};
                        winhttp_request(call);
                    }
                }
            });
        }
    }
    WebRequest check{.url = url("/__test/echo")};
    web_request(check);
    const std::string sent = last_request().header("Cookie");
    // Each thread set its cookie to 0 through 4 in order, so whatever the interleaving, the store
    // must hold the last value for each, e.g. c3=4.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(sent.find("c" + std::to_string(t) + "=4"), std::string::npos) << sent;
    }
}

// A jar given on the request is used in place of the shared store for both sending and receiving,
// and it comes back holding the merge with the answer's cookies.
TEST_F(HttpTest, GivenCookieJarBypassesTheStoreAndTakesTheMerge) {
    WebRequest seed{.url = url("/__test/cookie?name=stored&value=1")};
    web_request(seed);

    // Given empty: nothing from the store goes out, and the answer's cookie stays out of it.
    WebRequest empty_jar{.url = url("/__test/cookie?name=private&value=9"), .cookies = ""};
    web_request(empty_jar);
    EXPECT_FALSE(last_request().has_header("Cookie"));
    // The answer's cookie lands in the given jar and, as the check after it shows, not in the
    // shared store.
    EXPECT_EQ(*empty_jar.cookies, "private=9");
    EXPECT_EQ(http::export_shared_cookies().find("private"), std::string::npos);

    WebRequest own{.url = url("/__test/cookie?name=b&value=9"), .cookies = "a=1; b=2"};
    web_request(own);
    EXPECT_EQ(last_request().header("Cookie"), "a=1; b=2");
    // The merge puts the answer's cookies first and then the old ones it did not replace: "a=1;
    // b=2" plus b=9 gives "b=9; a=1".
    EXPECT_EQ(own.cookies_out, "b=9; a=1");
    EXPECT_EQ(*own.cookies, "b=9; a=1");

    // The object's form: the "Cookie:" prefix is removed and its blank stays with the value.
    WinHttpRequest prefixed{.url = url("/__test/echo"), .cookies = "Cookie: a=1"};
    winhttp_request(prefixed);
    EXPECT_EQ(last_request().header("Cookie"), "a=1");
    // Only "Cookie:" is cut away, so the blank after it follows the header's own separator: two
    // blanks on the wire, while the parsed value is trimmed.
    EXPECT_NE(last_request().raw_head.find("Cookie:  a=1\r\n"), std::string::npos);
    EXPECT_EQ(*prefixed.cookies, "a=1");  // the merge trims it again
}

// no_redirect hands back the 3xx answer itself; without it the client follows Location and reports
// only the final answer.
TEST_F(HttpTest, NoRedirectReturnsTheRedirectItself) {
    const std::string target = "/__test/redirect?to=/__test/echo";
    WebRequest held{.url = url(target), .no_redirect = true};
    EXPECT_EQ(web_request(held), "redirect body\n");
    EXPECT_TRUE(held.headers_out.starts_with("HTTP/1.1 302 "));
    EXPECT_NE(held.headers_out.find("\r\nLocation: /__test/echo\r\n"), std::string::npos);

    WebRequest followed{.url = url(target)};
    // Followed, the body is the echo of the second request's head, and headers_out holds only that
    // final 200 answer, with no Location.
    EXPECT_TRUE(web_request(followed).starts_with("GET /__test/echo HTTP/1.1\r\n"));
    EXPECT_TRUE(followed.headers_out.starts_with("HTTP/1.1 200 "));
    EXPECT_EQ(followed.headers_out.find("Location"), std::string::npos);

    WinHttpRequest object_held{.url = url(target), .no_redirect = true};
    EXPECT_EQ(winhttp_request(object_held), "redirect body\n");
    EXPECT_EQ(object_held.status_out, 302);
    // The object's headers_out has no status line, so Location may be its first line or a later
    // one.
    EXPECT_TRUE(object_held.headers_out.starts_with("Location: /__test/echo\r\n") ||
                object_held.headers_out.find("\r\nLocation: /__test/echo\r\n") !=
                    std::string::npos);
}

TEST_F(HttpTest, HeaderBlockOf5000BytesOrMoreGivesBlanks) {
    // Every answer on this path also sets a cookie, which shows below whether the cookies of a
    // block are read at all.
    test::Behaviour cookie{.path = "/__test/headers", .headers = {{"Set-Cookie", "big=1; Path=/"}}};
    ASSERT_TRUE(server_->behave(cookie));

    WebRequest probe{.url = url("/__test/headers?size=4000")};
    web_request(probe);
    // A first probe measures the block's fixed part: everything in it apart from the filler.
    ASSERT_LT(probe.headers_out.size(), 4999u);
    ASSERT_TRUE(probe.headers_out.starts_with("HTTP/1.1 200"));
    // The filler grows the block byte for byte; aim at 4999 and then one more.
    const size_t size = 4000 + (4999 - probe.headers_out.size());

    WebRequest fits{.url = url("/__test/headers?size=" + std::to_string(size))};
    web_request(fits);
    ASSERT_EQ(fits.headers_out.size(), 4999u);
    EXPECT_EQ(fits.cookies_out, "big=1");

    WebRequest too_long{.url = url("/__test/headers?size=" + std::to_string(size + 1))};
    EXPECT_EQ(web_request(too_long), "long headers\n");
    // At 5000 bytes the head comes back as 5000 blanks and no cookie is taken, yet the body is
    // still returned.
    EXPECT_EQ(too_long.headers_out, std::string(5000, ' '));
    EXPECT_EQ(too_long.cookies_out, "");

    // The other operation has no such limit: it sees the whole 5000-byte block.
    WinHttpRequest whole{.url = too_long.url};
    winhttp_request(whole);
    // The object leaves out the status line, so its block plus that line's length makes 5000. With
    // "HTTP/1.1 200 OK\r\n", which is 17 bytes, the object's text is 4983 bytes.
    const size_t status_line = fits.headers_out.find("\r\n") + 2;
    EXPECT_EQ(status_line + whole.headers_out.size(), 5000u);
    EXPECT_EQ(whole.cookies_out, "big=1");
}

TEST_F(HttpTest, WinHttpRequestReportsTheStatusAndGivesUpAfterItsTimeOut) {
    // A 404 still yields its body, with the code in status_out.
    ASSERT_TRUE(server_->behave({.path = "/missing", .status = 404, .body = "gone"}));
    WinHttpRequest missing{.url = url("/missing")};
    EXPECT_EQ(winhttp_request(missing), "gone");
    EXPECT_EQ(missing.status_out, 404);

    ASSERT_TRUE(server_->behave({.path = "/slow", .delay_ms = 4000, .body = "late"}));
    // The server waits four seconds and the object allows one, so it gives up with an empty body,
    // status 0 and an empty head.
    WinHttpRequest slow{.url = url("/slow"), .timeout_seconds = 1};
    EXPECT_EQ(winhttp_request(slow), "");
    EXPECT_EQ(slow.status_out, 0);
    EXPECT_EQ(slow.headers_out, "");
}

// A loopback port that nobody listens on.
int closed_port() {
    // With sin_port zero, bind lets the kernel choose a free port, which getsockname reads back.
    // The socket is closed without ever listening, so a connect to that port finds nobody.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(HttpTest, UnreachableServerGivesEmptyResults) {
    const std::string address = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";

    // The out fields start as "stale" to show that a failed call overwrites them.
    WebRequest web{.url = address, .cookies_out = "stale", .headers_out = "stale"};
    EXPECT_EQ(web_request(web), "");
    // A refused connection gives the same 5000 blanks as an oversized header block.
    EXPECT_EQ(web.headers_out, std::string(5000, ' '));
    EXPECT_EQ(web.cookies_out, "");

    // An address without a host cannot even be tried: the out texts stay as they were.
    WebRequest no_host{.url = "http:///x", .cookies_out = "kept", .headers_out = "kept"};
    // This failure comes before any connection, and unlike the refused connect above it leaves
    // both out texts untouched.
    EXPECT_EQ(web_request(no_host), "");
    EXPECT_EQ(no_host.headers_out, "kept");
    EXPECT_EQ(no_host.cookies_out, "kept");

    WinHttpRequest object{
        .url = address, .cookies_out = "stale", .headers_out = "stale", .status_out = 7};
    // On failure the object empties its head and cookies and sets the status to 0, rather than
    // leaving the 7 it started with.
    EXPECT_EQ(winhttp_request(object), "");
    EXPECT_EQ(object.headers_out, "");
    EXPECT_EQ(object.status_out, 0);
    EXPECT_EQ(object.cookies_out, "");
}

TEST_F(HttpTest, DownloadWriterNeverPassesOnTheBodyOfAnError) {
    ASSERT_TRUE(
        server_->behave({.path = "/file.7z", .status = 404, .body = "error page", .times = 1}));
    ASSERT_TRUE(server_->behave({.path = "/file.7z", .body = "archive bytes"}));
    // The first pass expects the 404 to be refused, so nothing is written. The second expects
    // refused_status 0, meaning nothing was refused, and the whole body.
    for (const auto& [status, body] : {std::pair<long, std::string>{404, ""},
                                       std::pair<long, std::string>{0, "archive bytes"}}) {
        http::EasyHandle easy = http::make_easy();
        ASSERT_TRUE(easy);
        const std::string address = url("/file.7z");
        curl_easy_setopt(easy.get(), CURLOPT_URL, address.c_str());
        std::string written;
        // The sink collects whatever the writer passes on; returning true lets the transfer go on.
        http::SuccessOnlyWriter writer{.sink = [&](std::string_view bytes) {
            written.append(bytes);
            return true;
        }};
        http::attach_success_only_writer(easy.get(), writer);
        const CURLcode code = curl_easy_perform(easy.get());
        // Refusing the body of an error surfaces as a write error for the whole transfer.
        EXPECT_EQ(code, status == 0 ? CURLE_OK : CURLE_WRITE_ERROR);
        EXPECT_EQ(writer.refused_status, status);
        EXPECT_EQ(written, body);
    }
}

// A loopback stand-in for a proxy: records what reaches it and answers every request itself.
// With `socks` it first speaks the SOCKS5 handshake and records the address asked for.
class ProxyStub {
  public:
    // Binds a kernel-chosen loopback port and reads it back. The serving thread starts last, so
    // listener_ and port_ are already set when serve uses them.
    explicit ProxyStub(bool socks) : socks_(socks) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener_, 8);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // Stop and join before closing: serve polls listener_, and closing it first would leave the
    // thread polling a closed or reused descriptor.
    ~ProxyStub() {
        thread_.request_stop();
        thread_.join();
        close(listener_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock, because the serving thread may append at the same time.
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    std::vector<std::string> socks_targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

  private:
    // recv may return fewer bytes than asked, so it loops until n have arrived. It returns false
    // on a closed connection, an error or the receive timeout, and the bytes read by then stay in
    // out.
    static bool read_exact(int fd, std::string& out, size_t n) {
        while (n > 0) {
            char buf[512];
            const ssize_t got = recv(fd, buf, std::min(n, sizeof buf), 0);
            if (got <= 0) {
                return false;
            }
            out.append(buf, static_cast<size_t>(got));
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    bool socks_handshake(int fd) {
        std::string in;
        // The first two bytes are the version, which must be 5, and a count; that many further
        // bytes are then read and ignored.
        if (!read_exact(fd, in, 2) || in[0] != 5 ||
            !read_exact(fd, in, static_cast<size_t>(in[1]))) {
            return false;
        }
        send(fd, "\x05\x00", 2, MSG_NOSIGNAL);
        in.clear();
        // A four-byte request header whose last byte, in[3], gives the form of the address that
        // follows.
        if (!read_exact(fd, in, 4)) {
            return false;
        }
        std::string target;
        // Type 1 is four raw bytes written as dotted numbers, type 3 a length byte followed by a
        // name. Any other type leaves target holding only the port.
        if (in[3] == 1) {
            std::string ip;
            read_exact(fd, ip, 4);
            for (int i = 0; i < 4; ++i) {
                target += (i ? "." : "") + std::to_string(static_cast<unsigned char>(ip[i]));
            }
        } else if (in[3] == 3) {
            std::string n;
            read_exact(fd, n, 1);
            read_exact(fd, target, static_cast<unsigned char>(n[0]));
        }
        std::string port;
        read_exact(fd, port, 2);
        // The port comes high byte first: bytes 0x1F and 0x90 give 31 * 256 + 144 = 8080.
        target += ":" + std::to_string(static_cast<unsigned char>(port[0]) * 256 +
                                       static_cast<unsigned char>(port[1]));
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
        }
        // A fixed ten-byte reply, after which the client sends its HTTP head on the same socket,
        // and handle reads it next.
        send(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, MSG_NOSIGNAL);
        return true;
    }
    // Serves one connection: the optional handshake, then the head up to its blank line, recorded,
    // and then a fixed answer.
    void handle(int fd) {
        if (socks_ && !socks_handshake(fd)) {
            return;
        }
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char buf[1024];
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) {
                return;
            }
            head.append(buf, static_cast<size_t>(got));
        }
        // Anything after the blank line is cut away, so a recorded head never includes a body.
        head.resize(head.find("\r\n\r\n") + 4);
        {
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
        }
        // CONNECT gets a 403, so no tunnel for a secure address ever opens. Any other request gets
        // the 9-byte body "via proxy" and the connection is closed.
        const std::string answer = head.starts_with("CONNECT ")
                                       ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                                       : "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n"
                                         "Connection: close\r\n\r\nvia proxy";
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    // Connections are handled one at a time on the stub's thread. The 50 ms poll means a stop
    // request is noticed within about that long.
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            // The receive timeout keeps a client that never finishes its head from holding the
            // thread, and with it the destructor's join, for more than five seconds per read.
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            handle(fd);
            close(fd);
        }
    }

    bool socks_;
    int listener_ = -1;
    int port_ = 0;
    // Guards heads_ and targets_, which the serving thread fills while the test thread reads them.
    // It is mutable so the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<std::string> targets_;
    std::jthread thread_;
};

TEST_F(HttpTest, WebRequestGoesThroughHttpAndSocksProxies) {
    // No outside network is used: the addresses are never resolved, the stubs answer.
    ProxyStub http_proxy(false);
    // Through a plain proxy the request line carries the absolute address. The stub answers
    // itself, so the invalid host is never looked up.
    WebRequest plain{.url = "http://plugins.example.invalid/a?b=1", .proxy = http_proxy.address()};
    EXPECT_EQ(web_request(plain), "via proxy");

    WebRequest secure{.url = "https://plugins.example.invalid/a", .proxy = http_proxy.address()};
    // A secure address goes through CONNECT, which the stub refuses, so the result is empty.
    EXPECT_EQ(web_request(secure), "");

    const auto heads = http_proxy.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_TRUE(heads[0].starts_with("GET http://plugins.example.invalid/a?b=1 HTTP/1.1\r\n"))
        << heads[0];
    EXPECT_NE(heads[0].find("\r\nReferer: http://plugins.example.invalid/a?b=1\r\n"),
              std::string::npos);
    // A secure request tunnels; its headers (Referer included) never show to the proxy.
    EXPECT_TRUE(heads[1].starts_with("CONNECT plugins.example.invalid:443 HTTP/1.1\r\n"))
        << heads[1];
    EXPECT_EQ(heads[1].find("Referer"), std::string::npos);

    ProxyStub socks(true);
    // Through SOCKS the stub records the loopback server's host and port as the target, and the
    // head that follows uses the path-only form "GET /x".
    WebRequest via_socks{.url = url("/x"), .proxy = socks.address(), .socks_proxy = true};
    EXPECT_EQ(web_request(via_socks), "via proxy");
    ASSERT_EQ(socks.socks_targets().size(), 1u);
    EXPECT_EQ(socks.socks_targets()[0], host());
    ASSERT_EQ(socks.heads().size(), 1u);
    EXPECT_TRUE(socks.heads()[0].starts_with("GET /x HTTP/1.1\r\n"));
}

TEST_F(HttpTest, WinHttpRequestSendsProxyCredentialsOnlyToTheProxy) {
    ProxyStub proxy(false);
    // The password holds a colon, and the credentials line below is built from the user, one colon
    // and the password exactly as given.
    WinHttpRequest with_user{.url = "http://site.example.invalid/p",
                             .proxy = proxy.address(),
                             .proxy_user = "user",
                             .proxy_password = "pa:ss"};
    EXPECT_EQ(winhttp_request(with_user), "via proxy");
    EXPECT_EQ(with_user.status_out, 200);

    WinHttpRequest for_server{.url = "http://site.example.invalid/q",
                              .proxy = proxy.address(),
                              .proxy_user = "user",
                              .proxy_password = "pa:ss",
                              .credentials_for_proxy = 0};
    // credentials_for_proxy = 0: the proxy's head must carry no Proxy-Authorization line at all.
    winhttp_request(for_server);

    WinHttpRequest secure{.url = "https://site.example.invalid/s",
                          .proxy = proxy.address(),
                          .proxy_user = "user",
                          .proxy_password = "pa:ss"};
    // The CONNECT is refused, so the secure call ends empty with status 0, but its CONNECT head
    // still carries the credentials.
    EXPECT_EQ(winhttp_request(secure), "");
    EXPECT_EQ(secure.status_out, 0);

    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 3u);
    // Exactly one credentials line, the computed one, and none for the server's credentials.
    const std::string credentials = "\r\nProxy-Authorization: Basic " + base64_encode("user:pa:ss");
    // Counts occurrences by searching again from one past each hit.
    const auto count = [](const std::string& head) {
        size_t n = 0;
        for (size_t at = head.find("Proxy-Authorization"); at != std::string::npos;
             at = head.find("Proxy-Authorization", at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_TRUE(heads[0].starts_with("GET http://site.example.invalid/p HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find(credentials), std::string::npos) << heads[0];
    EXPECT_EQ(count(heads[0]), 1u) << heads[0];
    EXPECT_EQ(count(heads[1]), 0u) << heads[1];
    EXPECT_TRUE(heads[2].starts_with("CONNECT site.example.invalid:443 HTTP/1.1\r\n"));
    EXPECT_NE(heads[2].find(credentials), std::string::npos) << heads[2];
    EXPECT_EQ(count(heads[2]), 1u) << heads[2];
}

TEST_F(HttpTest, ReusedObjectCarriesNothingFromOneCallToTheNext) {
    // One object is used for four calls in turn.
    auto object = WinHttpObject::create();
    ASSERT_TRUE(object);
    struct Call {
        HttpMethod method;
        std::string body;
        std::optional<std::string> cookies;
    } calls[] = {
        {HttpMethod::Post, "a=1", "own=1"},
        {HttpMethod::Get, "", std::nullopt},
        {HttpMethod::Put, "b", std::nullopt},
        {HttpMethod::Get, "", std::nullopt},
    };
    for (const Call& c : calls) {
        WinHttpRequest call{.url = url("/__test/echo"),
                            .method = c.method,
                            .post_text = c.body,
                            .cookies = c.cookies,
                            .reuse_object = object};
        winhttp_request(call);
        EXPECT_EQ(call.status_out, 200);
        const auto recorded = last_request();
        EXPECT_EQ(recorded.method, method_verb(c.method));
        EXPECT_EQ(recorded.body, c.body);
        // Content-Length appears exactly when this call has a body, so a GET after a POST or PUT
        // carries none over.
        EXPECT_EQ(recorded.has_header("Content-Length"), !c.body.empty());
        // Only the first call brings a jar. The store was cleared and the echo sets no cookie, so
        // the later calls send no Cookie line.
        EXPECT_EQ(recorded.header("Cookie"), c.cookies.value_or(""));
    }
    // Exactly four requests: no call sent an extra one.
    EXPECT_EQ(server_->requests().size(), 4u);
}

TEST_F(HttpTest, AnswersOverTheCapFailWholeWhileDownloadsToFilesHaveNone) {
    test::TempPrefix prefix;
    // The folder must exist under the prefix for the downloads below to have somewhere to write.
    prefix.make_dirs("C:\\box");
    // Served as files of a content folder of its own: too big to be scripted as an answer.
    const std::string fits(http::kMaxAnswerBytes, 'f');
    // One byte past the cap.
    const std::string over = std::string(http::kMaxAnswerBytes, 'o') + "o";
    const std::filesystem::path content = prefix.root() + "/content";
    std::filesystem::create_directories(content / "static");
    std::ofstream(content / "site.conf") << "site_name = big\n";
    std::ofstream(content / "static" / "fits.bin", std::ios::binary) << fits;
    std::ofstream(content / "static" / "over.bin", std::ios::binary) << over;
    // A second server on its own port that serves this folder; the suite's server is not involved.
    ServerFixture big({.content_dir = content.string()});
    ASSERT_TRUE(big.running());
    // Shadows the fixture's url, so every address below points at the big server.
    const auto url = [&](const std::string& name) { return big.url("/static/" + name + ".bin"); };

    // Compared as flags: a failure should not print 16 MB.
    WebRequest kept{.url = url("fits")};
    // An answer exactly at the cap comes back whole from both operations.
    EXPECT_TRUE(web_request(kept) == fits);
    WinHttpRequest kept_too{.url = url("fits")};
    EXPECT_TRUE(winhttp_request(kept_too) == fits);
    EXPECT_EQ(kept_too.status_out, 200);

    // One byte more and nothing of the answer is used: no body, no head, no status.
    WebRequest web{.url = url("over")};
    EXPECT_TRUE(web_request(web).empty());
    // Over the cap the head comes back as 5000 blanks, as for a failed connection.
    EXPECT_EQ(web.headers_out, std::string(5000, ' '));
    WinHttpRequest object{.url = url("over")};
    EXPECT_TRUE(winhttp_request(object).empty());
    EXPECT_EQ(object.status_out, 0);
    // The one-shot download fails as well and leaves no file behind.
    EXPECT_FALSE(download_to_file(url("over"), "C:\\box\\picture.png"));
    EXPECT_FALSE(prefix.exists("C:\\box\\picture.png"));

    // The background download writes into its file as the bytes come, whatever their number.
    DownloadReport last;
    // 1 means the download started under id 7. The callback keeps the latest report.
    ASSERT_EQ(
        start_download(
            url("over"), "C:\\box\\archive.7z", [&](const DownloadReport& r) { last = r; }, 7),
        1);
    ASSERT_TRUE(wait_for_download(7, 60000));
    EXPECT_EQ(last.kind, kDownloadFinished);
    // The file holds every byte, one more than the cap.
    EXPECT_EQ(std::filesystem::file_size(prefix.host("C:\\box\\archive.7z")), over.size());
}

// Each control character is tried in the query and in the path, against every request entry point,
// and none of them may send anything.
TEST_F(HttpTest, AddressesHoldingControlCharactersAreNeverSent) {
    test::TempPrefix prefix;
    prefix.make_dirs("C:\\box");
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"CR LF", "\r\nX-Injected: 1"},
        {"LF", "\nX-Injected: 1"},
        {"CR", "\rX-Injected: 1"},
        {"tab", "\tx"},
        {"NUL", std::string("\0x", 2)},
        {"escape", "\x1b[0m"},
        {"DEL", "\x7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each case, so the empty-log check below covers only that case's two addresses.
        ASSERT_TRUE(server_->reset());
        // In the query, where a server's Location or JSON field puts it, and in the path.
        for (const std::string& address :
             {url("/__test/echo?a=1" + c.text), url("/__test/echo" + c.text + "/b")}) {
            WebRequest web{.url = address, .cookies_out = "kept", .headers_out = "kept"};
            // Rejected before any connection: an empty result and untouched out texts, as with the
            // address that has no host.
            EXPECT_EQ(web_request(web), "");
            EXPECT_EQ(web.headers_out, "kept");
            EXPECT_EQ(web.cookies_out, "kept");

            WinHttpRequest object{.url = address};
            EXPECT_EQ(winhttp_request(object), "");
            EXPECT_EQ(object.status_out, 0);

            // resource_exists answers false for these addresses as well.
            EXPECT_FALSE(resource_exists(address));
            EXPECT_FALSE(download_to_file(address, "C:\\box\\picture.png"));

            DownloadReport last;
            ASSERT_EQ(
                start_download(
                    address, "C:\\box\\archive.7z", [&](const DownloadReport& r) { last = r; }, 7),
                1);
            ASSERT_TRUE(wait_for_download(7, 20000));
            EXPECT_EQ(last.kind, kDownloadFailed);
        }
        // Neither address reached the server through any of the operations.
        EXPECT_TRUE(server_->requests().empty());
        EXPECT_FALSE(prefix.exists("C:\\box\\picture.png"));
        EXPECT_FALSE(prefix.exists("C:\\box\\archive.7z"));
    }
}

}  // namespace
}  // namespace xybox
