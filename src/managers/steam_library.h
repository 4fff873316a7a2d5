// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Steam's Proton prefixes: <library>/steamapps/compatdata/<app id>/pfx in every Steam library.
// The libraries are Steam's own folder and each one its steamapps/libraryfolders.vdf names
// (games on another disk).
#include <string>
#include <string_view>
#include <vector>

#include "managers/managed_prefix.h"

namespace xybox::managers {

struct SteamRoot {
    std::string dir;
    bool flatpak = false;
};

// Where Steam keeps itself, in this order, each that exists and is no other one's link:
// $XDG_DATA_HOME/Steam, ~/.steam/steam, ~/.steam/root, the Flatpak's
// ~/.var/app/com.valvesoftware.Steam/.local/share/Steam and …/data/Steam, the Snap's
// ~/snap/steam/common/.local/share/Steam.
std::vector<SteamRoot> steam_roots(const HomeDirs& dirs);

// The library folders libraryfolders.vdf names, in the file's order: the "path" of each
// numbered block (the current format) or the value of each numbered key (the older one). Empty
// when the text does not parse.
std::vector<std::string> steam_library_paths(std::string_view vdf_text);

// Every Proton prefix of every library of every Steam root; owner Steam, id the app id.
std::vector<ManagedPrefix> steam_prefixes(const HomeDirs& dirs);

// The address steam:// takes for an app id: a game added to Steam by hand ("non-Steam game")
// has an id with the top bit set, and Steam runs it by its 64-bit game id (id << 32 | 0x02000000).
std::string steam_run_address(std::string_view app_id);

}  // namespace xybox::managers
