// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/web_request.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/http.h"
#include "util/codepage.h"
#include "util/text.h"

namespace xybox {

namespace {

constexpr size_t kHeaderBlockLimit = 5000;

// The proxy text libcurl takes. Any proxy without SOCKS is an HTTP proxy, reached with CONNECT
// for secure requests; a text that already names a scheme is passed on unchanged.
std::string curl_proxy(const WebRequest& request) {
    if (request.proxy.empty()) {
        return {};
    }
    if (request.proxy.find("://") != std::string::npos) {
        return request.proxy;
    }
    return (request.socks_proxy ? "socks5://" : "http://") + request.proxy;
}

// The user agent as the header text names it: the value of its User-Agent line when there is
// one (the line itself is sent too and takes precedence on the wire), else the box's default.
std::string agent_for(const std::string& headers) {
    const size_t at = ifind_ascii(headers, "User-Agent:");
    if (at == std::string::npos) {
        return std::string(kWebRequestAgent);
    }
    std::string agent = text_between(headers + "\r\n", "User-Agent:", "\r\n");
    agent = std::string(trim(agent, kSpaces));
    if (agent.empty()) {
        // Written in another letter case with normalising off: take the value of that line.
        const size_t end = headers.find("\r\n", at);
        agent = header_value(std::string_view(headers).substr(
            at, end == std::string::npos ? std::string::npos : end - at));
    }
    return agent;
}

}  // namespace

namespace request_text {

size_t authority_start(std::string_view url) {
    const std::string lower = ascii_lower(url.substr(0, 8));
    if (lower.starts_with("https://")) {
        return 8;
    }
    // Only a scheme at the start counts: an address such as "host/?u=http://x" without a scheme
    // of its own is plain http to "host", not to "x".
    return lower.starts_with("http://") ? 7 : 0;
}

std::string wire_path(std::string_view path_bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string path;
    for (const char c : path_bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            path += '%';
            path += kHex[byte >> 4];
            path += kHex[byte & 0x0F];
        } else {
            path += c;
        }
    }
    return path;
}

}  // namespace request_text

HttpMethod clamp_method(HttpMethod method) {
    const int number = static_cast<int>(method);
    return number < 0 || number > 8 ? HttpMethod::Get : method;
}

std::string_view method_verb(HttpMethod method) {
    static constexpr std::string_view kVerbs[] = {"GET",    "POST",  "HEAD",    "PUT",  "OPTIONS",
                                                  "DELETE", "TRACE", "CONNECT", "PATCH"};
    return kVerbs[static_cast<int>(clamp_method(method))];
}

std::string header_value(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    return std::string(trim(line.substr(colon + 1), kSpaces));
}

std::string normalize_header_names(std::string_view header_text) {
    std::string result;
    for (const std::string& line : split_text(header_text, "\r\n")) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        std::vector<std::string> pieces = name.find('-') == std::string::npos
                                              ? std::vector<std::string>{name}
                                              : split_text(name, "-");
        name.clear();
        for (size_t i = 0; i < pieces.size(); ++i) {
            std::string& piece = pieces[i];
            if (!piece.empty()) {
                piece[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
            }
            if (i > 0) {
                name += '-';
            }
            name += piece;
        }
        result += name;
        result.append(line, colon, std::string::npos);
        result += "\r\n";
    }
    if (!result.empty()) {
        result.resize(result.size() - 2);
    }
    return result;
}

std::string url_host(std::string_view url, bool keep_port) {
    const std::string lower = ascii_lower(url);
    const size_t start = request_text::authority_start(lower);
    // The host ends at the path, and also at a query or fragment that follows it directly
    // ("http://host?x=1"), which a search for "/" alone would take into the host.
    const size_t end = lower.find_first_of("/?#", start);
    std::string host =
        lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!keep_port) {
        host = host.substr(0, host.find(':'));
    }
    return host;
}

