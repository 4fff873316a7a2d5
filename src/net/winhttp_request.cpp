// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/winhttp_request.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/codepage.h"
#include "util/text.h"

namespace xybox {

// Gives the free request function reach into a WinHttpObject's private mutex and client handle, so
// that winhttp_request can lock the object and send through its handle while the class itself
// stays closed to other callers.
struct WinHttpObjectAccess {
    static std::mutex& mutex(WinHttpObject& object) { return object.mutex_; }
    static CURL* handle(WinHttpObject& object) { return object.easy_.get(); }
};

namespace {

// Used for both phases when timeout_seconds is neither -1 nor 1 or more: 15000 ms to connect, then
// 15 s without data.
constexpr long kDefaultPhaseMs = 15000;

// Request headers as the request object keeps them: setting a name again replaces the earlier
// value (the header moves to the end), and setting an empty value removes the header.
class HeaderSet {
  public:
    void set(std::string_view name, std::string_view value) {
        if (name.empty()) {
            return;  // the object refuses a header without a name
        }
        // Names compare without letter case, so setting "cookie" after "Cookie" replaces it, and
        // the new line keeps the name as last written.
        std::erase_if(lines_, [&](const std::pair<std::string, std::string>& line) {
            return ascii_lower(line.first) == ascii_lower(name);
        });
        // An empty value therefore only removes, which is how an empty cookie jar ends up sending
        // no Cookie line.
        if (!value.empty()) {
            lines_.emplace_back(std::string(name), std::string(value));
        }
    }
    bool has(std::string_view name) const {
        for (const auto& line : lines_) {
            if (ascii_lower(line.first) == ascii_lower(name)) {
                return true;
            }
        }
        return false;
    }
    // One "Name: value" text per header, in the order the headers were last set.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& [name, value] : lines_) {
            out.push_back(name + ": " + value);
        }
        return out;
    }

  private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

// Deletes every "Cookie:" (any letter case) from the text.
std::string without_cookie_prefixes(std::string text) {
    constexpr std::string_view kPrefix = "Cookie:";
    // The search restarts at the erase point, so a prefix that directly follows another, as in
    // "Cookie:Cookie:a=1", is removed too.
    for (size_t at = ifind_ascii(text, kPrefix); at != std::string::npos;
         at = ifind_ascii(text, kPrefix, at)) {
        text.erase(at, kPrefix.size());
    }
    return text;
}

// The address as the request object puts it on the wire: non-ASCII bytes and blanks of the
// UTF-8 text percent-encoded, everything else as written.
std::string wire_url(std::string_view url) {
    const size_t start = request_text::authority_start(url);
    const size_t path = url.find_first_of("/?#", start);
    if (path == std::string_view::npos) {
        return std::string(url);
    }
    return std::string(url.substr(0, path)) + request_text::wire_path(url.substr(path));
}

}  // namespace

std::shared_ptr<WinHttpObject> WinHttpObject::create() {
    http::EasyHandle easy = http::make_easy();
    if (!easy) {
        return nullptr;
    }
    return std::make_shared<WinHttpObject>(std::move(easy));
}

std::string header_name(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    return std::string(trim(line.substr(0, colon), kSpaces));
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Every started group of three bytes gives four characters, so this is the exact length, for
    // example 8 for 4 or 6 bytes.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        const auto byte = [&](size_t k) {
            return k < left ? static_cast<unsigned char>(bytes[i + k]) : 0u;
        };
        // Missing bytes of the last group read as 0, and their characters become "=": "Ma" gives
        // "TWE=".
        const unsigned group = (byte(0) << 16) | (byte(1) << 8) | byte(2);
        text += kAlphabet[(group >> 18) & 0x3F];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        text += left > 2 ? kAlphabet[group & 0x3F] : '=';
    }
    return text;
}

