// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/transaction/placement.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "plugins/registry/backup_name.h"
#include "plugins/transaction/game_transaction.h"
#include "plugins/transaction/transaction_files.h"
#include "util/crash_point.h"
#include "util/shutdown.h"
#include "util/text.h"

namespace xybox::txn {
namespace {

struct Placed {
    std::vector<std::string> comps;  // relative path below the game folder
    bool had_backup = false;
};

// Entries of a folder in the order the registry lists a package: files first, then sub-folders,
// each by name compared upper-cased (as an NTFS listing gives them).
std::vector<DirEntry> listing_order(int dir) {
    std::vector<DirEntry> entries = read_dir(dir);
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        keys.emplace_back(ascii_upper(entries[i].name), i);
    }
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const bool ad = entries[a.second].is_dir, bd = entries[b.second].is_dir;
        return ad != bd ? bd : a.first < b.first;
    });
    std::vector<DirEntry> out;
    out.reserve(entries.size());
    for (const auto& k : keys)
        out.push_back(std::move(entries[k.second]));
    return out;
}

}  // namespace

void list_files_below(int dir, const std::string& prefix, std::vector<std::string>& out,
                      int depth) {
    if (depth > 64)
        return;
    for (const DirEntry& e : listing_order(dir)) {
        if (!e.is_dir) {
            out.push_back(prefix + e.name);
            continue;
        }
        Fd sub(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.ok())
            list_files_below(sub.get(), prefix + e.name + "\\", out, depth + 1);
    }
}

class Placement::Impl {
  public:
    Impl(const PluginPaths& paths, std::string id, std::string staging)
        : paths_(paths), id_(std::move(id)), staging_(std::move(staging)) {}

    // Places every file still in the staging folder. A file that exists in the game folder goes
    // to the plugin's backup folder first. Idempotent: what an earlier, killed run placed is no
    // longer in the staging folder, and a file whose old version already went to the backup has
    // nothing in its place.
    std::optional<TransactionError> run() {
        // No staging folder left: a killed run placed everything and was removing it.
        if (!stage_.open(host_of(staging_)))
            return errno == ENOENT
                       ? std::nullopt
                       : std::optional(TransactionError{staging_, system_error_text(errno)});
        if (!game_.open(host_of(paths_.game_dir)))
            return TransactionError{paths_.game_dir, system_error_text(errno)};
        if (!backup_.open(host_of(paths_.box_dir)))
            return TransactionError{paths_.box_dir, system_error_text(errno)};
        std::vector<std::string> comps;
        return walk(comps);
    }

