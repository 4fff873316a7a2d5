// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Test mode: every request is recorded as it arrived, and scripted behaviours make chosen
// paths answer with another status, late, slowly, cut short, or with a file whose validator
// changed. Only installed with --test-mode.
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
    // The answer's body stops after this many bytes (of the range sent, for a partial answer)
    // and the connection closes: a transfer that breaks. -1: the whole body.
    long long cut_after_bytes = -1;
    // With a cut: the connection stays open and silent this long before it closes (a stall).
    // Only for file answers (archives, pictures, the tools data, static files).
    int stall_ms = 0;
    // The file at the path gets a new validator (ETag and Last-Modified) before this request is
    // answered, as if it had been published again.
    bool change_validator = false;
    // The answer names no validator (no ETag, no Last-Modified): a server that gives none.
    bool no_validators = false;
    // The body goes out chunked, without Content-Length: a server that does not say how long
    // its answer is.
    bool unknown_length = false;
};

// How often a test made the file at `path` change its validator (0 when never, and always outside
// test mode). The site mixes it into the ETag and Last-Modified of what it serves there.
unsigned validator_generation(const std::string& path);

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
