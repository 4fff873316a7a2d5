// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The socket side of every connection the server accepts. httplib parses requests from it, and
// it keeps what httplib hides: the request head exactly as the client sent it (header order and
// letter case intact), so that test mode can show a client's header list as it went over the
// wire. It also paces writes when a test asks for a slow body, and keeps an answer that must
// wait.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>

namespace xybox::server {

class ConnectionStream final : public httplib::Stream {
  public:
    // `buffered`: bytes already received on the socket (the head the gate waited for).
    ConnectionStream(int sock, std::chrono::milliseconds read_timeout,
                     std::chrono::milliseconds write_timeout, const std::atomic<bool>& stopping,
                     std::string buffered = {});
    ConnectionStream(const ConnectionStream&) = delete;
    ConnectionStream& operator=(const ConnectionStream&) = delete;

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return sock_; }

    // What was received and not handed out yet (the start of a next request), taken away.
    std::string take_unread();

    // Starts a new request of `size` bytes at the start of what is unread (the gate waited for
    // all of them): clears the recorded head and the per-request settings. Reads beyond the
    // request return end of stream, so a body without a length cannot run on and pipelined
    // requests are not eaten as a body.
    void begin_request(size_t size);
    // Consumes what httplib left unread of the request's body, so the next request starts where
    // it should.
    bool skip_rest_of_request();
    // Called once httplib has read the head: what was consumed so far is the raw head.
    void end_of_head();
    const std::string& raw_head() const { return raw_head_; }

    // Copies the next n unread bytes without consuming them (the request body, before httplib
    // reads it). False when the peer does not deliver them in time.
    bool peek(size_t n, std::string& out);
    // Consumes n bytes (a body the server answered without letting httplib read it).
    bool discard(size_t n);

    // Writes at most bytes_per_second from now on for this request (0: full speed).
    void set_throttle(long long bytes_per_second);
    // The connection is closed after the current answer (its state is not trusted any more).
    void force_close() { force_close_ = true; }
    bool closing() const { return force_close_; }

    // Sleeps, cut short when the server stops; false when it was cut short.
    bool pause(std::chrono::milliseconds time) const;

    // The answer to this request must not go out before `until`: what is written from now on
    // is kept, and the server sends it then without a worker waiting for it.
    void hold_answer(std::chrono::steady_clock::time_point until);
    bool answer_held() const { return held_; }
    std::chrono::steady_clock::time_point held_until() const { return held_until_; }
    std::string take_held_answer() { return std::move(held_answer_); }

  private:
    bool fill(int timeout_ms);
    size_t request_left() const;
    bool wait_io(short events, std::chrono::milliseconds timeout) const;
    ssize_t send_all(const char* ptr, size_t size);

    int sock_;
    std::chrono::milliseconds read_timeout_;
    std::chrono::milliseconds write_timeout_;
    const std::atomic<bool>& stopping_;
    std::string buf_;  // bytes received; those from off_ on are not handed out yet
    size_t off_ = 0;
    size_t request_consumed_ = 0;                     // bytes of this request handed out
    size_t request_limit_ = static_cast<size_t>(-1);  // bytes of this request, from its start
    bool recording_ = false;
    std::string record_;
    std::string raw_head_;
    long long throttle_ = 0;
    long long throttled_sent_ = 0;
    std::chrono::steady_clock::time_point throttle_start_;
    bool force_close_ = false;
    bool held_ = false;
    std::chrono::steady_clock::time_point held_until_;
    std::string held_answer_;
};

}  // namespace xybox::server
