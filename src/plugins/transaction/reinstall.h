// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A plugin installed again: the old record's uninstall and the new record's install as one
// transaction under one journal. The journal holds the old record's plan and the new record's
// texts; the moment the old record leaves the registry the new one enters it, in one save.
// Internal to the transaction.
#include <optional>
#include <string>
#include <vector>

#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"
#include "plugins/transaction/transaction_error.h"
#include "plugins/transaction/transaction_files.h"
#include "plugins/transaction/uninstall_plan.h"

namespace xybox::txn {

// What the journal of a reinstall holds: the old record to uninstall, its plan, the staging
// folder of the new copy and the new record's own texts (its files are what the staging folder
// holds), so that a kill anywhere leaves the old plugin or the new one, never neither.
struct Reinstall {
    std::string id;
    int old_n = 0;
    size_t old_count = 0;
    std::string staging_rel;
    PluginRecord record;  // the new one
    std::vector<Op> ops;
};

// The journal lines of a reinstall, and back (nullopt for lines that are not a sound one).
std::vector<std::string> reinstall_lines(const Reinstall& r);
std::optional<Reinstall> parse_reinstall(const std::vector<std::string>& lines,
                                         std::string_view game_dir);

// Carries a reinstall whose journal is written up to the point where it is a plain install of
// the new record: the old one's steps, the swap of the records, the old backups' removal, and
// the journal of the install. Every step may have run before (a killed run); each is done once.
// `new_n` receives the new record's number; 0 when there is nothing left to place.
std::optional<TransactionError> carry_reinstall(const PluginPaths& paths, const Reinstall& r,
                                                Tree& game, int& new_n);

}  // namespace xybox::txn
