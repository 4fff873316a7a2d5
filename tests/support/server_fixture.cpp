// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/test_environment.h"
#include "support/wait.h"

namespace xybox::test {
namespace {

using Clock = std::chrono::steady_clock;

// The comparison is ASCII only; the unsigned char cast keeps tolower defined for bytes above 127.
bool equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Returns the first match. An absent header and an empty value both give an empty string, which is
// why has_header exists.
std::string find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (equal_ignore_case(n, name))
            return v;
    }
    return {};
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            // The two hex digits make the byte: %2F gives 2*16+15 = 47, which is '/'.
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Closes the descriptor when the scope ends, on every early return; a negative fd, as from a
// failed socket(), is left alone.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Each round waits for the socket to take data within what is left of the shared deadline. It
// returns false on a timeout or on a send error other than EINTR or EAGAIN.
bool send_all(int fd, const std::string& data, Clock::time_point deadline) {
    size_t done = 0;
    while (done < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the test process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Each chunk is a hex size line, then that many bytes and a CR LF. For example,
// "5\r\nhello\r\n0\r\n\r\n" appends "hello" and returns true at the zero chunk. It returns false
// when a size line or chunk data is cut short.
bool decode_chunked(std::string_view in, std::string& out) {
    size_t pos = 0;
    while (true) {
        size_t eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos)
            return false;
        // strtoul stops at the first non-hex character, so a chunk extension after ";" does not
        // change the size.
        size_t size = std::strtoul(std::string(in.substr(pos, eol - pos)).c_str(), nullptr, 16);
        pos = eol + 2;
        if (size == 0)
            return true;
        if (pos + size > in.size())
            return false;
        out.append(in.substr(pos, size));
        // The + 2 steps over the CR LF after the chunk data without checking it.
        pos += size + 2;
    }
}

// True once the bytes hold a whole answer whose end is known without the peer closing.
bool answer_complete(const std::string& raw, bool head_request) {
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return false;
    // A HEAD answer has no body, so the blank line ends it.
    if (head_request)
        return true;
    // Keeping the CR LF of the last header line lets every header, the last one too, be found as
    // "\r\nname:".
    std::string head = raw.substr(0, head_end + 2);
    for (auto& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t pos = head.find("\r\ncontent-length:");
    // With chunked coding, or with no length, the end is only known at close, so the caller keeps
    // reading until the peer closes.
    if (pos == std::string::npos || head.find("\r\ntransfer-encoding:") != std::string::npos) {
        return false;
    }
    // 17 is the length of "\r\ncontent-length:"; strtoull skips any blank before the number.
    size_t length = std::strtoull(head.c_str() + pos + 17, nullptr, 10);
    // The body bytes so far are those after the four-byte blank line. With the head ending at
    // index 100 and 150 bytes read, 150 - 100 - 4 = 46 are body, enough for a length of 46.
    return raw.size() - head_end - 4 >= length;
}

}  // namespace

// Bytes are taken as unsigned, so 0xE6 becomes "%E6" rather than indexing with a negative value; a
// space becomes "%20".
std::string percent_encode(std::string_view bytes) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble comes first, then the low one: '/' (47) gives 2 and 15, written
            // "%2F".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string RecordedRequest::path() const {
    // With no "?", find gives npos and substr keeps the whole target.
    return target.substr(0, target.find('?'));
}

std::string RecordedRequest::query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string RecordedRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

bool RecordedRequest::has_header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equal_ignore_case(h.first, name))
            return true;
    }
    return false;
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers)
        out.push_back(h.first);
    return out;
}

std::string HttpReply::header(std::string_view name) const {
    return find_header(headers, name);
}

HttpReply http_exchange(int port, const std::string& method, const std::string& target,
                        const HeaderList& headers, const std::string& body,
                        std::chrono::milliseconds timeout) {
    return http_exchange_from({}, port, method, target, headers, body, timeout);
}

