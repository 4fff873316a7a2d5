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
    BoxHttpServer();

    // The stream of the request being handled on this thread (null outside a handler).
    static ConnectionStream* current_stream();

    // Stops accepting, ends keep-alive waits and slow answers, and lets listen return.
    void shut_down();

  private:
    bool process_and_close_socket(int sock) override;

    std::atomic<bool> stopping_{false};
};

}  // namespace xybox::server
