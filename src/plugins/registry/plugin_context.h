// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the plugin code needs from the application layer above it. The plugins folder may not
// include app headers (app sits above it), so app fills this record once at start and every
// operation here reads a copy when it runs: the paths of the game folder applied last, and the
// game-process guards.
#include <functional>
#include <string>
#include <string_view>

namespace xybox {

// The fields of AppPaths that installing, listing and clearing plugins use.
struct PluginPaths {
    std::string game_dir;          // "" until a game folder is applied
    std::string box_dir;           // game_dir + "\res_xyBox"
    std::string box_pic_dir;       // box_dir + "\pic"
    std::string box_temp_dir;      // box_dir + "\temp", the package folder
    std::string plugin_list_file;  // box_dir + "\ModList.xml"
    std::string res_mods_dir;      // game_dir + "\res_mods"
    std::string game_version;      // "" when the game's version file was unreadable
};

// Whether `version` is one plain version name, digits in groups joined by single dots
// ("1.10.0.4"): the only kind of game version the box builds a folder path from. The text comes
// from a file in the game folder, which a package or anyone else may have written.
bool is_plain_version_name(std::string_view version);

// The folder `top`\<version> below the game folder ("res_mods\1.10.0.4"), checked to stay inside
// it: "" when the version is no plain version name or the path would climb out.
std::string version_folder_in_game(const PluginPaths& paths, std::string_view top);

struct PluginContext {
    // A copy of the current paths, taken under the owner's lock.
    std::function<PluginPaths()> paths;
    // True while the game client runs (clearing refuses then).
    std::function<bool()> game_running;
    // The shared guard in front of game-file changes: asks to close a running client; false
    // when the user declines.
    std::function<bool()> confirm_game_closed;
    // Applies a game folder again (recreates the box's own folders after clearing).
    std::function<void(std::string_view)> set_game_folder;
    // Writes one line to the box's error log.
    std::function<void(std::string_view)> log_error;
    // The host folder the player last chose a plugin file from ("" when none), and its change:
    // kept with the box's settings, so the file dialog opens there again after a restart.
    std::function<std::string()> last_file_folder;
    std::function<void(std::string_view)> remember_file_folder;
};

// Installed by the application at start; tests install their own. Thread-safe.
void set_plugin_context(PluginContext context);
PluginContext plugin_context();

// Conveniences over the installed context; sensible answers when a hook is missing
// (no paths, game not running, closing confirmed, folder not re-applied).
PluginPaths plugin_paths();
bool plugin_game_running();
bool plugin_confirm_game_closed();
void plugin_set_game_folder(std::string_view path);
void plugin_log_error(std::string_view message);
// Without the hooks, the folder is remembered for as long as the process runs.
std::string plugin_last_file_folder();
void plugin_remember_file_folder(std::string_view host_dir);

}  // namespace xybox
