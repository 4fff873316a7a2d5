// SPDX-License-Identifier: GPL-3.0-or-later
#include "test_mode.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include "box_http_server.h"
#include "json_writer.h"
#include "text_util.h"

namespace xybox::server {
namespace {

// What the current thread's request left for the post-routing hook.
struct PendingRequest {
    // Set only when this request got a log entry (control paths get none), telling after_routing
    // that there is an entry whose body may still need filling in.
    bool active = false;
    // The log's epoch when the entry was added; a reset in between raises epoch_, and
    // after_routing then leaves the new log alone instead of writing into an entry that index no
    // longer names.
    unsigned long long epoch = 0;
    size_t index = 0;
    // True when before_routing already stored the final body, either read ahead or known to be
    // absent; otherwise after_routing copies req.body, which httplib has read by then.
    bool body_known = false;
    HeaderList extra_headers;
    // -1 leaves the body whole; 0 or more ends it after that many bytes.
    long long cut_after_bytes = -1;
    int stall_ms = 0;
    bool no_validators = false;
    bool unknown_length = false;
};
// One request's pre- and post-routing hooks run on the same worker thread, so each thread carries
// its own request's state between them without a lock.
thread_local PendingRequest t_pending;

// What the request log shows in place of a password.
constexpr std::string_view kMasked = "***";

// Bodies are at most this large by the time a handler runs (see BoxHttpServer).
constexpr size_t kMaxPeekedBody = BoxHttpServer::kMaxBodyBytes;

// Per-path counters shared by every worker thread and read through validator_generation;
// g_validator_mutex guards them apart from TestMode's own mutex.
std::mutex g_validator_mutex;
std::map<std::string, unsigned> g_validator_generations;

// A path seen for the first time starts at 0, so its first change makes it 1.
void change_validator(const std::string& path) {
    std::lock_guard lock(g_validator_mutex);
    ++g_validator_generations[path];
}

void forget_validator_changes() {
    std::lock_guard lock(g_validator_mutex);
    g_validator_generations.clear();
}

// Ends the answer's body after `cut` bytes. A streamed body (every file the site serves) stops
// in its provider, which then fails: httplib drops the connection, as a broken line would. A
// body held whole is shortened under its full Content-Length and the connection closes after it.
// Sends the body chunked, so that the answer does not say how long it is. The hook runs after
// httplib chose the framing headers, so they are changed here too.
void drop_length(httplib::Response& res) {
    // A chunked provider already leaves the length unsaid, so there is nothing to change.
    if (res.is_chunked_content_provider_)
        return;
    // The held body moves into a shared string so that the copied provider still owns it after
    // res.body is emptied.
    std::shared_ptr<std::string> held;
    size_t length = res.content_length_;
    httplib::ContentProvider inner = std::move(res.content_provider_);
    if (!inner) {
        held = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        length = held->size();
    }
    res.content_length_ = 0;
    res.is_chunked_content_provider_ = true;
    // Serves at most 64 KiB per call until offset reaches length. For a 100000-byte body: offset 0
    // gives 65536 bytes, offset 65536 gives 34464, and offset 100000 ends the stream with done().
    res.content_provider_ = [inner = std::move(inner), held, length](size_t offset, size_t,
                                                                     httplib::DataSink& sink) {
        if (offset >= length) {
            sink.done();
            return true;
        }
        const size_t count = std::min<size_t>(length - offset, 65536);
        if (held)
            return sink.write(held->data() + offset, count);
        // A streamed body is asked for the same range it would have served unframed.
        return inner(offset, count, sink);
    };
    res.headers.erase("Content-Length");
    res.set_header("Transfer-Encoding", "chunked");
}

void cut_body(httplib::Response& res, long long cut, int stall_ms) {
    // Taken now, while this thread still serves the request, because the provider runs later from
    // inside httplib's write loop.
    auto* strm = BoxHttpServer::current_stream();
    if (res.content_provider_) {
        auto inner = std::move(res.content_provider_);
        // The count lives outside the lambda so it persists across every call httplib makes to the
        // provider.
        auto sent = std::make_shared<size_t>(0);
        const auto limit = static_cast<size_t>(cut);
        res.content_provider_ = [inner = std::move(inner), sent, limit, stall_ms, strm](
                                    size_t offset, size_t length, httplib::DataSink& sink) {
            bool reached = *sent >= limit;
            if (!reached) {
                httplib::DataSink limited;
                // Lets through only what is left under the limit and fails the write when part of
                // a chunk was dropped, which stops the inner provider. With a limit of 1000 and a
                // 4096-byte write: take is 1000, sent becomes 1000, reached turns true, and the
                // write returns false.
                limited.write = [&](const char* data, size_t n) {
                    const size_t take = std::min(n, limit - *sent);
                    if (take > 0 && !sink.write(data, take))
                        return false;
                    *sent += take;
                    reached = *sent >= limit;
                    return take == n;
                };
                // Only write is wrapped; readiness and the end-of-body call pass straight to the
                // real sink.
                limited.is_writable = sink.is_writable;
                limited.done = sink.done;
                const bool ok = inner(offset, length, limited);
                // Under the limit the inner provider's own result decides, so a short body ends
                // normally.
                if (!reached)
                    return ok;
            }
            // The line goes quiet, then dead.
            if (stall_ms > 0 && strm != nullptr)
                strm->pause(std::chrono::milliseconds(stall_ms));
            // Past the limit the provider always fails, so no byte beyond the cut is ever sent.
            return false;
        };
        return;
    }
    // A cut at or past the body's size changes nothing and keeps the connection open; stall_ms is
    // not used for a held body.
    if (static_cast<size_t>(cut) < res.body.size()) {
        res.body.resize(static_cast<size_t>(cut));
        if (strm != nullptr)
            strm->force_close();
    }
}

// True for a Host header naming this machine: "localhost", an IPv4 loopback address (127.x.y.z)
// or "[::1]", each with or without a port. A page of another site whose name was pointed at
// 127.0.0.1 after it loaded (DNS rebinding) sends its own name, and gets nothing from test mode.
bool is_loopback_host(std::string_view host) {
    // Trailing blanks are dropped first. A Host that is only blanks becomes empty, and the IPv4
    // check rejects that through its empty first part.
    host = std::string_view(host).substr(0, host.find_last_not_of(" \t") + 1);
    std::string_view name = host;
    std::string_view port;
    // Bracketed form: "[::1]:8080" gives name "::1" and port "8080"; "[::1]" gives an empty port.
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        // Only a colon may follow the closing bracket.
        if (!rest.empty() && rest.front() != ':')
            return false;
        port = rest.empty() ? rest : rest.substr(1);
        if (name != "::1")
            return false;
    } else {
        // Splits at the first colon, so "localhost:8080" gives name "localhost" and port "8080"; a
        // bare trailing colon is refused.
        size_t colon = host.find(':');
        if (colon != std::string_view::npos) {
            name = host.substr(0, colon);
            port = host.substr(colon + 1);
            if (port.empty())
                return false;
        }
        // The name is compared case-insensitively, so "LocalHost" passes.
        if (to_lower(name) != "localhost") {
            // Four decimal parts, the first 127.
            int parts = 0;
            size_t pos = 0;
            bool ok = true;
            while (ok && pos <= name.size()) {
                size_t dot = name.find('.', pos);
                std::string_view part = name.substr(
                    pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
                int value = 0;
                ok = !part.empty() && part.size() <= 3 &&
                     std::from_chars(part.data(), part.data() + part.size(), value).ptr ==
                         part.data() + part.size() &&
                     value <= 255 && (parts > 0 || value == 127);
                ++parts;
                if (dot == std::string_view::npos)
                    break;
                pos = dot + 1;
            }
            if (!ok || parts != 4)
                return false;
        }
    }
    // The port is any run of at most five digits, empty included.
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
    }
    return port.size() <= 5;
}

bool is_password_field(std::string_view name) {
    // Substring match on the lowered name, so "userPwd", "Password" and "passwd" all count.
    std::string n = to_lower(name);
    return n.find("pwd") != std::string::npos || n.find("passw") != std::string::npos;
}

// A form (a query or a form body) with the value of every password field replaced, so that the
// request log never shows a password. Everything else stays byte for byte as sent.
std::string mask_passwords(std::string_view form) {
    std::string out;
    size_t pos = 0;
    // Using <= instead of < makes an empty form give one empty field, and a trailing '&' keep its
    // empty field, so the output mirrors the input.
    while (pos <= form.size()) {
        size_t amp = form.find('&', pos);
        std::string_view field =
            form.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        size_t eq = field.find('=');
        // The name is percent-decoded before the test, so "pass%77ord=x" is caught and becomes
        // "pass%77ord=***". A field with no '=' is copied unchanged.
        std::string name = percent_decode(field.substr(0, eq));
        if (eq != std::string_view::npos && is_password_field(name)) {
            out.append(field.substr(0, eq + 1));
            out.append(kMasked);
        } else {
            out.append(field);
        }
        if (amp == std::string_view::npos)
            break;
        out += '&';
        pos = amp + 1;
    }
    return out;
}

// The target with its query's passwords masked.
std::string mask_target(const std::string& target) {
    // Only text after the first '?' is treated as the query.
    size_t q = target.find('?');
    if (q == std::string::npos)
        return target;
    return target.substr(0, q + 1) + mask_passwords(std::string_view(target).substr(q + 1));
}

// The raw head with the target in its request line masked.
std::string mask_head(const std::string& raw_head, const std::string& target) {
    // Replaces the target only where it first appears within the first line, the request line;
    // anywhere else, or not found, the head is returned unchanged.
    size_t at = raw_head.find(target);
    size_t eol = raw_head.find('\n');
    if (at == std::string::npos || (eol != std::string::npos && at > eol))
        return raw_head;
    return raw_head.substr(0, at) + mask_target(target) + raw_head.substr(at + target.size());
}

bool is_form_body(const httplib::Request& req) {
    // Substring match, so a charset parameter after the type still counts as a form.
    std::string type = to_lower(req.get_header_value("Content-Type"));
    return type.find("x-www-form-urlencoded") != std::string::npos;
}

// These paths are never logged, so reading or resetting the log does not add to it.
bool is_control_path(const std::string& path) {
    return path == "/__test/requests" || path == "/__test/reset" || path == "/__test/behave";
}

// Reads the leading decimal number after trimming. "12abc" gives 12, while text with no number, or
// a number out of range, leaves v at 0.
long long to_number(const std::string& text) {
    long long v = 0;
    auto t = trim(text);
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}

// "Name: value" lines (CR LF or LF) as a header list.
HeaderList header_lines(const std::string& text) {
    HeaderList out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = trim(std::string_view(text).substr(pos, nl - pos));
        pos = nl + 1;
        size_t colon = line.find(':');
        // Lines without a colon, or with nothing before it, are skipped silently.
        if (colon == std::string::npos || colon == 0)
            continue;
        out.emplace_back(trim(std::string_view(line).substr(0, colon)),
                         trim(std::string_view(line).substr(colon + 1)));
    }
    return out;
}

