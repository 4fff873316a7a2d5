// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A throw-away Wine-style prefix for tests: a fresh temp folder holding dosdevices/c: ->
// ../drive_c and dosdevices/d: -> ../drive_d, made the prefix in use ($WINEPREFIX and the fs
// drive table) for the object's lifetime. The destructor removes the whole tree and puts the
// previous prefix back, so tests never touch the real machine's drives.
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace xybox::test {

class TempPrefix {
  public:
    TempPrefix();
    ~TempPrefix();
    TempPrefix(const TempPrefix&) = delete;
    TempPrefix& operator=(const TempPrefix&) = delete;

    // Host folder of the prefix (holds dosdevices/, drive_c/, drive_d/).
    const std::string& root() const { return root_; }

    // Host path of a program path such as "C:\Games\WOT" (the fs mapping).
    std::string host(std::string_view program_path) const;
    // Writes bytes to the file, creating its parent folders; fails the test when it cannot.
    void write(std::string_view program_path, std::string_view bytes) const;
    // Creates the folder and its parents.
    void make_dirs(std::string_view program_path) const;
    // Whole file content; "" when it cannot be read.
    std::string read(std::string_view program_path) const;
    // True when the path names an existing entry (a dangling link counts).
    bool exists(std::string_view program_path) const;
    // The whole environment of a program the test starts to work in this prefix:
    // child_environment() with WINEPREFIX naming it, and `extra` ("NAME=value") after.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  private:
    std::string root_;
    std::string old_env_;
    bool had_env_ = false;
    std::string old_prefix_;
};

// A throw-away home folder for the places Linux players keep their prefixes in: $HOME points at
// it (and $XDG_CONFIG_HOME, $XDG_DATA_HOME at its .config and .local/share), $WINEPREFIX is unset
// and any prefix given or chosen before is forgotten, so the box looks for prefixes as it does on
// a player's machine, only here. The destructor removes the tree and puts those variables and the
// prefix in use back.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& root() const { return root_; }

    // A look-alike prefix at root()/relative (dosdevices/c: -> ../drive_c, d: -> ../drive_d, an
    // empty user.reg); returns its host folder.
    std::string add_prefix(std::string_view relative) const;
    // Installs a game into the prefix as the game center does: its uninstall record in user.reg
    // (DisplayIcon C:\Program Files\WGC\wgc.exe), preferences.xml naming `game_dir`, and the
    // game folder with version.xml ("v.<version> #1") unless `version` is empty.
    void add_game(const std::string& prefix, std::string_view game_dir,
                  std::string_view version = "1.10.0.4") const;
    // The whole environment of a program the test starts to live in this home:
    // child_environment() with HOME, XDG_CONFIG_HOME and XDG_DATA_HOME below root() (no
    // WINEPREFIX), and `extra` ("NAME=value") after.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  private:
    std::string root_;
    // The variables it changes, as they were: name, value, whether it was set.
    std::vector<std::tuple<std::string, std::string, bool>> old_env_;
    std::string old_prefix_;
    bool old_prefix_pinned_ = false;
};

// Writes bytes to a host file, creating its parent folders; fails the test when it cannot.
void write_host_file(const std::string& host_path, std::string_view bytes);

// A plain throw-away folder on the host (content for a server, a database file); removed with
// everything in it by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(const std::string& rel) const { return root_ / rel; }
    // Writes bytes to root()/rel, creating its folders.
    void write(const std::string& rel, std::string_view bytes) const;

  private:
    std::filesystem::path root_;
};

}  // namespace xybox::test
