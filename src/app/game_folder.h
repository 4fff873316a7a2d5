// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Applying a game folder: the box's folders inside it, the game's version, the saved setting.
#include <functional>
#include <string>
#include <string_view>

namespace xybox {

// Applies `path` as the game folder as given (no check that it exists or holds a game; callers
// validate): creates res_xyBox, res_xyBox\pic, res_xyBox\temp and the download folder, loads the
// archiver, recomputes every AppPaths field, saves the folder to config.ini, then shows the folder
// and the version on the settings page. Calls are serialised; readers of AppPaths see either the
// old folder or the new one, never a mix. No ui call is made while the serialising lock is held:
// from the start-up worker a ui call waits for the GUI thread, which may itself be waiting here.
void set_game_folder(std::string_view path);

// The same for a folder of the Wine prefix in the host folder `host_prefix`: that prefix becomes
// the one in use first (unless $WINEPREFIX pins another, when this is set_game_folder alone) and
// is remembered in config.ini beside the folder. `path` is a path of that prefix.
// False, with nothing applied, when that prefix cannot be taken: another one is pinned, or no
// drive of it reaches the program's own folder (where config.ini lives).
bool set_game_folder_in_prefix(std::string_view path, const std::string& host_prefix);

// "WotPath" of section "Wot_CN" in program_dir + "\config.ini"; "" when none. A saved folder is a
// path of the prefix remembered with it: unless a prefix is pinned, that prefix is taken first,
// so that the path means what it meant when it was saved.
std::string read_saved_game_folder();
void save_game_folder(std::string_view path);

// Takes the prefix remembered in config.ini (see read_saved_wine_prefix) unless one is pinned or
// it has gone. read_saved_game_folder does this first; a front end that takes program paths
// before that (a typed "D:\Games\WOT") calls it itself.
void restore_saved_wine_prefix();

// "Prefix" of section "Wine" in config.ini: the host folder of the Wine prefix that held the game
// folder when it was found or picked; "" when none. The game-folder readers never look at it.
std::string read_saved_wine_prefix();

// The version text of folder + "\version.xml" ("<version> v.1.10.0.4 #1234" -> "1.10.0.4");
// "" when the file or a marker is missing, or when the text is no plain version name (digits
// and dots; such a file is named in the error log).
std::string read_version_xml(std::string_view folder);

// The step that makes sure the archiver library is loaded; nothing until extraction provides it.
void set_archive_library_hook(std::function<void()> hook);

}  // namespace xybox