void set_headers(httplib::Response& res, const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        // httplib refuses CR/LF inside a header itself; a test that wants them gets nothing.
        res.set_header(name, value);
    }
}

}  // namespace

// Zero for a path never changed since the last reset.
unsigned validator_generation(const std::string& path) {
    std::lock_guard lock(g_validator_mutex);
    const auto it = g_validator_generations.find(path);
    return it == g_validator_generations.end() ? 0 : it->second;
}

// Skips the request line, strips a CR before each LF, and stops at the first blank line. A line
// starting with a space or tab is folded into the previous value with one space. Names are kept
// exactly as sent and values are trimmed; lines without a colon are skipped.
HeaderList TestMode::parse_head(const std::string& raw_head) {
    HeaderList out;
    size_t pos = raw_head.find('\n');
    if (pos == std::string::npos)
        return out;
    ++pos;
    while (pos < raw_head.size()) {
        size_t nl = raw_head.find('\n', pos);
        if (nl == std::string::npos)
            nl = raw_head.size();
        std::string_view line(raw_head.data() + pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            out.back().second += " " + trim(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        out.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return out;
}

void TestMode::install(httplib::Server& server) {
    // The pre-routing hook sees every request before any route, the /__test ones included.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return before_routing(req, res);
    });
    server.set_post_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { after_routing(req, res); });

    // "format=text" selects the line format; anything else returns JSON.
    server.Get("/__test/requests", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("format") == "text") {
            res.set_content(requests_text(), "text/plain; charset=utf-8");
        } else {
            res.set_content(requests_json(), "application/json; charset=utf-8");
        }
    });
    server.Post("/__test/reset", [this](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            log_.clear();
            behaviours_.clear();
            // Raising the epoch keeps requests still in flight from writing their bodies into the
            // emptied log.
            ++epoch_;
        }
        // Called outside mutex_, because the generations have a lock of their own.
        forget_validator_changes();
        res.set_content("ok\n", "text/plain");
    });
    server.Post("/__test/behave", [this](const httplib::Request& req, httplib::Response& res) {
        std::string error;
        auto behaviour = parse_behaviour(req, error);
        if (!behaviour) {
            res.status = 400;
            res.set_content(error + "\n", "text/plain");
            return;
        }
        std::lock_guard lock(mutex_);
        // Appended last; take_behaviour picks the first match, so earlier behaviours for the same
        // path win.
        behaviours_.push_back(std::move(*behaviour));
        res.set_content("ok\n", "text/plain");
    });

    // A cookie on demand, for clients that must carry it to the next request.
    server.Get("/__test/cookie", [](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.get_param_value("name");
        // Defaults: the name "xybox_test" and Path=/. An explicit empty "path" leaves Path out,
        // and "attrs" is appended as sent.
        if (name.empty())
            name = "xybox_test";
        std::string cookie = name + "=" + req.get_param_value("value");
        std::string path = req.has_param("path") ? req.get_param_value("path") : "/";
        if (!path.empty())
            cookie += "; Path=" + path;
        if (req.has_param("attrs"))
            cookie += "; " + req.get_param_value("attrs");
        res.set_header("Set-Cookie", cookie);
        res.set_content("cookie set\n", "text/plain");
    });

    // Echoes the head as it arrived, then the body: the client's view of what it sent.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        auto* strm = BoxHttpServer::current_stream();
        // Without a current stream there is no raw head, and only the body is echoed.
        std::string head = strm != nullptr ? strm->raw_head() : std::string();
        res.set_content(head + req.body, "text/plain; charset=utf-8");
    };
    server.Get("/__test/echo", echo);
    server.Post("/__test/echo", echo);
    server.Put("/__test/echo", echo);
    server.Patch("/__test/echo", echo);
    server.Delete("/__test/echo", echo);
    server.Options("/__test/echo", echo);

    // A header block of about `size` bytes, for limits on how much of it a client keeps.
    server.Get("/__test/headers", [](const httplib::Request& req, httplib::Response& res) {
        // Each header is counted as its name plus 4 bytes for ": " and CR LF plus a value of 1 to
        // 1000 bytes. For size 2000: the first value is 1000 (filled 1017), the second
        // 2000-1017-17 = 966 (filled 2000). A small remainder still costs a header with a 1-byte
        // value, so the total can overshoot.
        long long size = std::clamp<long long>(to_number(req.get_param_value("size")), 0, 1 << 20);
        long long filled = 0;
        for (int i = 0; filled < size; ++i) {
            std::string name = "X-Filler-" + std::to_string(1000 + i);
            long long room = std::clamp<long long>(
                size - filled - static_cast<long long>(name.size()) - 4, 1, 1000);
            res.set_header(name, std::string(static_cast<size_t>(room), 'x'));
            filled += static_cast<long long>(name.size()) + 4 + room;
        }
        res.set_content("long headers\n", "text/plain");
    });

    server.Get("/__test/redirect", [](const httplib::Request& req, httplib::Response& res) {
        // Anything outside 300 to 399, including a missing status, becomes 302; a missing "to"
        // gives an empty Location.
        int status = static_cast<int>(to_number(req.get_param_value("status")));
        if (status < 300 || status > 399)
            status = 302;
        res.status = status;
        res.set_header("Location", req.get_param_value("to"));
        res.set_content("redirect body\n", "text/plain");
    });
}

