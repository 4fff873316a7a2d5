// SPDX-License-Identifier: GPL-3.0-or-later
#include "box_http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string_view>

namespace xybox::server {
namespace {

thread_local ConnectionStream* t_current_stream = nullptr;

// Slow answers each hold a worker, so the pool is larger than httplib's default; a test that
// throttles a download must not starve the control calls. Connections between requests wait in
// the gate and hold none.
constexpr size_t kWorkers = 64;
// httplib's own pool only passes accepted sockets on to the gate.
constexpr size_t kAcceptHandlers = 2;

// Every held connection is a descriptor: the soft limit goes up to what the system allows.
void raise_descriptor_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

BoxHttpServer::BoxHttpServer() {
    raise_descriptor_limit();
    // httplib takes ownership of the queue it is handed and deletes it when listening ends.
    new_task_queue = [] {
        return std::make_unique<httplib::ThreadPool>(kAcceptHandlers).release();
    };
    // The connection loop refuses larger bodies first; this keeps httplib's own check in line.
    set_payload_max_length(kMaxBodyBytes);
    // httplib's default shares the port with any other process that asks (SO_REUSEPORT): a second
    // server started on the same port would silently take half the requests, with another site
    // and other members. Only a restart may take the port of a server that has just ended.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Browsers showing member pages must not guess types, frame them elsewhere, or tell other
    // sites which page a member came from.
    set_default_headers({{"X-Content-Type-Options", "nosniff"},
                         {"X-Frame-Options", "SAMEORIGIN"},
                         {"Referrer-Policy", "same-origin"}});
    RequestGate::Limits limits;
    limits.max_head = kMaxHeadBytes;
    limits.max_body = kMaxBodyBytes;
    limits.head_deadline = kHeadDeadline;
    limits.body_deadline = kBodyDeadline;
    limits.per_client = kMaxConnectionsPerClient;
    gate_ = std::make_unique<RequestGate>(limits, [this](WaitingConnection c) {
        {
            std::lock_guard lock(ready_mutex_);
            ready_.push_back(std::move(c));
        }
        ready_cv_.notify_one();
    });
    for (size_t i = 0; i < kWorkers; ++i)
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

BoxHttpServer::~BoxHttpServer() {
    stopping_.store(true);
    gate_->stop();
    stop_workers();
}

void BoxHttpServer::stop_workers() {
    for (auto& w : workers_)
        w.request_stop();
    ready_cv_.notify_all();
    workers_.clear();  // joins
    std::deque<WaitingConnection> left;
    {
        std::lock_guard lock(ready_mutex_);
        left.swap(ready_);
    }
    for (auto& c : left) {
        ::close(c.sock);
        gate_->release(c.client);
    }
}

void BoxHttpServer::work(std::stop_token stop) {
    while (true) {
        WaitingConnection c;
        {
            std::unique_lock lock(ready_mutex_);
            if (!ready_cv_.wait(lock, stop, [this] { return !ready_.empty(); }))
                return;
            c = std::move(ready_.front());
            ready_.pop_front();
        }
        serve(std::move(c));
    }
}

ConnectionStream* BoxHttpServer::current_stream() {
    return t_current_stream;
}

void BoxHttpServer::shut_down() {
    stopping_.store(true);
    stop();
    gate_->stop();
}

bool BoxHttpServer::listen_after_bind() {
    // Listening again on a listening socket only changes the length of its queue.
    const int sock = svr_sock_;
    if (sock >= 0)
        ::listen(sock, kListenBacklog);
    return httplib::Server::listen_after_bind();
}

bool BoxHttpServer::process_and_close_socket(int sock) {
    gate_->admit(sock, keep_alive_max_count_);
    return true;
}

void BoxHttpServer::serve(WaitingConnection c) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    auto read_timeout = seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_);
    auto write_timeout =
        seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
    const auto keep_alive = seconds(keep_alive_timeout_sec_);
    bool keep = false;
    {
        ConnectionStream strm(c.sock, std::chrono::duration_cast<milliseconds>(read_timeout),
                              std::chrono::duration_cast<milliseconds>(write_timeout), stopping_,
                              std::move(c.buffered));
        if (!c.held_answer.empty()) {
            // An answer that was held back is due: out it goes, and the connection carries on
            // as it would have.
            const std::string answer = std::move(c.held_answer);
            const bool sent =
                strm.write(answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
            keep = sent && c.keep_after && !stopping_.load();
        } else if (!stopping_.load() && c.requests_left > 0) {
            t_current_stream = &strm;
            strm.begin_request(c.request_size);
            bool last = c.requests_left == 1 || stopping_.load();
            bool connection_closed = false;
            bool ok = process_request(strm, last, connection_closed,
                                      [&strm](httplib::Request&) { strm.end_of_head(); });
            keep =
                ok && !last && !connection_closed && !strm.closing() && strm.skip_rest_of_request();
            t_current_stream = nullptr;
            --c.requests_left;
            if (strm.answer_held()) {
                c.held_answer = strm.take_held_answer();
                c.keep_after = keep;
                c.buffered = strm.take_unread();
                if (!c.held_answer.empty()) {
                    gate_->hold(std::move(c), strm.held_until());
                    return;
                }
            }
        }
        if (keep)
            c.buffered = strm.take_unread();
    }
    if (keep) {
        gate_->resume(std::move(c), keep_alive);
        return;
    }
    ::shutdown(c.sock, SHUT_RDWR);
    ::close(c.sock);
    gate_->release(c.client);
}

}  // namespace xybox::server
