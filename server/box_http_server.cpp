#include "box_http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace xybox::server {
namespace {

thread_local ConnectionStream* t_current_stream = nullptr;

// Slow answers and idle keep-alive connections each hold a worker, so the pool is larger
// than httplib's default; a test that throttles a download must not starve the control calls.
constexpr size_t kWorkers = 64;

}  // namespace

BoxHttpServer::BoxHttpServer() {
    // httplib takes ownership of the queue it is handed and deletes it when listening ends.
    new_task_queue = [] { return std::make_unique<httplib::ThreadPool>(kWorkers).release(); };
}

ConnectionStream* BoxHttpServer::current_stream() {
    return t_current_stream;
}

void BoxHttpServer::shut_down() {
    stopping_.store(true);
    stop();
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
            bool connection_closed = false;
            ret = process_request(strm, left == 1 || stopping_.load(), connection_closed,
                                  [&strm](httplib::Request&) { strm.end_of_head(); });
            if (!ret || connection_closed || strm.closing())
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