int url_port(std::string_view url) {
    const std::string host = url_host(url, true);
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos) {
        return ascii_lower(url.substr(0, 5)) == "https" ? 443 : 80;
    }
    // A leading decimal number, as a text-to-integer reading gives it; beyond the port range
    // the number is of no use and reads as 0.
    long port = 0;
    for (size_t i = colon + 1; i < host.size() && std::isdigit(static_cast<unsigned char>(host[i]));
         ++i) {
        port = port * 10 + (host[i] - '0');
        if (port > 65535) {
            return 0;
        }
    }
    return static_cast<int>(port);
}

std::string url_path(std::string_view url) {
    const std::string lower = ascii_lower(url);
    const size_t start = request_text::authority_start(lower);
    // Searched after the scheme, so that a host such as "t" is not found inside "http://".
    const size_t end = lower.find_first_of("/?#", start);
    if (end == std::string::npos) {
        return "/";
    }
    std::string path(url.substr(end));
    if (path.front() != '/') {
        path.insert(path.begin(), '/');
    }
    return path;
}

Bytes web_request(WebRequest& request) {
    // Addresses often come from the server (a Location, a JSON field). A control character in
    // one would go out raw in the Referer line, where CR LF starts header lines of its own.
    if (http::has_control_characters(request.url)) {
        return {};
    }
    std::string headers = request.extra_headers;
    if (request.normalize_headers) {
        headers = normalize_header_names(headers);
    }
    const HttpMethod method = clamp_method(request.method);
    const bool secure = ascii_lower(std::string_view(request.url).substr(0, 8)) == "https://";
    const std::string agent = agent_for(headers);

    const std::string host = url_host(request.url);
    if (host.empty()) {
        return {};
    }
    http::Request exchange;
    exchange.url = std::string(secure ? "https://" : "http://") + host + ":" +
                   std::to_string(url_port(request.url)) +
                   request_text::wire_path(codepage::utf8_to_cp936(url_path(request.url)));
    exchange.verb = std::string(method_verb(method));
    exchange.user_agent = agent;
    exchange.follow_redirects = !request.no_redirect;
    exchange.same_origin_redirects = request.same_origin_redirects;
    exchange.shared_cookies = !request.cookies.has_value();
    exchange.proxy = curl_proxy(request);
    // Nothing bounds the whole exchange (a big answer may take its time), but a dead server must
    // not hang the caller for good: a minute to connect, a minute without a byte moving.
    exchange.connect_timeout_ms = 60000;
    exchange.stall_timeout_s = 60;

    if (request.complete_headers) {
        if (headers.empty()) {
            headers = "Accept: */*";
        }
        if (ifind_ascii(headers, "Accept:") == std::string::npos) {
            headers += "\r\nAccept: */*";
        }
        if (ifind_ascii(headers, "Referer:") == std::string::npos) {
            headers += "\r\nReferer: " + request.url;
        }
        if (ifind_ascii(headers, "Accept-Language:") == std::string::npos) {
            headers += "\r\nAccept-Language: zh-cn";
        }
        if (method == HttpMethod::Post &&
            ifind_ascii(headers, "Content-Type:") == std::string::npos) {
            headers += "\r\nContent-Type: application/x-www-form-urlencoded";
        }
    }
    if (request.cookies && !request.cookies->empty()) {
        if (request.cookies->find("Cookie:") != std::string::npos) {
            headers += "\r\n" + *request.cookies;
        } else {
            headers += "\r\nCookie: " + *request.cookies;
        }
    }
    for (std::string& line : split_text(headers, "\r\n")) {
        if (!line.empty()) {
            exchange.headers.push_back(std::move(line));
        }
    }

    if (method != HttpMethod::Get) {
        exchange.body = request.post_bytes.empty() ? codepage::utf8_to_cp936(request.post_text)
                                                   : request.post_bytes;
    }

    http::Response response = http::perform(exchange);

    if (response.answered && response.header_block.size() < kHeaderBlockLimit) {
        request.headers_out = std::move(response.header_block);
    } else {
        request.headers_out.assign(kHeaderBlockLimit, ' ');
    }
    request.cookies_out = cookies_from_headers(split_text(request.headers_out, "\r\n"));
    if (request.merge_cookies && request.cookies) {
        request.cookies_out = merge_cookie_jars(*request.cookies, request.cookies_out);
    }
    return std::move(response.body);
}

}  // namespace xybox