HttpReply http_exchange_from(const std::string& source_ip, int port, const std::string& method,
                             const std::string& target, const HeaderList& headers,
                             const std::string& body, std::chrono::milliseconds timeout) {
    HttpReply reply;
    auto deadline = Clock::now() + timeout;
    FdCloser sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0)
        return reply;
    // Binding before connect fixes the source address. A string inet_pton cannot read, or a failed
    // bind, returns the empty, not-ok reply.
    if (!source_ip.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source_ip.c_str(), &source.sin_addr) != 1 ||
            ::bind(sock.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            return reply;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return reply;

    // Host and Connection: close always come first, so the test's headers follow them in the order
    // given.
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    bool has_length = false;
    for (const auto& [n, v] : headers) {
        req += n + ": " + v + "\r\n";
        has_length = has_length || equal_ignore_case(n, "Content-Length");
    }
    // POST and PUT get "Content-Length: 0" even with an empty body. A caller's own Content-Length
    // is sent as is, even if it disagrees with the body.
    if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    if (!send_all(sock.fd, req, deadline))
        return reply;

    std::string raw;
    char buf[16384];
    // Reads until the peer closes, the answer is complete by its own framing, or the deadline
    // passes. A timeout returns a not-ok reply even if part of the answer arrived.
    while (true) {
        pollfd p{sock.fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return reply;
        ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        raw.append(buf, static_cast<size_t>(n));
        if (answer_complete(raw, method == "HEAD"))
            break;  // a kept-alive answer ends here
    }

    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return reply;
    std::string_view head(raw.data(), head_end);
    size_t eol = head.find("\r\n");
    reply.status_line = std::string(head.substr(0, eol));
    // 12 is the shortest line holding "HTTP/1.1 " and a three-digit status.
    if (reply.status_line.size() < 12 || reply.status_line.compare(0, 5, "HTTP/") != 0) {
        return reply;
    }
    // The status is the number after the first space, e.g. 404 from "HTTP/1.1 404 Not Found".
    reply.status = std::atoi(reply.status_line.c_str() + reply.status_line.find(' ') + 1);
    size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string_view::npos)
            next = head.size();
        std::string_view line = head.substr(pos, next - pos);
        // Lines without a colon are dropped; the value loses its leading blanks and tabs but keeps
        // any trailing ones.
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        pos = next + 2;
    }
    std::string_view rest(raw.data() + head_end + 4, raw.size() - head_end - 4);
    // 204, 304 and HEAD answers carry no body, so the head alone counts as a whole answer.
    if (method == "HEAD" || reply.status == 204 || reply.status == 304) {
        reply.ok = true;
    } else if (equal_ignore_case(reply.header("Transfer-Encoding"), "chunked")) {
        reply.ok = decode_chunked(rest, reply.body);
    } else if (!reply.header("Content-Length").empty()) {
        size_t length = std::strtoull(reply.header("Content-Length").c_str(), nullptr, 10);
        // ok only when at least Content-Length bytes came; the body keeps no more than that many.
        reply.ok = rest.size() >= length;
        reply.body = std::string(rest.substr(0, std::min(length, rest.size())));
    } else {
        // Without chunked coding or a length, the body is whatever came before the close.
        reply.body = std::string(rest);
        reply.ok = true;
    }
    return reply;
}

ServerFixture::ServerFixture() : ServerFixture(Options{}) {}

