// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/server_addresses.h"

#include "platform/http.h"

namespace xybox {

// Rejects empty, ".", any "/" or "\", any ".." (so "a..b" too) and control characters, leaving a
// single name that cannot climb out of its folder.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name.find_first_of("/\\") == std::string_view::npos &&
           name.find("..") == std::string_view::npos && !http::has_control_characters(name);
}

std::optional<WebOrigin> web_origin(std::string_view address) {
    if (!http::is_web_address(address))
        return std::nullopt;
    const size_t scheme_end = address.find("://");
    WebOrigin origin;
    // The scheme is lowercased, so "HTTPS" and "https" agree.
    for (char c : address.substr(0, scheme_end))
        origin.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const size_t start = scheme_end + 3;
    // The authority runs from after "://" to the first "/", "?" or "#", or to the end.
    const size_t end = address.find_first_of("/?#", start);
    std::string_view authority =
        address.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An address with user info before "@" gives no origin.
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;

    // "[v6]:port" keeps its brackets in the host; otherwise the port follows the last ":".
    size_t colon = std::string_view::npos;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // After "]" only ":" may follow: "[::1]:8080" sets colon, "[::1]" leaves it npos, and
        // "[::1]x" is refused.
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return std::nullopt;
            colon = close + 1;
        }
    } else {
        // The last ":" separates the port: "host:8080" puts colon at 4.
        colon = authority.rfind(':');
    }
    std::string_view host = authority.substr(0, colon);
    origin.port = origin.scheme == "https" ? 443 : 80;
    // A trailing ":" with no digits keeps the scheme's default port, 443 for https and 80
    // otherwise.
    if (colon != std::string_view::npos && colon + 1 < authority.size()) {
        long port = 0;
        for (char c : authority.substr(colon + 1)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            // "8080" builds 8, 80, 808, 8080; any non-digit refuses the address.
            port = port * 10 + (c - '0');
            // Checked after each digit, so a long digit run stops before it can overflow.
            if (port > 65535)
                return std::nullopt;
        }
        origin.port = static_cast<int>(port);
    }
    if (host.empty())
        return std::nullopt;
    for (char c : host)
        origin.host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return origin;
}

bool same_site(std::string_view address, std::string_view site_url) {
    const std::optional<WebOrigin> site = web_origin(site_url);
    const std::optional<WebOrigin> other = web_origin(address);
    return site && other && *site == *other;
}

}  // namespace xybox
