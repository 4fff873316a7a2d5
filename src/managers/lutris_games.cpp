// SPDX-License-Identifier: GPL-3.0-or-later
#include "managers/lutris_games.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "platform/fs.h"

namespace xybox::managers {
namespace {

// Appended to dirs.home, never used on its own.
constexpr const char* kFlatpak = "/.var/app/net.lutris.Lutris";

// A scalar at map[key]; "" for anything else. yaml-cpp reports every misuse by throwing; no
// exception leaves this file.
std::string scalar(const YAML::Node& map, const char* key) {
    // Gives "" for a non-mapping, which lets a null node from mapping() be passed straight in.
    try {
        if (!map.IsMap())
            return {};
        const YAML::Node value = map[key];
        if (value && value.IsScalar())
            return value.Scalar();
    } catch (const std::exception&) {
    }
    return {};
}

// Gives an empty node when the key is missing or is not a mapping, so calls like
// scalar(mapping(root, "wine"), "version") yield "" without any checks in between.
YAML::Node mapping(const YAML::Node& map, const char* key) {
    try {
        if (map.IsMap()) {
            YAML::Node value = map[key];
            if (value && value.IsMap())
                return value;
        }
    } catch (const std::exception&) {
    }
    return YAML::Node();
}

// nullopt for a parse error and also for a document whose top is a scalar or a list.
std::optional<YAML::Node> load(std::string_view text) {
    try {
        YAML::Node root = YAML::Load(std::string(text));
        if (root.IsMap())
            return root;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Example: "the-witcher-1612345678.yml" gives "the-witcher". "my-game.yml" stays "my-game" because
// "game" is not all digits, and "game-.yml" stays "game-" because nothing follows the dash.
std::string slug_from_file_name(std::string_view name) {
    if (name.ends_with(".yml"))
        name.remove_suffix(4);
    const size_t dash = name.rfind('-');
    if (dash != std::string_view::npos && dash + 1 < name.size()) {
        bool digits = true;
        for (char c : name.substr(dash + 1))
            digits = digits && c >= '0' && c <= '9';
        if (digits)
            name = name.substr(0, dash);
    }
    return std::string(name);
}

// Lutris writes "~/Games/x" as the user typed it and expands it when it runs the game.
std::string expand_home(const std::string& path, const HomeDirs& dirs) {
    // Only "~" and "~/…" are expanded; "~user/x" comes back unchanged and is later dropped for not
    // starting with '/'. Example: "~/Games/x" with home "/home/u" becomes "/home/u/Games/x".
    if (path == "~")
        return dirs.home;
    if (path.starts_with("~/"))
        return dirs.home + path.substr(1);
    return path;
}

// "" when runners/wine.yml is missing, unreadable, not a mapping, or has no scalar wine.version.
std::string default_wine_version(const std::string& lutris_config) {
    auto text = read_small_file(lutris_config + "/runners/wine.yml");
    if (!text)
        return {};
    auto root = load(*text);
    return root ? scalar(mapping(*root, "wine"), "version") : std::string();
}

}  // namespace

// A mapping without a "game" section still gives a record, with empty prefix and exe;
// lutris_prefixes drops such records.
std::optional<LutrisRecord> read_lutris_record(std::string_view yaml_text,
                                               std::string_view file_name) {
    auto root = load(yaml_text);
    if (!root)
        return std::nullopt;
    LutrisRecord r;
    const YAML::Node game = mapping(*root, "game");
    r.prefix = scalar(game, "prefix");
    r.exe = scalar(game, "exe");
    r.wine_version = scalar(mapping(*root, "wine"), "version");
    r.slug = scalar(*root, "game_slug");
    if (r.slug.empty())
        r.slug = slug_from_file_name(file_name);
    return r;
}

// The native config folder is paired with both games folders, and the Flatpak's with its own two.
// A game recorded in both folders of one install is listed twice.
std::vector<ManagedPrefix> lutris_prefixes(const HomeDirs& dirs) {
    const std::string flatpak = dirs.home + kFlatpak;
    const struct {
        std::string config;  // Lutris' configuration folder (runners/wine.yml)
        std::string games;
        bool flatpak;
    } places[] = {
        {dirs.config + "/lutris", dirs.config + "/lutris/games", false},
        {dirs.config + "/lutris", dirs.data + "/lutris/games", false},
        {flatpak + "/config/lutris", flatpak + "/config/lutris/games", true},
        {flatpak + "/config/lutris", flatpak + "/data/lutris/games", true},
    };
    std::vector<ManagedPrefix> out;
    for (const auto& place : places) {
        // The default version is read at most once per place, and only when a record lacks its
        // own. Because the flag is per place, the shared config folder may be read once for each
        // of its two games folders.
        std::string fallback_version;
        bool fallback_read = false;
        for (const std::string& name : files_ending_in(place.games, ".yml")) {
            auto text = read_small_file(place.games + "/" + name);
            if (!text)
                continue;
            auto record = read_lutris_record(*text, name);
            if (!record || record->prefix.empty())
                continue;
            const std::string prefix = expand_home(record->prefix, dirs);
            // The path must be absolute after expansion and must already hold a Wine prefix;
            // records naming a deleted prefix are dropped here.
            if (prefix.empty() || prefix[0] != '/' || !fs::looks_like_wine_prefix(prefix))
                continue;
            std::string version = record->wine_version;
            if (version.empty()) {
                if (!fallback_read) {
                    fallback_version = default_wine_version(place.config);
                    fallback_read = true;
                }
                version = fallback_version;
            }
            out.push_back(
                ManagedPrefix{prefix, Owner::Lutris, record->slug, version, place.flatpak});
        }
    }
    return out;
}

// Example: version "lutris-7.2-x86_64" gives "<data>/runners/wine/lutris-7.2-x86_64/bin/wine".
std::string lutris_runner_wine(const HomeDirs& dirs, std::string_view version, bool flatpak) {
    // A version is one folder name; anything else would lead out of the runners' folder.
    if (version.empty() || version == "." || version == ".." ||
        version.find('/') != std::string_view::npos)
        return {};
    const std::string data =
        flatpak ? dirs.home + kFlatpak + "/data/lutris" : dirs.data + "/lutris";
    const std::string wine = data + "/runners/wine/" + std::string(version) + "/bin/wine";
    // The path is returned only when the box may execute it, so a runner folder without a usable
    // wine gives "".
    return ::access(wine.c_str(), X_OK) == 0 ? wine : std::string();
}

}  // namespace xybox::managers
