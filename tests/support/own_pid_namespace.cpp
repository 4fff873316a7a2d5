// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/own_pid_namespace.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_environment.h"

namespace xybox::test {
namespace {

// Holds the namespace the program was started in, for the inner run to compare with its own.
constexpr const char* kOuter = "XYBOX_TEST_OUTER_PID_NS";

std::string pid_namespace() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/ns/pid", ec).string();
}

std::string on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr,
                 "FAILED: %s\nThis test program looks at (and may end) processes named like the "
                 "game client; it runs only in a PID namespace of its own (unshare from "
                 "util-linux, run as root or with user namespaces allowed).\n",
                 why.c_str());
    std::exit(1);
}

// The first process of a namespace inherits every orphan in it (a launcher's detached child, a
// client whose parent went): as init would, it reaps them, so none lingers as a zombie that a
// later check still finds by name. The tests run in a child of it; their exit is its exit.
void become_init_of_namespace() {
    // Every test program is pid 2 of its own namespace now, so names built from the pid no longer
    // differ between programs running at once: each gets a temp folder of its own (TMPDIR, made
    // by the outer run), removed here when its tests end.
    const char* own_temp = std::getenv("TMPDIR");
    const std::string temp = own_temp != nullptr ? own_temp : "";
    auto remove_temp = [&] {
        std::error_code ec;
        if (!temp.empty())
            std::filesystem::remove_all(temp, ec);
    };
    const pid_t tests = ::fork();
    if (tests < 0)
        refuse(std::string("fork failed: ") + std::strerror(errno));
    if (tests == 0)
        return;
    for (;;) {
        int status = 0;
        const pid_t ended = ::wait(&status);
        if (ended < 0 && errno == EINTR)
            continue;
        if (ended < 0)
            std::_Exit(1);  // the test run itself is gone without a status
        if (ended != tests)
            continue;
        remove_temp();
        if (WIFEXITED(status))
            std::_Exit(WEXITSTATUS(status));
        std::fprintf(stderr, "FAILED: the test run ended by signal %d\n", WTERMSIG(status));
        std::_Exit(128 + WTERMSIG(status));
    }
}

}  // namespace

bool in_own_pid_namespace() {
    const char* outer = std::getenv(kOuter);
    const std::string own = pid_namespace();
    return outer != nullptr && !own.empty() && own != outer;
}

void enter_own_pid_namespace(int argc, char** argv) {
    if (std::getenv(kOuter) != nullptr) {
        if (!in_own_pid_namespace())
            refuse("the run inside unshare is still in the PID namespace it started in");
        if (::getpid() == 1)
            become_init_of_namespace();
        return;
    }
    // Listing the tests (ctest's discovery) looks at no process.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return;

    const std::string unshare = on_path("unshare");
    if (unshare.empty())
        refuse("unshare is not on PATH");
    const std::string outer = pid_namespace();
    if (outer.empty())
        refuse("/proc/self/ns/pid cannot be read");
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (self.empty())
        refuse("/proc/self/exe cannot be read");
    std::string temp = (std::filesystem::temp_directory_path(ec) / "xybox-test-XXXXXX").string();
    if (ec || ::mkdtemp(temp.data()) == nullptr)
        refuse("no temp folder of its own can be made: " + std::string(std::strerror(errno)));
    if (::setenv(kOuter, outer.c_str(), 1) != 0 || ::setenv("TMPDIR", temp.c_str(), 1) != 0)
        refuse("the environment cannot be set");
    // The player's WINEPREFIX, DISPLAY, locale, ... stay outside with the player's processes; the
    // home lies in the temp folder, so it goes with it.
    if (!use_own_environment(temp + "/home"))
        refuse("the test's own environment cannot be made");

    std::vector<std::string> args{unshare};
    if (::geteuid() != 0) {
        // Without root a user namespace gives the right to make the PID namespace.
        args.push_back("--user");
        args.push_back("--map-root-user");
    }
    // --kill-child: whatever ends unshare (a ctest time-out) ends the namespace and all in it.
    for (const char* a : {"--pid", "--fork", "--mount-proc", "--kill-child"})
        args.push_back(a);
    args.push_back(self);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    std::vector<char*> c_args;
    for (auto& a : args)
        c_args.push_back(a.data());
    c_args.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(unshare.c_str(), c_args.data());
    refuse(std::string("unshare could not be started: ") + std::strerror(errno));
}

}  // namespace xybox::test
