// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one game folder the box works on and every path derived from it. Written only when a game
// folder is applied (game_folder.h) and once at start for the program's own folder; every other
// module reads a copy.
#include <mutex>
#include <string>
#include <string_view>

namespace xybox {

struct AppPaths {
    std::string program_dir;       // folder of the program (config.ini, downloads, error log)
    std::string game_dir;          // the game folder as applied; "" until one is applied
    std::string box_dir;           // game_dir + "\res_xyBox"
    std::string box_pic_dir;       // game_dir + "\res_xyBox\pic"
    std::string box_temp_dir;      // box_dir + "\temp"
    std::string plugin_list_file;  // box_dir + "\ModList.xml"
    std::string res_mods_dir;      // game_dir + "\res_mods"
    std::string download_dir;      // program_dir + "\已下载目录"
    std::string game_version;      // from game_dir + "\version.xml"; "" when unreadable
};

// A copy taken under the AppPaths mutex: a reader never sees a half-applied game folder.
AppPaths app_paths();

// Called once at start with the program's folder (no trailing "\"); also sets download_dir.
void set_program_dir(std::string program_dir);

// The host folder that stands for the program's own folder when none is given:
// $XDG_DATA_HOME/xybox (~/.local/share/xybox), for root too; the executable's folder only for a
// portable copy, one with a file named "portable" beside the executable. "" when there is no
// home folder to use.
std::string default_program_dir_host();
// Creates the host folder (owner-only, as is every folder above it that the box has to make),
// makes its program path program_dir and returns that path; "" when no drive of the Wine prefix
// holds the folder.
std::string init_program_dir(const std::string& host_dir);

// The program's settings file, program_dir + "\config.ini".
std::string settings_file();
// The section of config.ini that remembers the Wine prefix and its owner.
inline constexpr const char* kWineSection = "Wine";

// The certificate authority file named in config.ini beside the program, "[Net] CAFile=", as a
// host path: a value beginning with "/" is a host path already, anything else a program path
// ("C:\certs\box-ca.pem"). "" when the setting is absent.
std::string ca_file_setting();

// The box server's base address named in config.ini beside the program, "[Net] Server=";
// "" when absent.
std::string server_setting();

// Points the box at its server: `option` (the command line's --server) when given, else
// server_setting(), else the address built in (XYBOX_DEFAULT_SERVER); a trailing "/" is dropped.
// Returns the address taken. Call after init_program_dir.
std::string use_box_server(const std::string& option);

// Makes the HTTP client trust the box server's own certificate authority besides the system's:
// `option` (a host path given on the command line) or else ca_file_setting(). Returns the
// absolute host path taken, "" for none. A file that cannot be read is taken all the same and
// `readable` is cleared: secure requests then fail instead of going out unchecked.
std::string use_ca_file(const std::string& option, bool& readable);

// Puts every field back to empty (tests only).
void reset_app_paths_for_tests();

// Replaces every field but program_dir and download_dir in one step (used by set_game_folder).
void commit_game_paths(const AppPaths& paths);

// Makes sure (base + sub_path) exists, base being program_dir for kind 1 and game_dir for kind 2;
// a folder that cannot be created is logged, nothing is shown. Other kinds do nothing.
void ensure_directory(int kind, std::string_view sub_path);
// Same, with the base given (set_game_folder creates folders before it publishes the new paths).
void ensure_directory_in(int kind, std::string_view base, std::string_view sub_path);

// One line in the error log beside the program.
void append_error_log(std::string_view message);

}  // namespace xybox
