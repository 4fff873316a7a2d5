#include "box_http_server.h"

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

// Slow answers and idle keep-alive connections each hold a worker, so the pool is larger
// than httplib's default; a test that throttles a download must not starve the control calls.
constexpr size_t kWorkers = 64;

}  // namespace

BoxHttpServer::BoxHttpServer() {
    // httplib takes ownership of the queue it is handed and deletes it when listening ends.
    new_task_queue = [] { return std::make_unique<httplib::ThreadPool>(kWorkers).release(); };
    // The connection loop refuses larger bodies first; this keeps httplib's own check in line.
    set_payload_max_length(kMaxBodyBytes);
}

ConnectionStream* BoxHttpServer::current_stream() {
    return t_current_stream;
}

void BoxHttpServer::shut_down() {
    stopping_.store(true);
    stop();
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

bool BoxHttpServer::process_and_close_socket(int sock) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    auto read_timeout = seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_);
    auto write_timeout =
        seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
    bool ret = false;
    {
        ConnectionStream strm(sock, std::chrono::duration_cast<milliseconds>(read_timeout),
                              std::chrono::duration_cast<milliseconds>(write_timeout), stopping_);
        t_current_stream = &strm;
        size_t left = keep_alive_max_count_;
        bool first = true;
        while (left > 0 && !stopping_.load()) {
            if (!first && !strm.wait_for_request(seconds(keep_alive_timeout_sec_)))
                break;
            first = false;
            strm.begin_request();
            if (!admit_request(strm))
                break;
            bool connection_closed = false;
            ret = process_request(strm, left == 1 || stopping_.load(), connection_closed,
                                  [&strm](httplib::Request&) { strm.end_of_head(); });
            if (!ret || connection_closed || strm.closing() || !strm.skip_rest_of_request())
                break;
            --left;
        }
        t_current_stream = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

}  // namespace xybox::server
