// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/ui.h"
#include "platform/window_thread.h"
#include "util/shutdown.h"
#include "util/text.h"

namespace xybox::http {

namespace {

struct ShareDeleter {
    void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};

// libcurl is started once and never shut down: request threads may still be finishing while
// static objects are destroyed, and the process ends right after anyway.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Started while the program is loaded, on its only thread: libcurl wants no other thread then,
// and the TLS library keeps state of the thread that set it up, which a short-lived worker
// (the start-up worker, the update check) would take away with it.
const bool g_started_at_load = [] {
    global_init_once();
    return true;
}();

// The certificate authority file given for the box server ("" for none), read by every request.
std::mutex g_ca_mutex;
std::string g_ca_file;

// The shared cookie store. libcurl serialises access to shared data only through these
// callbacks, so each kind of shared data gets its own mutex.
class CookieStore {
  public:
    CookieStore() {
        global_init_once();
        share_.reset(curl_share_init());
        if (!share_) {
            return;
        }
        curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CookieStore::lock);
        curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CookieStore::unlock);
        curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }

    CURLSH* share() const { return share_.get(); }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<CookieStore*>(self)->mutex_for(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<CookieStore*>(self)->mutex_for(data).unlock();
    }
    std::mutex& mutex_for(curl_lock_data data) {
        const auto index = static_cast<size_t>(data);
        return mutexes_[index < mutexes_.size() ? index : 0];
    }

    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
    std::unique_ptr<CURLSH, ShareDeleter> share_;
};

// Never destroyed: a handle that outlives static destruction (a request object kept in a static,
// a thread finishing at exit) may still lock the store.
CookieStore& cookie_store() {
    alignas(CookieStore) static unsigned char storage[sizeof(CookieStore)];
    static CookieStore* const store = std::construct_at(reinterpret_cast<CookieStore*>(storage));
    return *store;
}

// A handle attached to the store, for reading or changing the store outside a request.
EasyHandle store_handle() {
    EasyHandle easy = make_easy();
    if (easy) {
        use_shared_cookies(easy.get(), true);
    }
    return easy;
}

bool has_header(const std::vector<std::string>& lines, std::string_view name) {
    for (const std::string& line : lines) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string_view key = trim(std::string_view(line).substr(0, colon), kSpacesTabs);
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
    }
    return false;
}

// Header lines for libcurl. A line holding CR or LF would smuggle further lines into the
// request and is dropped; a line without a colon or without a name is no header. libcurl reads
// "Name:" as "remove this header", so a header with an empty value is written "Name;", which it
// sends as "Name:".
bool build_header_list(const std::vector<std::string>& lines, HeaderList& list) {
    for (const std::string& line : lines) {
        if (line.find_first_of("\r\n") != std::string::npos) {
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.find_first_not_of(" \t") == colon) {
            continue;
        }
        std::string entry = line;
        if (line.find_first_not_of(" \t", colon + 1) == std::string::npos) {
            entry = line.substr(0, colon) + ";";
        }
        if (!append_header(list, entry)) {
            return false;
        }
    }
    return true;
}

struct Collector {
    std::string* body;
    size_t max_body = kMaxAnswerBytes;
    std::string block;
    bool complete = false;
    bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* collector = static_cast<Collector*>(user);
    const size_t bytes = size * count;
    // Counted as the bytes arrive, not from Content-Length: an answer without one, or one that
    // lies, is stopped at the same point.
    if (bytes > collector->max_body - std::min(collector->max_body, collector->body->size())) {
        collector->too_large = true;
        return bytes == 0 ? 1 : 0;  // any count other than `bytes` ends the transfer
    }
    collector->body->append(data, bytes);
    return bytes;
}

// Keeps the header block of the last response only: each status line starts a new block (a
// followed redirect, an interim 1xx answer), and trailers after the blank line are no part of it.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto* collector = static_cast<Collector*>(user);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        collector->block.clear();
        collector->complete = false;
    } else if (collector->complete || collector->block.empty()) {
        return bytes;
    }
    collector->block.append(line);
    collector->block.append("\r\n");
    if (line.empty()) {
        collector->complete = true;
    }
    return bytes;
}

