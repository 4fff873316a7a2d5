// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where each installed plugin came from: the catalogue page and the download link of its last
// install, or the archive file a player installed it from, kept per plugin ID in
// `res_xyBox\sources.ini` (GB18030 like the box's other files), so that the "管理" page and
// `xybox-cli reinstall` can run the same install again. ModList.xml keeps its layout; this file
// stands beside it.
//
//     [<ID>]              the ID as backup_name writes it: a plain ID as it is, any other as
//     Page=<address>      "~" and hexadecimal, so no ID can break the section line
//     Link=<address>
//
//     [<ID>]              a plugin installed from a file: the file's host path, its size in
//     File=<host path>    bytes and its SHA-256 (lower-case hexadecimal) when it was installed
//     Size=<bytes>
//     SHA256=<hex>
//
// The install writes an entry only once its transaction committed, the uninstall of the ID
// removes it; both hold the game folder's lock, which keeps two programs from writing it at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xybox {

struct PluginPaths;

struct PluginSource {
    std::string page;  // the catalogue page shown when the link was clicked
    std::string link;  // the download link clicked there
    // A plugin installed from an archive on disk has these instead of the two addresses.
    std::string file;  // host path of the archive
    std::uint64_t size = 0;
    std::string sha256;
    bool local() const { return !file.empty(); }
};

// The file: box_dir + "\sources.ini".
std::string plugin_sources_file(const PluginPaths& paths);

// The remembered source of the ID; nullopt when none is recorded, or when either address (or, for
// a file, its path) is empty or holds a control character (the file may have been edited by hand).
std::optional<PluginSource> remembered_source(const PluginPaths& paths, std::string_view id);

// Records the source of the ID, replacing an earlier one; every other entry is kept as it was.
// False when the file cannot be written or an address would break the line format.
bool remember_source(const PluginPaths& paths, std::string_view id, const PluginSource& source);

// Removes the ID's entry. True when there is none afterwards (also when there was none).
bool forget_source(const PluginPaths& paths, std::string_view id);

// The install request notes the source of the plugin its download is going to install; the
// install, once committed, records it (commit_pending_source). Thread-safe.
void set_pending_source(std::string_view id, PluginSource source);
// Records the pending source when it belongs to `id`; true when there was nothing to record or
// the record was written.
bool commit_pending_source(const PluginPaths& paths, std::string_view id);

}  // namespace xybox
