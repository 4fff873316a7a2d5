#pragma once
// Applying a game folder: the box's folders inside it, the game's version, the saved setting.
#include <functional>
#include <string>
#include <string_view>

namespace xybox {

// Applies `path` as the game folder as given (no check that it exists or holds a game; callers
// validate): shows it on the settings page, creates res_xyBox, res_xyBox\pic, res_xyBox\temp and
// the download folder, loads the archiver, recomputes every AppPaths field, shows the version
// and saves the folder to config.ini. Calls are serialised; readers of AppPaths see either the
// old folder or the new one, never a mix.
void set_game_folder(std::string_view path);

// "WotPath" of section "Wot_CN" in program_dir + "\config.ini"; "" when none.
std::string read_saved_game_folder();
void save_game_folder(std::string_view path);

// The version text of folder + "\version.xml" ("<version> v.1.10.0.4 #1234" -> "1.10.0.4");
// "" when the file or a marker is missing.
std::string read_version_xml(std::string_view folder);

// The step that makes sure the archiver library is loaded; nothing until extraction provides it.
void set_archive_library_hook(std::function<void()> hook);

}  // namespace xybox