size_t success_only_write(char* data, size_t size, size_t count, void* user) {
    auto* writer = static_cast<SuccessOnlyWriter*>(user);
    const size_t bytes = size * count;
    // The status is read per call: with redirects followed, libcurl hands over only the final
    // response's body, and that response is the one whose code is current.
    long status = 0;
    curl_easy_getinfo(writer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        writer->refused_status = status;
        return bytes == 0 ? 1 : 0;  // any count other than `bytes` ends the transfer
    }
    if (bytes > 0 && writer->sink && !writer->sink(std::string_view(data, bytes))) {
        writer->sink_failed = true;
        return 0;
    }
    return bytes;
}

int stop_when_closing(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return shutdown_requested() ? 1 : 0;
}

// "scheme://host:port" of an absolute address, letters in lower case and the port always
// written; "" when the address cannot be read.
std::string origin_of(const char* url) {
    struct UrlDeleter {
        void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
    };
    struct TextDeleter {
        void operator()(char* text) const noexcept { curl_free(text); }
    };
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || url == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
        return {};
    std::string origin;
    for (auto [part, flags, after] :
         {std::tuple{CURLUPART_SCHEME, 0u, "://"}, std::tuple{CURLUPART_HOST, 0u, ":"},
          std::tuple{CURLUPART_PORT, unsigned(CURLU_DEFAULT_PORT), ""}}) {
        char* raw = nullptr;
        if (curl_url_get(parsed.get(), part, &raw, flags) != CURLUE_OK || raw == nullptr)
            return {};
        std::unique_ptr<char, TextDeleter> text(raw);
        for (const char* c = text.get(); *c != '\0'; ++c)
            origin += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        origin += after;
    }
    return origin;
}

// Asked by libcurl right before each request goes out, the first and each followed redirect: a
// request that may only stay on its origin is stopped before a byte of it (a form with a
// password) reaches another one.
struct OriginGuard {
    CURL* easy = nullptr;
    std::string origin;
    bool refused = false;
};

int keep_to_origin(void* user, char*, char*, int, int) {
    auto* guard = static_cast<OriginGuard*>(user);
    char* url = nullptr;
    curl_easy_getinfo(guard->easy, CURLINFO_EFFECTIVE_URL, &url);
    const std::string origin = origin_of(url);
    if (!origin.empty() && origin == guard->origin)
        return CURL_PREREQFUNC_OK;
    guard->refused = true;
    return CURL_PREREQFUNC_ABORT;
}

struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// On the window's thread the transfer runs in slices of a few dozen milliseconds, and the
// window paints between them; the steps of the caller keep their order, since this call still
// returns only when the exchange is over. Elsewhere the plain blocking call.
CURLcode run_transfer(CURL* easy) {
    if (!window_thread::is_current())
        return curl_easy_perform(easy);
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
        return curl_easy_perform(easy);
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0)
            break;
        curl_multi_poll(multi.get(), nullptr, 0, 30, nullptr);
        ui::current().process_events();
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy)
            result = m->data.result;
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

}  // namespace

void set_window_thread() {
    window_thread::set();
}

