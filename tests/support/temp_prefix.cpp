// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/temp_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "support/test_environment.h"

namespace xybox::test {
namespace stdfs = std::filesystem;

namespace {

// Builds "<$TMPDIR or /tmp>/<name>" and lets mkdtemp replace the trailing XXXXXX in place. That is
// why the template is copied into a writable, NUL-terminated buffer. The returned string is the
// folder that was created. A failure aborts the whole test program, because every helper here
// assumes the folder exists. Example: with TMPDIR unset, "xybox-dir-XXXXXX" becomes
// "/tmp/xybox-dir-" followed by six unique characters.
std::string make_temp_dir(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string((tmp != nullptr && *tmp != '\0') ? tmp : "/tmp") + "/" + name;
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << templ;
        std::abort();
    }
    return buf.data();
}

// Leaves `had` and `value` untouched when the variable is unset, so callers must start them as
// false and "" (as TempHome does). A variable that is set but empty still counts as had.
void remember_env(const char* name, bool& had, std::string& value) {
    if (const char* old = std::getenv(name)) {
        had = true;
        value = old;
    }
}

// Puts a variable back as it was: set again to its old value, or removed when it did not exist. A
// variable that was absent therefore does not come back as an empty one.
void restore_env(const char* name, bool had, const std::string& value) {
    if (had)
        setenv(name, value.c_str(), 1);
    else
        unsetenv(name);
}

// dosdevices/c: -> ../drive_c and d: -> ../drive_d below `root`, as Wine lays a prefix out.
void make_prefix_layout(const std::string& root) {
    std::error_code ec;
    stdfs::create_directories(root + "/dosdevices", ec);
    stdfs::create_directories(root + "/drive_c", ec);
    stdfs::create_directories(root + "/drive_d", ec);
    stdfs::create_symlink("../drive_c", root + "/dosdevices/c:", ec);
    stdfs::create_symlink("../drive_d", root + "/dosdevices/d:", ec);
    if (ec)
        ADD_FAILURE() << "cannot build the prefix in " << root << ": " << ec.message();
}

}  // namespace

TempPrefix::TempPrefix() {
    root_ = make_temp_dir("xybox-prefix-XXXXXX");
    make_prefix_layout(root_);

    // Whether WINEPREFIX was set is kept apart from its value, so the destructor can unset it
    // instead of leaving it as "".
    if (const char* old = std::getenv("WINEPREFIX")) {
        had_env_ = true;
        old_env_ = old;
    }
    // Both the variable and the fs drive table are pointed at root_, so code reading either one
    // sees the temp prefix.
    old_prefix_ = fs::wine_prefix();
    setenv("WINEPREFIX", root_.c_str(), 1);
    fs::set_wine_prefix(root_);
}

TempPrefix::~TempPrefix() {
    if (had_env_)
        setenv("WINEPREFIX", old_env_.c_str(), 1);
    else
        unsetenv("WINEPREFIX");
    // The fs table goes back to whatever prefix it held when this object was made.
    fs::set_wine_prefix(old_prefix_);

    // Tests leave read-only files and folders behind on purpose; give the owner write access
    // back (links are not followed) so that the tree can go.
    std::error_code ec;
    // The walk stops at the first iteration error. For each non-link entry, owner read, write and
    // execute are added to the existing bits, so remove_all can descend into read-only folders and
    // unlink from them.
    for (auto it = stdfs::recursive_directory_iterator(root_, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored))
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add,
                               ignored);
    }
    // Errors go into ec, so the destructor never throws. A tree that cannot be removed is left
    // behind silently.
    stdfs::remove_all(root_, ec);
}

// Uses the fs mapping as it stands at the call, which the constructor pointed at root_.
std::string TempPrefix::host(std::string_view program_path) const {
    return fs::to_host(program_path);
}

