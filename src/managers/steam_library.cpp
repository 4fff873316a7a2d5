// SPDX-License-Identifier: GPL-3.0-or-later
#include "managers/steam_library.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "formats/vdf.h"
#include "platform/fs.h"

namespace xybox::managers {
namespace {

// True only for a non-empty run of ASCII digits: "" and "-5" are false, so app-id folders and
// numbered library keys can be told from other names.
bool all_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

// Candidates are tried in the listed order and a later one is dropped when folder_id reports the
// same folder as an earlier one, so a link such as ~/.steam/steam keeps the first entry's path and
// flatpak flag.
std::vector<SteamRoot> steam_roots(const HomeDirs& dirs) {
    const std::string flatpak = dirs.home + "/.var/app/com.valvesoftware.Steam";
    const SteamRoot candidates[] = {
        {dirs.data + "/Steam", false},
        {dirs.home + "/.steam/steam", false},
        {dirs.home + "/.steam/root", false},
        {flatpak + "/.local/share/Steam", true},
        {flatpak + "/data/Steam", true},
        {dirs.home + "/snap/steam/common/.local/share/Steam", false},
    };
    std::vector<SteamRoot> out;
    FolderIds seen;
    for (const SteamRoot& c : candidates) {
        // No id (for instance a folder that does not exist) means the candidate is skipped.
        const std::optional<FolderId> id = folder_id(c.dir);
        if (id && seen.insert(*id).second)
            out.push_back(c);
    }
    return out;
}

// Only the top-level "libraryfolders" block is read; a numbered entry gives its "path" child when
// it is a block or its own value otherwise.
std::vector<std::string> steam_library_paths(std::string_view vdf_text) {
    std::vector<std::string> out;
    std::optional<vdf::Node> root = vdf::parse(vdf_text);
    if (!root)
        return out;
    const vdf::Node* folders = root->child("libraryfolders");
    if (folders == nullptr || !folders->is_block)
        return out;
    for (const vdf::Node& entry : folders->children) {
        // Key "0" or "12" is a library; any other key is skipped.
        if (!all_digits(entry.key))
            continue;  // "TimeNextStatsReport", "ContentStatsID" of the older format
        std::string path;
        if (entry.is_block) {
            if (const vdf::Node* p = entry.child("path"); p != nullptr && !p->is_block)
                path = p->value;
        } else {
            path = entry.value;
        }
        // Relative or empty paths are dropped, so every returned path starts with "/".
        if (!path.empty() && path[0] == '/')
            out.push_back(std::move(path));
    }
    return out;
}

std::vector<ManagedPrefix> steam_prefixes(const HomeDirs& dirs) {
    std::vector<ManagedPrefix> out;
    FolderIds seen_libraries;
    for (const SteamRoot& root : steam_roots(dirs)) {
        // The root itself comes first, then the libraries its libraryfolders.vdf names; a missing
        // or unreadable file leaves just the root.
        std::vector<std::string> libraries{root.dir};
        if (auto text = read_small_file(root.dir + "/steamapps/libraryfolders.vdf"))
            for (std::string& path : steam_library_paths(*text))
                libraries.push_back(std::move(path));
        for (const std::string& library : libraries) {
            // Every root's file names the same libraries again, and a library may be named by a
            // link: each folder is looked into once.
            const std::optional<FolderId> id = folder_id(library);
            // seen_libraries spans all roots, so a library gets the flatpak flag of the first root
            // that reached it.
            if (!id || !seen_libraries.insert(*id).second)
                continue;
            const std::string compat = library + "/steamapps/compatdata";
            // This id is the folder name and hides the FolderId above; only all-digit names count,
            // and only when pfx looks like a Wine prefix.
            for (const std::string& id : folders_in(compat)) {
                if (!all_digits(id))
                    continue;
                const std::string prefix = compat + "/" + id + "/pfx";
                if (!fs::looks_like_wine_prefix(prefix))
                    continue;
                out.push_back(ManagedPrefix{prefix, Owner::Steam, id, "", root.flatpak});
            }
        }
    }
    return out;
}

std::string steam_run_address(std::string_view app_id) {
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(app_id.data(), app_id.data() + app_id.size(), id);
    if (ec != std::errc() || end != app_id.data() + app_id.size() || id > 0xFFFFFFFFull)
        return "steam://rungameid/" + std::string(app_id);
    if (id & 0x80000000ull)
        id = (id << 32) | 0x02000000ull;
    return "steam://rungameid/" + std::to_string(id);
}

}  // namespace xybox::managers
