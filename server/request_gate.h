// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where every connection waits until its next request has arrived whole, head and body, before
// any worker sees it. One thread watches all waiting connections (epoll), so a client that opens
// many connections and trickles a head or a body (a slow-loris attack) ties up no worker: the
// workers only ever get requests that are complete, and parse them from memory. A head must
// arrive whole within a deadline however slowly its bytes trickle in, its body within another,
// and one client address may hold only so many connections. Requests that break the limits are
// refused here, and answers that must wait (a slowed-down login) wait here, not in a worker.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "request_scanner.h"

namespace xybox::server {

// One accepted connection between requests.
struct WaitingConnection {
    int sock = -1;
    std::string buffered;  // bytes received and not yet handled (the next request, or part of it)
    std::string client;    // client_key of its address
    size_t requests_left = 0;
    // Set when handed out for a request: its first request_size bytes of `buffered` are the
    // whole request.
    size_t request_size = 0;
    // Set when handed out for an answer that was held back: it goes out as it is, then the
    // connection is kept (keep_after) or closed.
    std::string held_answer;
    bool keep_after = false;
};

class RequestGate {
  public:
    struct Limits {
        size_t max_head = 64 * 1024;                     // a longer head is answered 431
        size_t max_body = 1024 * 1024;                   // a longer body is answered 413
        std::chrono::milliseconds head_deadline{10000};  // from the first byte to the blank line
        std::chrono::milliseconds body_deadline{10000};  // from the blank line to the body's end
        size_t per_client = 32;  // connections one client address may hold open at once
        size_t total = 16384;    // connections the server holds open at once
        // Bytes of unfinished requests held at once; a connection that would go past it is
        // answered 503, so clients sending large bodies slowly cannot use up the memory.
        size_t max_buffered = 256 * 1024 * 1024;
    };
    using Ready = std::function<void(WaitingConnection)>;

    // `ready` is called (on the gate's thread) with each connection whose request is complete,
    // or whose held answer is due; it must not block.
    RequestGate(Limits limits, Ready ready);
    ~RequestGate();
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    // A freshly accepted connection. Over a limit it is answered 503 and closed at once.
    void admit(int sock, size_t requests_left);
    // Changes the connections one client address may hold (0: no limit); for a server behind a
    // front, whose connections all come from the front's address.
    void set_per_client(size_t per_client);
    // A connection kept alive after an answer: it may stay silent for `idle`, then its next
    // request must arrive within the deadlines.
    void resume(WaitingConnection connection, std::chrono::milliseconds idle);
    // A connection whose answer (connection.held_answer) must not go out before `due`: it waits
    // here and goes back to `ready` then.
    void hold(WaitingConnection connection, std::chrono::steady_clock::time_point due);
    // The connection (handed out by `ready`) is closed: its place under the limits is free.
    void release(const std::string& client);
    // Closes every connection waiting here and ends the thread; idempotent.
    void stop();

  private:
    using Clock = std::chrono::steady_clock;
    enum class Phase {
        Idle,      // a kept-alive connection before the first byte of its next request
        Head,      // receiving the head
        Body,      // receiving the body
        Draining,  // refused: its answer is sent, what the client still sends is read and dropped
    };
    struct Entry {
        WaitingConnection connection;
        Clock::time_point deadline;
        Phase phase = Phase::Head;
        RequestScanner scanner;
        size_t drained = 0;
    };
    struct Incoming {
        WaitingConnection connection;
        std::chrono::milliseconds idle{0};
        bool held = false;
        Clock::time_point due{};
    };

    void run();
    void take_incoming(std::vector<Incoming>& incoming);
    void watch(Incoming item);
    void on_readable(int fd);
    // Reads what the socket has, up to what one request may hold; false when the peer closed
    // the connection or it failed.
    bool receive(Entry& entry);
    // Looks at the bytes received: hands a complete request out, refuses a bad one, moves the
    // deadlines on. True when the entry left the gate's watch (handed out or closed).
    bool advance(Entry& entry);
    void refuse(Entry& entry, int status, const char* reason, const char* text);
    // Stops watching fd and hands its connection over (the socket stays open).
    WaitingConnection take(int fd);
    void close_connection(WaitingConnection& connection);
    void wake();

    Limits limits_;
    Ready ready_;
    int epoll_ = -1;
    int wake_fd_ = -1;

    std::mutex mutex_;  // guards what follows up to the thread
    std::vector<Incoming> incoming_;
    std::unordered_map<std::string, size_t> per_client_;
    size_t open_ = 0;
    bool stopping_ = false;

    // The gate thread's own.
    std::unordered_map<int, Entry> waiting_;
    std::multimap<Clock::time_point, WaitingConnection> held_;
    size_t buffered_ = 0;  // bytes in the buffers of waiting_
    std::thread thread_;
};

}  // namespace xybox::server
