// SPDX-License-Identifier: GPL-3.0-or-later
#include "managers/bottles_list.h"

#include <yaml-cpp/yaml.h>

#include "platform/fs.h"

namespace xybox::managers {

// Any YAML mapping gives a record, even one with neither key; a missing "Name" or "Runner", or one
// holding a list or a nested map, leaves that field "" instead of failing the whole record.
std::optional<BottleRecord> read_bottle_record(std::string_view yaml_text) {
    // yaml-cpp reports every misuse by throwing; no exception leaves this function.
    try {
        // Malformed YAML throws here, and the handler below turns it into nullopt.
        const YAML::Node root = YAML::Load(std::string(yaml_text));
        if (!root.IsMap())
            return std::nullopt;
        BottleRecord r;
        if (const YAML::Node name = root["Name"]; name && name.IsScalar())
            r.name = name.Scalar();
        if (const YAML::Node runner = root["Runner"]; runner && runner.IsScalar())
            r.runner = runner.Scalar();
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Native Bottles is searched first, then the Flatpak, each in folders_in's sorted order, so the
// result has a fixed order. A bottle found in both places is listed twice, once with flatpak false
// and once with true.
std::vector<ManagedPrefix> bottles_prefixes(const HomeDirs& dirs) {
    const struct {
        std::string dir;
        bool flatpak;
    } places[] = {
        {dirs.data + "/bottles/bottles", false},
        {dirs.home + "/.var/app/com.usebottles.bottles/data/bottles/bottles", true},
    };
    std::vector<ManagedPrefix> out;
    for (const auto& place : places) {
        for (const std::string& folder : folders_in(place.dir)) {
            const std::string prefix = place.dir + "/" + folder;
            auto text = read_small_file(prefix + "/bottle.yml");
            if (!text)
                continue;
            auto record = read_bottle_record(*text);
            // A bottle.yml is not enough: the folder must also pass fs::looks_like_wine_prefix, so
            // a half-created bottle is left out.
            if (!record || !fs::looks_like_wine_prefix(prefix))
                continue;
            // For example, folder "Games" whose bottle.yml has no Name gets id "Games".
            out.push_back(ManagedPrefix{prefix, Owner::Bottles,
                                        record->name.empty() ? folder : record->name,
                                        record->runner, place.flatpak});
        }
    }
    return out;
}

}  // namespace xybox::managers
