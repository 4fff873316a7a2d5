#pragma once
// httplib's server with our own connection loop: each accepted socket is served through a
// ConnectionStream, so handlers can reach the raw request head, throttle their answer and read
// a body ahead of httplib. Stopping is prompt: every wait is sliced and watches one flag.
#include <httplib.h>

#include <atomic>

#include "connection_stream.h"

namespace xybox::server {

class BoxHttpServer : public httplib::Server {
  public:
    // Largest request head (request line and header lines) and body the server takes. Larger
    // ones are answered 431 or 413 before anything is kept: httplib itself would buffer a
    // header line or a chunked body of any size, and skips an oversized body by reading it.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    static constexpr size_t kMaxBodyBytes = 1024 * 1024;

    BoxHttpServer();

    // The stream of the request being handled on this thread (null outside a handler).
    static ConnectionStream* current_stream();

    // Stops accepting, ends keep-alive waits and slow answers, and lets listen return.
    void shut_down();

  private:
    bool process_and_close_socket(int sock) override;
    // Reads the next request's head (and a chunked body) ahead and checks their sizes; false
    // when the connection ends here, refused or closed by the peer.
    bool admit_request(ConnectionStream& strm);

    std::atomic<bool> stopping_{false};
};

}  // namespace xybox::server
