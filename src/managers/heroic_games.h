// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Heroic's game settings: one JSON file per game in its GamesConfig folder, an object whose
// member (named after the game) holds "winePrefix" and "wineVersion": {"bin", "name", "type"}.
// The reader sits here rather than beside the other owners' readers in platform/ because it reads
// JSON, and the box's one JSON reader is net's JsonDocument: platform may not use it, and a
// second JSON parser in the program would be one more parser to harden and fuzz.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managers/managed_prefix.h"

namespace xybox::managers {

struct HeroicRecord {
    std::string wine_prefix, wine_bin, wine_type;
};

// The records of one GamesConfig file's text, in the file's order (members without a
// "winePrefix" left out); empty when the text is no JSON object.
std::vector<HeroicRecord> read_heroic_records(std::string_view json_text);

// Every game's prefix in $XDG_CONFIG_HOME/heroic/GamesConfig/*.json and in the Flatpak's
// ~/.var/app/com.heroicgameslauncher.hgl/config/heroic/GamesConfig/*.json; owner Heroic, runner
// the record's wineVersion.bin. A Proton record names the folder Proton keeps its prefix in, as
// "pfx" below it; that is the prefix taken.
std::vector<ManagedPrefix> heroic_prefixes(const HomeDirs& dirs);

}  // namespace xybox::managers
