// SPDX-License-Identifier: GPL-3.0-or-later
#include "request_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "attempt_limiter.h"

namespace xybox::server {
namespace {

using Clock = std::chrono::steady_clock;

// How often the deadlines are looked at: a connection overstays its deadline by at most this,
// and a held answer goes out at most this late.
constexpr int kTickMs = 100;
// How much the receive buffer grows for each recv call.
constexpr size_t kReadChunk = 16384;
// A refused client gets this long to read its answer before the connection closes: closing with
// its data unread would reset the connection, and the reset can overtake the answer.
constexpr std::chrono::seconds kDrainTime{1};
// The most a refused client may send while draining; once reached, the connection closes without
// waiting out the drain time.
constexpr size_t kMaxDrained = 16 * 1024 * 1024;

// Turns the peer's address into text with inet_ntop and hands it to client_key; if getpeername
// fails it returns an empty key.
std::string peer_key(int sock) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return {};
    char text[64] = {};
    // An address family other than IPv4 or IPv6 leaves text zeroed.
    if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text,
                    sizeof text);
    }
    return client_key(text);
}

// A whole answer sent without waiting for the socket: the gate's thread never blocks on one
// client. Small answers fit the socket's buffer; one that does not is cut, and the connection
// closes anyway.
void send_now(int sock, std::string_view answer) {
    while (!answer.empty()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT makes a full
        // socket buffer fail at once instead of blocking.
        ssize_t n = ::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // A full buffer (EAGAIN) or an error ends the send, and the rest of the answer is dropped.
        if (n <= 0)
            return;
        answer.remove_prefix(static_cast<size_t>(n));
    }
}

// Builds a complete answer whose Content-Length comes from the body, e.g. 9 for "too busy\n"; only
// retry_later adds Retry-After, and every answer closes the connection.
std::string plain_answer(int status, const char* reason, const char* text, bool retry_later) {
    std::string body = text;
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n"
           "Referrer-Policy: same-origin\r\nConnection: close\r\n" +
           (retry_later ? "Retry-After: 5\r\n" : "") + "\r\n" + body;
}

// Said before closing a connection over a limit; best effort, the socket is not waited for.
void refuse_busy(int sock) {
    send_now(sock, plain_answer(503, "Service Unavailable", "too many connections\n", true));
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

}  // namespace

// Both descriptors are optional: if either fails the thread still starts and run sleeps a tick per
// round, and registering the eventfd is what lets wake() cut an epoll_wait short.
RequestGate::RequestGate(Limits limits, Ready ready) : limits_(limits), ready_(std::move(ready)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ >= 0 && wake_fd_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_fd_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &ev);
    }
    // The thread starts last, after every member it reads has been set up.
    thread_ = std::thread([this] { run(); });
}

// The thread is joined before the descriptors close, so it never uses a closed epoll or eventfd.
RequestGate::~RequestGate() {
    stop();
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
    if (epoll_ >= 0)
        ::close(epoll_);
}

// Each write adds 1 to the eventfd counter, which run reads back to zero.
void RequestGate::wake() {
    std::uint64_t one = 1;
    if (wake_fd_ >= 0)
        (void)!::write(wake_fd_, &one, sizeof one);
}

// Counting happens under the mutex because admit runs on the accepting thread.
void RequestGate::admit(int sock, size_t requests_left) {
    WaitingConnection c;
    c.sock = sock;
    c.client = peer_key(sock);
    c.requests_left = requests_left;
    {
        std::lock_guard lock(mutex_);
        // operator[] creates a zero count for a new client; on refusal it is erased again, so
        // refused clients leave no map entries behind.
        size_t& mine = per_client_[c.client];
        // For example, with per_client 32 and 32 connections already open, the 33rd is refused
        // with 503.
        bool over = limits_.per_client > 0 && mine >= limits_.per_client;
        if (stopping_ || over || open_ >= limits_.total) {
            if (mine == 0)
                per_client_.erase(c.client);
            refuse_busy(sock);
            return;
        }
        // These counts are given back by release when the connection closes.
        ++mine;
        ++open_;
        // An idle of 0 marks a fresh connection, which watch puts straight into the Head phase.
        incoming_.push_back({std::move(c), std::chrono::milliseconds(0)});
    }
    wake();
}

void RequestGate::set_per_client(size_t per_client) {
    std::lock_guard lock(mutex_);
    limits_.per_client = per_client;
}

// The buffered bytes are kept, since they may already hold the next request; the leftovers of the
// last request are cleared.
void RequestGate::resume(WaitingConnection connection, std::chrono::milliseconds idle) {
    connection.request_size = 0;
    connection.held_answer.clear();
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            incoming_.push_back(
                {std::move(connection), std::max(idle, std::chrono::milliseconds(1))});
            // Moving leaves the int sock unchanged, so it is set to -1 to mark the hand-over; a
            // still-valid sock below means the gate is stopping and the connection is closed here,
            // with its counts released.
            connection.sock = -1;
        }
    }
    if (connection.sock >= 0)
        close_connection(connection);
    else
        wake();
}

