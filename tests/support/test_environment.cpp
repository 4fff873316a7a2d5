// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/test_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

// The process's live environment, walked directly to copy the entries worth keeping.
extern char** environ;

namespace xybox::test {
namespace stdfs = std::filesystem;

namespace {

// Variables of the caller that a test program keeps: where the tools are, its temp folder, and
// what the build and the test runner set for the tests.
bool kept(std::string_view entry) {
    // The name is the text before the first '='. An entry without '=' is compared whole.
    const std::string_view name = entry.substr(0, entry.find('='));
    for (std::string_view exact : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                   "LSAN_OPTIONS", "LLVM_PROFILE_FILE", "QT_QPA_PLATFORM"})
        if (name == exact)
            return true;
    // Prefix match: for example, "GTEST_COLOR" and "XYBOX_DEBUG" are kept.
    for (std::string_view prefix : {"XYBOX_", "GTEST_", "QTWEBENGINE_"})
        if (name.substr(0, prefix.size()) == prefix)
            return true;
    return false;
}

// What every program a test starts is given from the test's own environment.
// clang-format off
constexpr const char* kForChildren[] = {
    "PATH", "HOME", "LANG", "TMPDIR",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LLVM_PROFILE_FILE"};
// clang-format on

bool make_folder(const std::string& path, mode_t mode) {
    // Parents are made too, then the mode is applied even when the folder already existed. An
    // existing home therefore also ends up 0700. A failed chmod is reported through errno.
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec || ::chmod(path.c_str(), mode) != 0) {
        std::fprintf(stderr, "FAILED: cannot make the test's folder %s: %s\n", path.c_str(),
                     ec ? ec.message().c_str() : std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

// The folders are made before the environment is touched, so a failure returns with the caller's
// environment intact.
bool use_own_environment(const std::string& home) {
    // The other XDG folders are left unset: they follow HOME, as on most machines.
    const std::pair<const char*, std::string> folders[] = {
        {"HOME", home},
        {"XDG_RUNTIME_DIR", home + "/.run"},
    };
    for (const auto& [name, path] : folders)
        if (!make_folder(path, 0700))
            return false;

    std::vector<std::string> keep;
    // Kept entries are copied into owned strings before clearenv, which discards environ and the
    // entries it points to.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (kept(*e))
            keep.emplace_back(*e);
    if (::clearenv() != 0) {
        std::fprintf(stderr, "FAILED: the environment cannot be cleared\n");
        return false;
    }
    bool ok = true;
    for (const std::string& entry : keep) {
        const size_t eq = entry.find('=');
        // Once one setenv fails, `ok` stays false and the later calls are skipped.
        ok = ok && ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1) == 0;
    }
    // A caller with no PATH still gets a usual search path for the tools tests start.
    if (std::getenv("PATH") == nullptr)
        ok = ok && ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1) == 0;
    for (const auto& [name, path] : folders)
        ok = ok && ::setenv(name, path.c_str(), 1) == 0;
    // The same locale on every machine, and one in which every file name can be converted.
    ok = ok && ::setenv("LANG", "C.UTF-8", 1) == 0;
    if (!ok)
        std::fprintf(stderr, "FAILED: the test's environment cannot be set\n");
    return ok;
}

// mkdtemp fills in the XXXXXX inside the string's own buffer, whose length does not change.
OwnEnvironment::OwnEnvironment() {
    std::error_code ec;
    std::string temp = (stdfs::temp_directory_path(ec) / "xybox-env-XXXXXX").string();
    // On failure root_ stays empty and ok_ false, so the destructor removes nothing.
    if (ec || ::mkdtemp(temp.data()) == nullptr) {
        std::fprintf(stderr, "FAILED: no temp folder for the test's home: %s\n",
                     std::strerror(errno));
        return;
    }
    root_ = temp;
    ok_ = use_own_environment((root_ / "home").string());
}

OwnEnvironment::~OwnEnvironment() {
    std::error_code ec;
    if (!root_.empty())
        stdfs::remove_all(root_, ec);
}

// put first erases any earlier entry with the same name, then appends the new one only when it has
// '='. For example, "HOME=/x" replaces HOME, and "LANG" alone only drops LANG. For a bare name,
// substr(0, npos) takes the whole entry, so the prefix is "LANG=".
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    auto put = [&env](const std::string& entry) {
        const size_t eq = entry.find('=');
        const std::string prefix = entry.substr(0, eq) + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        if (eq != std::string::npos)
            env.push_back(entry);
    };
    // Only variables set in this process are passed on. An unset one is left out rather than set
    // empty.
    for (const char* name : kForChildren)
        if (const char* value = std::getenv(name))
            put(std::string(name) + "=" + value);
    for (const std::string& entry : extra)
        put(entry);
    return env;
}

// pointers_ points into the strings of entries_. These are never changed after construction, and
// the class cannot be copied, so the pointers stay valid for its life.
Envp::Envp(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (std::string& e : entries_)
        pointers_.push_back(e.data());
    // execve needs the array to end in a null pointer.
    pointers_.push_back(nullptr);
}

}  // namespace xybox::test
