// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/host_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "util/text.h"

namespace xybox::host {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Name caches are keyed by the components as asked for, lower-cased: stable for one folder.
std::string key_of(const std::vector<std::string>& comps, size_t n) {
    return ascii_lower(join_components(comps, n, '/'));
}

}  // namespace

// Reopening "." gives a separate open file with its own read position. The stream owns that copy,
// so `dir` is left untouched. Names keep their on-disk bytes.
std::vector<DirEntry> read_dir(int dir) {
    std::vector<DirEntry> out;
    int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return out;
    std::unique_ptr<DIR, DirCloser> stream(::fdopendir(copy));
    if (!stream) {
        ::close(copy);
        return out;
    }
    while (dirent* e = ::readdir(stream.get())) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..")
            continue;
        bool is_dir = e->d_type == DT_DIR;
        // Where d_type is unset, fstatat without following links decides, so a link to a folder is
        // never reported as a folder.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir =
                ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::string(n), is_dir});
    }
    return out;
}

// Splits on either separator and drops empty pieces. "\\a//b\\" gives {"a", "b"} and "" gives
// nothing. The loop stops once `i` passes the end.
std::vector<std::string> split_components(std::string_view path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = path.find_first_of("\\/", i);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > i)
            out.emplace_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

std::string join_components(const std::vector<std::string>& comps, size_t n, char sep) {
    std::string out;
    // `n` is capped at the vector's size; n == 0 gives "".
    for (size_t i = 0; i < n && i < comps.size(); ++i) {
        if (i)
            out.push_back(sep);
        out += comps[i];
    }
    return out;
}

bool exists_at(int dir, const std::string& name, bool* is_dir) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (is_dir)
        *is_dir = S_ISDIR(st.st_mode);
    return true;
}

// The caches hold descriptors and names tied to the previous root, so they are emptied even when
// the new open fails. The result says whether a root is open now.
bool Tree::open(const std::string& host_root) {
    root_.reset(::open(host_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    cache_.clear();
    names_.clear();
    return root_.ok();
}

// Walks from a duplicate of the root, resolving each component so differences of case are bridged.
// Results go into a recently-used list of at most 8 folders. The returned descriptor belongs to
// that list entry, not to the caller. `resolved` gets the on-disk names joined by "\\"; for
// example {"Data","Maps"} may come out as "DATA\\maps".
int Tree::folder(const std::vector<std::string>& comps, size_t n, bool create,
                 std::string* resolved) {
    // This key keeps the components' case, unlike the lower-cased keys of the name cache.
    const std::string key = join_components(comps, n, '/');
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->key == key) {
            cache_.splice(cache_.begin(), cache_, it);
            if (resolved)
                *resolved = cache_.front().resolved;
            return cache_.front().fd.get();
        }
    }
    // When links are not followed, O_NOFOLLOW makes a component that is a link fail to open.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links_ ? 0 : O_NOFOLLOW);
    Fd cur(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    std::string on_disk;
    for (size_t i = 0; i < n; ++i) {
        if (!cur.ok())
            return -1;
        const std::string at = key_of(comps, i);
        const std::string name = resolve(cur.get(), at, comps[i]);
        Fd next(::openat(cur.get(), name.c_str(), flags));
        if (!next.ok()) {
            // Only a plain absence with `create` set is repaired. EEXIST is accepted because the
            // folder may appear between the open and the mkdirat.
            if (errno != ENOENT || !create)
                return -1;
            if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return -1;
            // Adds the new folder to the parent's cached listing, if one was read, so later
            // lookups that ignore case find it.
            remember(at, name);
            next.reset(::openat(cur.get(), name.c_str(), flags));
            if (!next.ok())
                return -1;
        }
        cur = std::move(next);
        if (i)
            on_disk.push_back('\\');
        on_disk += name;
    }
    cache_.push_front({key, std::move(on_disk), std::move(cur)});
    if (cache_.size() > 8)
        cache_.pop_back();
    if (resolved)
        *resolved = cache_.front().resolved;
    return cache_.front().fd.get();
}

std::string Tree::resolve_in(int dir, const std::vector<std::string>& comps, size_t n,
                             const std::string& name) {
    return resolve(dir, key_of(comps, n), name);
}

void Tree::remember_in(const std::vector<std::string>& comps, size_t n, const std::string& name) {
    remember(key_of(comps, n), name);
}

// An exact fstatat hit needs no listing. Otherwise each folder key is listed once and kept; among
// names that differ only in case, the first one read wins. An unknown name comes back unchanged,
// so the caller's open fails with ENOENT.
std::string Tree::resolve(int dir, const std::string& dir_key, const std::string& name) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return name;
    auto it = names_.find(dir_key);
    if (it == names_.end()) {
        std::unordered_map<std::string, std::string> names;
        for (const DirEntry& e : read_dir(dir))
            names.emplace(ascii_lower(e.name), e.name);
        it = names_.emplace(dir_key, std::move(names)).first;
    }
    auto found = it->second.find(ascii_lower(name));
    return found == it->second.end() ? name : found->second;
}

// Only a listing already read is updated, and an existing entry for the same lower-cased name is
// kept.
void Tree::remember(const std::string& dir_key, const std::string& name) {
    auto it = names_.find(dir_key);
    if (it != names_.end())
        it->second.emplace(ascii_lower(name), name);
}

}  // namespace xybox::host
