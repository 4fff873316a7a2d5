// SPDX-License-Identifier: GPL-3.0-or-later
#include "connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

namespace xybox::server {
namespace {

constexpr size_t kReadChunk = 16384;
// Every answer carries these, the ones sent before httplib sees a request too.
constexpr const char* kSecurityHeaders =
    "X-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n"
    "Referrer-Policy: same-origin\r\n";
// Slices of every wait, so a stopping server never waits out a long time-out.
constexpr int kSliceMs = 50;

void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

}  // namespace

ConnectionStream::ConnectionStream(int sock, std::chrono::milliseconds read_timeout,
                                   std::chrono::milliseconds write_timeout,
                                   const std::atomic<bool>& stopping, std::string buffered)
    : sock_(sock),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      stopping_(stopping),
      buf_(std::move(buffered)) {}

bool ConnectionStream::wait_io(short events, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!stopping_.load()) {
        pollfd p{sock_, events, 0};
        int r = ::poll(&p, 1, kSliceMs);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    return false;
}

bool ConnectionStream::is_readable() const {
    return off_ < buf_.size() || wait_io(POLLIN, read_timeout_);
}

bool ConnectionStream::is_writable() const {
    return wait_io(POLLOUT, write_timeout_);
}

bool ConnectionStream::fill(int timeout_ms) {
    if (!wait_io(POLLIN, std::chrono::milliseconds(timeout_ms)))
        return false;
    if (off_ > 0) {
        buf_.erase(0, off_);
        off_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t n;
    do {
        n = ::recv(sock_, buf_.data() + old, kReadChunk, 0);
    } while (n < 0 && errno == EINTR);
    buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return n > 0;
}

size_t ConnectionStream::request_left() const {
    if (request_limit_ == static_cast<size_t>(-1))
        return request_limit_;
    return request_limit_ > request_consumed_ ? request_limit_ - request_consumed_ : 0;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    size = std::min(size, request_left());
    if (size == 0)
        return 0;
    if (off_ >= buf_.size()) {
        buf_.clear();
        off_ = 0;
        if (!wait_io(POLLIN, read_timeout_))
            return -1;
        if (!fill(0))
            return 0;
    }
    size_t n = std::min(size, buf_.size() - off_);
    std::copy_n(buf_.data() + off_, n, ptr);
    if (recording_)
        record_.append(buf_.data() + off_, n);
    off_ += n;
    request_consumed_ += n;
    return static_cast<ssize_t>(n);
}

bool ConnectionStream::peek(size_t n, std::string& out) {
    while (buf_.size() - off_ < n) {
        if (!fill(static_cast<int>(read_timeout_.count())))
            return false;
    }
    out.assign(buf_.data() + off_, n);
    return true;
}

bool ConnectionStream::discard(size_t n) {
    while (n > 0) {
        if (off_ >= buf_.size() && !fill(static_cast<int>(read_timeout_.count())))
            return false;
        size_t take = std::min(n, buf_.size() - off_);
        off_ += take;
        request_consumed_ += take;
        n -= take;
    }
    return true;
}

ssize_t ConnectionStream::send_all(const char* ptr, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (!wait_io(POLLOUT, write_timeout_))
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    if (throttle_ <= 0)
        return send_all(ptr, size);
    // Small slices on a schedule: the client sees a steady trickle and can give up in the
    // middle, which is what download-cancel tests need.
    size_t slice = static_cast<size_t>(std::max<long long>(1, throttle_ / 20));
    size_t done = 0;
    while (done < size) {
        auto due =
            throttle_start_ + std::chrono::microseconds(throttled_sent_ * 1000000 / throttle_);
        while (std::chrono::steady_clock::now() < due) {
            if (stopping_.load())
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            auto left = due - std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                left, std::chrono::milliseconds(kSliceMs)));
        }
        size_t n = std::min(slice, size - done);
        ssize_t sent = send_all(ptr + done, n);
        if (sent <= 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(sent);
        throttled_sent_ += sent;
    }
    return static_cast<ssize_t>(done);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        address_of(addr, ip, port);
    }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        address_of(addr, ip, port);
    }
}

std::string ConnectionStream::take_unread() {
    std::string rest = buf_.substr(off_);
    buf_.clear();
    off_ = 0;
    return rest;
}

