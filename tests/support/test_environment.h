// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The environment of the tests and of every program they start. A player's shell carries
// WINEPREFIX (every Wine user has one), WINE, DISPLAY, a locale, XDG folders, and none of it may
// decide how a test runs: the box reads WINEPREFIX to find its drives, HOME and XDG_* to find its
// files and the prefixes of other programs, DISPLAY to choose where to show. So every test
// program first takes an environment of its own (use_own_environment, called by each main()),
// and every program a test starts is given its whole environment (child_environment): the
// test's own basics and what that test names for it, nothing inherited by accident.
#include <filesystem>
#include <string>
#include <vector>

namespace xybox::test {

// Replaces this process's environment with the test's own. Kept from the caller: PATH (where the
// tools are), TMPDIR, the sanitizers' options and what the build sets for its tests (XYBOX_*,
// GTEST_*, QT_QPA_PLATFORM, QTWEBENGINE_*). Set: HOME to `home` (made when missing),
// XDG_RUNTIME_DIR to an owner-only folder below it, and LANG=C.UTF-8. Everything else goes:
// WINEPREFIX, WINE, DISPLAY, WAYLAND_DISPLAY, LC_*, the other XDG_* folders (which then follow
// HOME), ... A test that needs one of them sets it itself. Returns false (having said why on
// stderr) when the folders cannot be made. Call before any thread exists.
bool use_own_environment(const std::string& home);

// For a test program that is not re-run inside a PID namespace of its own (whose temp folder
// holds its home there): a fresh home folder under the temp folder, made the program's own
// environment's HOME for the object's life and removed with it. ok() tells whether that worked.
class OwnEnvironment {
  public:
    OwnEnvironment();
    ~OwnEnvironment();
    OwnEnvironment(const OwnEnvironment&) = delete;
    OwnEnvironment& operator=(const OwnEnvironment&) = delete;
    bool ok() const { return ok_; }

  private:
    std::filesystem::path root_;
    bool ok_ = false;
};

// The whole environment ("NAME=value" each) of a program a test starts: PATH, HOME, the XDG_*
// folders, LANG, TMPDIR and the sanitizers' options as this test process has them now, then
// `extra`, each replacing a variable of the same name ("NAME" alone leaves NAME out). Nothing
// else: a child that needs WINEPREFIX, WINE, DISPLAY, ... is given it here by the test.
std::vector<std::string> child_environment(const std::vector<std::string>& extra = {});

// Such an environment as execve() takes it, made before fork(): nothing is allocated between fork
// and exec.
class Envp {
  public:
    explicit Envp(std::vector<std::string> entries);
    Envp(const Envp&) = delete;
    Envp& operator=(const Envp&) = delete;
    char* const* get() const { return pointers_.data(); }

  private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace xybox::test
