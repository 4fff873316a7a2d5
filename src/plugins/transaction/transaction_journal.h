// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The transaction's journal, res_xyBox\transaction.journal: written (atomically) before the
// first change of an operation, removed after its last, so that the next run finishes or undoes
// whatever a killed or failed run left. One operation per file: a first line that marks it as
// ours, the kind, then the kind's own lines.
#include <string>
#include <string_view>
#include <vector>

#include "plugins/registry/plugin_context.h"

namespace xybox::txn {

inline constexpr const char* kJournalMagic = "xybox-journal 1";

std::string journal_path(const PluginPaths& paths);
// The magic line, then `lines`. False when it could not be written (errno says why).
bool write_journal(const PluginPaths& paths, const std::vector<std::string>& lines);
// True when no journal is left.
bool remove_journal(const PluginPaths& paths);
std::vector<std::string> split_lines(const std::string& text);

// The record's own texts in a journal line: a line break or a tab of a server's title must not
// start a line or a field of its own.
std::string escape_field(std::string_view text);
std::string unescape_field(std::string_view text);

}  // namespace xybox::txn