void ConnectionStream::begin_request() {
    request_consumed_ = 0;
    request_limit_ = static_cast<size_t>(-1);
    recording_ = true;
    record_.clear();
    raw_head_.clear();
    throttle_ = 0;
    force_close_ = false;
}

ConnectionStream::Head ConnectionStream::read_head(size_t max_size, size_t& head_size) {
    size_t searched = 0;
    while (true) {
        size_t avail = std::min(buf_.size() - off_, max_size);
        std::string_view ahead(buf_.data() + off_, avail);
        size_t end = ahead.find("\r\n\r\n", searched >= 3 ? searched - 3 : 0);
        if (end != std::string_view::npos) {
            head_size = end + 4;
            return Head::Complete;
        }
        if (avail >= max_size)
            return Head::TooLarge;
        searched = avail;
        if (!fill(static_cast<int>(read_timeout_.count())))
            return Head::Closed;
    }
}

bool ConnectionStream::read_chunked_body(size_t offset, size_t max_data, size_t& body_size,
                                         bool& too_large) {
    // Size lines, extensions and trailers may add this much to the data on the wire.
    constexpr size_t kFramingAllowance = 64 * 1024;
    too_large = false;
    size_t pos = offset;  // relative to off_, which fill() may move
    size_t data = 0;
    auto have = [&](size_t n) {
        while (buf_.size() - off_ < n) {
            if (!fill(static_cast<int>(read_timeout_.count())))
                return false;
        }
        return true;
    };
    auto line = [&](std::string& out) {
        while (true) {
            std::string_view ahead(buf_.data() + off_ + pos, buf_.size() - off_ - pos);
            size_t eol = ahead.find("\r\n");
            if (eol != std::string_view::npos) {
                out.assign(ahead.substr(0, eol));
                pos += eol + 2;
                return true;
            }
            if (buf_.size() - off_ - offset > max_data + kFramingAllowance) {
                too_large = true;
                return false;
            }
            if (!fill(static_cast<int>(read_timeout_.count())))
                return false;
        }
    };
    std::string text;
    while (true) {
        if (!line(text))
            return false;
        size_t size = 0;
        size_t digits = 0;
        for (char c : text) {
            int v = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (v < 0)
                break;
            size = size * 16 + static_cast<size_t>(v);
            ++digits;
            if (size > max_data) {
                too_large = true;
                return false;
            }
        }
        if (digits == 0)
            return false;
        if (size == 0)
            break;
        if (data + size > max_data) {
            too_large = true;
            return false;
        }
        data += size;
        if (!have(pos + size + 2) || buf_.compare(off_ + pos + size, 2, "\r\n") != 0)
            return false;
        pos += size + 2;
    }
    // Trailer lines up to the blank line that ends the body.
    do {
        if (!line(text))
            return false;
    } while (!text.empty());
    body_size = pos - offset;
    return true;
}

void ConnectionStream::limit_request(size_t size) {
    request_limit_ = size;
}

bool ConnectionStream::skip_rest_of_request() {
    size_t left = request_left();
    return left == static_cast<size_t>(-1) || left == 0 || discard(left);
}

void ConnectionStream::refuse(int status, const std::string& reason, const std::string& text) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                         std::to_string(text.size()) + "\r\n" + kSecurityHeaders +
                         "Connection: close\r\n\r\n" + text;
    send_all(answer.data(), answer.size());
    force_close_ = true;
    ::shutdown(sock_, SHUT_WR);
    // A client still sending its body gets a moment to read the answer: closing with its data
    // unread would reset the connection, and the reset can overtake the answer.
    constexpr size_t kMaxDrained = 16 * 1024 * 1024;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    size_t drained = 0;
    char sink[16384];
    while (drained < kMaxDrained) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_io(POLLIN, left))
            break;
        ssize_t n = ::recv(sock_, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        drained += static_cast<size_t>(n);
    }
}

void ConnectionStream::end_of_head() {
    recording_ = false;
    raw_head_ = std::move(record_);
    record_.clear();
}

bool ConnectionStream::pause(std::chrono::milliseconds time) const {
    auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_.load())
            return false;
        auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            left, std::chrono::milliseconds(kSliceMs)));
    }
    return true;
}

void ConnectionStream::set_throttle(long long bytes_per_second) {
    throttle_ = bytes_per_second;
    throttled_sent_ = 0;
    throttle_start_ = std::chrono::steady_clock::now();
}

}  // namespace xybox::server