Bytes winhttp_request(WinHttpRequest& request) {
    const HttpMethod method = clamp_method(request.method);
    // As in web_request: the address would go out raw in the Referer line.
    if (http::has_control_characters(request.url)) {
        return {};
    }

    std::shared_ptr<WinHttpObject> object = request.reuse_object;
    if (!object) {
        // Without a shared object, each call makes its own, which is freed when this call returns.
        object = WinHttpObject::create();
    }
    if (!object) {
        return {};
    }

    http::Request exchange;
    exchange.url = wire_url(request.url);
    if (exchange.url.find("://") == std::string::npos) {
        exchange.url = "http://" + exchange.url;
    }
    exchange.verb = std::string(method_verb(method));
    exchange.user_agent = std::string(kWinHttpObjectAgent);
    exchange.follow_redirects = !request.no_redirect;
    exchange.shared_cookies = !request.cookies.has_value();

    if (request.timeout_seconds == -1) {
        exchange.connect_timeout_ms = 60000;
        exchange.stall_timeout_s = 30;
    } else {
        // The cap of 2000000 seconds keeps the product at 2000000000 ms, inside a 32-bit long. 20
        // gives 20000 ms to connect and 20 s without data, while 0 or -5 give 15000 ms and 15 s.
        const long ms = request.timeout_seconds >= 1
                            ? static_cast<long>(std::min(request.timeout_seconds, 2000000)) * 1000
                            : kDefaultPhaseMs;
        exchange.connect_timeout_ms = ms;
        exchange.stall_timeout_s = ms / 1000;
    }

    if (!request.proxy.empty()) {
        exchange.proxy = request.proxy.find("://") == std::string::npos ? "http://" + request.proxy
                                                                        : request.proxy;
    }

    std::string headers = request.extra_headers;
    // When extra_headers is empty, the added lines start with CR LF. The resulting empty line is
    // dropped when the lines are split below.
    if (request.complete_headers) {
        if (ifind_ascii(headers, "Accept:") == std::string::npos) {
            headers += "\r\nAccept: */*";
        }
        if (ifind_ascii(headers, "Referer:") == std::string::npos) {
            headers += "\r\nReferer: " + request.url;
        }
        if (ifind_ascii(headers, "Accept-Language:") == std::string::npos) {
            headers += "\r\nAccept-Language: zh-cn";
        }
        if (ifind_ascii(headers, "User-Agent:") == std::string::npos) {
            headers += "\r\nUser-Agent: ";
            headers += kWebRequestAgent;
        }
        if (method == HttpMethod::Post &&
            ifind_ascii(headers, "Content-Type:") == std::string::npos) {
            headers += "\r\nContent-Type: application/x-www-form-urlencoded";
        }
    }
    if (request.normalize_headers) {
        headers = normalize_header_names(headers);
    }

    HeaderSet set;
    // Credentials count only with a proxy and a user name. A credentials_for_proxy other than 0 or
    // 1 ignores them.
    if (!request.proxy.empty() && !request.proxy_user.empty()) {
        if (request.credentials_for_proxy == 1) {
            exchange.proxy_user = request.proxy_user;
            exchange.proxy_password = request.proxy_password;
            // Sent without waiting for a challenge. It goes to the proxy only: through a tunnel
            // to a secure site it would hand the proxy password to that site.
            const std::string pair =
                codepage::utf8_to_cp936(request.proxy_user + ":" + request.proxy_password);
            exchange.proxy_headers.push_back("Proxy-Authorization: Basic " + base64_encode(pair));
        } else if (request.credentials_for_proxy == 0) {
            exchange.server_user = request.proxy_user;
            exchange.server_password = request.proxy_password;
        }
    }
    if (request.cookies) {
        if (!request.cookies->empty() &&
            ifind_ascii(*request.cookies, "Cookie:") != std::string::npos) {
            *request.cookies = without_cookie_prefixes(*request.cookies);
        }
        // Set before the caller's header lines, so a Cookie line among them replaces the jar's.
        set.set("Cookie", *request.cookies);
    }
    if (headers.find("\r\n") == std::string::npos) {
        // With complete_headers off and no extra headers, the text is empty. Its empty name is
        // then refused by the header set.
        set.set(header_name(headers), header_value(headers));
    } else {
        for (const std::string& line : split_text(headers, "\r\n")) {
            if (line.empty()) {
                continue;
            }
            const std::string name = header_name(line);
            const std::string value = header_value(line);
            // The object manages the connection itself; a copied browser header list often
            // carries this line.
            if (name == "Connection" && value == "keep-alive") {
                continue;
            }
            set.set(name, value);
        }
    }
    exchange.headers = set.lines();
    if (set.has("Proxy-Authorization")) {
        exchange.proxy_headers.clear();  // the caller's own line replaces the computed one
    }

    if (!request.post_bytes.empty()) {
        exchange.body = request.post_bytes;
    } else if (!request.post_text.empty()) {
        // Unlike web_request, the text goes as UTF-8 without conversion.
        exchange.body = request.post_text;
    }
    if (method == HttpMethod::Post && !exchange.body) {
        // A POST with no body still sends an empty one. Other methods without a body send none.
        exchange.body = std::string();
    }

    http::Response response;
    {
        // Calls that share one object wait here in turn, so its handle only ever serves one
        // exchange at a time.
        std::lock_guard lock(WinHttpObjectAccess::mutex(*object));
        response = http::perform(exchange, WinHttpObjectAccess::handle(*object));
    }

    Bytes body;
    request.headers_out.clear();
    request.status_out = 0;
    if (response.code == CURLE_OK && response.answered) {
        body = std::move(response.body);
        const size_t first_line_end = response.header_block.find("\r\n");
        // Drops the status line: "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" gives "A: b\r\n\r\n".
        request.headers_out = response.header_block.substr(first_line_end + 2);
        request.status_out = response.status;
    }
    // After a failure, headers_out is empty and no cookies come from it. Merging can still give
    // back the caller's own jar.
    request.cookies_out = cookies_from_headers(split_text(request.headers_out, "\r\n"));
    if (request.merge_cookies && request.cookies) {
        request.cookies_out = merge_cookie_jars(*request.cookies, request.cookies_out);
    }
    return body;
}

}  // namespace xybox
