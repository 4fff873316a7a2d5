// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One plugin operation at a time per game folder, across processes: an exclusive flock on
// res_xyBox\xybox.lock, which dies with its process, so a crash never leaves it held. The file
// carries a mark while held, so the next holder knows the last one was killed.
#include <optional>
#include <string>

#include "plugins/registry/plugin_context.h"
#include "util/outcome.h"

namespace xybox {

inline constexpr const char* kOperationBusyMessage = "另一个插件操作正在进行，请稍后再试！";
inline constexpr const char* kLockFileName = "xybox.lock";

// The exclusive right to change one game folder's plugin state. Re-entrant on the thread that
// holds it (clearing applies the game folder again, which looks for leftovers).
class GameFolderLock {
  public:
    // Refused when another process, or another thread of this one, holds it (Why::Busy, with
    // kOperationBusyMessage), or when the lock file cannot be made: no game folder, or one that
    // cannot be written (Why::FolderUnwritable, the message naming the folder and the system's
    // reason). Nothing is shown; the refusal carries what to tell the user.
    static Result<GameFolderLock> try_acquire(const PluginPaths& paths);

    GameFolderLock(GameFolderLock&& other) noexcept;
    GameFolderLock& operator=(GameFolderLock&& other) noexcept;
    GameFolderLock(const GameFolderLock&) = delete;
    GameFolderLock& operator=(const GameFolderLock&) = delete;
    ~GameFolderLock();

  private:
    GameFolderLock() = default;
    bool held_ = false;
};

// Takes the lock, or tells the user why not ("另一个插件操作正在进行，请稍后再试！", or that the
// game folder cannot be written) and gives that refusal.
Result<GameFolderLock> lock_game_folder(const PluginPaths& paths);

// Whether the lock file said, when the lock was taken, that its last holder never let go
// (killed in the middle of an operation). The caller holds the lock.
bool last_lock_holder_was_killed();

}  // namespace xybox
