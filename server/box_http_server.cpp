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

// How the body of a request is delimited, read from its head.
struct Framing {
    bool valid = true;
    bool unsupported = false;  // a transfer coding other than chunked
    bool chunked = false;
    bool has_length = false;
    unsigned long long length = 0;
};

std::string lower_trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Framing framing_of(std::string_view head) {
    Framing f;
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        pos += 2;
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string_view::npos)
            eol = head.size();
        std::string_view line = head.substr(pos, eol - pos);
        pos = eol;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name = lower_trimmed(line.substr(0, colon));
        std::string value = lower_trimmed(line.substr(colon + 1));
        if (name == "content-length") {
            unsigned long long n = 0;
            bool digits = !value.empty() && value.size() <= 19;
            for (char c : value) {
                digits = digits && c >= '0' && c <= '9';
                n = n * 10 + static_cast<unsigned long long>(c - '0');
            }
            // Two lengths that disagree leave the body's end in doubt.
            if (!digits || (f.has_length && f.length != n))
                f.valid = false;
            f.has_length = true;
            f.length = n;
        } else if (name == "transfer-encoding") {
            if (value == "chunked")
                f.chunked = true;
            else
                f.unsupported = true;
        }
    }
    return f;
}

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
    HeadGate::Limits limits;
    limits.max_head = kMaxHeadBytes;
    limits.head_deadline = kHeadDeadline;
    limits.per_client = kMaxConnectionsPerClient;
    gate_ = std::make_unique<HeadGate>(limits, [this](WaitingConnection c) {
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

bool BoxHttpServer::admit_request(ConnectionStream& strm) {
    size_t head_size = 0;
    switch (strm.read_head(kMaxHeadBytes, head_size)) {
        case ConnectionStream::Head::Closed:
            return false;
        case ConnectionStream::Head::TooLarge:
            strm.refuse(431, "Request Header Fields Too Large",
                        "request header fields too large\n");
            return false;
        case ConnectionStream::Head::Complete:
            break;
    }
    std::string head;
    if (!strm.peek(head_size, head))
        return false;
    Framing framing = framing_of(head);
    if (!framing.valid) {
        strm.refuse(400, "Bad Request", "bad request\n");
        return false;
    }
    if (framing.unsupported) {
        strm.refuse(501, "Not Implemented", "transfer coding not implemented\n");
        return false;
    }
    size_t body = 0;
    if (framing.chunked) {
        bool too_large = false;
        if (!strm.read_chunked_body(head_size, kMaxBodyBytes, body, too_large)) {
            if (too_large)
                strm.refuse(413, "Payload Too Large", "request body too large\n");
            else
                strm.refuse(400, "Bad Request", "bad chunked body\n");
            return false;
        }
    } else if (framing.has_length) {
        if (framing.length > kMaxBodyBytes) {
            strm.refuse(413, "Payload Too Large", "request body too large\n");
            return false;
        }
        body = static_cast<size_t>(framing.length);
    }
    // Without a length a request has no body; httplib would otherwise read to the end of the
    // connection.
    strm.limit_request(head_size + body);
    return true;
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
    bool keep = false;
    {
        ConnectionStream strm(c.sock, std::chrono::duration_cast<milliseconds>(read_timeout),
                              std::chrono::duration_cast<milliseconds>(write_timeout), stopping_,
                              std::move(c.buffered));
        t_current_stream = &strm;
        if (!stopping_.load() && c.requests_left > 0) {
            strm.begin_request();
            if (admit_request(strm)) {
                bool last = c.requests_left == 1 || stopping_.load();
                bool connection_closed = false;
                bool ok = process_request(strm, last, connection_closed,
                                          [&strm](httplib::Request&) { strm.end_of_head(); });
                keep = ok && !last && !connection_closed && !strm.closing() &&
                       strm.skip_rest_of_request();
            }
        }
        t_current_stream = nullptr;
        if (keep) {
            c.buffered = strm.take_unread();
            --c.requests_left;
        }
    }
    if (keep) {
        gate_->resume(std::move(c), seconds(keep_alive_timeout_sec_));
        return;
    }
    ::shutdown(c.sock, SHUT_RDWR);
    ::close(c.sock);
    gate_->release(c.client);
}

}  // namespace xybox::server
