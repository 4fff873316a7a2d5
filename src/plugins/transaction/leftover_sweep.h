// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a killed or failed run left in the game folder: the operation its journal names is
// finished (or, for an install whose record was not saved, dropped), leftover staging folders
// go, and after a holder of the lock was killed, our temporary files below the box folder,
// res_mods and mods. The public calls are recover_game_folder and recover_game_folder_if_idle
// (game_transaction.h).
#include <optional>
#include <string>

#include "plugins/registry/plugin_context.h"
#include "plugins/transaction/transaction_error.h"

namespace xybox::txn {

// Finishes what the journal says a killed (or failed) run left. Nullopt when no journal is left
// afterwards; otherwise why it stays (the next operation tries again).
std::optional<TransactionError> finish_journal(const PluginPaths& paths,
                                               std::string* finished_uninstall);

}  // namespace xybox::txn
