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

// Each recv asks for up to this many bytes; the buffer is grown by the full chunk first and then
// cut back to what actually arrived.
constexpr size_t kReadChunk = 16384;
// Compared byte for byte with what httplib passes to write(), so only this exact interim answer is
// swallowed.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Slices of every wait, so a stopping server never waits out a long time-out.
constexpr int kSliceMs = 50;

// For a family other than IPv4 or IPv6, ip becomes empty and port keeps the value it had.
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

// Polls in kSliceMs slices until the socket is ready, the deadline passes, poll fails with
// anything but EINTR, or the server stops. The deadline is checked after each poll, so a timeout
// of 0 still waits one 50 ms slice, and 120 ms means up to three slices. Any reported event counts
// as ready, so a hang-up or error also returns true and shows up in the next recv or send.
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

// Bytes already buffered count as readable without touching the socket.
bool ConnectionStream::is_readable() const {
    return off_ < buf_.size() || wait_io(POLLIN, read_timeout_);
}

bool ConnectionStream::is_writable() const {
    return wait_io(POLLOUT, write_timeout_);
}

// Compacts the buffer before appending, so handed-out bytes do not pile up. It returns false on
// timeout, stop, end of stream or error, and in every case the buffer is left at its old length.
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

// The all-ones value means no request has been started, so there is no limit. Otherwise it returns
// what is left, or 0 once that much has been consumed.
size_t ConnectionStream::request_left() const {
    if (request_limit_ == static_cast<size_t>(-1))
        return request_limit_;
    return request_limit_ > request_consumed_ ? request_limit_ - request_consumed_ : 0;
}

// Clipping to the request's remaining bytes is what gives httplib end of stream at the request
// boundary. At most what is buffered is returned, so a caller may get fewer bytes than it asked
// for.
ssize_t ConnectionStream::read(char* ptr, size_t size) {
    size = std::min(size, request_left());
    if (size == 0)
        return 0;
    if (off_ >= buf_.size()) {
        buf_.clear();
        off_ = 0;
        // Returns -1 on timeout or stop. The fill(0) that follows only runs once the socket is
        // readable, and it returns 0 when the peer has closed.
        if (!wait_io(POLLIN, read_timeout_))
            return -1;
        if (!fill(0))
            return 0;
    }
    size_t n = std::min(size, buf_.size() - off_);
    std::copy_n(buf_.data() + off_, n, ptr);
    // Until end_of_head(), every byte handed out is also copied into record_, which yields the
    // head exactly as it was sent.
    if (recording_)
        record_.append(buf_.data() + off_, n);
    off_ += n;
    request_consumed_ += n;
    return static_cast<ssize_t>(n);
}

bool ConnectionStream::peek(size_t n, std::string& out) {
    // The read time-out applies to each fill, so a peer that trickles bytes can keep this waiting
    // longer than one time-out. Neither off_ nor request_consumed_ moves here.
    while (buf_.size() - off_ < n) {
        if (!fill(static_cast<int>(read_timeout_.count())))
            return false;
    }
    out.assign(buf_.data() + off_, n);
    return true;
}

// Counts toward the request like read() does, but nothing is recorded.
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

// Returns the count sent so far if at least one byte went out, otherwise -1. MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE.
ssize_t ConnectionStream::send_all(const char* ptr, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (!wait_io(POLLOUT, write_timeout_))
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            // EAGAIN goes back to wait_io, so the loop sleeps in poll instead of spinning.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    // The gate has said "100 Continue" already when the client was waiting for it; when the
    // body came anyway there is nothing to say. Either way httplib's own is one too many.
    if (request_consumed_ > 0 && std::string_view(ptr, size) == kContinue)
        return static_cast<ssize_t>(size);
    // Kept whole until take_held_answer(); nothing reaches the socket meanwhile.
    if (held_) {
        held_answer_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    if (throttle_ <= 0)
        return send_all(ptr, size);
    // Small slices on a schedule: the client sees a steady trickle and can give up in the
    // middle, which is what download-cancel tests need.
    size_t slice = static_cast<size_t>(std::max<long long>(1, throttle_ / 20));
    size_t done = 0;
    while (done < size) {
        // The time at which throttled_sent_ bytes would have left at the set rate since
        // set_throttle(). At 1000 bytes/s with 150 sent, that is 150 ms after the start. A writer
        // that fell behind gets its next slices out at once.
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

// ip and port stay untouched when getpeername fails.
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

// Only bytes not yet handed out are returned, and the stream is left empty.
std::string ConnectionStream::take_unread() {
    std::string rest = buf_.substr(off_);
    buf_.clear();
    off_ = 0;
    return rest;
}

// recording_ starts here, so the head is captured from the very next read().
void ConnectionStream::begin_request(size_t size) {
    request_consumed_ = 0;
    request_limit_ = size;
    held_ = false;
    held_until_ = {};
    held_answer_.clear();
    recording_ = true;
    record_.clear();
    raw_head_.clear();
    throttle_ = 0;
    force_close_ = false;
}

bool ConnectionStream::skip_rest_of_request() {
    size_t left = request_left();
    // With no limit, or nothing left, this returns true without reading. Otherwise discard waits
    // for the peer to deliver the rest.
    return left == static_cast<size_t>(-1) || left == 0 || discard(left);
}

void ConnectionStream::end_of_head() {
    recording_ = false;
    raw_head_ = std::move(record_);
    // A moved-from string has no guaranteed content; clearing it gives the next recording a known
    // empty start.
    record_.clear();
}

bool ConnectionStream::pause(std::chrono::milliseconds time) const {
    auto until = std::chrono::steady_clock::now() + time;
    // Sleeps in kSliceMs steps so that a stop is noticed within one slice.
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_.load())
            return false;
        auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            left, std::chrono::milliseconds(kSliceMs)));
    }
    return true;
}

void ConnectionStream::hold_answer(std::chrono::steady_clock::time_point until) {
    held_ = true;
    // With several calls, the latest time wins.
    held_until_ = std::max(held_until_, until);
}

void ConnectionStream::set_throttle(long long bytes_per_second) {
    // Restarts the schedule from now, so bytes sent before this call do not count against the new
    // rate.
    throttle_ = bytes_per_second;
    throttled_sent_ = 0;
    throttle_start_ = std::chrono::steady_clock::now();
}

}  // namespace xybox::server
