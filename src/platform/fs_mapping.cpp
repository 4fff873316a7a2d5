// SPDX-License-Identifier: GPL-3.0-or-later
// platform/fs, first half: the drive table of the Wine prefix, program paths mapped to host paths
// and back, where prefixes live, and wildcards.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "util/codepage.h"
#include "util/text.h"

namespace xybox::fs {

using namespace internal;

namespace {

// ---- drive table --------------------------------------------------------------------------

// lower-case letter -> host folder, in letter order
using Roots = std::vector<std::pair<char, std::string>>;

// Default follows WINEPREFIX or HOME on every load. Given comes from set_wine_prefix and
// choose_wine_prefix cannot replace it. Chosen comes from choose_wine_prefix and survives reloads
// until another choice or clear_wine_prefix.
enum class PrefixSource { Default, Given, Chosen };

// Every field is read and written only under `mutex`. The table is filled lazily on first use
// unless a setter loads it earlier.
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

// An unset or empty WINEPREFIX gives "", which callers read as "not pinned by the environment".
std::string environment_prefix() {
    const char* env = std::getenv("WINEPREFIX");
    return (env != nullptr && *env != '\0') ? normalize_host(env) : std::string();
}

// Falls back from HOME to the password database, then to "/", so the result is never empty.
std::string home_folder() {
    const char* home = std::getenv("HOME");
    std::string home_dir = (home != nullptr && *home != '\0') ? home : "";
    if (home_dir.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
            home_dir = pw->pw_dir;
    }
    return home_dir.empty() ? "/" : home_dir;
}

// For example, HOME=/home/u with no WINEPREFIX gives "/home/u/.wine".
std::string prefix_from_environment() {
    std::string env = environment_prefix();
    return env.empty() ? normalize_host(join_host(home_folder(), ".wine")) : env;
}

bool is_directory(const std::string& host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Builds the letter table from the links in <prefix>/dosdevices. A std::map keeps one root per
// letter in letter order, so "C:" and "c:" collapse to 'c' and the one read later wins. "z" always
// falls back to "/", so the result is never empty.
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
                // readlinkat fails on entries that are not links, and such entries are skipped.
                // The bytes are not NUL-terminated, so only `n` of them are used.
                ssize_t n = ::readlinkat(dir.get(), e->d_name, target, sizeof target - 1);
                if (n <= 0)
                    continue;
                std::string link(target, static_cast<size_t>(n));
                // A relative target counts from the dosdevices folder, so "../drive_c" becomes
                // "<prefix>/dosdevices/../drive_c" and is normalized to "<prefix>/drive_c".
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

// The caller must hold the mutex. A fresh shared_ptr replaces the old one, so holders of the
// previous roots keep a complete table.
void load_locked(DriveTable& t) {
    t.roots = std::make_shared<const Roots>(read_roots(t.prefix));
    t.loaded = true;
}

void ensure_loaded_locked(DriveTable& t) {
    if (t.loaded)
        return;
    // Only a Default prefix is recomputed; a Given or Chosen prefix stays as it was set.
    if (t.source == PrefixSource::Default)
        t.prefix = prefix_from_environment();
    load_locked(t);
}

// Copies the shared pointer under the lock so that mapping can then run without holding it.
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
        // The sanitized form is tried only when it differs. If several entries match, the first
        // one readdir yields wins.
        std::string clean = codepage::sanitize_utf8(name);
        if (clean != name && iequals_ascii(clean, component))
            return std::string(name);
    }
    return std::nullopt;
}

}  // namespace

// ---- mapping with a given table --------------------------------------------------------------

