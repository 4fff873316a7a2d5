#include "plugins/game_transaction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/fs.h"
#include "platform/host_tree.h"
#include "platform/http.h"
#include "platform/ui.h"
#include "util/crash_point.h"
#include "util/shutdown.h"
#include "util/files.h"
#include "util/text.h"

namespace xybox {
namespace {

constexpr const char* kStagingFolder = "staging";
constexpr const char* kBackupFolder = "backup";
constexpr const char* kJournalFile = "transaction.journal";
constexpr const char* kJournalMagic = "xybox-journal 1";
constexpr const char* kTempMark = ".xybox-tmp-";

// The name of a plugin's backup folder. The ID comes from the catalogue's address: one that is
// not a plain word ("..\..", a drive, a separator) must never become part of a path, so such an
// ID is written out in hexadecimal instead.
std::string backup_name(std::string_view id) {
    const bool plain = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '_' || c == '-';
    });
    if (plain)
        return std::string(id);
    static const char* hex = "0123456789abcdef";
    std::string out = "id-";
    for (unsigned char c : id.substr(0, 64)) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// res_xyBoxackup\<name of the ID's folder>, relative to the box folder.
std::string backup_folder(std::string_view id) {
    return std::string(kBackupFolder) + "\\" + backup_name(id);
}

using host::DirEntry;
using host::exists_at;
using host::Fd;
using host::join_components;
using host::read_dir;
using host::split_components;

std::string system_error_text(int error) {
    return std::strerror(error);
}

// The game folder's tree: folders the player linked elsewhere are his own layout, gone through.
class Tree : public host::Tree {
  public:
    Tree() : host::Tree(true) {}
};

std::atomic<unsigned> g_temp_counter{0};

// Moves a file between folders: a rename, which replaces an existing target in one step; across
// file systems a copy beside the target, renamed over it, then the source removed. 0 or errno.
int move_file(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    crash_point();
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0)
        return 0;
    if (errno != EXDEV)
        return errno;
    Fd in(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!in.ok() || ::fstat(in.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EXDEV;
    const std::string temp = "." + to + kTempMark + std::to_string(::getpid()) + "-" +
                             std::to_string(g_temp_counter.fetch_add(1));
    Fd out(::openat(to_dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 0777));
    if (!out.ok())
        return errno;
    int error = 0;
    char buffer[1 << 16];
    while (true) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                error = errno;
                break;
            }
            done += w;
        }
        if (error)
            break;
    }
    if (!error && ::close(out.release()) != 0)
        error = errno;
    out.reset();
    if (!error && ::renameat(to_dir, temp.c_str(), to_dir, to.c_str()) != 0)
        error = errno;
    if (error) {
        ::unlinkat(to_dir, temp.c_str(), 0);
        return error;
    }
    ::unlinkat(from_dir, from.c_str(), 0);
    return 0;
}

std::string host_of(std::string_view program_path) {
    return fs::to_host(program_path);
}

std::string box_path(const PluginPaths& paths, std::string_view rel) {
    return paths.box_dir + "\\" + std::string(rel);
}

// ---- the lock -------------------------------------------------------------------------------

struct LockState {
    std::mutex mutex;
    std::thread::id owner;
    int depth = 0;
    Fd fd;
    // The lock file said its last holder ended without letting go: killed in the middle of an
    // operation, so temporary files of that run may lie anywhere in the folders it changes.
    bool last_holder_killed = false;
};

LockState& lock_state() {
    static LockState s;
    return s;
}

// Opens and locks the lock file; the file is the one still at its path once locked (clearing
// the box folder never deletes it, but another program might).
Fd lock_file(const std::string& host) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        Fd fd(::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd.ok())
            return Fd();
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return Fd();
        struct stat held, now;
        if (::fstat(fd.get(), &held) == 0 && ::stat(host.c_str(), &now) == 0 &&
            held.st_dev == now.st_dev && held.st_ino == now.st_ino)
            return fd;
    }
    return Fd();
}

// ---- journal --------------------------------------------------------------------------------

std::string journal_path(const PluginPaths& paths) {
    return box_path(paths, kJournalFile);
}

bool write_journal(const PluginPaths& paths, const std::vector<std::string>& lines) {
    crash_point();
    std::string text = std::string(kJournalMagic) + "\n";
    for (const std::string& l : lines)
        text += l + "\n";
    return fs::write_file_atomic(journal_path(paths), text);
}

void remove_journal(const PluginPaths& paths) {
    crash_point();
    fs::remove_file(journal_path(paths));
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}