httplib::Server::HandlerResponse TestMode::before_routing(const httplib::Request& req,
                                                          httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    // Cleared at the start too, since the thread-local outlives requests on the same worker
    // thread.
    t_pending = PendingRequest{};
    auto* strm = BoxHttpServer::current_stream();

    // A missing, negative or unreadable length counts as 0.
    size_t content_length = 0;
    bool has_length = req.has_header("Content-Length");
    if (has_length) {
        content_length = static_cast<size_t>(
            std::max<long long>(0, to_number(req.get_header_value("Content-Length"))));
    }

    // Test mode answers to this machine's names only (see is_loopback_host).
    if (!req.has_header("Host") || !is_loopback_host(req.get_header_value("Host"))) {
        // The refused body is skipped so the connection can serve another request. When skipping
        // fails, or the body is chunked with no length, the connection is given up instead.
        if (strm != nullptr && has_length && !strm->discard(content_length))
            strm->force_close();
        else if (strm != nullptr && !has_length && req.has_header("Transfer-Encoding"))
            strm->force_close();
        res.status = 403;
        res.set_content("test mode answers only requests to localhost\n", "text/plain");
        return HR::Handled;
    }

    if (!is_control_path(req.path)) {
        RecordedRequest entry;
        entry.method = req.method;
        // The logged target, raw head and parsed headers all come from the masked text.
        entry.target = mask_target(req.target);
        if (strm != nullptr) {
            entry.raw_head = mask_head(strm->raw_head(), req.target);
            entry.headers = parse_head(entry.raw_head);
        }
        // The body is read ahead (not consumed) so the log holds it even when a behaviour
        // answers before httplib would read it; a client waiting for "100 Continue" would stall,
        // so such bodies are taken after routing instead.
        bool expects_continue = to_lower(req.get_header_value("Expect")) == "100-continue";
        // Read ahead only for a known length within the server's body limit, and only when the
        // client is not waiting for "100 Continue"; every other body is filled in after routing.
        if (strm != nullptr && has_length && content_length > 0 &&
            content_length <= kMaxPeekedBody && !expects_continue) {
            t_pending.body_known = strm->peek(content_length, entry.body);
            if (is_form_body(req))
                entry.body = mask_passwords(entry.body);
        } else if (!has_length && !req.has_header("Transfer-Encoding")) {
            t_pending.body_known = true;
        }
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(entry));
        // The epoch and index are taken under the same lock as the push, so they name this entry.
        t_pending.active = true;
        t_pending.epoch = epoch_;
        t_pending.index = log_.size() - 1;
    }

    // Behaviours are looked up for control paths too, not only for logged requests.
    auto behaviour = take_behaviour(req);
    if (!behaviour)
        return HR::Unhandled;
    // Raised before any handler runs, so a reader of validator_generation for this path during
    // this request already sees the new count.
    if (behaviour->change_validator)
        change_validator(req.path);
    // Stored for after_routing, which applies them to whatever answer the handler gives.
    t_pending.cut_after_bytes = behaviour->cut_after_bytes;
    t_pending.stall_ms = behaviour->stall_ms;
    t_pending.no_validators = behaviour->no_validators;
    t_pending.unknown_length = behaviour->unknown_length;
    // Such a server answers with the whole file, without Content-Range either.
    if (behaviour->unknown_length)
        const_cast<httplib::Request&>(req).ranges.clear();
    // Sleeps this worker thread before any answer is produced.
    if (behaviour->delay_ms > 0 && strm != nullptr) {
        strm->pause(std::chrono::milliseconds(behaviour->delay_ms));
    }
    if (behaviour->throttle_bytes_per_sec > 0 && strm != nullptr) {
        strm->set_throttle(behaviour->throttle_bytes_per_sec);
    }
    // With neither status nor body, the behaviour only shapes the real answer: the request goes on
    // to its route, and the headers are added after routing.
    if (behaviour->status == 0 && !behaviour->body) {
        t_pending.extra_headers = behaviour->headers;
        return HR::Unhandled;
    }
    // Answered here, so httplib never reads the body: skip it, or give up the connection when
    // its length is unknown.
    if (strm != nullptr) {
        if (has_length) {
            if (!strm->discard(content_length))
                strm->force_close();
        } else if (req.has_header("Transfer-Encoding")) {
            strm->force_close();
        }
    }
    // A scripted answer goes out as scripted: httplib would otherwise cut the body to a Range
    // the request carries (and turn the answer into a 416 when the range starts past its end).
    // The request is httplib's own object, handed to the hook as const only.
    const_cast<httplib::Request&>(req).ranges.clear();
    // A scripted body with status 0 goes out as 200.
    res.status = behaviour->status != 0 ? behaviour->status : 200;
    set_headers(res, behaviour->headers);
    // A Content-Type among the scripted headers is kept; otherwise plain UTF-8 text is used.
    std::string type = res.has_header("Content-Type") ? res.get_header_value("Content-Type")
                                                      : std::string("text/plain; charset=utf-8");
    res.set_content(behaviour->body.value_or(std::string()), type);
    return HR::Handled;
}

