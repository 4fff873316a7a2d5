// SPDX-License-Identifier: GPL-3.0-or-later
#include "head_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "attempt_limiter.h"

namespace xybox::server {
namespace {

using Clock = std::chrono::steady_clock;

// How often the deadlines are looked at: a connection overstays its deadline by at most this.
constexpr int kTickMs = 100;
// Each non-blocking recv asks for up to this many bytes.
constexpr size_t kReadChunk = 16384;

// Returns an empty key if getpeername fails. For a family other than IPv4 or IPv6, an empty text
// goes to client_key.
std::string peer_key(int sock) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return {};
    char text[64] = {};
    if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text,
                    sizeof text);
    }
    return client_key(text);
}

// Said before closing a connection over a limit; best effort, the socket is not waited for.
void refuse_busy(int sock) {
    // Content-Length 21 is the body "too many connections" (20 characters) plus its newline.
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 21\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n"
        "Referrer-Policy: same-origin\r\nConnection: close\r\nRetry-After: 5\r\n\r\n"
        "too many connections\n";
    ::send(sock, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

// Only CRLF CRLF ends a head; a head ended by bare newlines waits for max_head or its deadline.
bool head_complete(const std::string& buffered) {
    return buffered.find("\r\n\r\n") != std::string::npos;
}

}  // namespace

// The eventfd is registered with epoll so that wake() interrupts epoll_wait. If either descriptor
// failed, run() still loops, sleeping one tick at a time. The thread starts last, once every
// member it reads has been set.
HeadGate::HeadGate(Limits limits, Ready ready) : limits_(limits), ready_(std::move(ready)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ >= 0 && wake_fd_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_fd_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &ev);
    }
    thread_ = std::thread([this] { run(); });
}

// stop() joins the thread before the descriptors it uses are closed.
HeadGate::~HeadGate() {
    stop();
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
    if (epoll_ >= 0)
        ::close(epoll_);
}

// Adds 1 to the eventfd counter; run() reads it back to zero.
void HeadGate::wake() {
    std::uint64_t one = 1;
    if (wake_fd_ >= 0)
        (void)!::write(wake_fd_, &one, sizeof one);
}

// The limits are checked and the counts raised under one lock, so concurrent admits cannot both
// slip under a limit. A per_client of 0 means no per-client limit.
void HeadGate::admit(int sock, size_t requests_left) {
    WaitingConnection c;
    c.sock = sock;
    c.client = peer_key(sock);
    c.requests_left = requests_left;
    {
        std::lock_guard lock(mutex_);
        size_t& mine = per_client_[c.client];
        bool over = limits_.per_client > 0 && mine >= limits_.per_client;
        if (stopping_ || over || open_ >= limits_.total) {
            // operator[] created the entry; it is erased so a refused client leaves nothing
            // behind.
            if (mine == 0)
                per_client_.erase(c.client);
            refuse_busy(sock);
            return;
        }
        ++mine;
        ++open_;
        // An idle of 0 marks the connection as fresh, so watch() gives it the head deadline.
        incoming_.push_back({std::move(c), std::chrono::milliseconds(0)});
    }
    wake();
}

// Affects later admits only; connections already counted stay open.
void HeadGate::set_per_client(size_t per_client) {
    std::lock_guard lock(mutex_);
    limits_.per_client = per_client;
}

void HeadGate::resume(WaitingConnection connection, std::chrono::milliseconds idle) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            incoming_.push_back({std::move(connection), idle});
            // Moving leaves the int sock unchanged, so it is set to -1 to mark the connection as
            // queued. Only a connection refused because of stopping is still open below, and it
            // gets closed and its counts released.
            connection.sock = -1;
        }
    }
    if (connection.sock >= 0)
        close_connection(connection);
    else
        wake();
}

// Drops the client's entry when its count reaches zero; open_ is kept from wrapping below zero.
void HeadGate::release(const std::string& client) {
    std::lock_guard lock(mutex_);
    auto it = per_client_.find(client);
    if (it != per_client_.end() && --it->second == 0)
        per_client_.erase(it);
    if (open_ > 0)
        --open_;
}

// The counts are released even when the socket has already been handed away (sock -1).
void HeadGate::close_connection(WaitingConnection& connection) {
    if (connection.sock >= 0) {
        ::shutdown(connection.sock, SHUT_RDWR);
        ::close(connection.sock);
        connection.sock = -1;
    }
    release(connection.client);
}

void HeadGate::stop() {
    {
        std::lock_guard lock(mutex_);
        // A second stop after the thread was joined does nothing.
        if (stopping_ && !thread_.joinable())
            return;
        stopping_ = true;
    }
    wake();
    if (thread_.joinable())
        thread_.join();
}

