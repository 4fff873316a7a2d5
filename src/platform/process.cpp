// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace xybox::process {
namespace {

// Reads a small /proc file whole; "" when the process has gone meanwhile.
std::string read_proc_file(const std::string& path, size_t limit) {
    // Reads in 4096-byte chunks until end of file, an error or the limit. The limit is checked
    // before each read, so the result can pass it by up to 4095 bytes. EINTR is retried, and an
    // open failure gives "".
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// An empty string is not a number, so "." and names such as "self" are skipped along with it.
bool all_digits(const char* s) {
    if (*s == '\0')
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

}  // namespace

// argv0 is cmdline up to its first NUL, cut after the last "/" or "\". Example:
// "C:\\Games\\app.exe\0-x" gives "app.exe". When that is empty (no cmdline, or argv0 ends in a
// separator), comm is used with its trailing newlines and NULs stripped: "kthreadd\n" gives
// "kthreadd".
std::string executable_name(std::string_view cmdline, std::string_view comm) {
    std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
    size_t sep = argv0.find_last_of("/\\");
    std::string_view name = sep == std::string_view::npos ? argv0 : argv0.substr(sep + 1);
    if (!name.empty())
        return std::string(name);
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
        comm.remove_suffix(1);
    return std::string(comm);
}

std::optional<std::vector<Info>> list() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir)
        return std::nullopt;
    std::vector<Info> out;
    // A process that ends between readdir and the reads still appears, with an empty name. The
    // sort is needed because readdir order is unspecified.
    while (dirent* e = ::readdir(dir.get())) {
        if (!all_digits(e->d_name))
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        // Only argv[0] matters; a long command line is cut well past any file name.
        std::string cmdline = read_proc_file(base + "/cmdline", 64 * 1024);
        std::string name = executable_name(cmdline, {});
        if (name.empty())
            name = executable_name({}, read_proc_file(base + "/comm", 256));
        out.push_back({std::atoi(e->d_name), std::move(name)});
    }
    std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.pid < b.pid; });
    return out;
}

// pid must be positive because kill with 0 or a negative pid signals a whole process group, or
// every process it may signal.
bool terminate(int pid) {
    return pid > 0 && ::kill(pid, SIGKILL) == 0;
}

}  // namespace xybox::process
