// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The catalogue's install path: a click on a plugin's download link in the catalogue browser
// asks for a new window; the box refuses the window and runs the install request, which checks
// the game and the game folder, takes out an installed copy of the same plugin, resolves the
// link to the archive's address, fetches the plugin's title, picture, date and version, and
// starts the archive download, at whose end the archive is unpacked and installed.
#include <string>
#include <string_view>

#include "util/outcome.h"

namespace xybox::ui {
class Ui;
}

namespace xybox {

// The folder downloads land in (the program folder + "\已下载目录"). The application sets it at
// start; until then an install request cannot download and tells the user so.
void set_download_dir(std::string dir);
std::string download_dir();

inline constexpr const char* kBadPluginAddressMessage = "插件地址有误，请刷新页面后重试！";
inline constexpr const char* kInsecureArchiveMessage =
    "下载地址不安全（https 转到了 http），已停止下载！";
inline constexpr const char* kNoPluginSourceMessage =
    "无法重装：未记录该插件的下载地址，请从插件页重新安装。";

// Whether the page and the download link name one plugin, as the box and the server both read
// it: neither query names the ID ("aid") more than once once the names are percent-decoded
// ("%61id" is "aid" to a server), the page's ID as the box reads it is the one the server reads,
// and a link that names an ID names the page's.
bool plugin_ids_agree(std::string_view page_address, std::string_view link_address);

// Runs the install request for the link `link_address` clicked on the catalogue page shown at
// `page_address` (its "aid" query value is the plugin's id). Every message is shown to the user
// and carried by the outcome. Done means the archive download runs: its end tells the user, and
// plugin_download_outcome (download.h) gives how it came out. Refused when a plugin download runs
// already (Busy, nothing shown), the ID is in doubt (BadAddress), the player kept the game
// running (GameRunning), no game folder is set, or the game folder is busy or cannot be
// written; cancelled when the player would not install an installed plugin again; failed when
// the link names no archive, the archive is missing (NotFound) or the download cannot start.
// The install remembers the page and the link (plugin_sources.h) once it has committed.
Outcome install_request(std::string_view page_address, std::string_view link_address);

// Runs install_request again with the page and the link the installed plugin `id` came from, as
// a click on that link would: the reinstall question, and the old copy replaced only once the
// new one has arrived and unpacked. Without a remembered source, or with one that is no longer
// on the box server's site, the user hears kNoPluginSourceMessage (refused, NotFound). A plugin
// installed from a file is installed again from it on a worker (reinstall_local_plugin).
Outcome reinstall_request(std::string_view id);

// The value of the first query parameter of `address` named exactly `key`; "" when none.
std::string url_query_value(std::string_view address, std::string_view key);
// Downloads `address` (plain http when it names no scheme) into `target` (program path); true
// when the file is there afterwards. An existing target is kept and counts as success, unless
// `replace`. Only a 2xx answer is ever written, and the file appears whole or not at all.
bool download_to_file(const std::string& address, const std::string& target, bool replace = false);
// True when a HEAD request for the address answers 200.
bool resource_exists(const std::string& address);

// Whether a new-window request of the catalogue browser may become an install: the page shown and
// the link must both be on the box server's site (scheme, host and port of `site_url`). A page
// reached from the catalogue on another site, or a link to another site, installs nothing.
bool catalogue_request_allowed(std::string_view page_address, std::string_view link_address,
                               std::string_view site_url);

// The catalogue browser "超文本浏览框_插件": its new-window request is always refused; when
// catalogue_request_allowed, it runs install_request with the page shown and the link's address,
// otherwise nothing happens and nobody is told. Also wires the progress window's cancel button
// (register_download_handlers).
void register_catalogue_handlers(ui::Ui& ui);

}  // namespace xybox
