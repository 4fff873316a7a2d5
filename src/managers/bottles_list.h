// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Bottles' bottles: each bottle is a Wine prefix in Bottles' bottles folder, described by its
// bottle.yml ("Name", the name bottles-cli knows it by, and "Runner", the Wine it runs with).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managers/managed_prefix.h"

namespace xybox::managers {

struct BottleRecord {
    std::string name, runner;
};

// The record in a bottle.yml text; nullopt when it is no YAML mapping.
std::optional<BottleRecord> read_bottle_record(std::string_view yaml_text);

// Every bottle with a bottle.yml in $XDG_DATA_HOME/bottles/bottles and in the Flatpak's
// ~/.var/app/com.usebottles.bottles/data/bottles/bottles; owner Bottles, id the bottle's name
// (its folder's name when bottle.yml has none), runner its runner.
std::vector<ManagedPrefix> bottles_prefixes(const HomeDirs& dirs);

}  // namespace xybox::managers