// ---- the registry file ----------------------------------------------------------------------

std::optional<PluginRecord> record_in_file(const PluginPaths& paths, int n) {
    return with_registry([&](XmlTree& tree) -> std::optional<PluginRecord> {
        if (!tree.xml_load(paths.plugin_list_file))
            return std::nullopt;
        return read_record(tree, n);
    });
}

bool same_record(const PluginRecord& a, const PluginRecord& b) {
    return a.id == b.id && a.files == b.files;
}

// Removes record n when it is still `record`; the tree is discarded afterwards. True when the
// file no longer holds it.
bool remove_record_from_file(const PluginPaths& paths, int n, const PluginRecord& record) {
    crash_point();
    return with_registry([&](XmlTree& tree) {
        if (!tree.xml_load(paths.plugin_list_file))
            return !file_exists(paths.plugin_list_file);
        std::optional<PluginRecord> at = read_record(tree, n);
        bool ok = true;
        if (at && same_record(*at, record)) {
            tree.xml_remove(std::string(kRegistryRoot) + "/@" + std::to_string(n));
            ok = tree.xml_save(paths.plugin_list_file);
        }
        tree.xml_discard();
        return ok;
    });
}

// ---- placing an unpacked package --------------------------------------------------------------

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
        std::string key = entries[i].name;
        for (char& c : key)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        keys.emplace_back(std::move(key), i);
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

class Placement {
  public:
    Placement(const PluginPaths& paths, std::string id, std::string staging)
        : paths_(paths), id_(std::move(id)), staging_(std::move(staging)) {}

    // Places every file still in the staging folder. A file that exists in the game folder goes
    // to the plugin's backup folder first. Idempotent: what an earlier, killed run placed is no
    // longer in the staging folder, and a file whose old version already went to the backup has
    // nothing in its place.
    std::optional<TransactionError> run() {
        if (!stage_.open(host_of(staging_)) || !game_.open(host_of(paths_.game_dir)))
            return TransactionError{staging_, system_error_text(errno)};
        if (!backup_.open(host_of(paths_.box_dir)))
            return TransactionError{paths_.box_dir, system_error_text(errno)};
        std::vector<std::string> comps;
        return walk(comps);
    }

