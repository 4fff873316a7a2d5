// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An uninstall as a plan decided once from the folder as it is (what becomes of each file of the
// record), written to the journal, and run step by step; every step is idempotent, so a second
// run after a kill does exactly the same. Internal to the transaction.
#include <optional>
#include <string>
#include <vector>

#include "plugins/transaction/game_transaction.h"
#include "plugins/transaction/transaction_files.h"

namespace xybox::txn {

struct Op {
    enum Kind { Move, Remove } kind = Remove;
    std::string from;  // relative to the game folder
    std::string to;
    int entry = 0;  // number of the record's entry it belongs to (from 1)
};

// The plan for uninstalling records[index]: a file a later record lists stays (the backup moves
// on to that record), otherwise the backup comes back or the file goes. Entries that hold a
// control character, are absolute or climb out of the game folder get no step.
std::vector<Op> plan_uninstall(const std::vector<PluginRecord>& records, size_t index, Tree& game);

// Runs every step (each is tried; the first failure is kept), telling `step` after each entry of
// `record` when both are given. Nullopt when all are done.
std::optional<TransactionError> run_ops(const PluginPaths& paths, const PluginRecord* record,
                                        const std::vector<Op>& ops, Tree& game,
                                        const UninstallStep& step);

// The end of an uninstall once every step is done: the backups go with the record, never before
// it. When the backup folder stays, the journal stays for the next run to remove it.
std::optional<TransactionError> clean_up_after_uninstall(const PluginPaths& paths,
                                                         std::string_view id);

// Runs the planned steps, then removes the record and its backups, but only when every step
// worked: a file that could not be put back keeps its backup, its record and the journal.
std::optional<TransactionError> run_uninstall(const PluginPaths& paths, int n,
                                              const PluginRecord& record,
                                              const std::vector<Op>& ops, Tree& game,
                                              const UninstallStep& step);

// A step as a journal line, and back; a line whose paths hold a control character or leave the
// game folder reads as no step.
std::string op_line(const Op& op);
std::optional<Op> parse_op(const std::string& line);

}  // namespace xybox::txn
