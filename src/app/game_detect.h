// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Finding the game folder: from the game center's records at start, or by the user's choice on
// the settings page; and opening it in the file browser.
#include <string>
#include <string_view>
#include <vector>

#include "managers/managed_prefix.h"

namespace xybox {

namespace fs {
class Drives;
}

// The folder the game center's preferences.xml names in its first <working_dir> element, found
// through the game center's uninstall record in the prefix in use; "" when any step fails.
std::string find_game_folder_from_game_center();
// The same in the prefix whose drives are given (a path of that prefix).
std::string find_game_folder_in(const fs::Drives& drives);

// Every prefix the managers' own records name, in this order: Steam's, Lutris', Bottles',
// Heroic's (see managers/managed_prefix.h), for the user's home and XDG folders.
std::vector<managers::ManagedPrefix> managed_prefixes();

// The prefix with its owner as the managers' records give it; owner Wine (nobody) when no record
// names it.
managers::ManagedPrefix owner_of_prefix(const std::string& host_prefix);

// The owner of the prefix in use: the one remembered in config.ini with it ("[Wine]" "Owner",
// "AppId", "Slug", "Bottle", "Runner", "Flatpak"), else as the records give it. A prefix a
// manager owns is never taken as nobody's.
managers::ManagedPrefix prefix_owner_in_use();

// Writes the owner and what starts a game through it beside the remembered prefix.
void remember_prefix_owner(const managers::ManagedPrefix& owner);

// The prefixes detection looks at when no prefix is pinned, each with its owner, in order: the
// one remembered in config.ini, every one the managers' records name (managed_prefixes()), then
// the fixed places of fs::usual_wine_prefixes() as the last resort. A folder comes once.
std::vector<managers::ManagedPrefix> detection_prefixes();

// At start when no folder is saved, and for "detect": applies the game center's folder, or sends
// the user to the settings page with a message. With $WINEPREFIX set only that prefix is read;
// otherwise the first prefix of detection_prefixes() whose record leads to a folder holding
// version.xml wins (failing that, the first whose record names a folder at all, applied as it
// stands like any detected folder), and that prefix becomes the one in use and is remembered
// with its owner.
void detect_game_folder();

// The folder picker, owned by the main window; "" when cancelled. An empty title reads
// "请选择一个文件夹".
std::string browse_for_folder(std::string_view title, std::string_view initial);

// The click of "选择": pick a folder, check it, apply it.
void choose_game_folder();
// A path typed into the game-path field and confirmed with Enter: the same checks as a folder
// picked in the dialog; a refused one leaves the field showing the folder in use.
void apply_typed_game_folder(std::string_view typed);

// The checks of a chosen folder with their messages: the other service's client (lgc_api.exe) is
// refused, a folder without version.xml is refused, otherwise it is applied. True when applied.
// A folder inside another Wine prefix (its drive_c, or a folder one of its drive links names)
// takes that prefix for the session, and the folder is applied as a path of it; the prefix is
// remembered with its owner as detection remembers it. With $WINEPREFIX set the folder is applied
// as given.
bool apply_chosen_game_folder(std::string_view folder);

// The click of "打开": shows the game folder in the file browser; nothing without one.
void open_game_folder();

}  // namespace xybox
