// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/transaction/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/host_tree.h"
#include "platform/ui.h"

namespace xybox {
namespace {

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
// the box folder never deletes it, but another program might). `open_error` receives the errno
// of an open that failed (the folder cannot be written), 0 when the lock is held elsewhere.
Fd lock_file(const std::string& host, int& open_error) {
    open_error = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        Fd fd(::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd.ok()) {
            open_error = errno ? errno : EIO;
            return Fd();
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return Fd();
        struct stat held, now;
        if (::fstat(fd.get(), &held) == 0 && ::stat(host.c_str(), &now) == 0 &&
            held.st_dev == now.st_dev && held.st_ino == now.st_ino)
            return fd;
    }
    return Fd();
}

// What the user is told when the lock file cannot be opened: the game folder, and why.
std::string unwritable_message(const PluginPaths& paths, int error) {
    return "游戏目录无法写入，插件操作未执行：" + paths.game_dir + "（" + std::strerror(error) +
           "）";
}

}  // namespace

Result<GameFolderLock> GameFolderLock::try_acquire(const PluginPaths& paths) {
    const auto busy = [] { return Outcome::refused(Why::Busy, kOperationBusyMessage); };
    const auto unwritable = [&](int error) {
        Outcome o = Outcome::refused(Why::FolderUnwritable, unwritable_message(paths, error));
        o.system_error = std::strerror(error);
        return o;
    };
    if (paths.box_dir.empty())
        return busy();
    LockState& s = lock_state();
    std::lock_guard guard(s.mutex);
    if (s.depth > 0) {
        if (s.owner != std::this_thread::get_id())
            return busy();
        ++s.depth;
        GameFolderLock lock;
        lock.held_ = true;
        return lock;
    }
    const bool made = create_directory_chain(paths.box_dir);
    const int make_error = errno;
    const std::string host = fs::to_host(paths.box_dir + "\\" + kLockFileName);
    if (host.empty())
        return unwritable(ENOENT);
    int open_error = 0;
    Fd fd = lock_file(host, open_error);
    if (!fd.ok()) {
        if (open_error == 0)
            return busy();
        // A box folder that could not be made says more than the lock file missing in it.
        return unwritable(!made && open_error == ENOENT && make_error ? make_error : open_error);
    }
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

Result<GameFolderLock> lock_game_folder(const PluginPaths& paths) {
    Result<GameFolderLock> lock = GameFolderLock::try_acquire(paths);
    if (!lock)
        ui::current().inform(lock.error().message);
    return lock;
}

bool last_lock_holder_was_killed() {
    LockState& s = lock_state();
    std::lock_guard guard(s.mutex);
    return s.last_holder_killed;
}

}  // namespace xybox
