// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// httplib's server with our own connection handling: httplib only accepts; every connection then
// waits in the RequestGate until its next request (head and body) is complete, and only then goes
// to a worker of our own, served through a ConnectionStream from memory (so handlers can reach
// the raw request head, throttle or hold back their answer and read the body ahead of httplib).
// Connections that trickle a request hold no worker, nor do answers held back. Stopping is
// prompt: every wait is sliced and watches one flag.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connection_stream.h"
#include "request_gate.h"

namespace xybox::server {

class BoxHttpServer : public httplib::Server {
  public:
    // Largest request head (request line and header lines) and body the server takes. Larger
    // ones are answered 431 or 413 by the gate before more is kept: httplib itself would buffer
    // a header line or a chunked body of any size, and skips an oversized body by reading it.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    static constexpr size_t kMaxBodyBytes = 1024 * 1024;

    // A request head must be complete this long after its first byte, however it trickles in,
    // and its body this long after the head.
    static constexpr std::chrono::seconds kHeadDeadline{10};
    static constexpr std::chrono::seconds kBodyDeadline{10};
    // Connections one client address may hold open at once (an IPv6 client: its /64); more
    // than a browser or the box ever opens, far fewer than the connections the server holds.
    static constexpr size_t kMaxConnectionsPerClient = 32;

    BoxHttpServer();
    ~BoxHttpServer() override;

    // The stream of the request being handled on this thread (null outside a handler).
    static ConnectionStream* current_stream();

    // Connections one client address may hold at once (0: no limit).
    void set_max_connections_per_client(size_t count) { gate_->set_per_client(count); }

    // Stops accepting, ends keep-alive waits and slow answers, and lets listen return.
    void shut_down();

    // httplib's, after a longer queue of connections waiting to be accepted: httplib listens
    // with a queue of 5, and a burst of connections (from many clients, or one client opening
    // many) overflows it while the accepting thread waits for a core; each connection over it
    // has its SYN dropped and waits a second or more.
    bool listen_after_bind();
    static constexpr int kListenBacklog = 1024;

  private:
    // Called by httplib's accepting side: hands the socket to the gate and returns at once.
    bool process_and_close_socket(int sock) override;
    // One request of a connection whose request has arrived (or its held answer, now due); the
    // connection then goes back to the gate (kept alive) or is closed.
    void serve(WaitingConnection connection);
    void work(std::stop_token stop);
    void stop_workers();

    std::atomic<bool> stopping_{false};
    std::mutex ready_mutex_;
    std::condition_variable_any ready_cv_;
    std::deque<WaitingConnection> ready_;
    std::unique_ptr<RequestGate> gate_;
    std::vector<std::jthread> workers_;
};

}  // namespace xybox::server
