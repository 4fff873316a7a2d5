// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// After a game patch the installed plugins still lie in the old version's folders. When a game
// folder is applied, the box offers once per game version to move them to the new version's
// folders (plugins/migration.h); the answer is remembered in config.ini as
// [Plugins] MigratedVersion=<version>.
#include <string>

#include "plugins/registry/plugin_context.h"
#include "util/outcome.h"

namespace xybox {

// Whether applying a game folder may ask. A front end where nobody can answer turns it off, so
// that its "No" is never remembered for the player.
void set_migration_question_enabled(bool on);

// "MigratedVersion" of section "Plugins" in config.ini: the last game version the player was
// asked about and answered (No, or Yes and the migration worked); "" when none.
std::string read_migrated_version();

// Asks the question when records lie in an old version folder and, unless `requested` (the
// user's own command), the player has not answered for this version yet. Yes migrates (see
// migrate_plugins) and shows the "管理" page again when it is open; an answer is remembered
// unless the migration failed or, on a request, the answer was No. The number of plugins moved;
// 0 when nothing was asked; cancelled when the answer was No, or why the migration did not run.
Result<int> offer_plugin_migration(const PluginPaths& paths, bool requested = false);

}  // namespace xybox