namespace {

// Maps "X:..." through the root of drive X, step by step. Each component is tried exactly with
// lstat, then through a case-insensitive listing. For example, with c -> /p/drive_c,
// "c:\\WINDOWS\\win.ini" may become "/p/drive_c/windows/win.ini". Components after the first
// missing one are appended as written, so a file still to be created gets a path. A missing
// letter, a non-letter or an unknown drive gives "".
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
        // This happens only when separators run to the end of the string, as with a trailing "\\".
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

// `path` may be the realpath-resolved form rather than the caller's path. The prefix length
// applies to that string, so it has to travel with the match.
struct DriveMatch {
    char letter;
    size_t length;     // of the root's host path; 0 for the host root
    std::string path;  // the host path the match was made on
};

// The drive whose root holds the (absolute, normalized) host path, the longest root winning.
std::optional<DriveMatch> match_drive(const Roots& roots, const std::string& path) {
    // With `resolve_roots`, each root is compared in realpath form, and roots that do not resolve
    // are skipped. The '/' check after the prefix keeps "/p/drive_cx" from matching root
    // "/p/drive_c".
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
            // The host root gets length 0, so any other holding root beats it. Ties keep the
            // earlier letter, because only a strictly longer root replaces the best.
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
            // A resolved match is taken only if it finds a real drive or nothing was found before.
            // A catch-all match from the plain path is never swapped for another catch-all.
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
    // Letters in the table are lower-case ASCII (read_roots lower-cases them), so this yields the
    // upper-case drive letter.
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
            // is_directory follows links, so a link to a folder is listed too.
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

// Any one of the three markers is enough. lstat means a dangling link also counts.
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
    // Marks the prefix as Given and loads it at once. A folder without dosdevices still gets a
    // table with at least z.
    t.source = PrefixSource::Given;
    t.prefix = normalize_host(host_prefix_dir);
    load_locked(t);
}

bool choose_wine_prefix(const std::string& host_prefix_dir) {
    const std::string wanted = normalize_host(host_prefix_dir);
    DriveTable& t = table();
    std::lock_guard lock(t.mutex);
    // Loading first makes t.prefix meaningful for the comparison below.
    ensure_loaded_locked(t);
    // When WINEPREFIX or set_wine_prefix pins the prefix, nothing changes. The answer then only
    // says whether the pinned prefix is the one wanted.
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
    // The same test choose_wine_prefix uses to refuse a change. WINEPREFIX is read anew on each
    // call.
    return t.source == PrefixSource::Given || !environment_prefix().empty();
}

void clear_wine_prefix() {
    DriveTable& t = table();
    std::lock_guard lock(t.mutex);
    t.source = PrefixSource::Default;
    t.prefix = prefix_from_environment();
    load_locked(t);
}

// Rereads the dosdevices links of the current prefix; only a Default prefix is recomputed from the
// environment first.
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

// Builds its own table without touching the shared one or its lock.
Drives::Drives(std::string host_prefix_dir) : prefix_(normalize_host(host_prefix_dir)) {
    roots_ = read_roots(prefix_);
}

std::string Drives::to_host(std::string_view program_path) const {
    return to_host_with(roots_, program_path);
}

std::string Drives::to_program(std::string_view host_path) const {
    return to_program_with(roots_, host_path);
}

// Only a real drive counts. With just z -> "/", "/etc" matches the catch-all and gives false.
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
    // The roots are copied, so later reloads of the shared table leave this value unchanged.
    d.roots_ = *t.roots;
    return d;
}

// ---- where prefixes live ----------------------------------------------------------------------

bool looks_like_wine_prefix(const std::string& host_dir) {
    return looks_like_prefix(normalize_host(host_dir));
}

// Candidates come in a fixed order: ~/.wine first, then each place's sorted sub-folders. Each is
// kept only if it passes looks_like_prefix, and duplicates are dropped. Steam places yield
// ".../compatdata/<id>/pfx".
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

// Example: "/g/p/drive_c/x" climbs to inner "/g/p/drive_c", whose parent "/g/p" looks like a
// prefix, so "/g/p" is returned. The climb stops at "/". Only then are the `known` prefixes asked,
// through Drives::holds, which ignores the host-root drive.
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
            // Catches a direct child of the prefix that some drive link other than "/" points to,
            // by comparing realpath forms.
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
            // Remembers the last star and where in the name it began. A later mismatch lets that
            // star take one more unit and retries from just after it.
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

}  // namespace xybox::fs
