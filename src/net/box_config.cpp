// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/box_config.h"

#include <mutex>

#include "formats/json.h"
#include "net/winhttp_request.h"
#include "platform/http.h"

namespace xybox {
namespace {

std::mutex g_mutex;
BoxConfig g_config;
std::string g_server = XYBOX_DEFAULT_SERVER;

}  // namespace

BoxConfig box_config() {
    std::lock_guard lock(g_mutex);
    return g_config;
}

void update_box_config(const std::function<void(BoxConfig&)>& change) {
    std::lock_guard lock(g_mutex);
    change(g_config);
}

void reset_box_config_for_tests() {
    std::lock_guard lock(g_mutex);
    g_config = BoxConfig{};
}

std::string box_server() {
    std::lock_guard lock(g_mutex);
    return g_server;
}

void set_box_server(std::string base_url) {
    while (!base_url.empty() && base_url.back() == '/')
        base_url.pop_back();
    std::lock_guard lock(g_mutex);
    g_server = std::move(base_url);
}

std::string box_parameters_url() {
    return box_server() + "/api/index.php?id=box";
}

BoxParameters fetch_box_parameters() {
    WinHttpRequest request;
    request.url = box_parameters_url();
    Bytes body = winhttp_request(request);
    BoxParameters out;
    out.status = request.status_out;
    if (out.status != 200)
        return out;

    // An unreadable body is not an error of its own: every value then reads empty and the
    // version gate refuses it.
    JsonDocument doc;
    doc.clear();
    doc.parse_utf8(body);
    out.latest = doc.get_text("data.app.version");
    update_box_config([&](BoxConfig& c) {
        c.site_url = doc.get_text("data.app.url");
        c.mod_version = doc.get_text("data.app.mod_version");
        c.logo_url = doc.get_text("data.app.pic");
        c.tools_data_url = doc.get_text("data.app.dat");
        // The home page is only ever shown in a browser: an address that is not a web page
        // (a local file, another scheme) counts as none.
        c.home_url = doc.get_text("data.app.home");
        if (!http::is_web_address(c.home_url))
            c.home_url.clear();
        c.update_url = doc.get_text("data.app.update_box");
        c.qq_group = doc.get_text("data.app.Qqun");
    });
    doc.release();
    return out;
}

}  // namespace xybox
