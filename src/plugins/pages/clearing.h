// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Clearing actions for game folders that collected modifications from several sources: wipe
// every modification folder with the box's own records, run the B4it installer's cleaning
// script, delete the 北极狐 installer's script folder. All feedback is by message box.
#include <string>
#include <string_view>

#include "util/outcome.h"

namespace xybox::ui {
class Ui;
}

namespace xybox {

// The cleaning script the B4it installer leaves on the machine.
inline constexpr const char* kB4itCleanerScript =
    "C:\\ProgramData\\World_of_Tanks_OGRE\\OBcleaner.cmd";

// Asks, then empties res_mods, mods and the box folder: done, refused (game running, no plugin
// folders, the folder busy or unwritable), cancelled (the player said No), or failed when the
// script folder could not be deleted. Every message is shown and carried by the outcome.
Outcome clear_all_plugins();
// Starts the B4it cleaner script; refused (NotFound, nothing shown) when there is none.
Outcome run_cleaner_script();
// Deletes game_dir + "\res\scripts" when it exists (done when it does not).
Outcome clear_script_folder();
std::string script_folder_path();  // game_dir + "\res\scripts"

// Empties a folder by deleting and recreating it; does nothing unless is_safe_folder_path (with
// drive roots refused) holds and the folder exists.
void reset_folder(std::string_view folder);
// The guard against deleting a drive or a malformed path: after collapsing doubled separators
// the path must start with a drive letter and hold ":\" or ":/"; with `refuse_drive_root` a bare
// root such as "C:\" is refused as well.
bool is_safe_folder_path(std::string_view path, bool refuse_drive_root);

// Click handlers: "超级按钮_清理所有" and "透明标签_清空所有插件" (clear all),
// "超级按钮_清理B4it", "超级按钮_清理北极狐".
void register_clearing_handlers(ui::Ui& ui);

}  // namespace xybox
