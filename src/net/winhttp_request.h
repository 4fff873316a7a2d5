// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box's second HTTP request, shaped after the automation request object it replaced: a
// time-out per phase, proxy credentials, the HTTP status code, and an optional request object
// that keeps connections between calls. Failures show as an empty body, empty headers and
// status 0; nothing is reported otherwise.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/cookies.h"
#include "net/encodings.h"
#include "net/web_request.h"
#include "platform/http.h"

namespace xybox {

// A request object that several calls may send through, one at a time; its open connections
// carry over from call to call. Cookies follow the same rule as without it: the process-wide
// store unless a call gives its own jar.
class WinHttpObject {
  public:
    // Null when the HTTP client cannot give a handle.
    static std::shared_ptr<WinHttpObject> create();

    explicit WinHttpObject(http::EasyHandle easy) : easy_(std::move(easy)) {}

  private:
    friend struct WinHttpObjectAccess;
    std::mutex mutex_;
    http::EasyHandle easy_;
};

// The agent the request object sends when the headers name none (complete_headers off).
inline constexpr std::string_view kWinHttpObjectAgent =
    "Mozilla/4.0 (compatible; Win32; WinHttp.WinHttpRequest.5)";

// Arguments and results of one `winhttp_request` call, in the order callers know them. Fields
// marked "out" are written by the call.
struct WinHttpRequest {
    std::string url;
    HttpMethod method = HttpMethod::Get;
    std::string post_text;  // body when post_bytes is empty, for every method; empty: no body
    // Absent: the process-wide cookie store is used. Given, even empty: the store is bypassed;
    // a "Cookie:" prefix is removed from it, it is sent as the Cookie header and merged into.
    std::optional<CookieJar> cookies;
    CookieJar cookies_out;      // out: the cookies this response sets (merged, see `cookies`)
    std::string extra_headers;  // header lines separated by CR LF
    std::string headers_out;    // out: the response's header lines (no status line)
    long status_out = 0;        // out: HTTP status code, 0 when no answer came
    bool no_redirect = false;
    Bytes post_bytes;   // body as bytes, preferred over post_text
    std::string proxy;  // HTTP proxy "host:port"
    // Bound of each phase (resolve and connect together, then every stretch without a byte
    // moving): 1 or more seconds as given, anything else but -1 means 15; -1 leaves the request
    // object's own (60 s to connect, 30 s without data).
    int timeout_seconds = 15;
    std::string proxy_user;  // used only together with a proxy
    std::string proxy_password;
    int credentials_for_proxy = 1;  // 1: the credentials are the proxy's; 0: the server's
    std::shared_ptr<WinHttpObject> reuse_object;
    bool merge_cookies = true;
    bool complete_headers = true;   // add Accept, Referer, Accept-Language, User-Agent (POST type)
    bool normalize_headers = true;  // capitalise header names
};

// Sends the request and returns the body; empty when no request object could be had or the
// address holds a control character, with the out fields untouched then. An answer body over
// http::kMaxAnswerBytes counts as no answer (status 0). UTF-8 texts go on the wire as UTF-8
// (post_text included); the address's non-ASCII characters are percent-encoded as UTF-8.
Bytes winhttp_request(WinHttpRequest& request);

// The text before the first ":" with blanks trimmed; "" when there is no ":".
std::string header_name(std::string_view line);
// Standard Base64 (RFC 4648) with "=" padding and no line breaks; "" for no bytes.
std::string base64_encode(std::string_view bytes);

}  // namespace xybox
