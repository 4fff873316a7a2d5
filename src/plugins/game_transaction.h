#pragma once
// Plugin operations as transactions on the game folder. This module is the only one that renames
// or deletes game files for install, uninstall, clearing and the tweaks:
//
//  - one operation at a time per game folder, across processes: an exclusive flock on
//    res_xyBox\xybox.lock, which dies with its process, so a crash never leaves it held (the
//    file carries a mark while held, so the next holder knows the last one was killed);
//  - an install unpacks into a staging folder of its own (res_xyBox\staging\<pid>-<n>, on the
//    game's file system), saves its record first, then places each file by rename, moving the
//    file it replaces into res_xyBox\backup\<ID>\<same relative path>;
//  - an uninstall unwinds that stack of versions: a file a later record still lists stays (and
//    the backup moves on to that record), otherwise the backup comes back or the file goes;
//  - a journal (res_xyBox\transaction.journal, written before the first change) lets the next
//    run finish whatever a killed run left half done.
//
// The invariant after a kill at any moment: the registry parses, every file a plugin brought is
// listed by a record, and uninstalling that record brings the folder back to what it was.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugin_context.h"
#include "plugins/plugin_registry.h"

namespace xybox {

inline constexpr const char* kOperationBusyMessage = "另一个插件操作正在进行，请稍后再试！";
inline constexpr const char* kInstallFailedMessage = "安装失败，请重试！";
inline constexpr const char* kLockFileName = "xybox.lock";

// The exclusive right to change one game folder's plugin state. Re-entrant on the thread that
// holds it (clearing applies the game folder again, which looks for leftovers).
class GameFolderLock {
  public:
    // Nullopt when another process, or another thread of this one, holds it, or when the lock
    // file cannot be made (no game folder).
    static std::optional<GameFolderLock> try_acquire(const PluginPaths& paths);

    GameFolderLock(GameFolderLock&& other) noexcept;
    GameFolderLock& operator=(GameFolderLock&& other) noexcept;
    GameFolderLock(const GameFolderLock&) = delete;
    GameFolderLock& operator=(const GameFolderLock&) = delete;
    ~GameFolderLock();

  private:
    GameFolderLock() = default;
    bool held_ = false;
};

// Takes the lock, or tells the user "另一个插件操作正在进行，请稍后再试！" and gives nullopt.
std::optional<GameFolderLock> lock_game_folder(const PluginPaths& paths);

// Finishes what a killed run left (from the journal) and removes leftover staging folders; when
// the lock's last holder was killed holding it, also the temporary files it may have left in
// the box folder, res_mods and mods. The caller holds the lock.
void recover_game_folder(const PluginPaths& paths);
// The same at a front end's start, when no other process is busy with the folder, and always
// looking for temporary files (a power cut leaves no sign of the run it ended).
void recover_game_folder_if_idle(const PluginPaths& paths);

// When the registry file is damaged, moves it aside and rebuilds it from the records that can be
// read, telling the user once: "插件列表文件已损坏，已保留副本：" and the kept copy's name. Does
// nothing while another process holds the game folder.
void check_registry(const PluginPaths& paths);

// A new, empty staging folder (program path) on the game's file system; "" when it cannot be made.
std::string new_staging_folder(const PluginPaths& paths);
// Removes a staging folder made above.
void remove_staging_folder(std::string_view staging);

// The files of an unpacked package, relative to it, in the order the registry lists them.
std::vector<std::string> staged_files(std::string_view staging);
// The same order for a list the unpacker kept of what it wrote ("\"-separated, as on disk),
// each file once: what staged_files gives for that folder, without reading it back.
std::vector<std::string> in_listing_order(std::vector<std::string> files);

// The plugin being committed failed: where and why, for the error log.
struct TransactionError {
    std::string path;     // program path
    std::string message;  // the system's error text
};

// Installs the unpacked package in `staging` as `record`: saves the record, places every file,
// and removes the staging folder. `record.files` lists what the staging folder holds, in listing
// order; when it is empty the folder is read for it. On failure everything this install
// did is undone (files moved back, backups restored, record removed) and the error is returned.
// The caller holds the lock and has checked the package's layout.
std::optional<TransactionError> commit_install(const PluginPaths& paths, PluginRecord& record,
                                               std::string_view staging);

// One step of an uninstall, for the progress display: the entry and its number (from 1) of n.
using UninstallStep = std::function<void(const std::string& entry, int number, int count)>;

// Uninstalls the record at number `n` (from 1) of `records`, the registry file as the caller just
// read it; the file must still hold `record` there. Entries that are absolute or climb out of
// the game folder are never touched. The caller holds the lock. False when the registry could
// not be saved (the record stays, nothing is lost).
bool commit_uninstall(const PluginPaths& paths, const std::vector<PluginRecord>& records, int n,
                      const PluginRecord& record, const UninstallStep& step);

}  // namespace xybox
