// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The installed-plugin registry "ModList.xml" in the box folder of the game: a root "ModList"
// holding one "Package" per installed plugin (oldest first), each with ID, Name, Pic, Version,
// Date and a FileList of "File" entries relative to the game folder.
//
// One process-wide XmlTree holds the registry while an operation runs. Installing runs on a
// download thread while the list page runs on the user-interface thread, so the tree is only
// touched under its lock (with_registry); nobody holds that lock across a ui call.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/xml_tree.h"

namespace xybox {

struct PluginRecord {
    std::string id;
    std::string name;
    std::string pic;  // full program path of the picture in the box's picture folder
    std::string version;
    std::string date;
    std::vector<std::string> files;  // relative to the game folder, no leading "\"
};

inline constexpr const char* kRegistryRoot = "ModList";

// Runs `f` with the shared registry tree under its lock and returns what `f` returns.
std::mutex& registry_mutex();
XmlTree& registry_tree_unlocked();
template <class F>
decltype(auto) with_registry(F&& f) {
    std::lock_guard lock(registry_mutex());
    return f(registry_tree_unlocked());
}

// Helpers on a tree the caller holds (under the lock for the shared one).
// Opens the registry for an installation: loads `file` when it exists, otherwise starts an empty
// "ModList"; a registry without records (or one that failed to load) starts empty too.
void open_registry(XmlTree& tree, std::string_view file);
int record_count(const XmlTree& tree);  // children of "ModList"; 0 when none is held
// Record number (from 1) of the first record with exactly this ID; 0 when none.
int find_record(const XmlTree& tree, std::string_view id);
// The record at number n (from 1), read from "ModList/@n".
std::optional<PluginRecord> read_record(const XmlTree& tree, int n);
// Appends a Package with the record's fields and files; false when no "ModList" is held.
bool append_record(XmlTree& tree, const PluginRecord& record);

// When the registry file exists but does not parse (another program crashed while writing it, a
// disk error): moves it aside as "ModList.xml.damaged-<yyyymmdd-hhmmss>" (never over another
// file) and writes a registry again from every complete record that can be read before the
// damage. Gives the name of the kept copy; nullopt when the file was fine, missing, or could
// not be moved aside (then it is left exactly as it is).
std::optional<std::string> salvage_damaged_registry(std::string_view file);

// Every record of a registry file, oldest first; empty when the file is missing or unreadable.
std::vector<PluginRecord> load_plugin_records(std::string_view file);

}  // namespace xybox
