// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/transaction/migration.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/files.h"
#include "platform/fs.h"
#include "platform/ui.h"
#include "plugins/registry/plugin_registry.h"
#include "plugins/transaction/folder_lock.h"
#include "plugins/transaction/game_transaction.h"
#include "plugins/transaction/transaction_files.h"
#include "plugins/transaction/transaction_journal.h"
#include "plugins/transaction/uninstall_plan.h"
#include "util/crash_point.h"
#include "util/text.h"

namespace xybox {

namespace {

constexpr const char* kSeparators = "\\/";

std::string key_of(std::string_view rel) {
    std::string out = ascii_lower(rel);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

bool version_like(std::string_view name) {
    return !name.empty() && name[0] >= '0' && name[0] <= '9' &&
           name.find('.') != std::string_view::npos;
}

// The entry with its version folder replaced by `version`; the rest as the registry spells it.
std::string moved_entry(std::string_view entry, std::string_view version) {
    const size_t first = entry.find_first_of(kSeparators);
    const size_t second = entry.find_first_of(kSeparators, first + 1);
    return std::string(entry.substr(0, first)) + "\\" + std::string(version) + "\\" +
           std::string(entry.substr(second + 1));
}

}  // namespace

std::string old_version_folder(std::string_view entry, std::string_view version) {
    const size_t first = entry.find_first_of(kSeparators);
    if (first == std::string_view::npos || first == 0)
        return {};
    const size_t second = entry.find_first_of(kSeparators, first + 1);
    if (second == std::string_view::npos || second == first + 1 || second + 1 >= entry.size())
        return {};
    const std::string top = ascii_lower(entry.substr(0, first));
    if (top != "res_mods" && top != "mods")
        return {};
    const std::string_view folder = entry.substr(first + 1, second - first - 1);
    if (!version_like(folder) || ascii_lower(folder) == ascii_lower(version))
        return {};
    return std::string(folder);
}

namespace txn {
namespace {

constexpr const char* kHolding = "res_xyBox\\staging\\migration";

// The journal's phases. Each file first goes from its place to the holding folder ("gather"),
// then from there to its new place ("place"); the way back runs the other way round ("unplace",
// then "ungather"). Within a phase every move is idempotent, and no place is both a source and a
// target, so a phase run again after a kill does exactly what is left of it.
constexpr const char* kGather = "gather";
constexpr const char* kPlace = "place";
constexpr const char* kUnplace = "unplace";
constexpr const char* kUngather = "ungather";

struct MigratedRecord {
    int n = 0;  // number in the registry, from 1
    std::string id;
    size_t count = 0;  // its entries, so that another record at that number is never taken for it
    size_t added = 0;  // entries that move, listed a second time while the files move
};

struct Move {
    std::string from;  // relative to the game folder
    std::string to;
};

struct Plan {
    std::string version;
    std::vector<MigratedRecord> records;
    std::vector<Move> moves;
};

std::string holding(size_t i) {
    return std::string(kHolding) + "\\" + std::to_string(i);
}

std::string backup_rel(std::string_view id, std::string_view entry) {
    return "res_xyBox\\" + backup_folder(id) + "\\" + std::string(entry);
}

TransactionError error_of(std::string path, int error) {
    return error_at_path(std::move(path), error ? error : EIO);
}

// The program path of a path relative to the game folder.
std::string in_game(const PluginPaths& paths, std::string_view rel) {
    return paths.game_dir + "\\" + std::string(rel);
}

// The entries of a registry record after the migration.
std::vector<std::string> migrated_entries(const std::vector<std::string>& files,
                                          std::string_view version) {
    std::vector<std::string> out;
    out.reserve(files.size());
    for (const std::string& f : files)
        out.push_back(safe_relative_path(f) && !old_version_folder(f, version).empty()
                          ? moved_entry(f, version)
                          : f);
    return out;
}

// The new places of a record's entries that move, in order.
std::vector<std::string> added_entries(const std::vector<std::string>& files,
                                       std::string_view version) {
    std::vector<std::string> out;
    for (const std::string& f : files)
        if (safe_relative_path(f) && !old_version_folder(f, version).empty())
            out.push_back(moved_entry(f, version));
    return out;
}

bool has_old_entries(const std::vector<std::string>& files, std::string_view version) {
    return !added_entries(files, version).empty();
}

// Whether top\<old> and top\<version> below the game folder are one folder, after links: a
// player who linked the new version folder to the old one (or the other way round) has the
// plugins' files where the game looks already, and moving them would take them from it.
class SameFolders {
  public:
    SameFolders(const PluginPaths& paths, std::string version)
        : paths_(paths), version_(std::move(version)) {}