    // Puts back what run() placed: each file into the staging folder, each backup into its place.
    // Done in that order per file, so that a kill in between leaves a state run() completes.
    // Nullopt when everything is back; otherwise the first move that failed (the others are
    // still tried), and what could not move stays where it is: the caller keeps the record, the
    // backups and the journal, so that the next run finishes the install.
    std::optional<TransactionError> undo() {
        std::optional<TransactionError> failed;
        auto note = [&](std::optional<TransactionError> e) {
            if (e && !failed)
                failed = std::move(e);
        };
        if (pending_) {
            if (pending_->had_backup)
                note(restore_backup(*pending_));
            pending_.reset();
        }
        for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
            const size_t n = it->comps.size() - 1;
            int game_dir = game_.folder(it->comps, n, false);
            if (game_dir < 0) {
                note(error_at(it->comps, errno));
                continue;
            }
            int stage_dir = stage_.folder(it->comps, n, true);
            if (stage_dir < 0) {
                note(TransactionError{staging_, system_error_text(errno)});
                continue;
            }
            const std::string name = game_.resolve_in(game_dir, it->comps, n, it->comps.back());
            if (int e = move_file(game_dir, name, stage_dir, it->comps.back())) {
                note(error_at(it->comps, e));
                continue;
            }
            if (it->had_backup)
                note(restore_backup(*it));
        }
        placed_.clear();
        return failed;
    }

  private:
    std::vector<std::string> backup_comps(const std::vector<std::string>& comps) const {
        std::vector<std::string> out{kBackupFolder, backup_name(id_)};
        out.insert(out.end(), comps.begin(), comps.end());
        return out;
    }

    std::optional<TransactionError> restore_backup(const Placed& p) {
        const std::vector<std::string> bcomps = backup_comps(p.comps);
        const size_t n = p.comps.size() - 1;
        int bak_dir = backup_.folder(bcomps, bcomps.size() - 1, false);
        if (bak_dir < 0)
            return TransactionError{
                paths_.box_dir + "\\" + join_components(bcomps, bcomps.size(), '\\'),
                system_error_text(errno)};
        int game_dir = game_.folder(p.comps, n, true);
        if (game_dir < 0)
            return error_at(p.comps, errno);
        if (int e = move_file(bak_dir, bcomps.back(), game_dir,
                              game_.resolve_in(game_dir, p.comps, n, p.comps.back())))
            return error_at(p.comps, e);
        return std::nullopt;
    }

    TransactionError error_at(const std::vector<std::string>& comps, int error) const {
        return {paths_.game_dir + "\\" + join_components(comps, comps.size(), '\\'),
                system_error_text(error)};
    }

    std::optional<TransactionError> walk(std::vector<std::string>& comps) {
        int src_dir = stage_.folder(comps, comps.size(), false);
        if (src_dir < 0)
            return error_at(comps, errno);
        // In listing order: the order of placing never depends on the host's folder order.
        for (const DirEntry& e : listing_order(src_dir)) {
            // Only res_mods and mods go into the game folder; the install took the rest out.
            if (comps.empty() && (!e.is_dir || !is_placed_top_folder(e.name)))
                continue;
            comps.push_back(e.name);
            std::optional<TransactionError> failed;
            if (!e.is_dir)
                failed = place(comps);
            else if (!place_folder(comps))
                failed = walk(comps);
            comps.pop_back();
            if (failed)
                return failed;
        }
        return std::nullopt;
    }

    // A folder the game does not have yet (under any letter case) is placed whole, by one
    // rename: nothing can be replaced inside it, and the files leave the staging folder together.
    // False when the folder must be placed file by file (it exists, or lies on another disk).
    bool place_folder(const std::vector<std::string>& comps) {
        const size_t n = comps.size() - 1;
        int src_dir = stage_.folder(comps, n, false);
        int dst_dir = game_.folder(comps, n, true);
        if (src_dir < 0 || dst_dir < 0)
            return false;
        const std::string name = game_.resolve_in(dst_dir, comps, n, comps.back());
        if (exists_at(dst_dir, name))
            return false;
        crash_point();
        if (::renameat(src_dir, comps.back().c_str(), dst_dir, name.c_str()) != 0)
            return false;
        game_.remember_in(comps, n, name);
        placed_.push_back({comps, false});
        return true;
    }

    std::optional<TransactionError> place(const std::vector<std::string>& comps) {
        // The box is closing: stop at this file; the caller undoes what was placed (or, when
        // finishing a killed run, leaves the journal for the next start).
        if (shutdown_requested())
            return TransactionError{paths_.game_dir, "盒子正在关闭"};
        const size_t n = comps.size() - 1;
        int src_dir = stage_.folder(comps, n, false);
        if (src_dir < 0)
            return error_at(comps, errno);
        int dst_dir = game_.folder(comps, n, true);
        if (dst_dir < 0)
            return error_at(comps, errno);
        const std::string name = game_.resolve_in(dst_dir, comps, n, comps.back());

        Placed p{comps, false};
        bool is_dir = false;
        if (exists_at(dst_dir, name, &is_dir)) {
            if (is_dir)
                return error_at(comps, EISDIR);
            const std::vector<std::string> bcomps = backup_comps(comps);
            int bak_dir = backup_.folder(bcomps, bcomps.size() - 1, true);
            if (bak_dir < 0)
                return error_at(bcomps, errno);
            if (int e = move_file(dst_dir, name, bak_dir, bcomps.back()))
                return error_at(comps, e);
            p.had_backup = true;
            pending_ = p;
        }
        if (int e = move_file(src_dir, comps.back(), dst_dir, name))
            return error_at(comps, e);
        game_.remember_in(comps, n, name);
        pending_.reset();
        placed_.push_back(std::move(p));
        return std::nullopt;
    }

    const PluginPaths& paths_;
    std::string id_;
    std::string staging_;
    Tree stage_, game_, backup_;
    std::vector<Placed> placed_;
    std::optional<Placed> pending_;  // its old version went to the backup, it is not placed yet
};

Placement::Placement(const PluginPaths& paths, std::string id, std::string staging)
    : impl_(std::make_unique<Impl>(paths, std::move(id), std::move(staging))) {}

Placement::~Placement() = default;

std::optional<TransactionError> Placement::run() {
    return impl_->run();
}

std::optional<TransactionError> Placement::undo() {
    return impl_->undo();
}

}  // namespace xybox::txn
