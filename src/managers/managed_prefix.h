// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Wine prefixes and the programs that own them. Linux players keep the game in a prefix that
// Steam (Proton), Lutris, Bottles or Heroic made and keeps its own Wine for, or in a plain one
// (~/.wine, $WINEPREFIX) that nobody owns. The owner's records say where its prefixes are and
// what is needed to start a game through it; one small reader per owner lives beside this file
// (steam_library.h, lutris_games.h, bottles_list.h, heroic_games.h).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace xybox::managers {

enum class Owner { Wine, Steam, Lutris, Bottles, Heroic };

// "wine", "steam", "lutris", "bottles", "heroic": the names config.ini keeps.
std::string_view owner_name(Owner owner);
std::optional<Owner> owner_from_name(std::string_view name);

struct ManagedPrefix {
    std::string prefix;  // host folder of the Wine prefix (the one holding drive_c)
    Owner owner = Owner::Wine;
    // Steam: the app id (the compatdata folder's name); Lutris: the game's slug; Bottles: the
    // bottle's name (bottle.yml "Name"); "" otherwise.
    std::string id;
    // Lutris: the Wine version its runner folder is named after; Bottles: its runner's name;
    // Heroic: the Wine (or Proton) program of the game's record; "" otherwise.
    std::string runner;
    bool flatpak = false;  // the owner is installed as a Flatpak and is started through flatpak
};

// The folders a user's programs keep their files in: $HOME, $XDG_CONFIG_HOME (~/.config) and
// $XDG_DATA_HOME (~/.local/share). Flatpak and Snap folders are always below `home`.
struct HomeDirs {
    std::string home, config, data;
    // From the environment (relative XDG values are ignored, as the XDG rules say).
    static HomeDirs current();
    // The same from an environment given as "NAME=value" texts.
    static HomeDirs of_environment(const std::vector<std::string>& environment);
    // The defaults below `home`.
    static HomeDirs under(const std::string& home);
};

// Both host paths name the same folder (symbolic links resolved; "~/.steam/steam" is usually a
// link to "~/.local/share/Steam"). False when either does not exist.
bool same_folder(const std::string& a, const std::string& b);

// Which folder a host path names, whatever links lead to it: its device and inode. Records can
// name thousands of folders, several names for one among them; a set of these finds the repeats
// with one stat per name, where comparing each with every other one took minutes.
struct FolderId {
    std::uint64_t device = 0, inode = 0;
    bool operator==(const FolderId&) const = default;
};
struct FolderIdHash {
    size_t operator()(const FolderId& id) const noexcept {
        return std::hash<std::uint64_t>{}(id.device * 0x9E3779B97F4A7C15ull ^ id.inode);
    }
};
using FolderIds = std::unordered_set<FolderId, FolderIdHash>;
// nullopt when the path is no folder (or a link to none).
std::optional<FolderId> folder_id(const std::string& path);

// A folder (or a link to one) at the host path.
bool is_folder(const std::string& path);

// Host file names in `dir` ending in `suffix`, in byte order; empty when it is no folder.
std::vector<std::string> files_ending_in(const std::string& dir, std::string_view suffix);
// Sub-folder names of `dir` (links to folders included), in byte order.
std::vector<std::string> folders_in(const std::string& dir);
// A record file whole; nullopt when it is missing, no regular file (a FIFO or a device is
// refused without waiting for a writer) or larger than fs::FileKind::Record allows.
std::optional<std::string> read_small_file(const std::string& path);

}  // namespace xybox::managers
