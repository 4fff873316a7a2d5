// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What every part of the game-folder transaction shares: the folder trees, the one way a file
// moves, the names of the box's own folders (backups, staging), and the registry file read and
// changed one record at a time. Internal to the transaction's files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_tree.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"
#include "plugins/transaction/transaction_error.h"

namespace xybox::txn {

inline constexpr const char* kStagingFolder = "staging";
inline constexpr const char* kBackupFolder = "backup";
inline constexpr const char* kTempMark = ".xybox-tmp-";

using host::DirEntry;
using host::exists_at;
using host::join_components;
using host::read_dir;
using host::split_components;

// The game folder's tree: folders the player linked elsewhere are his own layout, gone through.
// A "." or ".." component is never gone through: every path the transaction walks is one below
// the game folder, and ".." would lead out of it whatever checked the text before.
class Tree : public host::Tree {
  public:
    Tree() : host::Tree(true) {}
    int folder(const std::vector<std::string>& comps, size_t n, bool create,
               std::string* resolved = nullptr);
};

std::string system_error_text(int error);
// errno as the error of a step that failed, EIO when the failing call did not set one.
TransactionError error_at_path(std::string path, int error);

// A relative path read from a file (journal, registry): refused whole when it holds a NUL or any
// other control character, before the containment check, which would stop reading at a NUL
// while the system calls go on with the rest.
bool safe_relative_path(std::string_view rel);

// Moves a file between folders: a rename, which replaces an existing target in one step; across
// file systems a copy beside the target, renamed over it, then the source removed. 0 or errno.
int move_file(int from_dir, const std::string& from, int to_dir, const std::string& to);

std::string host_of(std::string_view program_path);
// A path below the box folder (res_xyBox).
std::string box_path(const PluginPaths& paths, std::string_view rel);
// res_xyBox\backup\<name of the ID's folder>, relative to the box folder.
std::string backup_folder(std::string_view id);

// The registry file, one record at a time; each call reads the file afresh.
std::optional<PluginRecord> record_in_file(const PluginPaths& paths, int n);
bool same_record(const PluginRecord& a, const PluginRecord& b);
// Removes record n when it is still `record`. True when the file no longer holds it.
bool remove_record_from_file(const PluginPaths& paths, int n, const PluginRecord& record);
TransactionError registry_error(const PluginPaths& paths, int error);

}  // namespace xybox::txn
