// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box's everyday HTTP request: one synchronous HTTP/1.1 exchange that returns the body as
// bytes and, when asked, the raw response header block and the cookies the response sets.
// Failures are never reported other than by empty results.
#include <optional>
#include <string>
#include <string_view>

#include "net/cookies.h"
#include "net/encodings.h"
#include "util/text.h"

namespace xybox {

enum class HttpMethod : int {
    Get = 0,
    Post = 1,
    Head = 2,
    Put = 3,
    Options = 4,
    Delete = 5,
    Trace = 6,
    Connect = 7,
    Patch = 8,
};

// A number outside 0..8 stands for GET.
HttpMethod clamp_method(HttpMethod method);
inline HttpMethod clamp_method(int number) {
    return clamp_method(static_cast<HttpMethod>(number));
}
// "GET", "POST", ... of the clamped method.
std::string_view method_verb(HttpMethod method);

// The user agent sent when the caller's headers name none.
inline constexpr std::string_view kWebRequestAgent =
    "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

// Arguments and results of one `web_request` call, in the order callers know them. Fields marked
// "out" are written by the call; everything else keeps its default when not set.
struct WebRequest {
    std::string url;  // http:// or https://; without a scheme, plain http
    HttpMethod method = HttpMethod::Get;
    std::string post_text;  // body of every method but GET when post_bytes is empty
    // Absent: the process-wide cookie store is used. Given, even empty: the store is bypassed
    // (nothing read from it, nothing written to it), this jar is sent and updated by the merge.
    std::optional<CookieJar> cookies;
    CookieJar cookies_out;      // out: the cookies the response sets (merged, see `cookies`)
    std::string extra_headers;  // header lines separated by CR LF
    std::string headers_out;    // out: the raw response header block
    bool no_redirect = false;   // the 3xx answer itself is returned
    Bytes post_bytes;           // body as bytes, preferred over post_text
    std::string proxy;          // "host:port"; empty for a direct connection
    bool merge_cookies = true;
    bool complete_headers = true;   // add Accept, Referer, Accept-Language (and POST's type)
    bool normalize_headers = true;  // capitalise the names in extra_headers first
    bool socks_proxy = false;       // `proxy` is a SOCKS (version 5) proxy
    // Redirects are followed only within the address's origin (a form carrying a password);
    // one elsewhere fails the request. A request begun on https never follows one to http.
    bool same_origin_redirects = false;
};

// Sends the request and returns the response body; empty when nothing could be sent.
//
// Texts are UTF-8 inside the program, while the box's server reads form bodies in code page 936:
// `post_text` is converted to code page 936 on the way out (post_bytes go as they are). Non-ASCII
// characters of the address travel percent-encoded in code page 936. Header texts go as given.
//
// `headers_out` holds the status line and every header line of the final response, each ended by
// CR LF, then an empty line; a block of 5000 bytes or more, or no response at all, gives a text
// of 5000 blanks instead. When the address cannot be used at all (no host, or a control
// character anywhere in it), nothing is sent and `headers_out` and `cookies_out` are left as
// they were. An answer body over http::kMaxAnswerBytes counts as no answer.
Bytes web_request(WebRequest& request);

// The text after the first ":" with blanks trimmed; "" when there is no ":".
std::string header_value(std::string_view line);
// Each header name with the first letter of every "-"-separated piece in upper case; lines
// without ":" are dropped; lines are joined by CR LF without a trailing one.
std::string normalize_header_names(std::string_view header_text);
// Lower-case host name, followed by ":port" when asked and written in the address.
std::string url_host(std::string_view url, bool keep_port = false);
// The written port, else 443 for https and 80 for anything else.
int url_port(std::string_view url);
// Path and query as written, "/" when the address has none.
std::string url_path(std::string_view url);

// Text pieces shared by the two request operations.
namespace request_text {
// Where the host begins in an address: after "http://" or "https://", else at its start.
size_t authority_start(std::string_view url);
// A request path as it may go on the wire: bytes that are not printable ASCII percent-encoded.
std::string wire_path(std::string_view path_bytes);
}  // namespace request_text

}  // namespace xybox
