// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one place that touches the host file system. Everything above speaks Windows-form program
// paths ("C:\Games\WOT\res_mods"); this module maps them onto host paths through the drive table
// of the Wine prefix that holds the game, immediately before each system call.
//
// Mapping rules:
//  - "X:" is looked up in the drive table of the prefix in use: its dosdevices/x: links, C: ->
//    drive_c when no link names C: (a prefix whose links are not made yet), and Z: -> "/"
//    when no link names Z:. An unknown drive, or a path without "X:", maps to "".
//  - "\" and "/" both separate components; empty components (doubled separators) are skipped.
//  - Each component is taken as written when it exists; otherwise a directory entry whose name
//    equals it ignoring case is used, since the game's own file system ignores case. A component
//    that matches nothing is kept as written (so new files get the name the program gave).
//  - "." and ".." components are not interpreted here; callers that take paths from files refuse
//    them before (see is_contained_relative_path).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace xybox::fs {

// ---- the prefix in use ---------------------------------------------------------------------
//
// A player's game lives in one of several prefixes (~/.wine, Lutris, Bottles, Proton,
// PlayOnLinux). Which one the box maps its paths through, first rule that applies:
//  1. a prefix given by set_wine_prefix (tests, benchmarks), or $WINEPREFIX: "pinned", nothing
//     else is ever looked at;
//  2. the prefix the box chose (choose_wine_prefix: the one detection found, the one holding a
//     folder the user picked, the one remembered from an earlier run);
//  3. ~/.wine.
// The table is loaded lazily on first use.
void set_wine_prefix(const std::string& host_prefix_dir);
// Makes `host_prefix_dir` the prefix in use unless one is pinned; false (nothing changes) when a
// pinned prefix is another one.
bool choose_wine_prefix(const std::string& host_prefix_dir);
// True when set_wine_prefix was called or $WINEPREFIX is set.
bool wine_prefix_pinned();
// Forgets a given or chosen prefix: back to $WINEPREFIX or ~/.wine (tests).
void clear_wine_prefix();
void reload_drive_table();
std::string wine_prefix();  // host folder of the prefix in use

// What a whole-file read is for; each kind has its own size cap (max_file_size).
enum class FileKind {
    Picture,     // a plugin's picture
    Marker,      // an effect marker, the tools data
    Settings,    // config.ini, the game's preferences and version files, the cookie file
    PluginList,  // the registry of installed plugins (ModList.xml) and its journal
    Registry,    // a Wine registry file (user.reg, system.reg)
    Record,      // another program's record of its games (Steam's libraryfolders.vdf, Lutris'
                 // and Bottles' YAML, Heroic's JSON)
};
std::size_t max_file_size(FileKind kind);

// Program path -> host path ("" when the path cannot be mapped).
std::string to_host(std::string_view program_path);
// Host path -> program path, longest drive prefix wins ("" when no drive holds it).
std::string to_program(std::string_view host_path);

// The drive table of one prefix, read when it is made: for looking into prefixes other than the
// one in use without switching to them. Same rules as the functions above.
class Drives {
  public:
    explicit Drives(std::string host_prefix_dir);
    const std::string& prefix() const { return prefix_; }
    std::string to_host(std::string_view program_path) const;
    std::string to_program(std::string_view host_path) const;
    // True when a drive other than the catch-all host root holds the host path.
    bool holds(std::string_view host_path) const;
    // fs::read_file and "is a file" through these drives.
    std::optional<std::string> read_file(std::string_view program_path, FileKind kind) const;
    bool is_file(std::string_view program_path) const;

  private:
    Drives() = default;
    std::string prefix_;
    std::vector<std::pair<char, std::string>> roots_;  // lower-case letter -> host folder
    friend Drives current_drives();
};
// A copy of the table in use.
Drives current_drives();

// A folder with a dosdevices folder or a registry file (user.reg, system.reg) of its own.
bool looks_like_wine_prefix(const std::string& host_dir);

// The prefixes where Linux players keep their games, in the order detection looks at them:
//   ~/.wine
//   ~/Games/<name>                                      (Lutris)
//   ~/.local/share/bottles/bottles/<name>               (Bottles)
//   ~/.steam/steam/steamapps/compatdata/<id>/pfx        (Steam's Proton)
//   ~/.PlayOnLinux/wineprefix/<name>                    (PlayOnLinux)
// Names within one place in byte order. Only folders that hold a registry file (user.reg or
// system.reg) or a dosdevices folder are listed. `home` "" means $HOME (or the user's home).
std::vector<std::string> usual_wine_prefixes(const std::string& home = "");

