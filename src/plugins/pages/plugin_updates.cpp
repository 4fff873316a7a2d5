// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/plugin_updates.h"

#include <map>
#include <mutex>

#include "formats/json.h"
#include "net/web_request.h"
#include "platform/http.h"
#include "plugins/pages/local_install.h"
#include "util/codepage.h"
#include "util/shutdown.h"
#include "util/text.h"

namespace xybox {
namespace {

std::mutex g_cache_mutex;
std::map<std::string, ServerVersion, std::less<>> g_cache;
std::uint64_t g_changes = 0;

}  // namespace

ServerVersion ask_server_version(std::string_view site_url, std::string_view id,
                                 std::stop_token stop) {
    ServerVersion answer;
    answer.state = ServerVersion::Unreachable;
    std::string address = std::string(site_url) + "/api/?id=" + std::string(id);
    if (site_url.empty())
        return answer;
    // Such an ID is no plugin of the server's; the request would carry it into the header lines.
    if (http::has_control_characters(address))
        return {ServerVersion::Unknown, {}};
    if (address.find("://") == std::string::npos)
        address = "http://" + address;
    const std::string host = url_host(address);
    if (host.empty())
        return answer;

    // The request the install makes for the same information (the box's everyday request with
    // its usual header lines). The check runs in the background: once the box is closing, the
    // request stops like every other (platform/http.h).
    const bool secure = ascii_lower(address.substr(0, 8)) == "https://";
    http::Request request;
    request.url = std::string(secure ? "https://" : "http://") + host + ":" +
                  std::to_string(url_port(address)) +
                  request_text::wire_path(codepage::utf8_to_cp936(url_path(address)));
    request.user_agent = std::string(kWebRequestAgent);
    request.headers = {"Accept: */*", "Referer: " + address, "Accept-Language: zh-cn"};
    request.connect_timeout_ms = 15000;
    request.stall_timeout_s = 15;
    if (stop.stop_requested())
        return answer;
    http::Response response = http::perform(request);
    if (!response.answered || response.code != CURLE_OK)
        return answer;

    answer.state = ServerVersion::Unknown;
    if (response.status != 200)
        return answer;
    JsonDocument doc;
    doc.clear();
    if (!doc.parse_utf8(trim_spaces(response.body)))
        return answer;
    answer.version = doc.get_text("version");
    // A server that names no version offers nothing to update to.
    if (!answer.version.empty())
        answer.state = ServerVersion::Known;
    return answer;
}

ServerVersion server_version(std::string_view site_url, std::string_view id, std::stop_token stop) {
    // A plugin the player brought from a file has no page on the site to ask.
    if (is_local_plugin_id(id))
        return {ServerVersion::Unknown, {}};
    bool asked = false;
    ServerVersion cached = cached_server_version(id, &asked);
    if (asked)
        return cached;
    if (site_url.empty())
        return {ServerVersion::Unreachable, {}};
    ServerVersion answer = ask_server_version(site_url, id, stop);
    // A request cut short by the stop was not an answer of the server: it is asked again next
    // time rather than taken for unreachable for the rest of the run.
    if (stop.stop_requested() || shutdown_requested())
        return answer;
    std::lock_guard lock(g_cache_mutex);
    const auto [it, added] = g_cache.try_emplace(std::string(id), answer);
    if (added)
        ++g_changes;
    return it->second;
}

ServerVersion cached_server_version(std::string_view id, bool* asked) {
    std::lock_guard lock(g_cache_mutex);
    const auto it = g_cache.find(id);
    if (asked != nullptr)
        *asked = it != g_cache.end();
    return it == g_cache.end() ? ServerVersion{} : it->second;
}

void remember_server_version(std::string_view id, ServerVersion server) {
    std::lock_guard lock(g_cache_mutex);
    g_cache.insert_or_assign(std::string(id), std::move(server));
    ++g_changes;
}

std::uint64_t server_version_changes() {
    std::lock_guard lock(g_cache_mutex);
    return g_changes;
}

void forget_server_versions() {
    std::lock_guard lock(g_cache_mutex);
    g_cache.clear();
    ++g_changes;
}

bool update_available(std::string_view installed_version, const ServerVersion& server) {
    return server.state == ServerVersion::Known && !server.version.empty() &&
           server.version != installed_version;
}

std::string version_label(std::string_view installed_version, const ServerVersion& server) {
    std::string label = "版本号：" + std::string(installed_version);
    if (update_available(installed_version, server))
        label += "（可更新至 " + server.version + "）";
    return label;
}

}  // namespace xybox