void TempPrefix::write(std::string_view program_path, std::string_view bytes) const {
    std::string path = host(program_path);
    // An empty host path means the program path could not be mapped. It is reported rather than
    // opened as "".
    if (path.empty()) {
        ADD_FAILURE() << "cannot map " << program_path;
        return;
    }
    std::error_code ec;
    // An error while making the parent folders is not checked here; the stream check below reports
    // the resulting failure to write.
    stdfs::create_directories(stdfs::path(path).parent_path(), ec);
    // trunc replaces any earlier content. binary keeps the bytes unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state covers both a file that could not be opened and a short write.
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

void TempPrefix::make_dirs(std::string_view program_path) const {
    std::string path = host(program_path);
    std::error_code ec;
    // create_directories returns false when the folder already existed. is_directory then accepts
    // that case and still rejects an existing file of that name.
    if (path.empty() || (!stdfs::create_directories(path, ec) && !stdfs::is_directory(path)))
        ADD_FAILURE() << "cannot create " << program_path;
}

std::string TempPrefix::read(std::string_view program_path) const {
    // A file that cannot be opened gives an empty stream, and so "".
    std::ifstream in(host(program_path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempPrefix::exists(std::string_view program_path) const {
    std::string path = host(program_path);
    if (path.empty())
        return false;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing. An error yields
    // none, which is treated as absent.
    auto type = stdfs::symlink_status(path, ec).type();
    return type != stdfs::file_type::not_found && type != stdfs::file_type::none;
}

std::vector<std::string> TempPrefix::environment(const std::vector<std::string>& extra) const {
    // WINEPREFIX is not among the variables child_environment copies, so it survives. An entry
    // named WINEPREFIX in `extra` comes later and replaces it.
    std::vector<std::string> all{"WINEPREFIX=" + root_};
    all.insert(all.end(), extra.begin(), extra.end());
    return child_environment(all);
}

// Same steps as TempPrefix::write, but for a host path given directly, with no mapping.
void write_host_file(const std::string& host_path, std::string_view bytes) {
    std::error_code ec;
    stdfs::create_directories(stdfs::path(host_path).parent_path(), ec);
    std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        ADD_FAILURE() << "cannot write " << host_path;
}

TempHome::TempHome() {
    root_ = make_temp_dir("xybox-home-XXXXXX");
    // Each of the four variables is saved as (name, value, had) before any of them is changed, so
    // the destructor can restore all four.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "WINEPREFIX"}) {
        bool had = false;
        std::string value;
        remember_env(name, had, value);
        old_env_.emplace_back(name, value, had);
    }
    old_prefix_ = fs::wine_prefix();
    // Whether the prefix was pinned decides in the destructor between setting the old prefix again
    // and clearing it.
    old_prefix_pinned_ = fs::wine_prefix_pinned();
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/.local/share").c_str(), 1);
    unsetenv("WINEPREFIX");
    fs::clear_wine_prefix();
}

TempHome::~TempHome() {
    for (const auto& [name, value, had] : old_env_)
        restore_env(name.c_str(), had, value);
    if (old_prefix_pinned_)
        fs::set_wine_prefix(old_prefix_);
    else
        fs::clear_wine_prefix();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
}

// `relative` may hold several levels: ".wine" gives root()/.wine, and "Games/p1" gives
// root()/Games/p1. make_prefix_layout creates the missing parents.
std::string TempHome::add_prefix(std::string_view relative) const {
    const std::string prefix = root_ + "/" + std::string(relative);
    make_prefix_layout(prefix);
    write_host_file(prefix + "/user.reg", "WINE REGISTRY Version 2\n\n#arch=win64\n\n");
    return prefix;
}

void TempHome::add_game(const std::string& prefix, std::string_view game_dir,
                        std::string_view version) const {
    // The Drives object maps program paths against this prefix's own folder, not against the
    // prefix in use, which the constructor cleared.
    const fs::Drives drives(prefix);
    // Replaces the user.reg written by add_prefix with one that also holds the uninstall key.
    write_host_file(
        prefix + "/user.reg",
        "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
        "#arch=win64\n\n"
        "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\360 "
        "Wargaming Game Center] 1700000000\n#time=1d9\n"
        "\"DisplayIcon\"=\"\\\"C:\\\\Program Files\\\\WGC\\\\wgc.exe\\\",0\"\n\n");
    write_host_file(drives.to_host("C:\\Program Files\\WGC\\preferences.xml"),
                    "<protocol>\n <application>\n  <working_dir>" + std::string(game_dir) +
                        "</working_dir>\n </application>\n</protocol>\n");
    // game_dir is a program path such as "C:\Games\WOT". Its folder is created even when `version`
    // is empty.
    const std::string game = drives.to_host(game_dir);
    std::error_code ec;
    stdfs::create_directories(game, ec);
    // With the default version, the file holds "<version> v.1.10.0.4 #1</version>".
    if (!version.empty())
        write_host_file(game + "/version.xml", "<version.xml>\n <version> v." +
                                                   std::string(version) +
                                                   " #1</version>\n"
                                                   "</version.xml>\n");
}

// HOME and the two XDG folders are named explicitly, so any entry of the same name in `extra`
// still replaces them. WINEPREFIX is absent unless `extra` adds it.
std::vector<std::string> TempHome::environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> all{"HOME=" + root_, "XDG_CONFIG_HOME=" + root_ + "/.config",
                                 "XDG_DATA_HOME=" + root_ + "/.local/share"};
    all.insert(all.end(), extra.begin(), extra.end());
    return child_environment(all);
}

TempDir::TempDir() : root_(make_temp_dir("xybox-dir-XXXXXX")) {}

TempDir::~TempDir() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
}

// The join follows std::filesystem: an absolute `rel` replaces root_ entirely.
void TempDir::write(const std::string& rel, std::string_view bytes) const {
    write_host_file((root_ / rel).string(), bytes);
}

}  // namespace xybox::test
