// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/transaction/reinstall.h"

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/fs.h"
#include "plugins/transaction/game_transaction.h"
#include "plugins/transaction/transaction_journal.h"
#include "util/crash_point.h"

namespace xybox::txn {

// The journal body in the order parse_reinstall reads it back: the kind, the ID, the old record's
// number and file count, the staging folder, the four escaped texts, then one line per planned
// step. The new record's file list is not written, since parsing rebuilds it from the staging
// folder.
std::vector<std::string> reinstall_lines(const Reinstall& r) {
    std::vector<std::string> lines{"reinstall",
                                   r.id,
                                   std::to_string(r.old_n),
                                   std::to_string(r.old_count),
                                   r.staging_rel,
                                   escape_field(r.record.name),
                                   escape_field(r.record.pic),
                                   escape_field(r.record.version),
                                   escape_field(r.record.date)};
    for (const Op& op : r.ops)
        lines.push_back(op_line(op));
    return lines;
}

namespace {

// Removes the old record and appends the new one in one save: the moment the reinstall commits.
bool swap_records(const PluginPaths& paths, const Reinstall& r, const PluginRecord& old,
                  int& new_n) {
    // The save below is the single point where the old record leaves and the new one enters, so a
    // kill lands either before it or after it.
    crash_point();
    return with_registry([&](XmlTree& tree) {
        bool ok = load_xml_file(tree, paths.plugin_list_file);
        std::optional<PluginRecord> at = ok ? read_record(tree, r.old_n) : std::nullopt;
        // The swap only happens while record old_n is still the old record, with the same ID and
        // files; any other record there makes the call fail rather than remove it.
        ok = ok && at && same_record(*at, old);
        if (ok) {
            tree.xml_remove(std::string(kRegistryRoot) + "/@" + std::to_string(r.old_n));
            // Removing the only record leaves no records, so the root is made anew before the new
            // record is appended.
            if (record_count(tree) == 0)
                tree.xml_new(kRegistryRoot);
            ok = append_record(tree, r.record);
            // The new record is appended last, so its number is the count: with 3 records,
            // removing #2 leaves 2, and appending gives new_n = 3.
            new_n = record_count(tree);
            ok = ok && save_xml_file(tree, paths.plugin_list_file);
        }
        tree.xml_discard();
        return ok;
    });
}

// The number of the last record with this ID; 0 when none.
int last_record_of(const PluginPaths& paths, std::string_view id) {
    const std::vector<PluginRecord> records = load_plugin_records(paths.plugin_list_file);
    // Scans from the end so the newest record with the ID wins: with records A, B, A it returns 3.
    // An empty registry skips the loop and gives 0.
    for (size_t k = records.size(); k-- > 0;)
        if (records[k].id == id)
            return static_cast<int>(k) + 1;
    return 0;
}

}  // namespace

std::optional<TransactionError> carry_reinstall(const PluginPaths& paths, const Reinstall& r,
                                                Tree& game, int& new_n) {
    new_n = 0;
    std::optional<PluginRecord> old = record_in_file(paths, r.old_n);
    if (old && old->id == r.id && old->files.size() == r.old_count) {
        // A failed step returns before the registry is touched, so the old record and the
        // reinstall journal stay for the next run.
        if (std::optional<TransactionError> failed = run_ops(paths, &*old, r.ops, game, {}))
            return failed;
        // errno is cleared so that registry_error reports EIO when the failure set no error.
        errno = 0;
        if (!swap_records(paths, r, *old, new_n))
            return registry_error(paths, errno);
    } else {
        new_n = last_record_of(paths, r.id);
    }
    const std::string backups = box_path(paths, backup_folder(r.id));
    // The removal counts as done when the backup folder is gone, even if delete_tree reported
    // failure.
    if (!delete_tree(backups) && fs::stat(backups))
        return TransactionError{backups, system_error_text(errno ? errno : EIO)};
    if (new_n == 0)
        return std::nullopt;
    // The journal becomes a plain install of the new record. From here on, a rerun only has to
    // place the staged files.
    if (!write_journal(paths, {"install", r.id, std::to_string(new_n), r.staging_rel}))
        return TransactionError{journal_path(paths), system_error_text(errno ? errno : EIO)};
    return std::nullopt;
}

std::optional<Reinstall> parse_reinstall(const std::vector<std::string>& lines,
                                         std::string_view game_dir) {
    // Index 0 is the journal's magic line and index 1 the kind, so the fields start at 2. At least
    // 10 lines are required; steps begin at index 10.
    if (lines.size() < 10 || !safe_relative_path(lines[5]))
        return std::nullopt;
    Reinstall r;
    r.id = lines[2];
    r.old_n = std::atoi(lines[3].c_str());
    r.old_count = static_cast<size_t>(std::atoll(lines[4].c_str()));
    r.staging_rel = lines[5];
    r.record.id = r.id;
    r.record.name = unescape_field(lines[6]);
    r.record.pic = unescape_field(lines[7]);
    r.record.version = unescape_field(lines[8]);
    r.record.date = unescape_field(lines[9]);
    // The new record's files are whatever the staging folder holds now.
    r.record.files = staged_files(std::string(game_dir) + "\\" + r.staging_rel);
    for (size_t i = 10; i < lines.size(); ++i)
        if (std::optional<Op> op = parse_op(lines[i]))
            r.ops.push_back(*op);
    return r;
}

}  // namespace xybox::txn
