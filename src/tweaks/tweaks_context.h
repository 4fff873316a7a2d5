// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the tools page needs beyond the plugin context (plugins/plugin_context.h, which already
// carries the game folder's paths and the game-process guards): the program's own folder, which
// only the application layer knows. The application fills this record once at start; tests
// install their own.
//
// Also the paths every tools-page operation derives from these two records, computed the same
// way everywhere.
#include <functional>
#include <string>
#include <string_view>

namespace xybox {

struct TweaksContext {
    // The program's folder as a program path, without a trailing "\" ("" while unknown).
    std::function<std::string()> program_dir;
};

// Thread-safe.
void set_tweaks_context(TweaksContext context);
std::string tweaks_program_dir();

// The game version as a folder name. It is read from the game's version file, and it names the
// override folder under res_mods that the effect switches and the frame-rate limit write into
// and delete from, so anything but a plain version name (digits and dots, "1.10.0.4") counts as
// none: nothing else can lead elsewhere ("\", "/", "..").
std::string safe_game_version(std::string_view version);

// res_mods_dir + "\" + game version: where the game picks up replacement files.
std::string override_folder();
// program_dir + "\data": the local copy of the tools data file lives here.
std::string tools_data_dir();
// program_dir + "\data\temp": the unpacked tools data file while an effect is switched on.
std::string effects_unpack_dir();

// Creates program_dir + sub_path (kind 1) or game_dir + sub_path (kind 2) when missing; a
// failure is only written to the error log.
void ensure_tweaks_directory(int kind, std::string_view sub_path);
// One line in the error log beside the program.
void log_tweaks_error(std::string_view message);

}  // namespace xybox
