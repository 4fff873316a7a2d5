#pragma once
// The socket side of every connection the server accepts. httplib parses requests from it, and
// it keeps what httplib hides: the request head exactly as the client sent it (header order and
// letter case intact), so that test mode can show a client's header list as it went over the
// wire. It also paces writes when a test asks for a slow body.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>

namespace xybox::server {

class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(int sock, std::chrono::milliseconds read_timeout,
                     std::chrono::milliseconds write_timeout, const std::atomic<bool>& stopping);
    ConnectionStream(const ConnectionStream&) = delete;
    ConnectionStream& operator=(const ConnectionStream&) = delete;

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return sock_; }

    // Keep-alive wait for the next request; false on time-out, peer close or server stop.
    bool wait_for_request(std::chrono::milliseconds timeout);

    // Starts a new request: clears the recorded head and the per-request settings.
    void begin_request();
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

  private:
    bool fill(int timeout_ms);
    bool wait_io(short events, std::chrono::milliseconds timeout) const;
    ssize_t send_all(const char* ptr, size_t size);

    int sock_;
    std::chrono::milliseconds read_timeout_;
    std::chrono::milliseconds write_timeout_;
    const std::atomic<bool>& stopping_;
    std::string buf_;
    size_t off_ = 0;
    bool recording_ = false;
    std::string record_;
    std::string raw_head_;
    long long throttle_ = 0;
    long long throttled_sent_ = 0;
    std::chrono::steady_clock::time_point throttle_start_;
    bool force_close_ = false;
};

}  // namespace xybox::server
