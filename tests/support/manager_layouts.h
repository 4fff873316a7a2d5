// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Throw-away homes laid out as Steam, Lutris, Bottles and Heroic lay out a player's home, with
// their record files in the formats those programs write, a game in each prefix, and stand-ins
// for the programs the box starts the game through.
#include <string>
#include <vector>

#include "managers/managed_prefix.h"
#include "support/temp_prefix.h"

namespace xybox::test {

enum class Layout {
    SteamNative,     // ~/.local/share/Steam without a ~/.steam link; a game added by hand
    SteamLibrary,    // a second Steam library on another disk, named by libraryfolders.vdf
    SteamFlatpak,    // ~/.var/app/com.valvesoftware.Steam
    LutrisNative,    // ~/.config/lutris/games/*.yml naming a prefix outside ~/Games
    LutrisFlatpak,   // ~/.var/app/net.lutris.Lutris/data/lutris/games/*.yml
    BottlesNative,   // ~/.local/share/bottles/bottles/<name>/bottle.yml
    BottlesFlatpak,  // ~/.var/app/com.usebottles.bottles/data/bottles/bottles/<name>
    HeroicNative,    // ~/.config/heroic/GamesConfig/<game>.json
    HeroicFlatpak,   // ~/.var/app/com.heroicgameslauncher.hgl/config/heroic/GamesConfig
    PlainWine,       // ~/.wine, which no manager records
};

struct LayoutInfo {
    const char* name;
    managers::Owner owner;
    bool flatpak;
    const char* id;  // app id, slug or bottle name as the records give it
};
LayoutInfo layout_info(Layout layout);
std::vector<Layout> all_layouts();

// The game folder every layout installs (program path of its prefix), holding version.xml and
// the launcher wgc_api.exe.
inline constexpr const char* kLayoutGame = "C:\\Games\\World_of_Tanks_CN";

// Writes the layout into the home (its records and a prefix holding the game and the game
// center's record); returns the prefix's host folder.
std::string lay_out(const TempHome& home, Layout layout);

// The Wine programs of the records: Lutris' runner (native or Flatpak) and Heroic's
// wineVersion.bin.
std::string lutris_runner_path(const TempHome& home, bool flatpak);
std::string heroic_wine_path(const TempHome& home, bool flatpak);

// What the stand-in of the program the box must start the game through records for a launch
// from the layout's prefix: "<program>|<arguments>|<WINEPREFIX or <unset>>" (without the pid).
// `bin` holds the stand-ins of steam, lutris, bottles-cli, flatpak and wine.
std::string expected_launch(const TempHome& home, Layout layout, const std::string& bin,
                            const std::string& prefix);
// The name the box gives when that program is not installed.
std::string owner_program(const TempHome& home, Layout layout);

// A stand-in program at `path`: it appends "<$0>|<arguments>|<WINEPREFIX or <unset>>|<pid>" to
// `log`, then becomes a process named like the game client (for 30 s), as a launcher that
// started the game would leave behind.
void write_standin(const std::string& path, const std::string& log);

// The whole environment of a box in `home` (child_environment): HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME below it, PATH as given, no WINEPREFIX and no WINE.
std::vector<std::string> home_environment(const TempHome& home, const std::string& path);

}  // namespace xybox::test
