// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/transaction/uninstall_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "platform/files.h"
#include "platform/fs.h"
#include "plugins/transaction/transaction_journal.h"
#include "util/crash_point.h"
#include "util/text.h"

namespace xybox::txn {

namespace {

std::string normalized(std::string_view rel) {
    std::string out = ascii_lower(rel);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string backup_rel(std::string_view id, std::string_view entry) {
    return "res_xyBox\\" + backup_folder(id) + "\\" + std::string(entry);
}

bool exists_rel(Tree& tree, const std::string& rel) {
    const std::vector<std::string> comps = split_components(rel);
    if (comps.empty())
        return false;
    int dir = tree.folder(comps, comps.size() - 1, false);
    if (dir < 0)
        return false;
    return exists_at(dir, tree.resolve_in(dir, comps, comps.size() - 1, comps.back()));
}

}  // namespace

// What uninstalling record n means for each of its files, decided once from the folder as it is
// and written to the journal, so that a second run after a kill does exactly the same.
std::vector<Op> plan_uninstall(const std::vector<PluginRecord>& records, size_t index, Tree& game) {
    const PluginRecord& p = records[index];
    // The nearest later record that lists each file.
    std::unordered_map<std::string, const PluginRecord*> later;
    for (size_t k = records.size(); k-- > index + 1;)
        for (const std::string& f : records[k].files)
            later[normalized(f)] = &records[k];

    const bool has_backups = exists_rel(game, "res_xyBox\\" + backup_folder(p.id));
    std::vector<Op> ops;
    int number = 0;
    for (const std::string& f : p.files) {
        ++number;
        if (!safe_relative_path(f))
            continue;
        const std::string mine = backup_rel(p.id, f);
        const bool backed_up = has_backups && exists_rel(game, mine);
        auto it = later.find(normalized(f));
        if (it != later.end()) {
            // The file holds the later plugin's content. What was there before this plugin
            // becomes what the later one brings back.
            const std::string theirs = backup_rel(it->second->id, f);
            if (backed_up)
                ops.push_back({Op::Move, mine, theirs, number});
            else
                ops.push_back({Op::Remove, theirs, "", number});
        } else if (backed_up) {
            ops.push_back({Op::Move, mine, f, number});
        } else {
            ops.push_back({Op::Remove, f, "", number});
        }
    }
    return ops;
}

namespace {

TransactionError op_error(const PluginPaths& paths, const std::string& rel, int error) {
    return {paths.game_dir + "\\" + rel, system_error_text(error)};
}

// Runs one step; a step whose source is gone was done by an earlier run. Nullopt when the step
// is done (now or before), else where and why it failed.
std::optional<TransactionError> run_op(const PluginPaths& paths, Tree& game, const Op& op) {
    const std::vector<std::string> from = split_components(op.from);
    if (from.empty())
        return std::nullopt;
    const size_t fn = from.size() - 1;
    int from_dir = game.folder(from, fn, false);
    if (from_dir < 0)
        return errno == ENOENT ? std::nullopt : std::optional(op_error(paths, op.from, errno));
    if (op.kind == Op::Remove) {
        // The name as listed nearly always exists as it stands; only a miss asks for the folder's
        // names. unlinkat never removes a folder.
        crash_point();
        if (::unlinkat(from_dir, from.back().c_str(), 0) == 0)
            return std::nullopt;
        if (errno != ENOENT)
            return op_error(paths, op.from, errno);
        const std::string name = game.resolve_in(from_dir, from, fn, from.back());
        if (name != from.back() && ::unlinkat(from_dir, name.c_str(), 0) != 0 && errno != ENOENT)
            return op_error(paths, op.from, errno);
        return std::nullopt;
    }
    const std::string from_name = game.resolve_in(from_dir, from, fn, from.back());
    bool is_dir = false;
    if (!exists_at(from_dir, from_name, &is_dir) || is_dir)
        return std::nullopt;
    const std::vector<std::string> to = split_components(op.to);
    if (to.empty())
        return std::nullopt;
    const size_t tn = to.size() - 1;
    int to_dir = game.folder(to, tn, true);
    if (to_dir < 0)
        return op_error(paths, op.to, errno);
    if (int e = move_file(from_dir, from_name, to_dir, game.resolve_in(to_dir, to, tn, to.back())))
        return op_error(paths, op.to, e);
    return std::nullopt;
}

}  // namespace

std::optional<TransactionError> run_ops(const PluginPaths& paths, const PluginRecord* record,
                                        const std::vector<Op>& ops, Tree& game,
                                        const UninstallStep& step) {
    std::optional<TransactionError> failed;
    auto one = [&](const Op& op) {
        std::optional<TransactionError> e = run_op(paths, game, op);
        if (e && !failed)
            failed = std::move(e);
    };
    if (!record) {
        for (const Op& op : ops)
            one(op);
        return failed;
    }
    size_t next = 0;
    const int count = static_cast<int>(record->files.size());
    for (int j = 1; j <= count; ++j) {
        while (next < ops.size() && ops[next].entry == j)
            one(ops[next++]);
        if (step)
            step(record->files[static_cast<size_t>(j - 1)], j, count);
    }
    return failed;
}

std::optional<TransactionError> clean_up_after_uninstall(const PluginPaths& paths,
                                                         std::string_view id) {
    const std::string backups = box_path(paths, backup_folder(id));
    if (!delete_tree(backups) && fs::stat(backups))
        return TransactionError{backups, system_error_text(errno ? errno : EIO)};
    if (!remove_journal(paths))
        return TransactionError{journal_path(paths), system_error_text(errno ? errno : EIO)};
    return std::nullopt;
}

std::optional<TransactionError> run_uninstall(const PluginPaths& paths, int n,
                                              const PluginRecord& record,
                                              const std::vector<Op>& ops, Tree& game,
                                              const UninstallStep& step) {
    if (std::optional<TransactionError> failed = run_ops(paths, &record, ops, game, step))
        return failed;
    errno = 0;
    if (!remove_record_from_file(paths, n, record))
        return registry_error(paths, errno);
    return clean_up_after_uninstall(paths, record.id);
}

std::string op_line(const Op& op) {
    return (op.kind == Op::Move ? "M\t" : "D\t") + std::to_string(op.entry) + "\t" + op.from +
           "\t" + op.to;
}

std::optional<Op> parse_op(const std::string& line) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        size_t tab = line.find('\t', at);
        parts.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
            break;
        at = tab + 1;
    }
    if (parts.size() != 4 || (parts[0] != "M" && parts[0] != "D"))
        return std::nullopt;
    // Only paths inside the game folder, whoever wrote the file; a path holding a NUL or any
    // other control character is refused whole before any check (a check that stops at the NUL
    // would pass what the system calls then climb out with).
    if (!safe_relative_path(parts[2]) || (parts[0] == "M" && !safe_relative_path(parts[3])))
        return std::nullopt;
    Op op;
    op.kind = parts[0] == "M" ? Op::Move : Op::Remove;
    op.entry = std::atoi(parts[1].c_str());
    op.from = parts[2];
    op.to = parts[3];
    return op;
}

}  // namespace xybox::txn
