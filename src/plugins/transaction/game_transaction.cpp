// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/transaction/game_transaction.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_map>

#include "platform/files.h"
#include "platform/fs.h"
#include "platform/ui.h"
#include "plugins/transaction/folder_lock.h"
#include "plugins/transaction/placement.h"
#include "plugins/transaction/reinstall.h"
#include "plugins/transaction/transaction_files.h"
#include "plugins/transaction/transaction_journal.h"
#include "plugins/transaction/uninstall_plan.h"
#include "util/crash_point.h"
#include "util/text.h"

namespace xybox {

using namespace txn;

namespace {

std::atomic<unsigned> g_staging_counter{0};

}  // namespace

void check_registry(const PluginPaths& paths) {
    if (paths.plugin_list_file.empty())
        return;
    Result<GameFolderLock> lock = GameFolderLock::try_acquire(paths);
    if (!lock)
        return;
    if (std::optional<std::string> kept = salvage_damaged_registry(paths.plugin_list_file))
        ui::current().inform("插件列表文件已损坏，已保留副本：" + *kept, ui::Icon::Exclamation);
}

std::string new_staging_folder(const PluginPaths& paths) {
    if (paths.box_dir.empty())
        return {};
    const std::string folder = box_path(paths, kStagingFolder) + "\\" + std::to_string(::getpid()) +
                               "-" + std::to_string(g_staging_counter.fetch_add(1));
    delete_tree(folder);
    return create_directory_chain(folder) ? folder : std::string();
}

void remove_staging_folder(std::string_view staging) {
    if (staging.empty())
        return;
    crash_point();
    delete_tree(staging);
    // The parent goes too once nothing else stages there, so the box folder stays tidy.
    const size_t cut = staging.find_last_of("\\/");
    if (cut != std::string_view::npos)
        fs::remove_dir(staging.substr(0, cut));
}

bool is_placed_top_folder(std::string_view name) {
    return iequals_ascii(name, "res_mods") || iequals_ascii(name, "mods");
}

std::vector<std::string> staged_files(std::string_view staging) {
    std::vector<std::string> out;
    Fd dir(::open(host_of(staging).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok())
        return out;
    std::vector<std::string> all;
    list_files_below(dir.get(), "", all, 0);
    for (std::string& f : all) {
        const size_t cut = f.find('\\');
        if (cut != std::string::npos && is_placed_top_folder(std::string_view(f).substr(0, cut)))
            out.push_back(std::move(f));
    }
    return out;
}

std::vector<std::string> in_listing_order(std::vector<std::string> files) {
    // The folders the paths name, each with its files and sub-folders under their listing keys;
    // then the same walk as the folder reading, in memory. Sorting per folder keeps every sort
    // small and every key short.
    struct Folder {
        std::vector<std::pair<std::string, size_t>> files;    // key, index into `files`
        std::vector<std::pair<std::string, size_t>> folders;  // key, index into `tree`
    };
    std::vector<Folder> tree(1);
    std::unordered_map<std::string, size_t> index{{"", 0}};
    // The folder of a path ("" for the top), made with its parents on first sight.
    auto folder_of = [&](auto& self, std::string_view path) -> size_t {
        auto it = index.find(std::string(path));
        if (it != index.end())
            return it->second;
        const size_t cut = path.rfind('\\');
        const size_t parent = self(self, cut == std::string_view::npos ? "" : path.substr(0, cut));
        const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
        tree.emplace_back();
        tree[parent].folders.emplace_back(ascii_upper(name), tree.size() - 1);
        index.emplace(std::string(path), tree.size() - 1);
        return tree.size() - 1;
    };
    // Files come folder by folder from an archive, so the last folder is nearly always the next.
    std::string_view last_path;
    size_t last = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string_view f = files[i];
        const size_t cut = f.rfind('\\');
        const std::string_view path = cut == std::string_view::npos ? "" : f.substr(0, cut);
        if (i == 0 || path != last_path) {
            last = folder_of(folder_of, path);
            last_path = path;
        }
        tree[last].files.emplace_back(
            ascii_upper(cut == std::string_view::npos ? f : f.substr(cut + 1)), i);
    }
    std::vector<std::string> out;
    out.reserve(files.size());
    auto walk = [&](auto& self, size_t at) -> void {
        Folder& folder = tree[at];
        std::sort(folder.files.begin(), folder.files.end());
        for (size_t k = 0; k < folder.files.size(); ++k)
            if (k == 0 || folder.files[k].first != folder.files[k - 1].first)
                out.push_back(std::move(files[folder.files[k].second]));
        std::sort(folder.folders.begin(), folder.folders.end());
        for (size_t k = 0; k < folder.folders.size(); ++k)
            self(self, folder.folders[k].second);
    };
    walk(walk, 0);
    return out;
}

// ---- install ----------------------------------------------------------------------------------

namespace {

enum class Saved { Yes, Failed, Damaged, SameId };

struct SaveResult {
    Saved outcome = Saved::Failed;
    int n = 0;      // the record's number once saved
    int error = 0;  // errno of the step that failed
};

// Writes the install's journal and appends the record. Refuses (SameId) while the registry still
// lists the ID: that is a reinstall, whose old backups must not be taken for stale ones.
SaveResult save_new_record(const PluginPaths& paths, const PluginRecord& record,
                           const std::string& staging_rel) {
    SaveResult r;
    // Read once: a registry of many records takes a while to parse.
    r.outcome = with_registry([&](XmlTree& tree) {
        const bool exists = file_exists(paths.plugin_list_file);
        if (exists && !load_xml_file(tree, paths.plugin_list_file)) {
            tree.xml_discard();
            return Saved::Damaged;
        }
        // A file of no records, or with another root, starts over as an empty registry.
        if (!exists || record_count(tree) == 0)
            tree.xml_new(kRegistryRoot);
        if (find_record(tree, record.id) != 0) {
            tree.xml_discard();
            return Saved::SameId;
        }
        r.n = record_count(tree) + 1;
        // A backup folder of an ID no record lists is left over: taken for what this plugin
        // replaced, it would come back at its uninstall.
        const std::string stale = box_path(paths, backup_folder(record.id));
        bool ok = delete_tree(stale) || !fs::stat(stale);
        // The journal comes first: once the record is in the file, a kill must lead to a
        // finished install, never to a record whose files nobody placed.
        ok = ok && write_journal(paths, {"install", record.id, std::to_string(r.n), staging_rel});
        if (ok) {
            append_record(tree, record);
            crash_point();
            ok = save_xml_file(tree, paths.plugin_list_file);
        }
        if (!ok)
            r.error = errno ? errno : EIO;
        tree.xml_discard();
        return ok ? Saved::Yes : Saved::Failed;
    });
    return r;
}

// The install of a plugin the registry already lists: every record of the ID but the last is
// uninstalled on its own first (the reinstall stops, deleting nothing more, when one fails);
// then the last one's uninstall and the new install run as one transaction with one journal.
// On success the new record is saved and the install's journal written; `new_n` is its number.
std::optional<TransactionError> replace_record(const PluginPaths& paths, const PluginRecord& record,
                                               const std::string& staging_rel, int& new_n,
                                               std::vector<PluginRecord>* replaced) {
    auto same_id = [&](const PluginRecord& p) { return p.id == record.id; };
    std::vector<PluginRecord> records = load_plugin_records(paths.plugin_list_file);
    while (std::count_if(records.begin(), records.end(), same_id) > 1) {
        const auto at = std::find_if(records.begin(), records.end(), same_id);
        const PluginRecord old = *at;
        if (std::optional<TransactionError> failed = commit_uninstall(
                paths, records, static_cast<int>(at - records.begin()) + 1, old, {}))
            return failed;
        if (replaced)
            replaced->push_back(old);
        records = load_plugin_records(paths.plugin_list_file);
    }
    const auto at = std::find_if(records.begin(), records.end(), same_id);
    if (at == records.end())
        return TransactionError{paths.plugin_list_file, system_error_text(EIO)};
    Tree game;
    if (!game.open(host_of(paths.game_dir)))
        return TransactionError{paths.game_dir, system_error_text(errno)};
    Reinstall r;
    r.id = record.id;
    r.old_n = static_cast<int>(at - records.begin()) + 1;
    r.old_count = at->files.size();
    r.staging_rel = staging_rel;
    r.record = record;
    r.ops = plan_uninstall(records, static_cast<size_t>(r.old_n - 1), game);
    if (!write_journal(paths, reinstall_lines(r)))
        return TransactionError{journal_path(paths), system_error_text(errno ? errno : EIO)};
    if (replaced)
        replaced->push_back(*at);
    return carry_reinstall(paths, r, game, new_n);
}

// Places the files of the saved record at `n`; a failure is undone, and only an undo that put
// every file back removes the record and the backups.
std::optional<TransactionError> place_saved_record(const PluginPaths& paths,
                                                   const PluginRecord& record,
                                                   const std::string& staging, int n) {
    Placement placement(paths, record.id, staging);
    std::optional<TransactionError> failed = placement.run();
    if (!failed) {
        remove_journal(paths);
        remove_staging_folder(staging);
        return std::nullopt;
    }
    if (std::optional<TransactionError> stuck = placement.undo()) {
        // Record, backups, journal and staging folder stay: the next run finishes the install.
        failed->message += "；" + stuck->path + "：" + stuck->message;
        return failed;
    }
    // The undone files are back in the staging folder: should the record stay (the registry
    // cannot be written), the journal and that folder let the next run finish the install
    // instead of leaving a record of missing files.
    if (remove_record_from_file(paths, n, record)) {
        delete_tree(box_path(paths, backup_folder(record.id)));
        remove_journal(paths);
        remove_staging_folder(staging);
    }
    return failed;
}

}  // namespace

std::optional<TransactionError> commit_install(const PluginPaths& paths, PluginRecord& record,
                                               std::string_view staging_in,
                                               std::vector<PluginRecord>* replaced) {
    const std::string staging(staging_in);
    if (record.files.empty())
        record.files = staged_files(staging);
    const std::string staging_rel =
        staging.substr(std::min(staging.size(), paths.game_dir.size() + 1));

    SaveResult saved = save_new_record(paths, record, staging_rel);
    if (saved.outcome == Saved::Damaged) {
        // Only a registry that does not read goes through the salvage (which tells the user),
        // and is read again after it; one that still does not read is never replaced.
        check_registry(paths);
        saved = save_new_record(paths, record, staging_rel);
    }
    int n = saved.n;
    if (saved.outcome == Saved::SameId) {
        if (std::optional<TransactionError> failed =
                replace_record(paths, record, staging_rel, n, replaced)) {
            // Without a journal nothing changed and the new copy goes; with one, the next run
            // carries the reinstall on from it and needs the staging folder.
            if (!fs::stat(journal_path(paths)))
                remove_staging_folder(staging);
            return failed;
        }
    } else if (saved.outcome != Saved::Yes) {
        remove_journal(paths);
        remove_staging_folder(staging);
        return TransactionError{paths.plugin_list_file, system_error_text(saved.error)};
    }
    return place_saved_record(paths, record, staging, n);
}

// ---- uninstall --------------------------------------------------------------------------------

std::optional<TransactionError> commit_uninstall(const PluginPaths& paths,
                                                 const std::vector<PluginRecord>& records, int n,
                                                 const PluginRecord& record,
                                                 const UninstallStep& step) {
    if (n < 1 || static_cast<size_t>(n) > records.size() ||
        !same_record(records[static_cast<size_t>(n - 1)], record))
        return TransactionError{paths.plugin_list_file, system_error_text(ESTALE)};
    Tree game;
    if (!game.open(host_of(paths.game_dir)))
        return TransactionError{paths.game_dir, system_error_text(errno)};
    std::vector<Op> ops = plan_uninstall(records, static_cast<size_t>(n - 1), game);

    std::vector<std::string> lines{"uninstall", record.id, std::to_string(n),
                                   std::to_string(record.files.size())};
    lines.reserve(lines.size() + ops.size());
    for (const Op& op : ops)
        lines.push_back(op_line(op));
    if (!write_journal(paths, lines))
        return TransactionError{journal_path(paths), system_error_text(errno ? errno : EIO)};
    return run_uninstall(paths, n, record, ops, game, step);
}

}  // namespace xybox