void HeadGate::watch(Incoming item) {
    Entry e;
    e.connection = std::move(item.connection);
    const bool fresh = item.idle.count() == 0;
    // Fresh connections, and resumed ones that already hold bytes of a next request, get the head
    // deadline; a resumed connection with nothing buffered gets its idle time. For example,
    // resuming with 5 s idle and an empty buffer sets the deadline to now+5 s until on_readable
    // sees bytes.
    e.idle = !fresh && e.connection.buffered.empty();
    e.deadline = Clock::now() + (e.idle ? item.idle : limits_.head_deadline);
    // A pipelined head may already be complete, in which case it is handed out without ever being
    // registered.
    if (hand_out_if_ready(e))
        return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = e.connection.sock;
    // If registration fails, the connection is closed and its counts are released.
    if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, e.connection.sock, &ev) != 0) {
        close_connection(e.connection);
        return;
    }
    int fd = e.connection.sock;
    waiting_.emplace(fd, std::move(e));
}

bool HeadGate::hand_out_if_ready(Entry& e) {
    // An over-long head is passed on too, leaving the answer to whoever receives it.
    if (!head_complete(e.connection.buffered) && e.connection.buffered.size() < limits_.max_head)
        return false;
    // Called on the gate thread. Setting sock to -1 means the entry no longer owns the socket, so
    // closing it later cannot close the handed-out connection.
    ready_(std::move(e.connection));
    e.connection.sock = -1;
    return true;
}

// Done before the fd is closed or handed out, so this epoll reports nothing more for it.
void HeadGate::drop(int fd) {
    if (epoll_ >= 0)
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void HeadGate::on_readable(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end())
        return;
    Entry& e = it->second;
    std::string& buf = e.connection.buffered;
    bool closed = false;
    // Reads until EAGAIN, end of stream, an error, or the buffer passing max_head.
    while (buf.size() <= limits_.max_head) {
        size_t old = buf.size();
        buf.resize(old + kReadChunk);
        ssize_t n = ::recv(fd, buf.data() + old, kReadChunk, MSG_DONTWAIT);
        buf.resize(old + static_cast<size_t>(n > 0 ? n : 0));
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        // n == 0 means the peer ended the stream; any errno other than EAGAIN or EWOULDBLOCK is
        // treated as closed too.
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    if (e.idle && !buf.empty()) {
        // The next head has begun: from now on it has the head deadline.
        e.idle = false;
        e.deadline = Clock::now() + limits_.head_deadline;
    }
    // A complete head is handed out even if the peer closed right after sending it. The entry is
    // moved out first because erase destroys it.
    if (head_complete(buf) || buf.size() >= limits_.max_head) {
        drop(fd);
        Entry taken = std::move(e);
        waiting_.erase(it);
        hand_out_if_ready(taken);
        return;
    }
    if (closed) {
        drop(fd);
        close_connection(e.connection);
        waiting_.erase(it);
    }
}

// Swapping keeps the lock short; watch() then runs outside it.
void HeadGate::take_incoming(std::vector<Incoming>& incoming) {
    incoming.clear();
    std::lock_guard lock(mutex_);
    incoming.swap(incoming_);
}

void HeadGate::run() {
    std::vector<Incoming> incoming;
    epoll_event events[256];
    auto next_scan = Clock::now();
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
        }
        // On error epoll_wait returns -1, and the event loop below is skipped.
        int n = epoll_ >= 0 ? ::epoll_wait(epoll_, events, 256, kTickMs) : 0;
        if (epoll_ < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == wake_fd_) {
                std::uint64_t count;
                (void)!::read(wake_fd_, &count, sizeof count);
                continue;
            }
            on_readable(events[i].data.fd);
        }
        take_incoming(incoming);
        for (auto& item : incoming)
            watch(std::move(item));
        auto now = Clock::now();
        // Deadlines are scanned at most once per tick, which is why a connection can overstay by
        // up to kTickMs.
        if (now >= next_scan) {
            next_scan = now + std::chrono::milliseconds(kTickMs);
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (it->second.deadline > now) {
                    ++it;
                    continue;
                }
                drop(it->first);
                close_connection(it->second.connection);
                it = waiting_.erase(it);
            }
        }
    }
    // Once stopping_ is set, admit and resume queue nothing more, so the final take_incoming
    // collects everything that is left, and every count gets released.
    for (auto& [fd, e] : waiting_) {
        drop(fd);
        close_connection(e.connection);
    }
    waiting_.clear();
    take_incoming(incoming);
    for (auto& item : incoming)
        close_connection(item.connection);
}

}  // namespace xybox::server