ServerFixture::ServerFixture(Options options) {
    // "--port 0" lets the server take a free port, which it then reports on its stdout.
    std::vector<std::string> args = {XYBOX_SERVER_BIN, "--port", "0"};
    if (options.test_mode)
        args.emplace_back("--test-mode");
    if (!options.content_dir.empty()) {
        args.emplace_back("--content");
        args.push_back(options.content_dir);
    }
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<char*> argv;
    // argv points into `args`, which must outlive the execve in the child.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server gets the test's basics only: nothing of a player's shell decides what it serves.
    const Envp envp(child_environment());

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "server fixture: pipe: " << std::strerror(errno);
        return;
    }
    // The parent pid is noted before fork so the child can tell whether it was orphaned before
    // PR_SET_PDEATHSIG took effect.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "server fixture: fork: " << std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. The server goes down with the
        // test process even when the test dies without running destructors.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the test process died between fork and prctl, no death signal will come, so the child
        // exits instead of leaving a server behind.
        if (::getppid() != parent)
            ::_exit(127);
        // The signal mask is inherited across exec. Clearing it keeps a signal the test blocks
        // from also being blocked in the server, where SIGTERM must reach it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.get());
        ::_exit(127);
    }
    ::close(out[1]);
    // pid_ is set before the port is known so that stop() can end a server that never reports one.
    pid_ = pid;
    FdCloser reader{out[0]};

    // The one line the server prints once it accepts connections.
    std::string line;
    // Waits up to 30 s for a newline. A server that exits closes the pipe, and the read returning
    // 0 ends the wait early.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
        pollfd p{reader.fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[256];
        ssize_t n = ::read(reader.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    const std::string prefix = "listening on http://127.0.0.1:";
    // Anything but the expected line, or nothing in time, fails the test and stops the server,
    // leaving running() false.
    if (line.compare(0, prefix.size(), prefix) != 0) {
        ADD_FAILURE() << "server fixture: " << XYBOX_SERVER_BIN
                      << " did not report its port (got \"" << line << "\")";
        stop();
        return;
    }
    port_ = std::atoi(line.c_str() + prefix.size());
    base_url_ = "http://127.0.0.1:" + std::to_string(port_);
    if (port_ <= 0) {
        ADD_FAILURE() << "server fixture: bad port line \"" << line << "\"";
        stop();
        port_ = 0;
    }
}

ServerFixture::~ServerFixture() {
    stop();
}

bool ServerFixture::stop() {
    // Once stopped, each further call gives the first outcome again without signalling.
    if (pid_ <= 0)
        return clean_exit_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t r = 0;
    // r stays 0 while the server runs; a nonzero r is its pid once it is reaped, or -1 on a
    // waitpid error, which leaves clean_exit_ false.
    wait_until([&] { return (r = ::waitpid(pid_, &status, WNOHANG)) != 0; },
               std::chrono::seconds(5));
    // If the server is still running after 5 s, it gets SIGKILL and a blocking wait, and
    // clean_exit_ stays false.
    if (r == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    } else if (r == pid_) {
        clean_exit_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pid_ = -1;
    return clean_exit_;
}

HttpReply ServerFixture::request(const std::string& method, const std::string& target,
                                 const HeaderList& headers, const std::string& body) const {
    // A fixture that did not come up answers with a default reply: ok false, status 0.
    if (!running())
        return {};
    return http_exchange(port_, method, target, headers, body);
}

std::vector<RecordedRequest> ServerFixture::requests() const {
    std::vector<RecordedRequest> out;
    HttpReply reply = request("GET", "/__test/requests?format=text");
    if (!reply.ok || reply.status != 200) {
        ADD_FAILURE() << "server fixture: cannot read the request log (" << reply.status_line
                      << ")";
        return out;
    }
    // Lines: "R method target", "H name value"..., "W raw-head", "B body", "E"; every field
    // percent-encoded.
    RecordedRequest current;
    // current collects the lines of one request. An 'R' line starts it afresh and an 'E' line
    // moves it into the result, so lines after the last E are dropped.
    size_t pos = 0;
    const std::string& text = reply.body;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        if (line.size() < 1)
            continue;
        // A field starts after the kind letter and one space. 'R' and 'H' split it at the first
        // space, so "H Accept%20Encoding gzip" gives "Accept Encoding" and "gzip", while 'W' and
        // 'B' decode it whole.
        std::string_view rest = line.size() > 2 ? line.substr(2) : std::string_view();
        size_t blank = rest.find(' ');
        std::string first = percent_decode(rest.substr(0, blank));
        std::string second = blank == std::string_view::npos
                                 ? std::string()
                                 : percent_decode(rest.substr(blank + 1));
        switch (line[0]) {
            case 'R':
                current = RecordedRequest{};
                current.method = first;
                current.target = second;
                break;
            case 'H':
                current.headers.emplace_back(first, second);
                break;
            case 'W':
                current.raw_head = percent_decode(rest);
                break;
            case 'B':
                current.body = percent_decode(rest);
                break;
            case 'E':
                out.push_back(std::move(current));
                break;
            default:
                break;
        }
    }
    return out;
}

bool ServerFixture::reset() const {
    HttpReply reply = request("POST", "/__test/reset");
    return reply.ok && reply.status == 200;
}

bool ServerFixture::behave(const Behaviour& b) const {
    // Only fields that differ from their defaults are sent, so the server's own defaults hold for
    // the rest.
    std::string form = "path=" + percent_encode(b.path);
    if (!b.method.empty())
        form += "&method=" + percent_encode(b.method);
    if (b.status != 0)
        form += "&status=" + std::to_string(b.status);
    if (b.delay_ms != 0)
        form += "&delay_ms=" + std::to_string(b.delay_ms);
    if (b.throttle_bytes_per_sec != 0) {
        form += "&throttle_bytes_per_sec=" + std::to_string(b.throttle_bytes_per_sec);
    }
    // A set but empty body is sent as "body=", which still replaces the normal answer.
    if (b.body)
        form += "&body=" + percent_encode(*b.body);
    if (!b.headers.empty()) {
        std::string lines;
        for (const auto& [n, v] : b.headers)
            lines += n + ": " + v + "\n";
        // All headers go as one field of "Name: value" lines, each ended by a newline; one header
        // X-A: 1 is sent as "X-A%3A%201%0A".
        form += "&headers=" + percent_encode(lines);
    }
    if (b.times != 0)
        form += "&times=" + std::to_string(b.times);
    if (b.cut_after_bytes >= 0)
        form += "&cut_after_bytes=" + std::to_string(b.cut_after_bytes);
    if (b.stall_ms != 0)
        form += "&stall_ms=" + std::to_string(b.stall_ms);
    if (b.change_validator)
        form += "&change_validator=1";
    if (b.no_validators)
        form += "&no_validators=1";
    if (b.unknown_length)
        form += "&unknown_length=1";
    HttpReply reply = request("POST", "/__test/behave",
                              {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
    // A refusal fails the test as well as returning false, with the status line and body in the
    // message.
    if (!reply.ok || reply.status != 200) {
        ADD_FAILURE() << "server fixture: behave refused: " << reply.status_line << " "
                      << reply.body;
        return false;
    }
    return true;
}

}  // namespace xybox::test
