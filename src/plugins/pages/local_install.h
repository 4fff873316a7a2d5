// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Plugins a player brings himself: an archive or a .wotmod file from anywhere on the host (a forum,
// a chat group, a friend), installed through the same transaction as a catalogue download.
//
// An archive holds res_mods and/or mods at its top, as a catalogue package, or the same inside one
// wrapping folder ("MyMod_v2\res_mods\..."), which is taken off. A .wotmod is a plugin by itself
// and goes unchanged into mods\<game version>\. A package whose version folder names another game
// version asks whether it should go into the game's own. The record's ID is "local:" and the file
// name, which no catalogue ID (a number) can equal: the same file name again is the same plugin,
// and installing it again asks first and replaces the old copy only once the new one unpacked.
// sources.ini remembers the file's path, size and SHA-256, for "重装".
#include <string>
#include <string_view>
#include <vector>

#include "util/outcome.h"

namespace xybox::ui {
class Ui;
}

namespace xybox {

// The ID of a plugin installed from the file named `file_name` (no folder).
std::string local_plugin_id(std::string_view file_name);
// Whether an installed plugin's ID is one of those.
bool is_local_plugin_id(std::string_view id);
// What the record shows of a file name: its name without the archive's extension ("MyMod_v1.2"
// of "MyMod_v1.2.tar.gz"), and the version the name carries at its end ("_v1.2", " 1.2.0"), ""
// when none.
std::string local_plugin_name(std::string_view file_name);
std::string version_in_name(std::string_view name);

// Installs the files (host paths) one after another, in the caller's thread: the game-closed
// check, a game folder, then per file the progress window, the questions (installed already,
// made for another game version) and the transaction. One message at the end: the file's own
// for one file, a summary naming each file that did not go in for several. The outcome is the
// first file's that did not go in (done when all did), its message the one shown.
Outcome install_local_files(const std::vector<std::string>& host_paths);

// install_local_files on a worker thread of its own, so the window keeps painting; refused
// (Busy, told) while one runs. join_local_install waits for it (the box's exit, tests).
Outcome start_local_install(std::vector<std::string> host_paths);
void join_local_install();
// The outcome of the last install started above.
Outcome local_install_outcome();

// "重装" of a plugin installed from a file: the file it came from, installed again in the caller's
// thread; refused (NotFound, told) when the file is gone. `async` runs it as start_local_install.
Outcome reinstall_local_plugin(std::string_view id, bool async);

// The "从文件安装" button of "管理" (the system's file dialog, starting in the folder the last
// file was chosen from, kept across restarts, else the home folder) and files dropped onto the main
// window: start_local_install of what was chosen or dropped.
void register_local_install_handlers(ui::Ui& ui);

}  // namespace xybox