// Held connections skip epoll and go into held_ by due time, in watch on the gate thread.
void RequestGate::hold(WaitingConnection connection, Clock::time_point due) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            incoming_.push_back({std::move(connection), {}, true, due});
            connection.sock = -1;
        }
    }
    if (connection.sock >= 0)
        close_connection(connection);
    else
        wake();
}

// Decrements both counts; a client whose count reaches zero is erased, and open_ never drops below
// zero.
void RequestGate::release(const std::string& client) {
    std::lock_guard lock(mutex_);
    auto it = per_client_.find(client);
    if (it != per_client_.end() && --it->second == 0)
        per_client_.erase(it);
    if (open_ > 0)
        --open_;
}

// Always releases the counts, even when the socket has already been closed or handed over (sock
// -1).
void RequestGate::close_connection(WaitingConnection& connection) {
    if (connection.sock >= 0) {
        ::shutdown(connection.sock, SHUT_RDWR);
        ::close(connection.sock);
        connection.sock = -1;
    }
    release(connection.client);
}

// A second call returns once stopping_ is set and the thread has been joined; the join happens
// outside the lock because run takes the same mutex.
void RequestGate::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable())
            return;
        stopping_ = true;
    }
    wake();
    if (thread_.joinable())
        thread_.join();
}

void RequestGate::watch(Incoming item) {
    if (item.held) {
        held_.emplace(item.due, std::move(item.connection));
        return;
    }
    Entry e;
    e.connection = std::move(item.connection);
    // Each request gets a fresh scanner with the current size limits.
    e.scanner = RequestScanner({limits_.max_head, limits_.max_body});
    const bool kept_alive = item.idle.count() > 0;
    // For example, a resumed connection with idle 5000 ms and nothing buffered waits as Idle for 5
    // s; with bytes buffered it goes straight to Head under the head deadline.
    e.phase = kept_alive && e.connection.buffered.empty() ? Phase::Idle : Phase::Head;
    e.deadline = Clock::now() + (e.phase == Phase::Idle ? item.idle : limits_.head_deadline);
    const int fd = e.connection.sock;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    // A connection that cannot be watched is closed and its counts released.
    if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close_connection(e.connection);
        return;
    }
    // Bytes carried over from the last request count toward max_buffered from the start.
    buffered_ += e.connection.buffered.size();
    Entry& placed = waiting_.insert_or_assign(fd, std::move(e)).first->second;
    // A kept-alive connection may hold the next request already (pipelined).
    if (placed.phase == Phase::Head)
        advance(placed);
}

// Removes fd from epoll before dropping the entry; an unknown fd gives a default connection whose
// sock is -1.
WaitingConnection RequestGate::take(int fd) {
    if (epoll_ >= 0)
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    auto it = waiting_.find(fd);
    if (it == waiting_.end())
        return {};
    WaitingConnection c = std::move(it->second.connection);
    buffered_ -= c.buffered.size();
    waiting_.erase(it);
    return c;
}

