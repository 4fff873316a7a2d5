// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/transaction/leftover_sweep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/fs.h"
#include "plugins/registry/plugin_pictures.h"
#include "plugins/transaction/folder_lock.h"
#include "plugins/transaction/game_transaction.h"
#include "plugins/transaction/migration.h"
#include "plugins/transaction/placement.h"
#include "plugins/transaction/reinstall.h"
#include "plugins/transaction/transaction_files.h"
#include "plugins/transaction/transaction_journal.h"
#include "plugins/transaction/uninstall_plan.h"

namespace xybox {
namespace txn {

namespace {

// Removes our temporary files ("." name ".xybox-tmp-...") below a folder, without following links.
void remove_temp_files(int dir, int depth) {
    if (depth > 64)
        return;
    for (const DirEntry& e : read_dir(dir)) {
        if (e.is_dir) {
            Fd sub(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.ok())
                remove_temp_files(sub.get(), depth + 1);
        } else if (e.name.size() > 1 && e.name[0] == '.' &&
                   e.name.find(kTempMark) != std::string::npos) {
            ::unlinkat(dir, e.name.c_str(), 0);
        }
    }
}

// Places what the install of the record at `n` left in its staging folder, then tidies up. The
// journal and the staging folder stay when a file cannot be placed.
std::optional<TransactionError> finish_install(const PluginPaths& paths, std::string_view id, int n,
                                               const std::string& staging) {
    std::optional<PluginRecord> record = n > 0 ? record_in_file(paths, n) : std::nullopt;
    if (record && record->id == id) {
        // The record was saved: finish placing, so that its uninstall finds every file. When
        // that fails, journal and staging folder stay for the next try: removing them would
        // leave a record of files nobody placed.
        Placement placement(paths, std::string(id), staging);
        if (std::optional<TransactionError> failed = placement.run())
            return failed;
    }
    remove_staging_folder(staging);
    remove_journal(paths);
    return std::nullopt;
}

std::optional<TransactionError> finish_uninstall(const PluginPaths& paths,
                                                 const std::vector<std::string>& lines,
                                                 std::string* finished_uninstall) {
    const std::string& id = lines[2];
    const int n = std::atoi(lines[3].c_str());
    const size_t count = static_cast<size_t>(std::atoll(lines[4].c_str()));
    std::vector<Op> ops;
    for (size_t i = 5; i < lines.size(); ++i)
        if (std::optional<Op> op = parse_op(lines[i]))
            ops.push_back(*op);
    Tree game;
    if (!game.open(host_of(paths.game_dir)))
        return TransactionError{paths.game_dir, system_error_text(errno)};
    std::optional<PluginRecord> record = record_in_file(paths, n);
    std::optional<TransactionError> failed;
    if (record && record->id == id && record->files.size() == count) {
        failed = run_uninstall(paths, n, *record, ops, game, {});
        // Its picture goes with it, as with an uninstall that ran to its end.
        if (!failed)
            remove_unused_picture(paths, record->pic);
    } else {
        // The record is gone already: only the steps and the clean-up may be left.
        failed = run_ops(paths, nullptr, ops, game, {});
        if (!failed)
            failed = clean_up_after_uninstall(paths, id);
    }
    if (!failed && finished_uninstall)
        *finished_uninstall = id;
    return failed;
}

}  // namespace

std::optional<TransactionError> finish_journal(const PluginPaths& paths,
                                               std::string* finished_uninstall) {
    std::optional<std::string> text = fs::read_file(journal_path(paths), fs::FileKind::PluginList);
    if (!text) {
        if (!fs::stat(journal_path(paths)))
            return std::nullopt;
        return TransactionError{journal_path(paths), system_error_text(errno ? errno : EIO)};
    }
    const std::vector<std::string> lines = split_lines(*text);
    auto drop = [&]() -> std::optional<TransactionError> {
        if (remove_journal(paths))
            return std::nullopt;
        return TransactionError{journal_path(paths), system_error_text(errno ? errno : EIO)};
    };
    // Torn before its rename it can not be (it is written atomically); anything else is not ours.
    if (lines.size() < 4 || lines[0] != kJournalMagic)
        return drop();
    const std::string& kind = lines[1];
    if (kind == "install" && lines.size() >= 5) {
        // A staging path with a NUL or any control character is refused whole, before any check.
        if (!safe_relative_path(lines[4]))
            return drop();
        return finish_install(paths, lines[2], std::atoi(lines[3].c_str()),
                              paths.game_dir + "\\" + lines[4]);
    }
    if (kind == "uninstall" && lines.size() >= 5)
        return finish_uninstall(paths, lines, finished_uninstall);
    if (kind == "reinstall") {
        std::optional<Reinstall> r = parse_reinstall(lines, paths.game_dir);
        if (!r)
            return drop();
        Tree game;
        if (!game.open(host_of(paths.game_dir)))
            return TransactionError{paths.game_dir, system_error_text(errno)};
        int new_n = 0;
        if (std::optional<TransactionError> failed = carry_reinstall(paths, *r, game, new_n))
            return failed;
        return finish_install(paths, r->id, new_n, paths.game_dir + "\\" + r->staging_rel);
    }
    if (kind == "migrate")
        return finish_migration(paths, lines);
    return drop();
}

namespace {

// `sweep`: look for temporary files in every folder a plugin operation writes to. That walks the
// whole of res_mods and mods, so it runs only when a run may have left some.
std::optional<TransactionError> recover(const PluginPaths& paths, bool sweep,
                                        std::string* finished_uninstall) {
    if (paths.game_dir.empty() || paths.box_dir.empty())
        return std::nullopt;
    std::optional<TransactionError> stuck = finish_journal(paths, finished_uninstall);
    // A journal that could not be finished still needs its staging folder.
    if (!stuck && !fs::stat(journal_path(paths)))
        delete_tree(box_path(paths, kStagingFolder));
    if (sweep) {
        for (const std::string& folder :
             {paths.box_dir, paths.game_dir + "\\res_mods", paths.game_dir + "\\mods"}) {
            Fd dir(::open(host_of(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir.ok())
                remove_temp_files(dir.get(), 0);
        }
    }
    return stuck;
}

}  // namespace
}  // namespace txn

std::optional<TransactionError> recover_game_folder(const PluginPaths& paths,
                                                    std::string* finished_uninstall) {
    std::optional<TransactionError> stuck =
        txn::recover(paths, last_lock_holder_was_killed(), finished_uninstall);
    if (stuck)
        plugin_log_error("插件操作未能完成：" + stuck->path + "：" + stuck->message);
    return stuck;
}

void recover_game_folder_if_idle(const PluginPaths& paths) {
    if (Result<GameFolderLock> lock = GameFolderLock::try_acquire(paths)) {
        if (std::optional<TransactionError> stuck = txn::recover(paths, true, nullptr))
            plugin_log_error("插件操作未能完成：" + stuck->path + "：" + stuck->message);
    }
}

}  // namespace xybox
