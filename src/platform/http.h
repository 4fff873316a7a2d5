// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box's one HTTP client, libcurl, and the pieces of it that outlive a single request:
// library start-up, owned handles, and the process-wide cookie store.
//
// Every request that is not handed a cookie text of its own goes through the shared store, so a
// login cookie set by one request travels with the next request to the same site, whichever
// thread makes it. The store lives in memory only; `export_shared_cookies` and
// `import_shared_cookies` let a front end keep it in a file or pass it on to the browsers.
#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xybox::http {

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// A fresh easy handle (the library is started on first use); null when libcurl cannot give one.
EasyHandle make_easy();

// Appends one line to a header list; false when libcurl could not allocate it (the list is kept).
bool append_header(HeaderList& list, const std::string& line);

// Lets the handle read and write the process-wide cookie store, or detaches it again. A handle
// that is detached keeps no cookies at all.
void use_shared_cookies(CURL* easy, bool use);

// The store in the Netscape cookie-file format, one cookie per line ending in "\n".
std::string export_shared_cookies();
// Adds cookies given as Netscape cookie-file lines or "Set-Cookie:" lines, one per line; lines
// libcurl does not understand are skipped.
void import_shared_cookies(std::string_view lines);
// Forgets every cookie of the store (log-out of every site, test isolation).
void clear_shared_cookies();

// Largest answer body a request keeps in memory (parameters, plugin information, pictures, the
// tools page's and the member pages' answers). A larger answer fails as a whole, so a server can
// never make the box hold more than this; downloads into files are not bounded by it.
inline constexpr size_t kMaxAnswerBytes = 16u * 1024 * 1024;

// True when the text holds a control character (a byte 0x00-0x1F or 0x7F). An address that
// holds one is refused before it reaches libcurl: CR and LF would end a request line or header
// line early and start lines of the server's choosing.
bool has_control_characters(std::string_view text);

// True for an address that may be handed to the desktop's browser: "http://" or "https://" (any
// letter case) followed by a host, with no control character, blank or backslash in it.
bool is_web_address(std::string_view address);
// True when the address begins with "https://" (any letter case).
bool starts_with_https(std::string_view address);

// Certificates are always checked, peer and host name alike, for every request and download.
// A box server whose certificate comes from an authority of its own is trusted through a
// PEM file of that authority (host path; "" for none), taken in addition to the system's.
void set_ca_file(std::string host_path);
std::string ca_file();
// Sets the handle's certificate checks and trusted authorities as above. Anything but CURLE_OK
// means libcurl refused one of them: the handle must not be used for a transfer then.
[[nodiscard]] CURLcode apply_tls_verification(CURL* easy);

// One HTTP/1.1 exchange as the box's request operations shape it. libcurl adds only Host,
// Content-Length and, when `headers` names none, User-Agent: its own Accept, Expect and
// form Content-Type are switched off so that the header lines on the wire are the caller's.
struct Request {
    std::string url;                   // absolute http:// or https:// address, ready for the wire
    std::string verb = "GET";          // GET and HEAD never carry a body
    std::optional<std::string> body;   // other verbs: sent with Content-Length, even when empty
    std::vector<std::string> headers;  // "Name: value" lines, in order
    std::vector<std::string> proxy_headers;  // go to the proxy only, never through a tunnel
    std::string user_agent;                  // used when `headers` has no User-Agent line
    // Redirects are followed within what the request started on: one that starts on https
    // never goes on to plain http. A redirect it may not follow fails the exchange (see
    // perform).
    bool follow_redirects = true;
    // Only redirects within the first address's origin (scheme, host and port) are followed:
    // a form carrying a password goes nowhere else, even where its site sends it.
    bool same_origin_redirects = false;
    bool shared_cookies = true;  // false: no cookie is read from or written to any store
    std::string proxy;           // libcurl proxy address with scheme; empty: direct connection
    std::string proxy_user;      // proxy credentials, answered to a proxy's challenge
    std::string proxy_password;
    std::string server_user;  // server credentials, answered to the server's challenge
    std::string server_password;
    long connect_timeout_ms = 60000;    // name resolution and connection
    long stall_timeout_s = 60;          // ends an exchange that moves no byte for this long
    size_t max_body = kMaxAnswerBytes;  // a longer body fails the exchange (see Response)
};

struct Response {
    bool answered = false;  // a complete status line and header block arrived
    long status = 0;
    std::string body;
    // The final response's status line and header lines, each ended by CR LF, then an empty
    // line; the blocks of followed redirects and of a proxy's CONNECT answer are not included.
    std::string header_block;
    CURLcode code = CURLE_OK;
};

// The thread whose waits must keep the window painting (the front end's window thread). On that
// thread an exchange runs through libcurl's multi interface in short slices, and between slices
// the ui port's process_events lets the toolkit paint without taking user input; every other
// thread keeps the plain blocking call. Unset, every thread blocks.
void set_window_thread();

// Performs the exchange on `reuse` (its connections carry over) or on a new handle. Never
// throws; a failure shows in `code` with whatever arrived before it. An address holding a
// control character is not sent (CURLE_URL_MALFORMAT). A body longer than `max_body` ends the
// exchange as if no answer had come: CURLE_FILESIZE_EXCEEDED, nothing answered, no body kept.
// Once the box is closing (util/shutdown.h) an exchange stops at once
// (CURLE_ABORTED_BY_CALLBACK) and no new one starts. A redirect the request may not follow is
// not sent, and the exchange ends as if no answer had come: CURLE_UNSUPPORTED_PROTOCOL for one
// that leaves https, CURLE_ABORTED_BY_CALLBACK for one that leaves the origin when the request
// keeps to it.
Response perform(const Request& request, CURL* reuse = nullptr);

// Download bodies go through this writer: a response whose status is not 2xx never reaches the
// sink, so an error page can never end up in a downloaded file. The first body byte of a non-2xx
// response ends the transfer (CURLE_WRITE_ERROR) with `refused_status` set. The sink returns
// false to stop the transfer (cancel, disk full).
struct SuccessOnlyWriter {
    std::function<bool(std::string_view)> sink;
    long refused_status = 0;
    bool sink_failed = false;
    CURL* easy = nullptr;  // set by attach_success_only_writer
};
// Installs the writer as the handle's body callback; `writer` must outlive the transfer.
void attach_success_only_writer(CURL* easy, SuccessOnlyWriter& writer);

}  // namespace xybox::http