bool has_control_characters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool starts_with_https(std::string_view address) {
    constexpr std::string_view kHttps = "https://";
    return address.size() >= kHttps.size() &&
           std::equal(kHttps.begin(), kHttps.end(), address.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

bool is_web_address(std::string_view address) {
    if (has_control_characters(address) || address.find_first_of(" \\") != std::string_view::npos)
        return false;
    auto starts_with_ci = [&](std::string_view prefix) {
        return address.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), address.begin(), [](char a, char b) {
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    };
    size_t host = 0;
    if (starts_with_ci("http://"))
        host = 7;
    else if (starts_with_ci("https://"))
        host = 8;
    else
        return false;
    const size_t end = address.find_first_of("/?#", host);
    return (end == std::string_view::npos ? address.size() : end) > host;
}

void set_ca_file(std::string host_path) {
    std::lock_guard lock(g_ca_mutex);
    g_ca_file = std::move(host_path);
}

std::string ca_file() {
    std::lock_guard lock(g_ca_mutex);
    return g_ca_file;
}

CURLcode apply_tls_verification(CURL* easy) {
    // A libcurl built without one of these would otherwise talk to anyone claiming the name.
    for (auto [option, value] :
         {std::pair{CURLOPT_SSL_VERIFYPEER, 1L}, std::pair{CURLOPT_SSL_VERIFYHOST, 2L},
          std::pair{CURLOPT_PROXY_SSL_VERIFYPEER, 1L},
          std::pair{CURLOPT_PROXY_SSL_VERIFYHOST, 2L}}) {
        if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK)
            return code;
    }
    // The authority's file replaces libcurl's bundle, while the system's certificate folder
    // stays in use, so the box server's own authority comes on top of the public ones. Set on
    // every call, back to the built-in bundle when none is given, as handles are reused.
    const std::string file = ca_file();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* bundle = file.empty() ? (info != nullptr ? info->cainfo : nullptr) : file.c_str();
    return curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
}

EasyHandle make_easy() {
    global_init_once();
    return EasyHandle(curl_easy_init());
}

bool append_header(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) {
        return false;
    }
    list.release();
    list.reset(grown);
    return true;
}

void use_shared_cookies(CURL* easy, bool use) {
    if (use) {
        CURLSH* share = cookie_store().share();
        if (share) {
            curl_easy_setopt(easy, CURLOPT_SHARE, share);
        }
        // An empty file name switches the cookie engine on without reading any file.
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    } else {
        curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    }
}

std::string export_shared_cookies() {
    std::string text;
    EasyHandle easy = store_handle();
    if (!easy) {
        return text;
    }
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) {
        return text;
    }
    HeaderList list(raw);
    for (const curl_slist* item = list.get(); item; item = item->next) {
        text += item->data;
        text += '\n';
    }
    return text;
}

void import_shared_cookies(std::string_view lines) {
    EasyHandle easy = store_handle();
    if (!easy) {
        return;
    }
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string_view::npos) {
            end = lines.size();
        }
        std::string line(lines.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Keywords such as "ALL" or "FLUSH" would act on the whole store; only cookies come in.
        const bool keyword = line == "ALL" || line == "SESS" || line == "FLUSH" || line == "RELOAD";
        if (!line.empty() && line.find('\0') == std::string::npos && !keyword) {
            curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str());
        }
        start = end + 1;
    }
}

void clear_shared_cookies() {
    EasyHandle easy = store_handle();
    if (easy) {
        curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, "ALL");
    }
}