    bool operator()(std::string_view entry, std::string_view old) {
        const std::string top(entry.substr(0, entry.find_first_of(kSeparators)));
        const std::string key = ascii_lower(top) + "\\" + ascii_lower(old);
        auto it = known_.find(key);
        if (it != known_.end())
            return it->second;
        struct stat a, b;
        const bool same =
            ::stat(host_of(in_game(paths_, top + "\\" + std::string(old))).c_str(), &a) == 0 &&
            ::stat(host_of(in_game(paths_, top + "\\" + version_)).c_str(), &b) == 0 &&
            S_ISDIR(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        known_.emplace(key, same);
        return same;
    }

  private:
    const PluginPaths& paths_;
    std::string version_;
    std::unordered_map<std::string, bool> known_;
};

// Decides every move from the registry and the folder as they are: for each path a record lists
// after the migration, the records listing it in registry order, each one's content from where
// it is now to where its stack puts it.
std::optional<TransactionError> plan_migration(const PluginPaths& paths, Plan& plan) {
    plan.version = paths.game_version;
    if (plan.version.empty())
        return std::nullopt;
    // The new places are built from the version: it must name one folder inside the game folder.
    if (version_folder_in_game(paths, "res_mods").empty())
        return error_of(paths.game_dir + "\\version.xml", EINVAL);
    const std::vector<PluginRecord> records = load_plugin_records(paths.plugin_list_file);

    std::unordered_map<std::string, std::vector<size_t>> listers;      // new path -> records
    std::unordered_map<std::string, std::vector<size_t>> old_listers;  // old path -> records
    std::map<std::string, std::set<std::string>> old_of;               // new path -> old paths
    std::set<std::pair<size_t, std::string>> movers;                   // (record, new path)
    std::unordered_map<std::string, std::string> spelling;             // key -> first spelling
    // Entries in an old folder that is the new one: the file stays, its record changes, and
    // only the backup the record keeps for it follows the new spelling.
    SameFolders same_folder(paths, plan.version);
    std::vector<Move> backup_moves;
    std::set<std::string> linked;  // new paths of such entries
    for (size_t i = 0; i < records.size(); ++i) {
        const PluginRecord& r = records[i];
        std::unordered_map<std::string, std::string> seen;  // new key -> the entry's own key
        bool migrating = false;
        for (const std::string& entry : r.files) {
            if (!safe_relative_path(entry))
                continue;
            const bool old = !old_version_folder(entry, plan.version).empty();
            const std::string moved = old ? moved_entry(entry, plan.version) : entry;
            const std::string key = key_of(moved);
            auto [at, fresh] = seen.emplace(key, key_of(entry));
            if (!fresh) {
                // Two entries of one record would become one file.
                if (at->second != key_of(entry))
                    return error_of(in_game(paths, moved), EEXIST);
                continue;
            }
            listers[key].push_back(i);
            spelling.emplace(key, moved);
            if (old && same_folder(entry, old_version_folder(entry, plan.version))) {
                migrating = true;
                linked.insert(key);
                backup_moves.push_back({backup_rel(r.id, entry), backup_rel(r.id, moved)});
            } else if (old) {
                migrating = true;
                const std::string old_key = key_of(entry);
                spelling.emplace(old_key, entry);
                old_listers[old_key].push_back(i);
                old_of[key].insert(old_key);
                movers.insert({i, key});
            }
        }
        if (migrating)
            plan.records.push_back({static_cast<int>(i) + 1, r.id, r.files.size(),
                                    added_entries(r.files, plan.version).size()});
    }

    // A path that a linked folder and another old folder both lead to would need the two
    // stacks merged in place: refused, nothing changes.
    for (const std::string& key : linked)
        if (old_of.count(key))
            return error_of(in_game(paths, spelling[key]), EEXIST);

    std::vector<Move> moves = std::move(backup_moves);
    auto add = [&](const std::string& from, const std::string& to) { moves.push_back({from, to}); };
    for (const auto& [key, olds] : old_of) {
        const std::string& path = spelling[key];
        const std::vector<size_t>& all = listers[key];
        // Where a record's content lies in the stack of `stack` at `at`: the last one's in
        // place, every other one's in the backup folder of the record after it.
        auto place_in = [&](const std::vector<size_t>& stack, size_t k, const std::string& at) {
            return k + 1 < stack.size() ? backup_rel(records[stack[k + 1]].id, at) : at;
        };
        std::map<size_t, std::string> now;
        for (const std::string& old_key : olds) {
            const std::vector<size_t>& stack = old_listers[old_key];
            const std::string& old_path = spelling[old_key];
            for (size_t k = 0; k < stack.size(); ++k)
                now[stack[k]] = place_in(stack, k, old_path);
            // What lay below the first plugin goes back to where it was.
            add(backup_rel(records[stack.front()].id, old_path), old_path);
        }
        std::vector<size_t> stayers;
        for (size_t i : all)
            if (!movers.count({i, key}))
                stayers.push_back(i);
        for (size_t k = 0; k < stayers.size(); ++k)
            now[stayers[k]] = place_in(stayers, k, path);
        // The new folder's own file stays at the bottom.
        add(stayers.empty() ? path : backup_rel(records[stayers.front()].id, path),
            backup_rel(records[all.front()].id, path));
        for (size_t k = 0; k < all.size(); ++k)
            add(now[all[k]], place_in(all, k, path));
    }

    // Only what exists moves; what stays where it is needs no step. No two moves may share a
    // source or a target, and no target may hold a file that does not move away first: the
    // rename would replace it, or (where nothing is to come) it would be taken for a version
    // of the stack.
    std::unordered_set<std::string> sources, targets;
    std::vector<const Move*> settled;
    // Nothing moves while the plan is made: each folder is looked up once, not once a path.
    fs::StableLookup lookup;
    for (const Move& m : moves) {
        if (key_of(m.from) == key_of(m.to))
            continue;
        settled.push_back(&m);
        const std::optional<fs::Entry> e = lookup.stat(in_game(paths, m.from));
        if (!e || e->is_dir)
            continue;
        if (!sources.insert(key_of(m.from)).second || !targets.insert(key_of(m.to)).second)
            return error_of(in_game(paths, m.to), EEXIST);
        plan.moves.push_back(m);
    }
    for (const Move* m : settled)
        if (!sources.count(key_of(m->to)) && lookup.stat(in_game(paths, m->to)))
            return error_of(in_game(paths, m->to), EEXIST);
    return std::nullopt;
}

std::vector<std::string> journal_lines(const Plan& plan, const char* phase) {
    std::vector<std::string> lines{"migrate", phase, escape_field(plan.version),
                                   std::to_string(plan.records.size())};
    for (const MigratedRecord& r : plan.records)
        lines.push_back(std::to_string(r.n) + "\t" + std::to_string(r.count) + "\t" +
                        std::to_string(r.added) + "\t" + escape_field(r.id));
    for (const Move& m : plan.moves)
        lines.push_back(m.from + "\t" + m.to);
    return lines;
}

std::optional<Plan> parse_plan(const std::vector<std::string>& lines) {
    if (lines.size() < 5)
        return std::nullopt;
    Plan plan;
    plan.version = unescape_field(lines[3]);
    const size_t count = static_cast<size_t>(std::atoll(lines[4].c_str()));
    if (plan.version.empty() || lines.size() < 5 + count)
        return std::nullopt;
    for (size_t i = 5; i < 5 + count; ++i) {
        const std::string& l = lines[i];
        size_t tabs[3];
        size_t at = 0;
        for (size_t& t : tabs) {
            t = l.find('\t', at);
            if (t == std::string::npos)
                return std::nullopt;
            at = t + 1;
        }
        plan.records.push_back({std::atoi(l.c_str()), unescape_field(l.substr(tabs[2] + 1)),
                                static_cast<size_t>(std::atoll(l.c_str() + tabs[0] + 1)),
                                static_cast<size_t>(std::atoll(l.c_str() + tabs[1] + 1))});
    }
    for (size_t i = 5 + count; i < lines.size(); ++i) {
        const size_t tab = lines[i].find('\t');
        if (tab == std::string::npos)
            return std::nullopt;
        Move m{lines[i].substr(0, tab), lines[i].substr(tab + 1)};
        // Only paths inside the game folder, whoever wrote the file.
        if (!safe_relative_path(m.from) || !safe_relative_path(m.to))
            return std::nullopt;
        plan.moves.push_back(std::move(m));
    }
    return plan;
}

// Runs one phase's moves in order: to the holding folder, or from it, or back.
std::optional<TransactionError> run_phase(const PluginPaths& paths, const Plan& plan,
                                          std::string_view phase) {
    std::vector<Op> ops;
    ops.reserve(plan.moves.size());
    for (size_t i = 0; i < plan.moves.size(); ++i) {
        const Move& m = plan.moves[i];
        if (phase == kGather)
            ops.push_back({Op::Move, m.from, holding(i), 0});
        else if (phase == kPlace)
            ops.push_back({Op::Move, holding(i), m.to, 0});
        else if (phase == kUnplace)
            ops.push_back({Op::Move, m.to, holding(i), 0});
        else
            ops.push_back({Op::Move, holding(i), m.from, 0});
    }
    if (phase == kUnplace || phase == kUngather)
        std::reverse(ops.begin(), ops.end());
    Tree game;
    if (!game.open(host_of(paths.game_dir)))
        return error_of(paths.game_dir, errno);
    return run_ops(paths, nullptr, ops, game, {});
}

// The registry while files move: each record as it was, then listing its old and its new places
// together (so that every file, wherever a kill leaves it, belongs to its record), then as it is
// after the migration.
enum class Stage { Before, Both, After };

// Sets the entries of record n from `now` to `want`, changing only what differs.
void set_entries(XmlTree& tree, int n, const std::vector<std::string>& now,
                 const std::vector<std::string>& want) {
    const std::string list = std::string(kRegistryRoot) + "/@" + std::to_string(n) + "/FileList";
    for (size_t j = 0; j < std::min(now.size(), want.size()); ++j)
        if (now[j] != want[j])
            tree.xml_set_value(list + "/@" + std::to_string(j + 1), want[j]);
    for (size_t j = now.size(); j < want.size(); ++j)
        tree.xml_add_child(list, "File", want[j]);
    for (size_t j = now.size(); j-- > want.size();)
        tree.xml_remove(list + "/@" + std::to_string(j + 1));
}

// Brings the plan's records to `stage` in the tree; true when something changed. A record that
// is in none of the three stages (no longer the planned one) is left alone.
bool bring_records(XmlTree& tree, const Plan& plan, Stage stage) {
    bool changed = false;
    for (const MigratedRecord& m : plan.records) {
        std::optional<PluginRecord> r = read_record(tree, m.n);
        if (!r || r->id != m.id)
            continue;
        std::vector<std::string> before;
        if (r->files.size() == m.count + m.added) {
            before.assign(r->files.begin(), r->files.begin() + static_cast<long>(m.count));
        } else if (r->files.size() == m.count && has_old_entries(r->files, plan.version)) {
            before = r->files;
        } else {
            continue;  // after the migration already, or not the planned record
        }
        std::vector<std::string> added = added_entries(before, plan.version);
        if (added.size() != m.added)
            continue;
        std::vector<std::string> want;
        if (stage == Stage::Before) {
            want = before;
        } else if (stage == Stage::Both) {
            want = before;
            want.insert(want.end(), added.begin(), added.end());
        } else {
            want = migrated_entries(before, plan.version);
        }
        if (want != r->files) {
            set_entries(tree, m.n, r->files, want);
            changed = true;
        }
    }
    return changed;
}

// Saves the plan's records at `stage`. True when the file holds them so, now or from an earlier
// run.
bool save_records(const PluginPaths& paths, const Plan& plan, Stage stage) {
    crash_point();
    return with_registry([&](XmlTree& tree) {
        if (!load_xml_file(tree, paths.plugin_list_file)) {
            tree.xml_discard();
            return false;
        }
        bool ok = !bring_records(tree, plan, stage) || save_xml_file(tree, paths.plugin_list_file);
        tree.xml_discard();
        if (!ok && load_xml_file(tree, paths.plugin_list_file)) {
            // The save may have reached the disk before its last step failed.
            ok = !bring_records(tree, plan, stage);
            tree.xml_discard();
        }
        return ok;
    });
}

// Removes the folders the moves emptied, as far as they are empty (anything else in them stays):
// after a migration each source's folders up to its old version folder (or the record's backup
// folder); after an undo the folders the placing made below the new version folder.
void remove_emptied_folders(const PluginPaths& paths, const Plan& plan, bool after_undo) {
    std::set<std::string> tried;
    for (const Move& m : plan.moves) {
        std::vector<std::string> comps = split_components(after_undo ? m.to : m.from);
        if (comps.empty())
            continue;
        // res_mods\<version> or res_xyBox\backup\<name> is the last to go; the version folder the
        // game reads stays.
        const size_t keep = ascii_lower(comps.front()) == "res_xybox" ? 3 : after_undo ? 3 : 2;
        for (size_t n = comps.size() - 1; n >= keep; --n) {
            const std::string folder = join_components(comps, n, '\\');
            if (!tried.insert(key_of(folder)).second)
                break;
            if (!fs::remove_dir(in_game(paths, folder)))
                break;
        }
    }
    fs::remove_dir(in_game(paths, kHolding));
    fs::remove_dir(box_path(paths, kStagingFolder));
}

TransactionError with_stuck(TransactionError cause, const TransactionError& stuck) {
    cause.message += "；" + stuck.path + "：" + stuck.message;
    return cause;
}

// Puts everything back from `phase` (unplace or ungather) on. Nullopt when everything is back
// and the journal gone; otherwise what stopped it (the journal stays for the next run).
std::optional<TransactionError> undo(const PluginPaths& paths, const Plan& plan,
                                     std::string_view phase) {
    if (phase == kUnplace) {
        if (!write_journal(paths, journal_lines(plan, kUnplace)))
            return error_of(journal_path(paths), errno);
        if (std::optional<TransactionError> stuck = run_phase(paths, plan, kUnplace))
            return stuck;
    }
    // The journal must say so before the first file goes back: a run that went on placing from
    // here would take a file put back for one of its own.
    if (!write_journal(paths, journal_lines(plan, kUngather)))
        return error_of(journal_path(paths), errno);
    if (std::optional<TransactionError> stuck = run_phase(paths, plan, kUngather))
        return stuck;
    errno = 0;
    if (!save_records(paths, plan, Stage::Before))
        return registry_error(paths, errno);
    remove_emptied_folders(paths, plan, true);
    if (!remove_journal(paths))
        return error_of(journal_path(paths), errno);
    return std::nullopt;
}

// Carries a migration on from `phase` (gather or place). Nullopt when it is done; otherwise why
// it failed, with `undone` telling whether everything is back (else the journal stays).
std::optional<TransactionError> carry(const PluginPaths& paths, const Plan& plan,
                                      std::string_view phase, bool& undone) {
    undone = false;
    auto back = [&](TransactionError cause,
                    std::string_view from) -> std::optional<TransactionError> {
        if (std::optional<TransactionError> stuck = undo(paths, plan, from))
            return with_stuck(std::move(cause), *stuck);
        undone = true;
        return cause;
    };
    if (phase == kGather) {
        errno = 0;
        if (!save_records(paths, plan, Stage::Both))
            return back(registry_error(paths, errno), kUngather);
        if (std::optional<TransactionError> failed = run_phase(paths, plan, kGather))
            return back(*failed, kUngather);
        if (!write_journal(paths, journal_lines(plan, kPlace)))
            return back(error_of(journal_path(paths), errno), kUngather);
    }
    if (std::optional<TransactionError> failed = run_phase(paths, plan, kPlace))
        return back(*failed, kUnplace);
    errno = 0;
    if (!save_records(paths, plan, Stage::After))
        return back(registry_error(paths, errno), kUnplace);
    // Done: what is left is tidying up, which a later run may repeat.
    remove_emptied_folders(paths, plan, false);
    if (!remove_journal(paths))
        plugin_log_error("插件迁移：" + journal_path(paths) + "：" +
                         system_error_text(errno ? errno : EIO));
    return std::nullopt;
}

}  // namespace

std::optional<TransactionError> finish_migration(const PluginPaths& paths,
                                                 const std::vector<std::string>& lines) {
    std::optional<Plan> plan = parse_plan(lines);
    if (!plan) {
        if (remove_journal(paths))
            return std::nullopt;
        return error_of(journal_path(paths), errno);
    }
    const std::string& phase = lines[2];
    if (phase == kUnplace || phase == kUngather)
        return undo(paths, *plan, phase);
    if (phase != kGather && phase != kPlace) {
        if (remove_journal(paths))
            return std::nullopt;
        return error_of(journal_path(paths), errno);
    }
    bool undone = false;
    std::optional<TransactionError> failed = carry(paths, *plan, phase, undone);
    if (failed && undone) {
        // Everything is back where it was before the migration: nothing is left to finish.
        plugin_log_error("插件迁移失败：" + failed->path + "：" + failed->message);
        return std::nullopt;
    }
    return failed;
}

}  // namespace txn

MigrationCandidates find_plugins_to_migrate(const PluginPaths& paths) {
    MigrationCandidates found;
    if (!is_plain_version_name(paths.game_version) || paths.plugin_list_file.empty())
        return found;
    for (const PluginRecord& r : load_plugin_records(paths.plugin_list_file)) {
        bool old = false;
        for (const std::string& f : r.files) {
            const std::string v = old_version_folder(f, paths.game_version);
            if (v.empty() || !txn::safe_relative_path(f))
                continue;
            old = true;
            if (std::find(found.old_versions.begin(), found.old_versions.end(), v) ==
                found.old_versions.end())
                found.old_versions.push_back(v);
        }
        found.plugins += old;
    }
    return found;
}

std::string migration_question(std::string_view new_version, const MigrationCandidates& found) {
    std::string olds;
    for (const std::string& v : found.old_versions)
        olds += (olds.empty() ? "" : "、") + v;
    return "游戏已更新到 " + std::string(new_version) + "，有 " + std::to_string(found.plugins) +
           " 个插件还在旧版本目录（" + olds + "）中，是否迁移到新版本目录？";
}

std::optional<TransactionError> commit_migration(const PluginPaths& paths, int& migrated) {
    using namespace txn;
    migrated = 0;
    Plan plan;
    if (std::optional<TransactionError> refused = plan_migration(paths, plan))
        return refused;
    if (plan.records.empty())
        return std::nullopt;
    // A holding folder left by anything else must not be taken for this run's.
    const std::string held = in_game(paths, kHolding);
    if (!delete_tree(held) && fs::stat(held))
        return error_of(held, errno);
    if (!write_journal(paths, journal_lines(plan, kGather)))
        return error_of(journal_path(paths), errno);
    bool undone = false;
    if (std::optional<TransactionError> failed = carry(paths, plan, kGather, undone))
        return failed;
    migrated = static_cast<int>(plan.records.size());
    return std::nullopt;
}

Result<int> migrate_plugins(const PluginPaths& paths) {
    ui::Ui& u = ui::current();
    if (!plugin_confirm_game_closed())
        return Outcome::refused(Why::GameRunning);
    std::optional<GameFolderLock> lock;
    if (Result<GameFolderLock> taken = lock_game_folder(paths))
        lock.emplace(std::move(taken).value());
    else
        return taken.error();
    auto fail = [&](const TransactionError& e) {
        plugin_log_error("插件迁移失败：" + e.path + "：" + e.message);
        lock.reset();
        u.inform(kMigrationFailedMessage);
        return Outcome::failed(Why::FolderUnwritable, kMigrationFailedMessage,
                               e.path + "：" + e.message);
    };
    if (std::optional<TransactionError> stuck = recover_game_folder(paths))
        return fail(*stuck);
    int migrated = 0;
    if (std::optional<TransactionError> failed = commit_migration(paths, migrated))
        return fail(*failed);
    lock.reset();
    u.inform(std::string(kMigrationDoneMessage) + "共迁移 " + std::to_string(migrated) +
             " 个插件。");
    return migrated;
}

}  // namespace xybox
