// SPDX-License-Identifier: GPL-3.0-or-later
#include "managers/heroic_games.h"

#include "formats/json.h"
#include "platform/fs.h"

namespace xybox::managers {

// Gives an empty vector both for text that is no JSON object and for an object with no usable
// member. Only members holding a non-empty "winePrefix" produce records; the bin and type may
// still be "".
std::vector<HeroicRecord> read_heroic_records(std::string_view json_text) {
    std::vector<HeroicRecord> out;
    JsonDocument doc;
    if (!doc.parse_utf8(json_text) || doc.type_at() != static_cast<int>(JsonType::Object))
        return out;
    // Members are reached by position: their names are the games' own ids.
    for (int i = 0;; ++i) {
        // Addresses members by index, e.g. "[2].winePrefix" for the third member, since the member
        // names are not known in advance.
        const std::string member = "[" + std::to_string(i) + "]";
        const int type = doc.type_at(member);
        // The loop ends at the first index for which type_at reports a negative type, i.e. one
        // past the last member.
        if (type < 0)
            break;
        if (type != static_cast<int>(JsonType::Object))
            continue;  // "version": "v0", "explicit": true
        HeroicRecord r;
        r.wine_prefix = doc.get_text(member + ".winePrefix", true);
        r.wine_bin = doc.get_text(member + ".wineVersion.bin", true);
        r.wine_type = doc.get_text(member + ".wineVersion.type", true);
        if (!r.wine_prefix.empty())
            out.push_back(std::move(r));
    }
    return out;
}

// The native config folder is searched first, then the Flatpak, each in sorted file order; records
// keep the file's member order.
std::vector<ManagedPrefix> heroic_prefixes(const HomeDirs& dirs) {
    const struct {
        std::string dir;
        bool flatpak;
    } places[] = {
        {dirs.config + "/heroic/GamesConfig", false},
        {dirs.home + "/.var/app/com.heroicgameslauncher.hgl/config/heroic/GamesConfig", true},
    };
    std::vector<ManagedPrefix> out;
    for (const auto& place : places) {
        for (const std::string& name : files_ending_in(place.dir, ".json")) {
            auto text = read_small_file(place.dir + "/" + name);
            if (!text)
                continue;
            for (HeroicRecord& r : read_heroic_records(*text)) {
                std::string prefix = r.wine_prefix;
                // Relative prefixes are skipped: the test below would resolve them against the
                // box's own working folder.
                if (prefix.empty() || prefix[0] != '/')
                    continue;
                // Example: type "proton" with winePrefix "/games/p" is tested as "/games/p/pfx". A
                // non-Proton folder that is not itself a prefix gets the same second chance; if
                // "pfx" is no prefix either, the record is dropped.
                if (r.wine_type == "proton" || !fs::looks_like_wine_prefix(prefix))
                    prefix += "/pfx";
                if (!fs::looks_like_wine_prefix(prefix))
                    continue;
                // Heroic prefixes carry no id; wine_bin is moved out of the temporary record,
                // which is not used afterwards.
                out.push_back(
                    ManagedPrefix{prefix, Owner::Heroic, "", std::move(r.wine_bin), place.flatpak});
            }
        }
    }
    return out;
}

}  // namespace xybox::managers