    // Puts back what run() placed: each file into the staging folder, each backup into its place.
    // Done in that order per file, so that a kill in between leaves a state run() completes.
    void undo() {
        if (pending_) {
            if (pending_->had_backup)
                restore_backup(*pending_);
            pending_.reset();
        }
        for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
            const size_t n = it->comps.size() - 1;
            int game_dir = game_.folder(it->comps, n, false);
            int stage_dir = stage_.folder(it->comps, n, true);
            if (game_dir < 0 || stage_dir < 0)
                continue;
            const std::string name = game_.resolve_in(game_dir, it->comps, n, it->comps.back());
            if (move_file(game_dir, name, stage_dir, it->comps.back()) != 0)
                continue;
            if (it->had_backup)
                restore_backup(*it);
        }
        placed_.clear();
    }

  private:
    std::vector<std::string> backup_comps(const std::vector<std::string>& comps) const {
        std::vector<std::string> out{kBackupFolder, backup_name(id_)};
        out.insert(out.end(), comps.begin(), comps.end());
        return out;
    }

    void restore_backup(const Placed& p) {
        const std::vector<std::string> bcomps = backup_comps(p.comps);
        const size_t n = p.comps.size() - 1;
        int bak_dir = backup_.folder(bcomps, bcomps.size() - 1, false);
        int game_dir = game_.folder(p.comps, n, true);
        if (bak_dir >= 0 && game_dir >= 0)
            move_file(bak_dir, bcomps.back(), game_dir,
                      game_.resolve_in(game_dir, p.comps, n, p.comps.back()));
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

// ---- uninstall plan ---------------------------------------------------------------------------

struct Op {
    enum Kind { Move, Remove } kind = Remove;
    std::string from;  // relative to the game folder
    std::string to;
    int entry = 0;  // number of the record's entry it belongs to (from 1)
};

std::string normalized(std::string_view rel) {
    std::string out = ascii_lower(rel);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string backup_rel(std::string_view id, std::string_view entry) {
    return "res_xyBox\\" + backup_folder(id) + "\\" +
           std::string(entry);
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

// What uninstalling record n means for each of its files, decided once from the folder as it is
// and written to the journal, so that a second run after a kill does exactly the same.
std::vector<Op> plan_uninstall(const std::vector<PluginRecord>& records, size_t index,
                               Tree& game) {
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
        if (!fs::is_contained_relative_path(f) || http::has_control_characters(f))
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

// Runs one step; a step whose source is gone was done by an earlier run.
void run_op(Tree& game, const Op& op) {
    const std::vector<std::string> from = split_components(op.from);
    if (from.empty())
        return;
    const size_t fn = from.size() - 1;
    int from_dir = game.folder(from, fn, false);
    if (from_dir < 0)
        return;
    if (op.kind == Op::Remove) {
        // The name as listed nearly always exists as it stands; only a miss asks for the folder's
        // names. unlinkat never removes a folder.
        crash_point();
        if (::unlinkat(from_dir, from.back().c_str(), 0) == 0 || errno != ENOENT)
            return;
        const std::string name = game.resolve_in(from_dir, from, fn, from.back());
        if (name != from.back())
            ::unlinkat(from_dir, name.c_str(), 0);
        return;
    }
    const std::string from_name = game.resolve_in(from_dir, from, fn, from.back());
    bool is_dir = false;
    if (!exists_at(from_dir, from_name, &is_dir) || is_dir)
        return;
    const std::vector<std::string> to = split_components(op.to);
    if (to.empty())
        return;
    const size_t tn = to.size() - 1;
    int to_dir = game.folder(to, tn, true);
    if (to_dir < 0)
        return;
    move_file(from_dir, from_name, to_dir, game.resolve_in(to_dir, to, tn, to.back()));
}

void run_uninstall(const PluginPaths& paths, int n, const PluginRecord& record,
                   const std::vector<Op>& ops, Tree& game, const UninstallStep& step) {
    size_t next = 0;
    const int count = static_cast<int>(record.files.size());
    for (int j = 1; j <= count; ++j) {
        while (next < ops.size() && ops[next].entry == j)
            run_op(game, ops[next++]);
        if (step)
            step(record.files[static_cast<size_t>(j - 1)], j, count);
    }
    if (remove_record_from_file(paths, n, record)) {
        delete_tree(box_path(paths, backup_folder(record.id)));
        remove_journal(paths);
    }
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
    // Only paths inside the game folder, whoever wrote the file.
    if (!fs::is_contained_relative_path(parts[2]) ||
        (parts[0] == "M" && !fs::is_contained_relative_path(parts[3])))
        return std::nullopt;
    Op op;
    op.kind = parts[0] == "M" ? Op::Move : Op::Remove;
    op.entry = std::atoi(parts[1].c_str());
    op.from = parts[2];
    op.to = parts[3];
    return op;
}

// ---- leftovers --------------------------------------------------------------------------------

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

void finish_journal(const PluginPaths& paths) {
    std::optional<std::string> text = fs::read_file(journal_path(paths), fs::FileKind::PluginList);
    if (!text)
        return;
    std::vector<std::string> lines = split_lines(*text);
    if (lines.size() < 4 || lines[0] != kJournalMagic) {
        // Torn before its rename can not be (it is written atomically); anything else is not ours.
        remove_journal(paths);
        return;
    }
    const std::string& kind = lines[1];
    const std::string& id = lines[2];
    const int n = std::atoi(lines[3].c_str());
    std::optional<PluginRecord> record = record_in_file(paths, n);
    if (kind == "install" && lines.size() >= 5) {
        if (!fs::is_contained_relative_path(lines[4]) || http::has_control_characters(lines[4])) {
            remove_journal(paths);
            return;
        }
        const std::string staging = paths.game_dir + "\\" + lines[4];
        if (record && record->id == id) {
            // The record was saved: finish placing, so that its uninstall finds every file. When
            // that fails, journal and staging folder stay for the next try: removing them would
            // leave a record of files nobody placed.
            Placement placement(paths, id, staging);
            if (placement.run())
                return;
        }
        remove_staging_folder(staging);
        remove_journal(paths);
        return;
    }
    if (kind == "uninstall" && lines.size() >= 5) {
        const size_t count = static_cast<size_t>(std::atoll(lines[4].c_str()));
        std::vector<Op> ops;
        for (size_t i = 5; i < lines.size(); ++i)
            if (std::optional<Op> op = parse_op(lines[i]))
                ops.push_back(*op);
        Tree game;
        if (!game.open(host_of(paths.game_dir)))
            return;
        if (record && record->id == id && record->files.size() == count) {
            run_uninstall(paths, n, *record, ops, game, {});
        } else {
            // The record is gone already: only the steps and the clean-up may be left.
            for (const Op& op : ops)
                run_op(game, op);
            delete_tree(box_path(paths, backup_folder(id)));
            remove_journal(paths);
        }
        return;
    }
    remove_journal(paths);
}

std::atomic<unsigned> g_staging_counter{0};

}  // namespace

// ---- lock -------------------------------------------------------------------------------------

std::optional<GameFolderLock> GameFolderLock::try_acquire(const PluginPaths& paths) {
    if (paths.box_dir.empty())
        return std::nullopt;
    LockState& s = lock_state();
    std::lock_guard guard(s.mutex);
    if (s.depth > 0) {
        if (s.owner != std::this_thread::get_id())
            return std::nullopt;
        ++s.depth;
        GameFolderLock lock;
        lock.held_ = true;
        return lock;
    }
    create_directory_chain(paths.box_dir);
    const std::string host = host_of(paths.box_dir + "\\" + kLockFileName);
    if (host.empty())
        return std::nullopt;
    Fd fd = lock_file(host);
    if (!fd.ok())
        return std::nullopt;
    // The file holds a mark while someone holds the lock; one found now was left by a holder
    // that never reached the end. Written without fsync: after a power cut the front end's start
    // looks for leftovers anyway.
    char mark = 0;
    s.last_holder_killed = ::pread(fd.get(), &mark, 1, 0) == 1;
    if (::pwrite(fd.get(), "1", 1, 0) != 1)
        s.last_holder_killed = true;
    s.fd = std::move(fd);
    s.owner = std::this_thread::get_id();
    s.depth = 1;
    GameFolderLock lock;
    lock.held_ = true;
    return lock;
}

GameFolderLock::GameFolderLock(GameFolderLock&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

GameFolderLock& GameFolderLock::operator=(GameFolderLock&& other) noexcept {
    if (this != &other) {
        this->~GameFolderLock();
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

GameFolderLock::~GameFolderLock() {
    if (!held_)
        return;
    held_ = false;
    LockState& s = lock_state();
    std::lock_guard guard(s.mutex);
    if (--s.depth == 0) {
        if (::ftruncate(s.fd.get(), 0) != 0) {
            // The mark stays: the next holder looks for leftovers, which costs only time.
        }
        s.fd.reset();  // closing the file releases the flock
        s.owner = {};
    }
}

std::optional<GameFolderLock> lock_game_folder(const PluginPaths& paths) {
    std::optional<GameFolderLock> lock = GameFolderLock::try_acquire(paths);
    if (!lock)
        ui::current().inform(kOperationBusyMessage);
    return lock;
}

// ---- leftovers --------------------------------------------------------------------------------

namespace {

// `sweep`: look for temporary files in every folder a plugin operation writes to. That walks the
// whole of res_mods and mods, so it runs only when a run may have left some.
void recover(const PluginPaths& paths, bool sweep) {
    if (paths.game_dir.empty() || paths.box_dir.empty())
        return;
    finish_journal(paths);
    // A journal that could not be finished still needs its staging folder.
    if (!fs::stat(journal_path(paths)))
        delete_tree(box_path(paths, kStagingFolder));
    if (!sweep)
        return;
    for (const std::string& folder :
         {paths.box_dir, paths.game_dir + "\\res_mods", paths.game_dir + "\\mods"}) {
        Fd dir(::open(host_of(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.ok())
            remove_temp_files(dir.get(), 0);
    }
}

}  // namespace

void recover_game_folder(const PluginPaths& paths) {
    bool killed;
    {
        LockState& s = lock_state();
        std::lock_guard guard(s.mutex);
        killed = s.last_holder_killed;
    }
    recover(paths, killed);
}

void recover_game_folder_if_idle(const PluginPaths& paths) {
    if (std::optional<GameFolderLock> lock = GameFolderLock::try_acquire(paths))
        recover(paths, true);
}

void check_registry(const PluginPaths& paths) {
    if (paths.plugin_list_file.empty())
        return;
    std::optional<GameFolderLock> lock = GameFolderLock::try_acquire(paths);
    if (!lock)
        return;
    if (std::optional<std::string> kept = salvage_damaged_registry(paths.plugin_list_file))
        ui::current().inform("插件列表文件已损坏，已保留副本：" + *kept, ui::Icon::Exclamation);
}

std::string new_staging_folder(const PluginPaths& paths) {
    if (paths.box_dir.empty())
        return {};
    const std::string folder = box_path(paths, kStagingFolder) + "\\" +
                               std::to_string(::getpid()) + "-" +
                               std::to_string(g_staging_counter.fetch_add(1));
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

std::vector<std::string> staged_files(std::string_view staging) {
    std::vector<std::string> out;
    Fd dir(::open(host_of(staging).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok())
        list_files_below(dir.get(), "", out, 0);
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
    auto upper = [](std::string_view name) {
        std::string key(name);
        for (char& c : key)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return key;
    };
    // The folder of a path ("" for the top), made with its parents on first sight.
    auto folder_of = [&](auto& self, std::string_view path) -> size_t {
        auto it = index.find(std::string(path));
        if (it != index.end())
            return it->second;
        const size_t cut = path.rfind('\\');
        const size_t parent = self(self, cut == std::string_view::npos ? "" : path.substr(0, cut));
        const std::string_view name =
            cut == std::string_view::npos ? path : path.substr(cut + 1);
        tree.emplace_back();
        tree[parent].folders.emplace_back(upper(name), tree.size() - 1);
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
        tree[last].files.emplace_back(upper(cut == std::string_view::npos ? f : f.substr(cut + 1)),
                                      i);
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

std::optional<TransactionError> commit_install(const PluginPaths& paths, PluginRecord& record,
                                               std::string_view staging_in) {
    const std::string staging(staging_in);
    if (record.files.empty())
        record.files = staged_files(staging);

    // A backup folder of this ID is from no living record (a reinstall uninstalled it first):
    // left in place it would be taken for what this plugin replaced.
    delete_tree(box_path(paths, backup_folder(record.id)));

    const std::string staging_rel = staging.substr(std::min(staging.size(), paths.game_dir.size() + 1));
    int n = 0;
    std::optional<TransactionError> failed;
    // Read once: a registry of many records takes a while to parse. Only one that does not read
    // goes through the salvage (which tells the user), and is read again after it.
    enum Outcome { kSaved, kFailed, kDamaged };
    auto save_record = [&](XmlTree& tree) {
        const bool exists = file_exists(paths.plugin_list_file);
        if (exists && !tree.xml_load(paths.plugin_list_file)) {
            tree.xml_discard();
            return kDamaged;
        }
        // A file of no records, or with another root, starts over as an empty registry.
        if (!exists || record_count(tree) == 0)
            tree.xml_new(kRegistryRoot);
        n = record_count(tree) + 1;
        // The journal comes first: once the record is in the file, a kill must lead to a
        // finished install, never to a record whose files nobody placed.
        if (!write_journal(paths, {"install", record.id, std::to_string(n), staging_rel})) {
            tree.xml_discard();
            return kFailed;
        }
        append_record(tree, record);
        crash_point();
        const bool ok = tree.xml_save(paths.plugin_list_file);
        tree.xml_discard();
        return ok ? kSaved : kFailed;
    };
    Outcome outcome = with_registry(save_record);
    if (outcome == kDamaged) {
        check_registry(paths);
        // A registry that still does not read is never replaced by one without its records.
        outcome = with_registry(save_record);
    }
    const bool saved = outcome == kSaved;
    if (!saved) {
        remove_journal(paths);
        remove_staging_folder(staging);
        return TransactionError{paths.plugin_list_file, system_error_text(errno)};
    }

    Placement placement(paths, record.id, staging);
    failed = placement.run();
    if (failed) {
        placement.undo();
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
    remove_journal(paths);
    remove_staging_folder(staging);
    return std::nullopt;
}

// ---- uninstall --------------------------------------------------------------------------------

bool commit_uninstall(const PluginPaths& paths, const std::vector<PluginRecord>& records, int n,
                      const PluginRecord& record, const UninstallStep& step) {
    if (n < 1 || static_cast<size_t>(n) > records.size() ||
        !same_record(records[static_cast<size_t>(n - 1)], record))
        return false;
    Tree game;
    if (!game.open(host_of(paths.game_dir)))
        return false;
    std::vector<Op> ops = plan_uninstall(records, static_cast<size_t>(n - 1), game);

    std::vector<std::string> lines{"uninstall", record.id, std::to_string(n),
                                   std::to_string(record.files.size())};
    lines.reserve(lines.size() + ops.size());
    for (const Op& op : ops)
        lines.push_back(op_line(op));
    if (!write_journal(paths, lines))
        return false;
    run_uninstall(paths, n, record, ops, game, step);
    return !fs::stat(journal_path(paths));
}

}  // namespace xybox
