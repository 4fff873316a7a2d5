// SPDX-License-Identifier: GPL-3.0-or-later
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
//
// The rooms: folder_lock (the lock), transaction_journal (the journal file), placement (placing
// a package and undoing it), uninstall_plan (an uninstall's plan and its run), reinstall (an
// uninstall and an install as one), migration (every plugin's files and backups moved to the
// game's new version folder after a patch), leftover_sweep (finishing what a killed run left);
// transaction_files holds what they share. This file: the staging folders and the commits.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"
#include "plugins/transaction/transaction_error.h"

namespace xybox {

inline constexpr const char* kInstallFailedMessage = "安装失败，请重试！";
inline constexpr const char* kUninstallFailedMessage = "卸载失败，请重试！";

// Finishes what a killed or failed run left (from the journal) and removes leftover staging
// folders; when the lock's last holder was killed holding it, also the temporary files it may
// have left in the box folder, res_mods and mods. The caller holds the lock. Nullopt when no
// journal is left; otherwise why it could not be finished (also in the error log): the caller
// must not start an operation of its own, which would write over that journal.
// `finished_uninstall`, when set, receives the ID of an uninstall the journal finished.
std::optional<TransactionError> recover_game_folder(const PluginPaths& paths,
                                                    std::string* finished_uninstall = nullptr);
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

// Whether an entry at the top of a package is one the box places into the game folder: the
// folders res_mods and mods, in any letter case. Anything else a package carries (a version.xml
// beside them would change which folders the box writes into) is neither placed nor recorded.
bool is_placed_top_folder(std::string_view name);

// The files of an unpacked package below its res_mods and mods, relative to it, in the order the
// registry lists them.
std::vector<std::string> staged_files(std::string_view staging);
// The same order for a list the unpacker kept of what it wrote ("\"-separated, as on disk),
// each file once: what staged_files gives for that folder, without reading it back.
std::vector<std::string> in_listing_order(std::vector<std::string> files);

// Installs the unpacked package in `staging` as `record`: saves the record, places every file
// below its res_mods and mods (nothing else at its top), and removes the staging folder.
// `record.files` lists what the staging folder holds, in listing order; when it is empty the folder
// is read for it. On failure everything this install did is undone (files moved back, backups
// restored, record removed) and the error is returned; when a file cannot be put back, the record,
// the backups and the journal stay and the next run finishes the install instead. The caller holds
// the lock and has checked the package's layout.
//
// When the registry lists the ID already (a reinstall), the old record's uninstall and the new
// install are one transaction under one journal: a kill leaves the old plugin or the new one,
// never neither, and a failure before the new record is saved leaves the old one with its
// backups. The replaced records go to `replaced` (their pictures are the caller's).
std::optional<TransactionError> commit_install(const PluginPaths& paths, PluginRecord& record,
                                               std::string_view staging,
                                               std::vector<PluginRecord>* replaced = nullptr);

// One step of an uninstall, for the progress display: the entry and its number (from 1) of n.
using UninstallStep = std::function<void(const std::string& entry, int number, int count)>;

// Uninstalls the record at number `n` (from 1) of `records`, the registry file as the caller just
// read it; the file must still hold `record` there. Entries that are absolute or climb out of
// the game folder are never touched. The caller holds the lock. Nullopt when the record and its
// backups are gone; otherwise the first step that failed (a file that could not be put back,
// the journal, the registry): the record, the backups and the journal stay, nothing is lost,
// and the next operation tries again from the journal.
std::optional<TransactionError> commit_uninstall(const PluginPaths& paths,
                                                 const std::vector<PluginRecord>& records, int n,
                                                 const PluginRecord& record,
                                                 const UninstallStep& step);

}  // namespace xybox