// The prefix a host path lies in: a folder with a dosdevices folder (or registry files) whose
// drive_c, or whose dosdevices/<x>: link, holds the path (the innermost one wins); else the
// first of `known` whose drives other than the catch-all root hold it; "" when none does.
std::string prefix_of_host_path(const std::string& host_path,
                                const std::vector<std::string>& known = {});

// Windows wildcard match of one name: "*" and "?", ignoring ASCII case; "*.*" also matches a
// name without a dot, and a pattern ending in "." matches the name without extension.
bool wildcard_match(std::string_view pattern, std::string_view name);

struct Entry {
    std::string name;        // UTF-8 (malformed host bytes replaced by U+FFFD)
    bool is_dir = false;     // a folder, or a link to one (as Windows marks a folder link)
    bool is_link = false;    // a symbolic link; never followed by deletes
    bool read_only = false;  // no owner write permission
    std::uint64_t size = 0;
};

// Facts about one path (links are not followed); nullopt when it does not exist.
std::optional<Entry> stat(std::string_view program_path);
// Entries of a folder (without "." and ".."), in the host's order; nullopt when it is no folder.
std::optional<std::vector<Entry>> list_dir(std::string_view program_path);

// Looks up many paths while the folders they lie in stay as they are (a plan being made before
// anything moves): each folder is resolved and read once, where to_host() and stat() walk every
// component again. Gives what those give for as long as nothing changes below the drives.
class StableLookup {
  public:
    std::string to_host(std::string_view program_path);
    std::optional<Entry> stat(std::string_view program_path);

  private:
    struct Folder {
        std::string host;
        bool exists = false;  // every component of it was found
        std::optional<std::vector<std::string>>
            names;  // its entries in the host's order, once read
    };
    Folder& folder(const std::string& program_folder);
    std::unordered_map<std::string, Folder> folders_;
};

bool make_dir(std::string_view program_path);     // one level, false if it exists or fails
bool remove_file(std::string_view program_path);  // a file or a link, never a folder
bool remove_dir(std::string_view program_path);   // an empty folder
bool set_read_only(std::string_view program_path, bool read_only);
bool rename(std::string_view from, std::string_view to);

// Reads a whole file of the given kind. Only a regular file is read (it is opened without
// waiting and checked before the first read), and only up to its kind's size cap: a FIFO in place
// of a marker would hang the reader with the game folder's lock held, and a picture named
// `Z:\dev\zero` would fill the memory. Anything else fails as an unreadable file does.
std::optional<std::string> read_file(std::string_view program_path, FileKind kind);
std::optional<std::string> read_host_file(const std::string& host_path, FileKind kind);
// Writes a temp file in the same folder, fsyncs it, renames it over the target and fsyncs the
// folder: a crash leaves the old content or the new one, never half of one.
bool write_file_atomic(std::string_view program_path, std::string_view bytes);
// Appends bytes, creating the file when missing.
bool append_file(std::string_view program_path, std::string_view bytes);
bool copy_file(std::string_view from, std::string_view to);  // overwrites

// ---- host paths ------------------------------------------------------------------------------
// For files the box keeps by host path (a download's part and sidecar), with the same care.
// write_file_atomic on a host path.
bool write_file_atomic_host(const std::string& host_path, std::string_view bytes);
// Makes the folder holding `host_path` durable (a rename or new entry in it survives a crash).
void sync_folder_of_host(const std::string& host_path);
// Bytes an unprivileged write may still take on the file system of the folder holding
// `host_path`; nullopt when it cannot be told.
std::optional<std::uint64_t> free_space_host(const std::string& host_path);

// Moves a file from one open folder to another, replacing a file of the target's name: a rename,
// or between two file systems (EXDEV) a copy under a temporary name beside the target
// (".<to>.xybox-tmp-..."), fsync'ed, renamed over the target, and made durable in its folder
// before the source is unlinked. A crash or a failed step before that leaves the source whole
// (and no temporary file after a failed step). Only a regular file crosses file systems; links
// are not followed. 0, or the system's error number of the step that failed; when only the last
// steps fail (the target folder's fsync, the source's unlink), the target is in place and the
// source stays as well.
int move_file_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Removes a folder tree without following symbolic links (a link is removed as an entry and its
// target is untouched); read-only files are made writable first. True when the folder itself is
// gone. Works on host paths so that it can use openat/unlinkat on one open folder handle.
bool remove_tree_host(const std::string& host_path);

// True when a relative path taken from a file (registry entry, marker line) stays inside its
// base: not absolute (no drive, no leading separator), no ".." component, and no control
// character anywhere (a NUL must not hide what follows it).
bool is_contained_relative_path(std::string_view relative);

}  // namespace xybox::fs
