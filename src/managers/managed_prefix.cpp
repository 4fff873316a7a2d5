// SPDX-License-Identifier: GPL-3.0-or-later
#include "managers/managed_prefix.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"

namespace xybox::managers {
namespace {

// The first NAME= entry decides: an empty or relative value gives "", and later entries for the
// same name are not consulted. "HOMEDIR=/x" does not match "HOME" because the character after the
// name must be '='.
std::string env_dir(const std::vector<std::string>& env, std::string_view name) {
    for (const std::string& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
            e[name.size()] == '=') {
            std::string value = e.substr(name.size() + 1);
            return (!value.empty() && value[0] == '/') ? value : std::string();
        }
    return {};
}

}  // namespace

// Any value outside the named cases also ends up as "wine".
std::string_view owner_name(Owner owner) {
    switch (owner) {
        case Owner::Steam:
            return "steam";
        case Owner::Lutris:
            return "lutris";
        case Owner::Bottles:
            return "bottles";
        case Owner::Heroic:
            return "heroic";
        case Owner::Wine:
            break;
    }
    return "wine";
}

// Matching is exact and case-sensitive: "Steam" gives nullopt.
std::optional<Owner> owner_from_name(std::string_view name) {
    for (Owner o : {Owner::Wine, Owner::Steam, Owner::Lutris, Owner::Bottles, Owner::Heroic})
        if (owner_name(o) == name)
            return o;
    return std::nullopt;
}

HomeDirs HomeDirs::under(const std::string& home) {
    return HomeDirs{home, home + "/.config", home + "/.local/share"};
}

// A missing or relative HOME falls back to "/". The XDG folders override the defaults from under()
// only when they are absolute.
HomeDirs HomeDirs::of_environment(const std::vector<std::string>& env) {
    std::string home = env_dir(env, "HOME");
    if (home.empty())
        home = "/";
    HomeDirs dirs = under(home);
    if (std::string config = env_dir(env, "XDG_CONFIG_HOME"); !config.empty())
        dirs.config = config;
    if (std::string data = env_dir(env, "XDG_DATA_HOME"); !data.empty())
        dirs.data = data;
    return dirs;
}

// Unset variables are simply left out, so of_environment falls back to its defaults for them.
HomeDirs HomeDirs::current() {
    std::vector<std::string> env;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return of_environment(env);
}

// realpath resolves links, "." and ".." and fails for a path that does not exist, so two spellings
// of one folder compare equal as resolved byte strings.
bool same_folder(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty())
        return false;
    char ra[PATH_MAX], rb[PATH_MAX];
    if (::realpath(a.c_str(), ra) == nullptr || ::realpath(b.c_str(), rb) == nullptr)
        return false;
    return std::strcmp(ra, rb) == 0;
}

// stat follows links, so a link and its target give the same device and inode, and so the same
// FolderId.
std::optional<FolderId> folder_id(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The names in `dir` that `take` accepts, given the name and what it is (links followed), sorted.
template <class Take>
std::vector<std::string> entries_in(const std::string& dir, Take take) {
    // A folder that cannot be opened gives an empty list rather than an error.
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        const std::string path = dir + "/" + std::string(name);
        // stat follows links: a link to a regular file counts as a file, and a dangling link fails
        // stat and is skipped.
        if (::stat(path.c_str(), &st) == 0 && take(name, st))
            out.emplace_back(name);
    }
    ::closedir(d);
    // Sorted by std::string's byte comparison, so callers see a stable order whatever readdir
    // returns.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::vector<std::string> files_ending_in(const std::string& dir, std::string_view suffix) {
    return entries_in(dir, [suffix](std::string_view name, const struct stat& st) {
        // The strict size test leaves out a file named exactly the suffix, such as ".json".
        return name.size() > suffix.size() && name.ends_with(suffix) && S_ISREG(st.st_mode);
    });
}

std::vector<std::string> folders_in(const std::string& dir) {
    return entries_in(dir,
                      [](std::string_view, const struct stat& st) { return S_ISDIR(st.st_mode); });
}

std::optional<std::string> read_small_file(const std::string& path) {
    return fs::read_host_file(path, fs::FileKind::Record);
}

}  // namespace xybox::managers
