#pragma once
// Test mode: every request is recorded as it arrived, and scripted behaviours make chosen
// paths answer with another status, late, or slowly. Only installed with --test-mode.
#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace xybox::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path with query, as sent
    HeaderList headers;  // in the order sent, names in the case sent
    std::string raw_head;
    std::string body;
};

struct Behaviour {
    std::string path;    // matches the path alone or the whole target
    std::string method;  // empty: any method
    int status = 0;      // 0: the normal answer's status
    int delay_ms = 0;
    long long throttle_bytes_per_sec = 0;
    std::optional<std::string> body;
    HeaderList headers;
    int times = 0;  // 0: every request from now on; n: the next n requests
};

class TestMode {
  public:
    // Routes /__test/* and the recording hooks.
    void install(httplib::Server& server);

    static HeaderList parse_head(const std::string& raw_head);

  private:
    httplib::Server::HandlerResponse before_routing(const httplib::Request& req,
                                                    httplib::Response& res);
    void after_routing(const httplib::Request& req, httplib::Response& res);
    std::optional<Behaviour> take_behaviour(const httplib::Request& req);
    std::optional<Behaviour> parse_behaviour(const httplib::Request& req, std::string& error);

    std::string requests_json();
    std::string requests_text();

    std::mutex mutex_;
    std::vector<RecordedRequest> log_;
    std::vector<Behaviour> behaviours_;
    unsigned long long epoch_ = 0;  // a reset makes entries of requests in flight stale
};

}  // namespace xybox::server
