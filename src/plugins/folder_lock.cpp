// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>

#include "platform/fs.h"
#include "platform/host_tree.h"
#include "platform/ui.h"
#include "util/files.h"

namespace xybox {
namespace {

using host::Fd;

struct LockState {
    std::mutex mutex;
    std::thread::id owner;
    int depth = 0;
    Fd fd;
    // The lock file said its last holder ended without letting go: killed in the middle of an
    // operation, so temporary files of that run may lie anywhere in the folders it changes.
    bool last_holder_killed = false;
};

LockState& lock_state() {
    static LockState s;
    return s;
}

// Opens and locks the lock file; the file is the one still at its path once locked (clearing
// the box folder never deletes it, but another program might).
Fd lock_file(const std::string& host) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        Fd fd(::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd.ok())
            return Fd();
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return Fd();
        struct stat held, now;
        if (::fstat(fd.get(), &held) == 0 && ::stat(host.c_str(), &now) == 0 &&
            held.st_dev == now.st_dev && held.st_ino == now.st_ino)
            return fd;
    }
    return Fd();
}

}  // namespace

std::optional<GameFolderLock> GameFolderLock::try_acquire(const PluginPaths& paths) {
    if (paths.box_dir.empty())
        return std::nullopt;
    LockState& s = lock_state();
    std::lock_guard guard(s.mutex);
    if (s.depth > 0) {
        if (s.owner != std::this_thread::get_id())
            return std::nullopt;
        ++s.depth;
        GameFolderLock lock;
        lock.held_ = true;
        return lock;
    }
    create_directory_chain(paths.box_dir);
    const std::string host = fs::to_host(paths.box_dir + "\\" + kLockFileName);
    if (host.empty())
        return std::nullopt;
    Fd fd = lock_file(host);
    if (!fd.ok())
        return std::nullopt;
    // The file holds a mark while someone holds the lock; one found now was left by a holder
    // that never reached the end. Written without fsync: after a power cut the front end's start
    // looks for leftovers anyway.
    char mark = 0;
    s.last_holder_killed = ::pread(fd.get(), &mark, 1, 0) == 1;
    if (::pwrite(fd.get(), "1", 1, 0) != 1)
        s.last_holder_killed = true;
    s.fd = std::move(fd);
    s.owner = std::this_thread::get_id();
    s.depth = 1;
    GameFolderLock lock;
    lock.held_ = true;
    return lock;
}

GameFolderLock::GameFolderLock(GameFolderLock&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

GameFolderLock& GameFolderLock::operator=(GameFolderLock&& other) noexcept {
    if (this != &other) {
        this->~GameFolderLock();
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

GameFolderLock::~GameFolderLock() {
    if (!held_)
        return;
    held_ = false;
    LockState& s = lock_state();
    std::lock_guard guard(s.mutex);
    if (--s.depth == 0) {
        if (::ftruncate(s.fd.get(), 0) != 0) {
            // The mark stays: the next holder looks for leftovers, which costs only time.
        }
        s.fd.reset();  // closing the file releases the flock
        s.owner = {};
    }
}

std::optional<GameFolderLock> lock_game_folder(const PluginPaths& paths) {
    std::optional<GameFolderLock> lock = GameFolderLock::try_acquire(paths);
    if (!lock)
        ui::current().inform(kOperationBusyMessage);
    return lock;
}

bool last_lock_holder_was_killed() {
    LockState& s = lock_state();
    std::lock_guard guard(s.mutex);
    return s.last_holder_killed;
}

}  // namespace xybox