void TestMode::after_routing(const httplib::Request& req, httplib::Response& res) {
    // Added after the handler, so they join the headers the route set.
    set_headers(res, t_pending.extra_headers);
    if (t_pending.no_validators) {
        res.headers.erase("ETag");
        res.headers.erase("Last-Modified");
    }
    // A HEAD answer is left framed as it is.
    if (t_pending.unknown_length && req.method != "HEAD")
        drop_length(res);
    // HEAD answers carry no body to cut.
    if (t_pending.cut_after_bytes >= 0 && req.method != "HEAD")
        cut_body(res, t_pending.cut_after_bytes, t_pending.stall_ms);
    // By now the handler has run and httplib has read the body, so req.body holds what the
    // read-ahead skipped. The epoch check skips this after a reset.
    if (t_pending.active && !t_pending.body_known) {
        std::lock_guard lock(mutex_);
        if (t_pending.epoch == epoch_ && t_pending.index < log_.size()) {
            log_[t_pending.index].body = is_form_body(req) ? mask_passwords(req.body) : req.body;
        }
    }
    // Cleared so that a later request on this thread starts from nothing.
    t_pending = PendingRequest{};
}

std::optional<Behaviour> TestMode::take_behaviour(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    for (auto it = behaviours_.begin(); it != behaviours_.end(); ++it) {
        // A behaviour matches the path alone or the full target with its query. An empty method
        // matches any method.
        if (it->path != req.path && it->path != req.target)
            continue;
        if (!it->method.empty() && it->method != req.method)
            continue;
        // A copy is returned, since the entry may be erased just below.
        Behaviour found = *it;
        // times 0 keeps the behaviour forever. times 2 serves twice: the first take leaves 1, and
        // the second reaches 0 and erases it.
        if (it->times > 0 && --it->times == 0)
            behaviours_.erase(it);
        return found;
    }
    return std::nullopt;
}

