// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Lutris' game records: one YAML file per installed game in its games folder, named
// "<slug>-<time>.yml", holding "game: prefix" (the Wine prefix, anywhere on the disk), "game: exe",
// "wine: version" (the runner it plays with) and, when an installer wrote it, "game_slug".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managers/managed_prefix.h"

namespace xybox::managers {

struct LutrisRecord {
    std::string prefix, exe, wine_version, slug;
};

// The record in one file's text; `file_name` gives the slug when the record has none (the name
// without ".yml" and its trailing "-<number>"). nullopt when the text is no YAML mapping.
std::optional<LutrisRecord> read_lutris_record(std::string_view yaml_text,
                                               std::string_view file_name);

// Every game record of the native Lutris ($XDG_CONFIG_HOME/lutris/games, and since 0.5.15
// $XDG_DATA_HOME/lutris/games) and of the Flatpak (~/.var/app/net.lutris.Lutris/config/lutris/games
// and …/data/lutris/games) whose prefix is a Wine prefix; owner Lutris, id the slug, runner the
// Wine version (the game's own, else Lutris' default from runners/wine.yml).
std::vector<ManagedPrefix> lutris_prefixes(const HomeDirs& dirs);

// The Wine program of Lutris' runner `version`: <lutris data>/runners/wine/<version>/bin/wine of
// the native Lutris or of the Flatpak; "" when no such program is there.
std::string lutris_runner_wine(const HomeDirs& dirs, std::string_view version, bool flatpak);

}  // namespace xybox::managers
