// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Runs xybox-server for a test: a fresh process on a free loopback port in test mode, so a
// test can see every request its client sent (header order and case as sent), script answers
// (status, delay, slow body) and reach the server with a plain blocking HTTP exchange that
// shares no code with the client under test. The process is stopped when the fixture goes.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xybox::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte but letters, digits and "-._~": the test side's own form and query
// encoding, which shares no code with the client's.
std::string percent_encode(std::string_view bytes);

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;    // path with query, as sent
    HeaderList headers;    // in the order sent, names in the letter case sent
    std::string raw_head;  // request line and header lines, CR LF and all, as sent
    std::string body;

    std::string path() const;   // target up to "?"
    std::string query() const;  // after "?", empty when none
    // First header of that name, ignoring case; empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

// What the next requests to a path answer (see ServerFixture::behave).
struct Behaviour {
    std::string path;                      // "/a/b" matches any query; "/a/b?x=1" only that target
    std::string method;                    // empty: any method
    int status = 0;                        // 0: the normal status
    int delay_ms = 0;                      // waits before answering
    long long throttle_bytes_per_sec = 0;  // sends the answer at about this rate
    std::optional<std::string> body;       // replaces the normal answer (status 200 if none)
    HeaderList headers;                    // added to the answer
    int times = 0;                         // 0: every request from now on; n: only the next n
    long long cut_after_bytes = -1;        // the body breaks off after this many bytes (-1: no)
    int stall_ms = 0;                      // with a cut: silence this long before the close
    bool change_validator = false;         // the file gets a new ETag and Last-Modified first
    bool no_validators = false;            // the answer names no ETag and no Last-Modified
    bool unknown_length = false;           // the body goes out chunked, without Content-Length
};

struct HttpReply {
    bool ok = false;  // a whole answer arrived
    int status = 0;
    std::string status_line;
    HeaderList headers;  // as received
    std::string body;    // de-chunked

    std::string header(std::string_view name) const;
};

// A blocking HTTP/1.1 exchange on 127.0.0.1 ("Connection: close"). `headers` go after Host;
// a body gets a Content-Length line unless the headers carry one.
HttpReply http_exchange(int port, const std::string& method, const std::string& target,
                        const HeaderList& headers = {}, const std::string& body = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The same from a chosen loopback source address (127.0.0.2, ...), so that one test can be
// several clients of the server, each with its own address.
HttpReply http_exchange_from(const std::string& source_ip, int port, const std::string& method,
                             const std::string& target, const HeaderList& headers = {},
                             const std::string& body = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

class ServerFixture {
  public:
    struct Options {
        std::string content_dir;  // empty: the sample content
        std::vector<std::string> extra_args;
        bool test_mode = true;
    };

    ServerFixture();
    explicit ServerFixture(Options options);
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    // False when the server did not come up (the constructor has reported why).
    bool running() const { return pid_ > 0 && port_ > 0; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& base_url() const { return base_url_; }  // "http://127.0.0.1:PORT"
    std::string url(std::string_view target) const { return base_url_ + std::string(target); }

    // Requests recorded since the start or the last reset, oldest first; the fixture's own
    // control calls are not among them.
    std::vector<RecordedRequest> requests() const;
    // Forgets the recorded requests and every behaviour.
    bool reset() const;
    bool behave(const Behaviour& behaviour) const;

    HttpReply request(const std::string& method, const std::string& target,
                      const HeaderList& headers = {}, const std::string& body = {}) const;
    HttpReply get(const std::string& target) const { return request("GET", target); }

    // SIGTERM, then SIGKILL after a few seconds; true when the server ended on SIGTERM with
    // exit code 0. Called by the destructor; idempotent.
    bool stop();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string base_url_;
    bool clean_exit_ = false;
};

}  // namespace xybox::test