std::optional<Behaviour> TestMode::parse_behaviour(const httplib::Request& req,
                                                   std::string& error) {
    Behaviour b;
    // Scalar keys overwrite one another, so a later key wins. "header" and "headers" both add to
    // the list. Unknown keys are ignored.
    auto apply = [&b](const std::string& key, const std::string& value) {
        if (key == "path")
            b.path = value;
        else if (key == "method")
            b.method = value;
        else if (key == "status")
            b.status = static_cast<int>(to_number(value));
        else if (key == "delay_ms")
            b.delay_ms = static_cast<int>(std::clamp<long long>(to_number(value), 0, 600000));
        else if (key == "throttle_bytes_per_sec")
            b.throttle_bytes_per_sec = std::max<long long>(0, to_number(value));
        else if (key == "body")
            b.body = value;
        else if (key == "headers") {
            auto more = header_lines(value);
            b.headers.insert(b.headers.end(), more.begin(), more.end());
        } else if (key == "header") {
            auto more = header_lines(value);
            b.headers.insert(b.headers.end(), more.begin(), more.end());
        } else if (key == "times")
            b.times = static_cast<int>(std::max<long long>(0, to_number(value)));
        else if (key == "next")
            b.times = to_number(value) > 0 ? 1 : b.times;
        else if (key == "cut_after_bytes")
            b.cut_after_bytes = std::max<long long>(-1, to_number(value));
        else if (key == "stall_ms")
            b.stall_ms = static_cast<int>(std::clamp<long long>(to_number(value), 0, 600000));
        else if (key == "change_validator")
            b.change_validator = to_number(value) > 0 || trim(value) == "true";
        else if (key == "no_validators")
            b.no_validators = to_number(value) > 0 || trim(value) == "true";
        else if (key == "unknown_length")
            b.unknown_length = to_number(value) > 0 || trim(value) == "true";
    };
    // Query parameters go first, so keys from a JSON or form body override them.
    for (const auto& [key, value] : req.params)
        apply(key, value);
    std::string type = to_lower(req.get_header_value("Content-Type"));
    std::string body_text = trim(req.body);
    // JSON is recognised by a content type containing "json" or by a body starting with '{',
    // whatever the type.
    if (type.find("json") != std::string::npos || (!body_text.empty() && body_text[0] == '{')) {
        auto object = parse_flat_json_object(req.body);
        if (!object) {
            error = "behave: the body is not a flat JSON object";
            return std::nullopt;
        }
        for (const auto& [key, value] : *object) {
            // "headers" may be an object: a named member becomes one header, and an unnamed one is
            // read as "Name: value" lines. Any other container value is ignored.
            if (key == "headers" && value.is_container) {
                for (const auto& [name, text] : value.members) {
                    if (name.empty()) {
                        auto more = header_lines(text);
                        b.headers.insert(b.headers.end(), more.begin(), more.end());
                    } else {
                        b.headers.emplace_back(name, text);
                    }
                }
            } else if (!value.is_container) {
                apply(key, value.text);
            }
        }
    } else if (type.find("x-www-form-urlencoded") != std::string::npos) {
        // httplib fills params from such a body itself only for the bare content type.
        if (req.params.empty() || type != "application/x-www-form-urlencoded") {
            for (const auto& [key, value] : parse_form(req.body))
                apply(key, value);
        }
    }
    // A behaviour without a leading "/" could never match a request path or target.
    if (b.path.empty() || b.path[0] != '/') {
        error = "behave: path must begin with /";
        return std::nullopt;
    }
    return b;
}

