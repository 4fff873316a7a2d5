// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Working below one host folder by handle: folders opened with openat (never by a path that a
// link swapped in could redirect half-way), entries matched ignoring ASCII case as the game's own
// file system does (an existing "Res_Mods" takes the files of "res_mods\..."), and folders made as
// needed. Used where many files go into or out of one tree at once: unpacking a package, placing
// it into the game folder, and unwinding it again.
#include <fcntl.h>
#include <unistd.h>

#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace xybox::host {

struct DirEntry {
    std::string name;
    bool is_dir = false;  // a real folder (a link to one is no folder here)
};

// Entries of an open folder, in the host's order, "." and ".." left out; links not followed.
std::vector<DirEntry> read_dir(int dir);

// The components of a relative path ("\" and "/" separate; empty components dropped).
std::vector<std::string> split_components(std::string_view path);
// The first `n` components joined with `sep`.
std::string join_components(const std::vector<std::string>& comps, size_t n, char sep);

// Whether an entry exists in the folder (links not followed), and whether it is a folder.
bool exists_at(int dir, const std::string& name, bool* is_dir = nullptr);

class Tree {
  public:
    // `follow_links`: folders that are links are gone through (the player's own layout of the
    // game folder) or refused (a tree the box unpacks into, where a link can only be a trick).
    explicit Tree(bool follow_links) : follow_links_(follow_links) {}

    bool open(const std::string& host_root);
    bool ok() const { return root_.ok(); }

    // Handle of the folder made of the first `n` components, created when `create`; -1 with
    // errno set otherwise (a file or, when links are refused, a link in the way is an error). A
    // few handles are cached: files come folder by folder. `resolved`, when set, receives the
    // folder's path below the root as the names stand on disk, joined by backslashes.
    int folder(const std::vector<std::string>& comps, size_t n, bool create,
               std::string* resolved = nullptr);

    // The name an entry has in the folder made of the first `n` components (matched ignoring
    // ASCII case when the name as given does not exist), else the name as given.
    std::string resolve_in(int dir, const std::vector<std::string>& comps, size_t n,
                           const std::string& name);
    // Tells the name cache of that folder about an entry just made.
    void remember_in(const std::vector<std::string>& comps, size_t n, const std::string& name);

  private:
    std::string resolve(int dir, const std::string& dir_key, const std::string& name);
    void remember(const std::string& dir_key, const std::string& name);

    bool follow_links_;
    Fd root_;
    struct Open {
        std::string key;       // the components as asked for
        std::string resolved;  // the names on disk
        Fd fd;
    };
    std::list<Open> cache_;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> names_;
};

}  // namespace xybox::host
