#pragma once
// Finding the game folder: from the game center's records at start, or by the user's choice on
// the settings page; and opening it in the file browser.
#include <string>
#include <string_view>

namespace xybox {

// The folder the game center's preferences.xml names in its first <working_dir> element, found
// through the game center's uninstall record; "" when any step fails.
std::string find_game_folder_from_game_center();

// At start when no folder is saved: applies the game center's folder, or sends the user to the
// settings page with a message.
void detect_game_folder();

// The folder picker, owned by the main window; "" when cancelled. An empty title reads
// "请选择一个文件夹".
std::string browse_for_folder(std::string_view title, std::string_view initial);

// The click of "选择": pick a folder, check it, apply it.
void choose_game_folder();

// The checks of a chosen folder with their messages: the other service's client (lgc_api.exe) is
// refused, a folder without version.xml is refused, otherwise it is applied. True when applied.
bool apply_chosen_game_folder(std::string_view folder);

// The click of "打开": shows the game folder in the file browser; nothing without one.
void open_game_folder();

}  // namespace xybox
