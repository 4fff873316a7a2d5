// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/tools_data.h"

#include <mutex>

#include "formats/json.h"
#include "net/box_config.h"
#include "net/server_addresses.h"
#include "net/web_request.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/ui.h"
#include "plugins/pages/clearing.h"
#include "plugins/pages/download.h"
#include "plugins/pages/plugin_forms.h"
#include "tweaks/effect_switches.h"
#include "tweaks/fps_limit.h"
#include "tweaks/number_text.h"
#include "tweaks/tweaks_context.h"
#include "util/text.h"

namespace xybox {
namespace {

std::mutex g_mutex;
std::string g_tools_data_file;

constexpr const char* kNoToolsData = "工具类文件获取失，此类所有功能将不可用！";

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// The copies of the tools data beside the program, in listing order.
std::vector<std::string> local_copies() {
    return find_files(tools_data_dir(), "\\xyBox_*.dat", true, false);
}

void enable_clearing_buttons(ui::Ui& ui) {
    ui.set_enabled(ui::kMain, plugin_forms::kClearB4itButton, file_exists(kB4itCleanerScript));
    ui.set_enabled(ui::kMain, plugin_forms::kClearScriptFolderButton,
                   directory_exists(script_folder_path()));
}

}  // namespace

std::string tools_data_file() {
    std::lock_guard lock(g_mutex);
    return g_tools_data_file;
}

void set_tools_data_file(std::string path) {
    std::lock_guard lock(g_mutex);
    g_tools_data_file = std::move(path);
}

std::string address_file_name(std::string_view address) {
    size_t start = 0;
    for (size_t i = 0; i + 1 < address.size(); ++i) {
        char c = address[i];
        if ((is_separator(c) || c == ':') && !is_separator(address[i + 1]))
            start = i + 1;
    }
    std::string name(address.substr(start));
    if (name.empty() || is_separator(name.back()) || name == "." || name == "..")
        return {};
    return name;
}

std::string tools_data_name(std::string_view address) {
    if (http::has_control_characters(address))
        return {};
    std::string name = address_file_name(address);
    const bool dat =
        name.size() > 4 && iequals_ascii(std::string_view(name).substr(name.size() - 4), ".dat");
    return dat && is_plain_file_name(name) ? name : std::string();
}

Result<std::string> fetch_tools_parameters() {
    JsonDocument doc;
    doc.clear();
    WebRequest request;
    request.url = box_parameters_url();
    if (!doc.parse_utf8(web_request(request)))
        return Outcome::failed(Why::Network, kNoToolsData);

    std::string address = doc.get_text("data.app.dat");
    const std::int32_t gold = text_to_int(doc.get_text("data.currency.gold"));
    const std::int32_t silver = text_to_int(doc.get_text("data.currency.silver"));
    update_box_config([&](BoxConfig& c) {
        c.currency_gold = gold;
        c.currency_silver = silver;
    });
    const std::string name = tools_data_name(address);
    if (!name.empty()) {
        set_tools_data_file(tools_data_dir() + "\\" + name);
    } else {
        // The server names no data file: the copy beside the program stays the one in use,
        // rather than the data folder itself (which no effect or limit can be unpacked from).
        const std::vector<std::string> copies = local_copies();
        set_tools_data_file(copies.empty() ? std::string() : copies.front());
    }
    return address;
}

Outcome provision_tools_page() {
    ui::Ui& ui = ui::current();
    enable_clearing_buttons(ui);
    ensure_tweaks_directory(1, "\\data");

    const Result<std::string> parameters = fetch_tools_parameters();
    if (!parameters) {
        ui.inform(parameters.error().message);
        refresh_effect_switches();
        return parameters.error();
    }
    const std::string& address = *parameters;

    Outcome outcome = Outcome::done();
    const std::string name = tools_data_name(address);
    if (name.empty()) {
        outcome = Outcome::failed(Why::BadAddress, kNoToolsData);
        // The server names no tools file, or one the box does not write (another kind of file,
        // a name with a path in it). Deleting the copy we have and downloading from such an
        // address would only lose a working file; the user is told instead.
        ui.inform(kNoToolsData);
    } else {
        const std::vector<std::string> copies = local_copies();
        bool download = copies.empty();
        std::string outdated;
        if (!copies.empty() && address_file_name(copies.front()) != name) {
            // Only the first listed copy decides (case-sensitive, so "XYBOX_2.DAT" is another
            // version); later copies are left as they are.
            outdated = copies.front();
            download = true;
        }
        if (download) {
            // The new copy arrives under a temporary name and takes its own only when complete
            // (the progress window covers the page meanwhile). The outdated copy goes only then:
            // a failed or refused download leaves the player the tools data they had.
            const std::string target = tools_data_file();
            // A copy whose name differs only in letter case is the same file to the game's file
            // system: it makes way first, or the new copy would take its name.
            if (!outdated.empty() && iequals_ascii(address_file_name(outdated), name)) {
                fs::remove_file(outdated);
                outdated.clear();
            }
            // The download's end told the player what went wrong.
            if (!download_plugin_archive(address, target, false)) {
                outcome = Outcome::refused(Why::Busy);
            } else {
                wait_for_download(kPluginDownload);
                outcome = plugin_download_outcome();
            }
            if (file_exists(target)) {
                if (!outdated.empty())
                    fs::remove_file(outdated);
            } else if (!outdated.empty()) {
                set_tools_data_file(outdated);
            }
        }
    }

    refresh_fps_display();
    refresh_effect_switches();
    // Without a data file no effect or first limit can be set, whatever else went well.
    if (outcome.ok() && !file_exists(tools_data_file()))
        return Outcome::failed(Why::NotFound);
    return outcome;
}

}  // namespace xybox
