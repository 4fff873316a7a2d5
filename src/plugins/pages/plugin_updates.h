// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Which installed plugins have another version on the box server: the server's plugin
// information (site_url + "/api/?id=" + ID, the request the install makes) names the version it
// offers, and a plugin is out of date when that text differs from its record's Version, compared
// exactly as the box compares its own version. Answers are kept for the life of the process, so
// each ID is asked at most once per start.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

namespace xybox {

struct ServerVersion {
    enum State {
        Unknown,      // the server answered, but not with a version for this ID (404, no JSON,
                      // no or an empty "version")
        Known,        // `version` is what the server offers
        Unreachable,  // no answer at all (no connection, cut, stopped)
    };
    State state = Unknown;
    std::string version;
};

// Asks the server once, without looking at or filling the cache. Nothing is asked once `stop`
// was requested (Unreachable); a request under way ends when the box is closing.
ServerVersion ask_server_version(std::string_view site_url, std::string_view id,
                                 std::stop_token stop = {});

// The cached answer for the ID when there is one; otherwise asks (ask_server_version) and keeps
// the answer, whatever it is, for the rest of the process. An empty site_url asks nothing and
// caches nothing (Unreachable).
ServerVersion server_version(std::string_view site_url, std::string_view id,
                             std::stop_token stop = {});
// The cached answer only; nothing is asked (Unknown with `asked` false when there is none).
ServerVersion cached_server_version(std::string_view id, bool* asked = nullptr);
// Keeps an answer the box got another way: the install asks the server for the same information,
// so the plugin it installs is not asked about again.
void remember_server_version(std::string_view id, ServerVersion server);
// Counts every answer kept so far: a page filled from the cache can tell that an answer came in
// while it was being filled.
std::uint64_t server_version_changes();
// Forgets every answer (tests stand for a new start of the program).
void forget_server_versions();

// True when the server offers a version and it is not the installed one.
bool update_available(std::string_view installed_version, const ServerVersion& server);

// The installed list's version label: "版本号：" + the installed version, followed by
// "（可更新至 " + the server's version + "）" when an update is available.
std::string version_label(std::string_view installed_version, const ServerVersion& server);

}  // namespace xybox