Response perform(const Request& request, CURL* reuse) {
    Response response;
    EasyHandle owned;
    CURL* easy = reuse;
    // A reused handle is not reset: libcurl 7.88 leaks the cookie-engine switch of the previous
    // call on a reset. The options are all set below instead.
    if (!easy) {
        owned = make_easy();
        easy = owned.get();
    }
    if (!easy) {
        response.code = CURLE_FAILED_INIT;
        return response;
    }
    if (has_control_characters(request.url)) {
        response.code = CURLE_URL_MALFORMAT;
        return response;
    }

    HeaderList headers;
    HeaderList proxy_headers;
    bool lists_ok = build_header_list(request.headers, headers) &&
                    build_header_list(request.proxy_headers, proxy_headers);
    // libcurl's own defaults would add lines the caller did not ask for.
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
        if (lists_ok && !has_header(request.headers, name)) {
            lists_ok = append_header(headers, std::string(name) + ":");
        }
    }
    if (!lists_ok) {
        response.code = CURLE_OUT_OF_MEMORY;
        return response;
    }

    Collector collector{&response.body, request.max_body};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // What keeps a request on its schemes, its redirects in bounds and its peer checked: an
    // option libcurl refuses here fails the request instead of sending it with less protection.
    OriginGuard guard{easy, origin_of(request.url.c_str())};
    const bool guarded = request.follow_redirects && request.same_origin_redirects;
    CURLcode refused = CURLE_OK;
    auto must = [&refused](CURLcode code) {
        if (refused == CURLE_OK)
            refused = code;
    };
    must(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    // A request that starts on https stays there: a redirect to plain http would hand what it
    // carries (a form, the cookies, the answer the box then trusts) to anyone on the way.
    must(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                          starts_with_https(request.url) ? "https" : "http,https"));
    must(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L));
    must(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION,
                          guarded ? &keep_to_origin : static_cast<curl_prereq_callback>(nullptr)));
    must(
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, guarded ? static_cast<void*>(&guard) : nullptr));
    must(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 20L));
    must(apply_tls_verification(easy));
    // An empty proxy text means a direct connection, whatever the environment's *_proxy say.
    must(curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.c_str()));
    if (refused != CURLE_OK) {
        // The guard dies with this call; a reused handle must not keep a pointer to it.
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, static_cast<curl_prereq_callback>(nullptr));
        response.code = refused;
        return response;
    }
    curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxy_headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Every option below is set on every call, to its default when unused, so that a reused
    // handle carries nothing over from its previous request.
    const bool proxy_auth = !request.proxy.empty() && !request.proxy_user.empty();
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME,
                     proxy_auth ? request.proxy_user.c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD,
                     proxy_auth ? request.proxy_password.c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, proxy_auth ? CURLAUTH_ANY : CURLAUTH_BASIC);
    const bool server_auth = !request.server_user.empty();
    curl_easy_setopt(easy, CURLOPT_USERNAME, server_auth ? request.server_user.c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_PASSWORD,
                     server_auth ? request.server_password.c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, server_auth ? CURLAUTH_ANY : CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(0L, request.connect_timeout_ms));
    const bool stall_limit = request.stall_timeout_s > 0;
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, stall_limit ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_limit ? request.stall_timeout_s : 0L);
    use_shared_cookies(easy, request.shared_cookies);

    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.verb == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.verb != "GET" || request.body) {
        if (request.verb != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.verb.c_str());
        }
        if (request.body || request.verb == "POST") {
            static const char kNothing[] = "";
            const char* data = request.body ? request.body->data() : kNothing;
            const auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
        }
    }

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &collector);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &collector);

    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &stop_when_closing);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);

    response.code = shutdown_requested() ? CURLE_ABORTED_BY_CALLBACK : run_transfer(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.answered = collector.complete;
    // The redirect was refused before it went out (libcurl refuses another scheme with this
    // code only on a redirect: the first address passed the same check). What came before it is
    // no answer to the request.
    const bool redirect_refused =
        guard.refused || (request.follow_redirects && response.code == CURLE_UNSUPPORTED_PROTOCOL);
    if (redirect_refused) {
        response.code = guard.refused ? CURLE_ABORTED_BY_CALLBACK : CURLE_UNSUPPORTED_PROTOCOL;
        response.answered = false;
        response.status = 0;
        std::string().swap(response.body);
    } else if (collector.too_large) {
        // Nothing of an oversized answer is used, not even its head.
        response.code = CURLE_FILESIZE_EXCEEDED;
        response.answered = false;
        response.status = 0;
        std::string().swap(response.body);
    } else if (response.answered) {
        response.header_block = std::move(collector.block);
    }
    // The lists die with this call; a reused handle must not keep pointers to them.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, static_cast<curl_prereq_callback>(nullptr));
    return response;
}

void attach_success_only_writer(CURL* easy, SuccessOnlyWriter& writer) {
    writer.easy = easy;
    writer.refused_status = 0;
    writer.sink_failed = false;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &success_only_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &writer);
}

}  // namespace xybox::http
