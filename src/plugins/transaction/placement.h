// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Placing an unpacked package into the game folder, file by file by rename, the file it replaces
// going to res_xyBox\backup\<ID>\<same path>; and undoing that. Internal to the transaction.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/registry/plugin_context.h"
#include "plugins/transaction/transaction_error.h"

namespace xybox::txn {

class Placement {
  public:
    Placement(const PluginPaths& paths, std::string id, std::string staging);
    ~Placement();
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

    // Places every file still in the staging folder. A file that exists in the game folder goes
    // to the plugin's backup folder first. Idempotent: what an earlier, killed run placed is no
    // longer in the staging folder, and a file whose old version already went to the backup has
    // nothing in its place.
    std::optional<TransactionError> run();
    // Puts back what run() placed: each file into the staging folder, each backup into its
    // place. Nullopt when everything is back; otherwise the first move that failed (the others
    // are still tried), and what could not move stays where it is: the caller keeps the
    // record, the backups and the journal, so that the next run finishes the install.
    std::optional<TransactionError> undo();

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The files below a folder (relative, "\\"-separated) in the order the registry lists them.
void list_files_below(int dir, const std::string& prefix, std::vector<std::string>& out, int depth);

}  // namespace xybox::txn