std::string TestMode::requests_json() {
    std::lock_guard lock(mutex_);
    JsonWriter json;
    json.begin_array();
    for (const auto& r : log_) {
        // path and query are split at the first '?' of the masked target.
        const size_t q = r.target.find('?');
        json.line_break().begin_object();
        json.key("method").string(r.method).key("target").string(r.target);
        json.key("path").string(r.target.substr(0, q));
        json.key("query").string(q == std::string::npos ? "" : r.target.substr(q + 1));
        json.key("headers").begin_array();
        for (const auto& [name, value] : r.headers)
            json.begin_array().string(name).string(value).end_array();
        json.end_array();
        json.key("raw_head").string(r.raw_head).key("body").string(r.body);
        // body_size counts the bytes of the stored body, after masking.
        json.key("body_size").number(static_cast<long long>(r.body.size()));
        json.end_object();
    }
    return json.line_break().end_array().finish();
}

std::string TestMode::requests_text() {
    // One field per line, every value percent-encoded: trivially parsed, exact to the byte.
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& r : log_) {
        // Each record reads R (method and target), one H per header, W (raw head), B (body), then
        // E, which closes the record.
        out += "R " + percent_encode(r.method) + " " + percent_encode(r.target) + "\n";
        for (const auto& [name, value] : r.headers) {
            out += "H " + percent_encode(name) + " " + percent_encode(value) + "\n";
        }
        out += "W " + percent_encode(r.raw_head) + "\n";
        out += "B " + percent_encode(r.body) + "\n";
        out += "E\n";
    }
    return out;
}

}  // namespace xybox::server
