// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Plugins follow the game to a new version folder. The game reads its modifications from
// res_mods\<version> and mods\<version> only; after a patch the registry still lists files in the
// old version's folders, where the game no longer looks. A migration moves every such record's
// files to the same path under the new version's folders by rename and rewrites the record.
//
// Each affected path keeps its stack of versions: the records that list it after the move, in
// registry order, each with what was there before it in its backup folder (as an install leaves
// it), the new folder's own file at the bottom. What lay below the plugins in the old folder (a
// player's file a plugin replaced) goes back to the old folder, where it was.
//
// As a transaction (the lock, the journal, a kill at any point finished or undone on the next
// operation): the records first list their files' old and new places together, every file that
// changes place then goes to a holding folder below res_xyBox\staging, and from there to its new
// place; the journal names the phase, so that the next run knows which way each move went. One
// last save drops the old places from the records.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/registry/plugin_context.h"
#include "plugins/transaction/transaction_error.h"
#include "util/outcome.h"

namespace xybox {

inline constexpr const char* kMigrationDoneMessage = "插件迁移完毕！";
inline constexpr const char* kMigrationFailedMessage = "插件迁移失败，请重试！";

// The records that still have files in an old version folder.
struct MigrationCandidates {
    int plugins = 0;
    std::vector<std::string> old_versions;  // as the registry spells them, first seen first
};

// An old version folder: the second component of a registry entry below res_mods or mods that
// names a version ("1.10.0.4", "1.10.1.0 Common Test": begins with a digit and has a ".") other
// than `version`; "" for any other entry (mods\configs is no version).
std::string old_version_folder(std::string_view entry, std::string_view version);

// What a migration to paths.game_version would move; nothing when that version is unknown.
MigrationCandidates find_plugins_to_migrate(const PluginPaths& paths);

// The question asked before the first migration to a version.
std::string migration_question(std::string_view new_version, const MigrationCandidates& found);

// Moves every record with files in an old version folder to paths.game_version. The caller holds
// the lock, has finished any journal and made sure the game is closed. `migrated` receives the
// number of records moved. On failure everything is put back (nullopt would have been returned
// otherwise) and the error says where and why; when something cannot be put back, the journal
// stays and the next operation finishes the work.
std::optional<TransactionError> commit_migration(const PluginPaths& paths, int& migrated);

// The user's action: game closed (confirm_game_closed), the folder's lock, what a killed run left,
// then the migration. Tells the user "插件迁移完毕！" with the count, or "插件迁移失败，请重试！"
// (the reason in the error log). The number of plugins moved, or why none: refused (the game
// kept running, the folder busy or unwritable) or failed.
Result<int> migrate_plugins(const PluginPaths& paths);

namespace txn {

// Carries on a migration whose journal a killed or failed run left: forward when it was moving
// files on, back when it was putting them back. Nullopt when the journal is gone afterwards.
std::optional<TransactionError> finish_migration(const PluginPaths& paths,
                                                 const std::vector<std::string>& lines);

}  // namespace txn
}  // namespace xybox
