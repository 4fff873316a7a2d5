// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/instance_guard.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace xybox {
namespace {

// A folder of this user that nobody else can add an entry to.
bool others_cannot_write(int dir) {
    struct stat st {};
    return ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Fd open_dir(const char* path) {
    return Fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// `name` under `parent`, made when missing; only when it is this user's own and nobody else can
// write in it. Never through a link. `private_dir`: nobody else may even look inside (0700),
// which this user's own folder is brought to.
Fd own_dir(int parent, const char* name, bool private_dir) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return Fd();
    Fd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::getuid())
        return Fd();
    if (private_dir && (st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0)
        return Fd();
    if (!private_dir && !others_cannot_write(dir.get()))
        return Fd();
    return dir;
}

// The user's home folder: $HOME when it is this user's own, else the account's.
Fd home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        Fd dir = open_dir(home);
        if (dir && others_cannot_write(dir.get()))
            return dir;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return Fd();
    Fd dir = open_dir(found->pw_dir);
    return dir && others_cannot_write(dir.get()) ? std::move(dir) : Fd();
}

// The folder of the claims: "xybox" in the session's runtime folder ($XDG_RUNTIME_DIR), else in
// the user's ".cache". Only this user can make an entry on either path, so nobody else can take
// the claim first or put something in its place.
Fd claim_dir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        Fd base = open_dir(runtime);
        if (base && others_cannot_write(base.get()))
            if (Fd dir = own_dir(base.get(), "xybox", true))
                return dir;
    }
    Fd home = home_dir();
    if (!home)
        return Fd();
    Fd cache = own_dir(home.get(), ".cache", false);
    return cache ? own_dir(cache.get(), "xybox", true) : Fd();
}

// The claim's file name: the name's bytes, those that could not stand in a file name (or would
// make another name's) written as "%XX".
std::string file_name(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '_') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    // Well below the longest file name.
    if (out.size() > 200)
        out.resize(200);
    return "instance-" + out + ".lock";
}

}  // namespace

bool claim_single_instance(std::string_view name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    Fd dir = claim_dir();
    if (!dir) {
        std::fprintf(stderr,
                     "xybox: no folder of this user's own for the single-instance claim; "
                     "another box may start beside this one\n");
        return true;  // no way to tell; do not lock the user out
    }
    const std::string file = file_name(name);

    // Never closed: the claim lives as long as we do. The pid tells a forked child, which is
    // another process and must not take its parent's claim for its own, from the holder.
    static std::map<std::pair<dev_t, ino_t>, std::pair<int, pid_t>> held;
    Fd lock_file(
        ::openat(dir.get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    if (!lock_file || ::fstat(lock_file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::getuid())
        return true;
    const auto key = std::pair(st.st_dev, st.st_ino);
    if (auto it = held.find(key); it != held.end()) {
        if (it->second.second == ::getpid())
            return true;
        // The parent's descriptor: closing it here leaves the parent's lock as it is.
        ::close(it->second.first);
        held.erase(it);
    }
    // The kernel lets go of the lock when the process ends however it ends, so a crashed box
    // never blocks the next start.
    if (::flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0)
        return errno != EWOULDBLOCK;
    held[key] = {lock_file.release(), ::getpid()};
    return true;
}

}  // namespace xybox
