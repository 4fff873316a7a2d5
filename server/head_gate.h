// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where every connection waits until the head of its next request has arrived, before any worker
// sees it. One thread watches all waiting connections (epoll), so a client that opens many
// connections and never finishes a head (a slow-loris attack) ties up no worker: the workers only
// ever get requests whose head is complete. A head must arrive whole within a deadline however
// slowly its bytes trickle in, and one client address may hold only so many connections.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace xybox::server {

// One accepted connection between requests.
struct WaitingConnection {
    int sock = -1;
    std::string buffered;  // bytes received and not yet handled (the next head, or part of it)
    std::string client;    // client_key of its address
    size_t requests_left = 0;
};

class HeadGate {
  public:
    struct Limits {
        size_t max_head = 64 * 1024;  // past this the head goes to a worker to be refused
        std::chrono::milliseconds head_deadline{10000};  // from the first byte to the blank line
        size_t per_client = 32;  // connections one client address may hold open at once
        size_t total = 16384;    // connections the server holds open at once
    };
    using Ready = std::function<void(WaitingConnection)>;

    // `ready` is called (on the gate's thread) with each connection whose head is complete or
    // too large; it must not block.
    HeadGate(Limits limits, Ready ready);
    ~HeadGate();
    HeadGate(const HeadGate&) = delete;
    HeadGate& operator=(const HeadGate&) = delete;

    // A freshly accepted connection. Over a limit it is answered 503 and closed at once.
    void admit(int sock, size_t requests_left);
    // Changes the connections one client address may hold (0: no limit); for a server behind a
    // front, whose connections all come from the front's address.
    void set_per_client(size_t per_client);
    // A connection kept alive after an answer: it may stay silent for `idle`, then its next
    // head must be complete within the head deadline.
    void resume(WaitingConnection connection, std::chrono::milliseconds idle);
    // The connection (handed out by `ready`) is closed: its place under the limits is free.
    void release(const std::string& client);
    // Closes every connection waiting here and ends the thread; idempotent.
    void stop();

  private:
    struct Entry {
        WaitingConnection connection;
        std::chrono::steady_clock::time_point deadline;
        bool idle = false;  // waiting for the first byte of a kept-alive connection's next head
    };
    struct Incoming {
        WaitingConnection connection;
        std::chrono::milliseconds idle{0};
    };

    void run();
    void take_incoming(std::vector<Incoming>& incoming);
    void watch(Incoming item);
    void on_readable(int fd);
    // Hands the connection out when its buffer holds a whole head (or more than a head may hold).
    bool hand_out_if_ready(Entry& entry);
    void drop(int fd);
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

    std::unordered_map<int, Entry> waiting_;  // the gate thread's own
    std::thread thread_;
};

}  // namespace xybox::server
