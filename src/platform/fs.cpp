// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "util/codepage.h"
#include "util/text.h"

namespace xybox::fs {
namespace {

// ---- small RAII handles -------------------------------------------------------------------

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* d) const {
        if (d != nullptr)
            ::closedir(d);
    }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a directory stream on its own duplicate of `fd`, leaving `fd` usable.
DirHandle open_dir_stream(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return DirHandle(nullptr);
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        ::close(copy);
        return DirHandle(nullptr);
    }
    return DirHandle(d);
}

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char lower_letter(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A program path ends at its first NUL, as the wide-character file API would see it.
std::string_view until_nul(std::string_view text) {
    size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

std::string join_host(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/')
        out.push_back('/');
    out.append(name);
    return out;
}

// Lexical clean-up of an absolute host path: no "." or "..", no doubled or trailing "/".
std::string normalize_host(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// ---- drive table --------------------------------------------------------------------------

// lower-case letter -> host folder, in letter order
using Roots = std::vector<std::pair<char, std::string>>;

enum class PrefixSource { Default, Given, Chosen };

struct DriveTable {
    std::mutex mutex;
    bool loaded = false;
    PrefixSource source = PrefixSource::Default;
    std::string prefix;
    // Replaced whole on every load, so that a mapping in progress keeps the table it started with.
    std::shared_ptr<const Roots> roots = std::make_shared<const Roots>();
};

DriveTable& table() {
    static DriveTable t;
    return t;
}

std::string environment_prefix() {
    const char* env = std::getenv("WINEPREFIX");
    return (env != nullptr && *env != '\0') ? normalize_host(env) : std::string();
}

std::string home_folder() {
    const char* home = std::getenv("HOME");
    std::string home_dir = (home != nullptr && *home != '\0') ? home : "";
    if (home_dir.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
            home_dir = pw->pw_dir;
    }
    return home_dir.empty() ? "/" : home_dir;
}

std::string prefix_from_environment() {
    std::string env = environment_prefix();
    return env.empty() ? normalize_host(join_host(home_folder(), ".wine")) : env;
}

bool is_directory(const std::string& host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Roots read_roots(const std::string& prefix) {
    std::map<char, std::string> roots;
    std::string devices = join_host(prefix, "dosdevices");
    Fd dir(::open(devices.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) {
        if (DirHandle stream = open_dir_stream(dir.get())) {
            while (dirent* e = ::readdir(stream.get())) {
                // "c:" is a drive; "c::" (the raw device) and anything else is not.
                if (!is_ascii_letter(e->d_name[0]) || e->d_name[1] != ':' || e->d_name[2] != '\0')
                    continue;
                char target[4096];
                ssize_t n = ::readlinkat(dir.get(), e->d_name, target, sizeof target - 1);
                if (n <= 0)
                    continue;
                std::string link(target, static_cast<size_t>(n));
                if (link[0] != '/')
                    link = join_host(devices, link);
                roots[lower_letter(e->d_name[0])] = normalize_host(link);
            }
        }
    }
    if (roots.find('c') == roots.end() && is_directory(join_host(prefix, "drive_c")))
        roots['c'] = join_host(prefix, "drive_c");
    if (roots.find('z') == roots.end())
        roots['z'] = "/";
    return Roots(roots.begin(), roots.end());
}

void load_locked(DriveTable& t) {
    t.roots = std::make_shared<const Roots>(read_roots(t.prefix));
    t.loaded = true;
}

void ensure_loaded_locked(DriveTable& t) {
    if (t.loaded)
        return;
    if (t.source == PrefixSource::Default)
        t.prefix = prefix_from_environment();
    load_locked(t);
}

std::shared_ptr<const Roots> current_roots() {
    DriveTable& t = table();
    std::lock_guard lock(t.mutex);
    ensure_loaded_locked(t);
    return t.roots;
}

// The entry of `dir` whose name equals `component` ignoring ASCII case; a name that is not
// valid UTF-8 also answers to its sanitized form, so that the names list_dir hands out lead
// back to the real bytes on disk.
std::optional<std::string> find_ignoring_case(const std::string& dir, std::string_view component) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok())
        return std::nullopt;
    DirHandle stream = open_dir_stream(fd.get());
    if (!stream)
        return std::nullopt;
    while (dirent* e = ::readdir(stream.get())) {
        if (is_dot_or_dotdot(e->d_name))
            continue;
        std::string_view name = e->d_name;
        if (iequals_ascii(name, component))
            return std::string(name);
        std::string clean = codepage::sanitize_utf8(name);
        if (clean != name && iequals_ascii(clean, component))
            return std::string(name);
    }
    return std::nullopt;
}

// ---- entries --------------------------------------------------------------------------------

// Facts of `name` inside the folder `dir_fd` (or a full path with AT_FDCWD), link not followed.
std::optional<Entry> entry_at(int dir_fd, const char* name, std::string display_name) {
    struct stat lst;
    if (::fstatat(dir_fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    Entry e;
    e.name = codepage::sanitize_utf8(display_name);
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode)) {
        e.is_link = true;
        // Like a directory link on Windows, a link to a folder carries the folder mark; deletes
        // look at is_link first and never descend through it.
        if (::fstatat(dir_fd, name, &st, 0) != 0)
            st = lst;
    }
    e.is_dir = S_ISDIR(st.st_mode);
    e.read_only = (st.st_mode & S_IWUSR) == 0;
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    return e;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

std::string host_dir_of(const std::string& host) {
    size_t slash = host.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : host.substr(0, slash);
}

// Creates a new, unique temp file beside `host` (same folder, so the final rename is atomic).
// The file is created with 0666 so that the process's umask applies as for any new file.
int create_temp_beside(const std::string& host, std::string& temp_path) {
    static std::atomic<unsigned> counter{0};
    static const unsigned seed = std::random_device{}();
    std::string dir = host_dir_of(host);
    std::string base = host.substr(host.rfind('/') + 1);
    if (base.size() > 180)
        base.resize(180);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".xybox-tmp-%x-%x-%x",
                      static_cast<unsigned>(::getpid()), seed, counter.fetch_add(1));
        temp_path = join_host(dir, "." + base + suffix);
        int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void fsync_dir(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok())
        ::fsync(fd.get());
}

// Finishes a temp file: optional fsync, close, rename over the target. Removes the temp file
// on any failure.
bool commit_temp(Fd& fd, const std::string& temp, const std::string& target, bool durable) {
    bool ok = true;
    if (durable && ::fsync(fd.get()) != 0)
        ok = false;
    if (::close(fd.release()) != 0)
        ok = false;
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0)
        ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    if (durable)
        fsync_dir(host_dir_of(target));
    return true;
}

// ---- tree removal -------------------------------------------------------------------------

bool remove_folder_at(int parent, const char* name) {
    Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok() && errno == EACCES) {
        // A folder without owner read/search permission: the Windows read-only mark on a folder
        // does not stop deleting its contents, so give the owner access back. fstatat first
        // makes sure this is a real folder, not a link we would chmod through.
        struct stat st;
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0) == 0)
            fd.reset(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.ok()) {
        struct stat st;
        if (::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);

        // Read the names first and close the stream, so deep trees hold one descriptor per level.
        std::vector<std::string> names;
        if (DirHandle stream = open_dir_stream(fd.get())) {
            while (dirent* e = ::readdir(stream.get()))
                if (e->d_name[0] != '\0' && !is_dot_or_dotdot(e->d_name))
                    names.emplace_back(e->d_name);
        }
        for (const std::string& child : names) {
            struct stat cst;
            if (::fstatat(fd.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(cst.st_mode)) {
                remove_folder_at(fd.get(), child.c_str());
                continue;
            }
            if (S_ISREG(cst.st_mode) && (cst.st_mode & S_IWUSR) == 0) {
                // Clear the read-only mark through a descriptor opened without following
                // links, so a swapped-in link cannot make us chmod its target.
                Fd file(::openat(fd.get(), child.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                struct stat fst;
                if (file.ok() && ::fstat(file.get(), &fst) == 0 && S_ISREG(fst.st_mode))
                    ::fchmod(file.get(), (fst.st_mode & 07777) | S_IWUSR);
            }
            ::unlinkat(fd.get(), child.c_str(), 0);
        }
    }
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

// ---- mapping with a given table --------------------------------------------------------------

namespace {

std::string to_host_with(const Roots& roots, std::string_view program_path) {
    std::string_view path = until_nul(program_path);
    if (path.size() < 2 || !is_ascii_letter(path[0]) || path[1] != ':')
        return "";
    const char letter = lower_letter(path[0]);
    auto root = std::find_if(roots.begin(), roots.end(),
                             [letter](const auto& r) { return r.first == letter; });
    if (root == roots.end())
        return "";

    std::string host = root->second;
    bool resolving = true;  // once a component is missing, nothing below it can exist
    size_t i = 2;
    while (i < path.size()) {
        while (i < path.size() && is_separator(path[i]))
            ++i;
        size_t end = i;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        if (end == i)
            break;
        std::string_view component = path.substr(i, end - i);
        i = end;

        std::string exact = join_host(host, component);
        if (resolving) {
            struct stat st;
            if (::lstat(exact.c_str(), &st) == 0) {
                host = std::move(exact);
                continue;
            }
            if (std::optional<std::string> found = find_ignoring_case(host, component)) {
                host = join_host(host, *found);
                continue;
            }
            resolving = false;
        }
        host = std::move(exact);
    }
    return host;
}

struct DriveMatch {
    char letter;
    size_t length;     // of the root's host path; 0 for the host root
    std::string path;  // the host path the match was made on
};

// The drive whose root holds the (absolute, normalized) host path, the longest root winning.
std::optional<DriveMatch> match_drive(const Roots& roots, const std::string& path) {
    auto best_match = [&roots](const std::string& p, bool resolve_roots) {
        std::optional<DriveMatch> best;
        for (const auto& [letter, root_raw] : roots) {
            std::string root = root_raw;
            if (resolve_roots) {
                char buf[PATH_MAX];
                if (::realpath(root_raw.c_str(), buf) == nullptr)
                    continue;
                root = buf;
            }
            bool holds = root == "/" || p == root ||
                         (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                          p[root.size()] == '/');
            if (!holds)
                continue;
            size_t len = root == "/" ? 0 : root.size();
            if (!best || len > best->length)
                best = DriveMatch{letter, len, p};
        }
        return best;
    };

    auto match = best_match(path, false);
    if (!match || match->length == 0) {
        // The prefix itself may sit behind a link (/tmp -> /private/tmp and the like): compare
        // fully resolved paths too before settling for the catch-all host root.
        char buf[PATH_MAX];
        if (::realpath(path.c_str(), buf) != nullptr) {
            auto resolved = best_match(buf, true);
            if (resolved && (!match || resolved->length != 0))
                match = resolved;
        }
    }
    return match;
}

std::string to_program_with(const Roots& roots, std::string_view host_path) {
    std::string path(until_nul(host_path));
    if (path.empty() || path[0] != '/')
        return "";
    path = normalize_host(path);
    std::optional<DriveMatch> match = match_drive(roots, path);
    if (!match)
        return "";

    std::string out;
    out.push_back(static_cast<char>(match->letter - 'a' + 'A'));
    out.push_back(':');
    std::string rest = match->path.substr(match->length);
    if (rest.empty() || rest == "/")
        return out + "\\";
    for (char c : rest)
        out.push_back(c == '/' ? '\\' : c);
    return codepage::sanitize_utf8(out);
}

// The sub-folders of `dir` in byte order ("" entries and dot names left out).
std::vector<std::string> sub_folders(const std::string& dir) {
    std::vector<std::string> out;
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok())
        return out;
    if (DirHandle stream = open_dir_stream(fd.get())) {
        while (dirent* e = ::readdir(stream.get())) {
            if (e->d_name[0] == '.' || e->d_name[0] == '\0')
                continue;
            if (is_directory(join_host(dir, e->d_name)))
                out.emplace_back(e->d_name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool exists_host(const std::string& host) {
    struct stat st;
    return ::lstat(host.c_str(), &st) == 0;
}

bool looks_like_prefix(const std::string& dir) {
    return is_directory(join_host(dir, "dosdevices")) || exists_host(join_host(dir, "user.reg")) ||
           exists_host(join_host(dir, "system.reg"));
}

std::string last_component(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- drive table --------------------------------------------------------------------------

void set_wine_prefix(const std::string& host_prefix_dir) {
    DriveTable& t = table();
    std::lock_guard lock(t.mutex);
    t.source = PrefixSource::Given;
    t.prefix = normalize_host(host_prefix_dir);
    load_locked(t);
}

bool choose_wine_prefix(const std::string& host_prefix_dir) {
    const std::string wanted = normalize_host(host_prefix_dir);
    DriveTable& t = table();
    std::lock_guard lock(t.mutex);
    ensure_loaded_locked(t);
    if (t.source == PrefixSource::Given || !environment_prefix().empty())
        return t.prefix == wanted;
    t.source = PrefixSource::Chosen;
    t.prefix = wanted;
    load_locked(t);
    return true;
}

bool wine_prefix_pinned() {
    DriveTable& t = table();
    std::lock_guard lock(t.mutex);
    return t.source == PrefixSource::Given || !environment_prefix().empty();
}

void clear_wine_prefix() {
    DriveTable& t = table();
    std::lock_guard lock(t.mutex);
    t.source = PrefixSource::Default;
    t.prefix = prefix_from_environment();
    load_locked(t);
}

void reload_drive_table() {
    DriveTable& t = table();
    std::lock_guard lock(t.mutex);
    if (t.source == PrefixSource::Default)
        t.prefix = prefix_from_environment();
    load_locked(t);
}

std::string wine_prefix() {
    DriveTable& t = table();
    std::lock_guard lock(t.mutex);
    ensure_loaded_locked(t);
    return t.prefix;
}

// ---- mapping --------------------------------------------------------------------------------

std::string to_host(std::string_view program_path) {
    return to_host_with(*current_roots(), program_path);
}

std::string to_program(std::string_view host_path) {
    return to_program_with(*current_roots(), host_path);
}

Drives::Drives(std::string host_prefix_dir) : prefix_(normalize_host(host_prefix_dir)) {
    roots_ = read_roots(prefix_);
}

std::string Drives::to_host(std::string_view program_path) const {
    return to_host_with(roots_, program_path);
}

std::string Drives::to_program(std::string_view host_path) const {
    return to_program_with(roots_, host_path);
}

bool Drives::holds(std::string_view host_path) const {
    std::string path(until_nul(host_path));
    if (path.empty() || path[0] != '/')
        return false;
    std::optional<DriveMatch> match = match_drive(roots_, normalize_host(path));
    return match && match->length != 0;
}

Drives current_drives() {
    DriveTable& t = table();
    std::lock_guard lock(t.mutex);
    ensure_loaded_locked(t);
    Drives d;
    d.prefix_ = t.prefix;
    d.roots_ = *t.roots;
    return d;
}

// ---- where prefixes live ----------------------------------------------------------------------

bool looks_like_wine_prefix(const std::string& host_dir) {
    return looks_like_prefix(normalize_host(host_dir));
}

std::vector<std::string> usual_wine_prefixes(const std::string& home_in) {
    const std::string home = normalize_host(home_in.empty() ? home_folder() : home_in);
    std::vector<std::string> out;
    auto add = [&out](const std::string& dir) {
        if (looks_like_prefix(dir) && std::find(out.begin(), out.end(), dir) == out.end())
            out.push_back(dir);
    };
    add(join_host(home, ".wine"));
    // Places that hold one prefix per game or per bottle; `below` is the prefix inside each.
    const struct {
        const char* folder;
        const char* below;
    } places[] = {
        {"Games", ""},
        {".local/share/bottles/bottles", ""},
        {".steam/steam/steamapps/compatdata", "pfx"},
        {".PlayOnLinux/wineprefix", ""},
    };
    for (const auto& place : places) {
        const std::string dir = join_host(home, place.folder);
        for (const std::string& name : sub_folders(dir)) {
            std::string prefix = join_host(dir, name);
            if (*place.below != '\0')
                prefix = join_host(prefix, place.below);
            add(prefix);
        }
    }
    return out;
}

std::string prefix_of_host_path(const std::string& host_path,
                                const std::vector<std::string>& known) {
    if (host_path.empty() || host_path[0] != '/')
        return "";
    const std::string path = normalize_host(host_path);
    // Innermost first: a prefix kept inside another prefix's drive_c is the one that holds it.
    for (std::string inner = path; inner != "/" && !inner.empty();) {
        const std::string parent = host_dir_of(inner);
        const std::string name = last_component(inner);
        // <prefix>/dosdevices/<x>:/...
        if (last_component(parent) == "dosdevices" && name.size() == 2 &&
            is_ascii_letter(name[0]) && name[1] == ':') {
            std::string prefix = host_dir_of(parent);
            if (looks_like_prefix(prefix))
                return prefix;
        }
        // <prefix>/drive_c/... or a folder that one of the prefix's drive links names
        if (looks_like_prefix(parent)) {
            if (name == "drive_c")
                return parent;
            for (const auto& [letter, root] : read_roots(parent)) {
                char a[PATH_MAX], b[PATH_MAX];
                if (root != "/" && ::realpath(root.c_str(), a) != nullptr &&
                    ::realpath(inner.c_str(), b) != nullptr && std::strcmp(a, b) == 0)
                    return parent;
            }
        }
        inner = parent;
    }
    for (const std::string& prefix : known)
        if (!prefix.empty() && Drives(prefix).holds(path))
            return normalize_host(prefix);
    return "";
}

// ---- wildcards --------------------------------------------------------------------------------

bool wildcard_match(std::string_view pattern, std::string_view name) {
    // Compare UTF-16 units: "?" stands for one character as the wide file API counts them.
    std::u16string p = codepage::to_utf16(pattern, codepage::CodePage::Utf8);
    std::u16string n = codepage::to_utf16(name, codepage::CodePage::Utf8);
    auto fold = [](char16_t c) {
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    size_t pi = 0, ni = 0;
    size_t star = std::u16string::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            mark = ni;
        } else if (pi < p.size() && (p[pi] == u'?' || fold(p[pi]) == fold(n[ni]))) {
            ++pi;
            ++ni;
        } else if (star != std::u16string::npos) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*')
        ++pi;
    if (pi == p.size())
        return true;
    // A name without a dot still matches a pattern whose rest is "." or ".*" ("*.*", "name.").
    if (p[pi] == u'.' && n.find(u'.') == std::u16string::npos) {
        ++pi;
        while (pi < p.size() && p[pi] == u'*')
            ++pi;
        return pi == p.size();
    }
    return false;
}

// ---- operations ---------------------------------------------------------------------------

std::optional<Entry> stat(std::string_view program_path) {
    std::string host = to_host(program_path);
    if (host.empty())
        return std::nullopt;
    std::string name = host == "/" ? "/" : host.substr(host.rfind('/') + 1);
    return entry_at(AT_FDCWD, host.c_str(), name);
}

StableLookup::Folder& StableLookup::folder(const std::string& program_folder) {
    auto [it, added] = folders_.try_emplace(program_folder);
    if (added) {
        it->second.host = fs::to_host(program_folder);
        struct stat st;
        it->second.exists = !it->second.host.empty() && ::lstat(it->second.host.c_str(), &st) == 0;
    }
    return it->second;
}

std::string StableLookup::to_host(std::string_view program_path) {
    std::string_view path = until_nul(program_path);
    size_t sep = path.size();
    while (sep > 0 && !is_separator(path[sep - 1]))
        --sep;
    // A drive or its root, or a path ending in a separator: the plain walk.
    if (sep <= 3 || sep == path.size())
        return fs::to_host(path);
    size_t parent_end = sep - 1;
    while (parent_end > 2 && is_separator(path[parent_end - 1]))
        --parent_end;
    const std::string_view leaf = path.substr(sep);
    Folder& f = folder(std::string(path.substr(0, parent_end)));
    if (f.host.empty())
        return "";
    std::string exact = join_host(f.host, leaf);
    // Below a folder that does not exist nothing does: the rest is taken as written.
    if (!f.exists)
        return exact;
    struct stat st;
    if (::lstat(exact.c_str(), &st) == 0)
        return exact;
    if (!f.names) {
        f.names.emplace();
        Fd fd(::open(f.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (DirHandle stream = fd.ok() ? open_dir_stream(fd.get()) : DirHandle{})
            while (dirent* e = ::readdir(stream.get()))
                if (!is_dot_or_dotdot(e->d_name))
                    f.names->emplace_back(e->d_name);
    }
    // As find_ignoring_case matches, in the folder's order.
    for (const std::string& name : *f.names) {
        if (iequals_ascii(name, leaf))
            return join_host(f.host, name);
        std::string clean = codepage::sanitize_utf8(name);
        if (clean != name && iequals_ascii(clean, leaf))
            return join_host(f.host, name);
    }
    return exact;
}

std::optional<Entry> StableLookup::stat(std::string_view program_path) {
    std::string host = to_host(program_path);
    if (host.empty())
        return std::nullopt;
    std::string name = host == "/" ? "/" : host.substr(host.rfind('/') + 1);
    return entry_at(AT_FDCWD, host.c_str(), name);
}

std::optional<std::vector<Entry>> list_dir(std::string_view program_path) {
    std::string host = to_host(program_path);
    if (host.empty())
        return std::nullopt;
    Fd fd(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok())
        return std::nullopt;
    DirHandle stream = open_dir_stream(fd.get());
    if (!stream)
        return std::nullopt;
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(stream.get())) {
        if (e->d_name[0] == '\0' || is_dot_or_dotdot(e->d_name))
            continue;
        if (std::optional<Entry> entry = entry_at(fd.get(), e->d_name, e->d_name))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

bool make_dir(std::string_view program_path) {
    std::string host = to_host(program_path);
    return !host.empty() && ::mkdir(host.c_str(), 0777) == 0;
}

bool remove_file(std::string_view program_path) {
    std::string host = to_host(program_path);
    struct stat st;
    if (host.empty() || ::lstat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    return ::unlink(host.c_str()) == 0;
}

bool remove_dir(std::string_view program_path) {
    std::string host = to_host(program_path);
    return !host.empty() && ::rmdir(host.c_str()) == 0;
}

bool set_read_only(std::string_view program_path, bool read_only) {
    std::string host = to_host(program_path);
    struct stat st;
    if (host.empty() || ::stat(host.c_str(), &st) != 0)
        return false;
    mode_t mode = st.st_mode & 07777;
    mode =
        read_only ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    return ::chmod(host.c_str(), mode) == 0;
}

bool rename(std::string_view from, std::string_view to) {
    std::string a = to_host(from);
    std::string b = to_host(to);
    return !a.empty() && !b.empty() && ::rename(a.c_str(), b.c_str()) == 0;
}

std::size_t max_file_size(FileKind kind) {
    switch (kind) {
        case FileKind::Picture:
            return 32u << 20;
        case FileKind::Marker:
            return 1u << 20;
        case FileKind::Settings:
            // The member cookie file keeps other sites' cookies too.
            return 64u << 20;
        case FileKind::PluginList:
            return 256u << 20;
        case FileKind::Registry:
            return 256u << 20;
        case FileKind::Record:
            // A libraryfolders.vdf naming thousands of libraries, each with its list of apps,
            // outgrows a megabyte; none of these records is anywhere near this.
            return 16u << 20;
    }
    return 0;
}

std::optional<std::string> read_host_file(const std::string& host, FileKind kind) {
    if (host.empty())
        return std::nullopt;
    const std::size_t cap = max_file_size(kind);
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; the type check
    // below then refuses it (and devices) before anything is read.
    Fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > cap) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        // A file that grows while it is read is held to the same cap.
        if (out.size() + static_cast<size_t>(n) > cap)
            return std::nullopt;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::optional<std::string> read_file(std::string_view program_path, FileKind kind) {
    return read_host_file(to_host(program_path), kind);
}

std::optional<std::string> Drives::read_file(std::string_view program_path, FileKind kind) const {
    return read_host_file(to_host(program_path), kind);
}

bool Drives::is_file(std::string_view program_path) const {
    const std::string host = to_host(program_path);
    struct stat st;
    return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool write_file_atomic(std::string_view program_path, std::string_view bytes) {
    std::string host = to_host(program_path);
    if (host.empty())
        return false;
    return write_file_atomic_host(host, bytes);
}

bool write_file_atomic_host(const std::string& host, std::string_view bytes) {
    struct stat old;
    bool existed = ::stat(host.c_str(), &old) == 0;
    // A read-only file stays as it is, as writing it on Windows would fail.
    if (existed && (S_ISDIR(old.st_mode) || (old.st_mode & S_IWUSR) == 0))
        return false;
    std::string temp;
    Fd fd(create_temp_beside(host, temp));
    if (!fd.ok())
        return false;
    bool ok = write_all(fd.get(), bytes);
    if (ok && existed)
        ::fchmod(fd.get(), old.st_mode & 07777);
    if (!ok) {
        fd.reset();
        ::unlink(temp.c_str());
        return false;
    }
    return commit_temp(fd, temp, host, true);
}

void sync_folder_of_host(const std::string& host_path) {
    fsync_dir(host_dir_of(host_path));
}

std::optional<std::uint64_t> free_space_host(const std::string& host_path) {
    struct statvfs st {};
    if (::statvfs(host_dir_of(host_path).c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool append_file(std::string_view program_path, std::string_view bytes) {
    std::string host = to_host(program_path);
    if (host.empty())
        return false;
    Fd fd(::open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    return fd.ok() && write_all(fd.get(), bytes);
}

bool copy_file(std::string_view from, std::string_view to) {
    std::string src = to_host(from);
    std::string dst = to_host(to);
    if (src.empty() || dst.empty())
        return false;
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in.ok() || ::fstat(in.get(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    struct stat dst_st;
    if (::stat(dst.c_str(), &dst_st) == 0 && S_ISDIR(dst_st.st_mode))
        return false;

    // Copy beside the target and rename, so a reader never sees half a file under its name.
    std::string temp;
    Fd out(create_temp_beside(dst, temp));
    if (!out.ok())
        return false;
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (!write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)))) {
            ok = false;
            break;
        }
    }
    if (ok)
        ::fchmod(out.get(), st.st_mode & 0777);
    if (!ok) {
        out.reset();
        ::unlink(temp.c_str());
        return false;
    }
    return commit_temp(out, temp, dst, false);
}

int move_file_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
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
    static std::atomic<unsigned> counter{0};
    const std::string temp = "." + to + ".xybox-tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1));
    Fd out(::openat(to_dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 0777));
    if (!out.ok())
        return errno;
    int error = 0;
    char buffer[1 << 16];
    while (error == 0) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        if (!write_all(out.get(), std::string_view(buffer, static_cast<size_t>(n))))
            error = errno ? errno : EIO;
    }
    // The source goes only once the copy is on the disk under its name: the copy's data, then
    // the folder entry the rename made. Without both a power cut could lose the file entirely.
    if (error == 0 && ::fsync(out.get()) != 0)
        error = errno;
    if (error == 0 && ::close(out.release()) != 0)
        error = errno;
    out.reset();
    if (error == 0 && ::renameat(to_dir, temp.c_str(), to_dir, to.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlinkat(to_dir, temp.c_str(), 0);
        return error;
    }
    if (::fsync(to_dir) != 0)
        return errno;
    if (::unlinkat(from_dir, from.c_str(), 0) != 0 && errno != ENOENT)
        return errno;
    ::fsync(from_dir);
    return 0;
}

bool remove_tree_host(const std::string& host_path) {
    std::string path(until_nul(host_path));
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // Never the whole host file system, whatever a drive table says.
    if (path.empty() || normalize_host(path) == "/")
        return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return ::unlink(path.c_str()) == 0;  // the link goes, not its target
    if (!S_ISDIR(st.st_mode))
        return false;
    return remove_folder_at(AT_FDCWD, path.c_str());
}

bool is_contained_relative_path(std::string_view relative) {
    // A NUL would end the text for a check written against C strings while the whole path is
    // used afterwards, so a path with any control character in it is refused whole.
    for (unsigned char c : relative)
        if (c < 0x20 || c == 0x7f)
            return false;
    std::string_view path = relative;
    if (path.empty() || is_separator(path[0]))
        return false;
    if (path.size() >= 2 && path[1] == ':')
        return false;  // "C:..." names a drive
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = i;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        if (path.substr(i, end - i) == "..")
            return false;
        i = end + 1;
    }
    return true;
}

}  // namespace xybox::fs
