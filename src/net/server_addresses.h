// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the box accepts of the names and addresses a server hands it: file names it writes under,
// and whether an address belongs to the box server's own site.
#include <optional>
#include <string>
#include <string_view>

namespace xybox {

// A name the box may give a file it writes for the server (an archive, a picture, the tools data
// file): not empty, no "/" or "\", no "..", not ".", no control character. Anything else could
// name a folder, climb out of the folder the file belongs in, or hide a line break.
bool is_plain_file_name(std::string_view name);

// Scheme, host and port of an http:// or https:// address: scheme and host in lower case, the
// port as written or the scheme's own (80, 443).
struct WebOrigin {
    std::string scheme;
    std::string host;
    int port = 0;
    bool operator==(const WebOrigin&) const = default;
};
// nullopt for anything but a web address (http::is_web_address), and for addresses whose host
// part carries user information ("user@") or a port that is no number in the port range.
std::optional<WebOrigin> web_origin(std::string_view address);

// True when `address` has the scheme, host and port of `site_url`. Nothing is on the site of a
// site address that is not a web address itself.
bool same_site(std::string_view address, std::string_view site_url);

}  // namespace xybox