// Grows the buffer by kReadChunk, receives into the new tail, then shrinks it to what arrived, so
// buffered_ only counts real bytes.
bool RequestGate::receive(Entry& e) {
    std::string& buf = e.connection.buffered;
    // What one request may hold, and a little of the next one's start.
    const size_t cap = limits_.max_head + limits_.max_body + RequestScanner::kChunkFramingAllowance;
    // With the defaults the cap is 64 KiB + 1 MiB + the scanner's framing allowance; a buffer at
    // the cap returns true, and the scanner decides from there.
    while (buf.size() < cap) {
        size_t old = buf.size();
        buf.resize(old + kReadChunk);
        ssize_t n = ::recv(e.connection.sock, buf.data() + old, kReadChunk, MSG_DONTWAIT);
        buf.resize(old + static_cast<size_t>(n > 0 ? n : 0));
        buffered_ += buf.size() - old;
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        // recv returning 0 means the peer closed its side; any error other than EAGAIN also
        // reports closed.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// Only the write side is shut, so what the client still sends can be read and dropped; the
// buffer's memory is freed, and a 503 also carries Retry-After.
void RequestGate::refuse(Entry& e, int status, const char* reason, const char* text) {
    send_now(e.connection.sock, plain_answer(status, reason, text, status == 503));
    ::shutdown(e.connection.sock, SHUT_WR);
    buffered_ -= e.connection.buffered.size();
    e.connection.buffered.clear();
    e.connection.buffered.shrink_to_fit();
    e.phase = Phase::Draining;
    e.deadline = Clock::now() + kDrainTime;
}

bool RequestGate::advance(Entry& e) {
    using Status = RequestScanner::Status;
    const int fd = e.connection.sock;
    // An Idle connection with no bytes yet keeps its idle deadline.
    if (e.phase == Phase::Idle) {
        if (e.connection.buffered.empty())
            return false;
        // The next request has begun: from now on it has the head's deadline.
        e.phase = Phase::Head;
        e.deadline = Clock::now() + limits_.head_deadline;
    }
    // The scanner is given the whole buffer every time and tracks its own progress in it.
    Status status = e.scanner.scan(e.connection.buffered);
    if (e.phase == Phase::Head && e.scanner.head_complete()) {
        e.phase = Phase::Body;
        // When the head and body finish in one call the status is Complete, and this deadline
        // never comes into play.
        e.deadline = Clock::now() + limits_.body_deadline;
        // A client that asked may send its body now; httplib's own "100 Continue" is left out
        // (ConnectionStream), so it gets exactly one.
        if (status == Status::NeedMore && e.scanner.framing().expects_continue)
            send_now(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    switch (status) {
        case Status::NeedMore:
            return false;
        case Status::Complete: {
            // take comes before ready_, so the connection has left epoll and buffered_ before the
            // callback owns it.
            const size_t size = e.scanner.request_size();
            WaitingConnection c = take(fd);
            c.request_size = size;
            ready_(std::move(c));
            return true;
        }
        case Status::HeadTooLarge:
            refuse(e, 431, "Request Header Fields Too Large", "request header fields too large\n");
            break;
        case Status::BodyTooLarge:
            refuse(e, 413, "Payload Too Large", "request body too large\n");
            break;
        case Status::BadFraming:
            refuse(e, 400, "Bad Request", "bad request\n");
            break;
        case Status::BadChunk:
            refuse(e, 400, "Bad Request", "bad chunked body\n");
            break;
        case Status::Unsupported:
            refuse(e, 501, "Not Implemented", "transfer coding not implemented\n");
            break;
    }
    // A refused entry stays watched in the Draining phase, so false is returned.
    return false;
}

void RequestGate::on_readable(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end())
        return;
    Entry& e = it->second;
    if (e.phase == Phase::Draining) {
        // Reads and drops until the socket is empty (return and wait for more), or until end of
        // file, an error or kMaxDrained bytes, after which the connection closes.
        char sink[16384];
        while (true) {
            ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            // n == 0 (the peer closed) falls through to the break below.
            if (n > 0 && (e.drained += static_cast<size_t>(n)) < kMaxDrained)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            break;  // the client closed (or sent more than is worth reading): done
        }
        WaitingConnection c = take(fd);
        close_connection(c);
        return;
    }
    // The global byte limit is checked after receiving and before parsing; advance runs before the
    // closed check, so a complete request that came with the peer's close is still handed out.
    bool open = receive(e);
    if (buffered_ > limits_.max_buffered) {
        refuse(e, 503, "Service Unavailable", "too busy\n");
        return;
    }
    // A request that arrived whole is served even when the client closed its sending side.
    if (advance(e) || e.phase == Phase::Draining || open)
        return;
    WaitingConnection c = take(fd);
    close_connection(c);
}

// Swapping under the lock lets watch run on the queued items without holding the mutex.
void RequestGate::take_incoming(std::vector<Incoming>& incoming) {
    incoming.clear();
    std::lock_guard lock(mutex_);
    incoming.swap(incoming_);
}

void RequestGate::run() {
    std::vector<Incoming> incoming;
    epoll_event events[256];
    auto next_scan = Clock::now();
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
        }
        // The 100 ms timeout lets deadlines and held answers be checked even when no socket is
        // active.
        int n = epoll_ >= 0 ? ::epoll_wait(epoll_, events, 256, kTickMs) : 0;
        if (epoll_ < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == wake_fd_) {
                // Reading resets the eventfd counter, so it stops reporting readable.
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
        // held_ is ordered by due time, so every due answer sits at the front.
        while (!held_.empty() && held_.begin()->first <= now) {
            WaitingConnection c = std::move(held_.begin()->second);
            held_.erase(held_.begin());
            ready_(std::move(c));
        }
        // Late connections are collected first, because take erases from waiting_ and would
        // invalidate the loop over it.
        if (now >= next_scan) {
            next_scan = now + std::chrono::milliseconds(kTickMs);
            std::vector<int> late;
            for (const auto& [fd, e] : waiting_) {
                if (e.deadline <= now)
                    late.push_back(fd);
            }
            for (int fd : late) {
                WaitingConnection c = take(fd);
                close_connection(c);
            }
        }
    }
    // On stop, every connection still here is closed: the waiting ones, the held ones, and those
    // queued before stopping_ was set but not yet watched.
    std::vector<int> left;
    for (const auto& [fd, e] : waiting_)
        left.push_back(fd);
    for (int fd : left) {
        WaitingConnection c = take(fd);
        close_connection(c);
    }
    for (auto& [due, c] : held_)
        close_connection(c);
    held_.clear();
    take_incoming(incoming);
    for (auto& item : incoming)
        close_connection(item.connection);
}

}  // namespace xybox::server
