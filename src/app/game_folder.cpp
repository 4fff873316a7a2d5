// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/game_folder.h"

#include <atomic>
#include <mutex>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/ini_file.h"
#include "app/plugin_migration.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/ui.h"
#include "plugins/pages/installed_list.h"
#include "plugins/transaction/game_transaction.h"
#include "util/codepage.h"
#include "util/text.h"

namespace xybox {
namespace {

constexpr const char* kSection = "Wot_CN";
constexpr const char* kKey = "WotPath";
constexpr const char* kPrefixKey = "Prefix";

// Serialises whole applications of a game folder (the start-up worker's saved folder against a
// folder the user chooses meanwhile) and every switch of the Wine prefix. Readers of AppPaths
// never take it: they only wait for the short commit under the AppPaths mutex. Nothing that
// waits for another thread (a ui call above all) may run while it is held.
std::mutex g_apply_mutex;
// Counts applications, so that a thread showing the folder can tell that a later one came in
// while it was showing and show again: the last application is what stays on screen.
std::atomic<unsigned long> g_generation{0};

std::mutex g_hook_mutex;
std::function<void()> g_archive_hook;

// Makes `prefix` the prefix in use unless one is pinned. The program's own folder stays where it
// is on the host; only its program path may change with the drives, so it is mapped again.
// Called with g_apply_mutex held.
bool take_prefix_locked(const std::string& prefix) {
    if (fs::wine_prefix_pinned())
        return fs::wine_prefix() == prefix;
    // Taken again even when it is the one in use: its drive links are read afresh (a prefix
    // that did not exist yet when the box started has its drives now).
    const std::string program_dir = app_paths().program_dir;
    std::string moved;
    if (!program_dir.empty()) {
        const std::string host = fs::to_host(program_dir);
        moved = host.empty() ? std::string() : fs::Drives(prefix).to_program(host);
        if (moved.empty())
            return false;  // config.ini and the downloads would be out of reach
        // Only a drive root keeps its backslash, as when the folder was first given.
        while (moved.size() > 3 && moved.back() == '\\')
            moved.pop_back();
    }
    if (!fs::choose_wine_prefix(prefix))
        return false;
    if (!moved.empty() && moved != program_dir)
        set_program_dir(moved);
    return true;
}

// Shows the applied folder and its version on the settings page, again if another application
// committed meanwhile. Runs without g_apply_mutex.
void show_applied_folder() {
    auto& ui = ui::current();
    for (;;) {
        const unsigned long shown = g_generation.load();
        const AppPaths p = app_paths();
        ui.set_text(ui::kMain, forms::kGamePathEdit, p.game_dir);
        ui.set_text(ui::kMain, forms::kGameVersionLabel, "游戏版本号：" + p.game_version);
        if (g_generation.load() == shown)
            return;
    }
}

// set_game_folder, in `prefix` when one is given. False when that prefix cannot be taken.
bool apply_game_folder(std::string_view path_in, const std::string* prefix) {
    const std::string path(path_in);  // the caller's text may be a field we are about to replace
    PluginPaths applied;
    {
        std::lock_guard apply(g_apply_mutex);
        if (prefix != nullptr && !take_prefix_locked(*prefix))
            return false;

        AppPaths next = app_paths();
        next.game_dir = path;

        ensure_directory_in(2, next.game_dir, "\\res_xyBox");
        ensure_directory_in(2, next.game_dir, "\\res_xyBox\\pic");
        ensure_directory_in(2, next.game_dir, "\\res_xyBox\\temp");
        ensure_directory_in(1, next.program_dir, "\\已下载目录");
        // A Windows path alone does not say where it failed: name the prefix whose drives it took.
        if (!directory_exists(next.game_dir + "\\res_xyBox"))
            append_error_log("游戏目录所在的Wine前缀【" + fs::wine_prefix() + "】");

        next.box_dir = path + "\\res_xyBox";
        next.box_pic_dir = next.box_dir + "\\pic";
        next.plugin_list_file = next.box_dir + "\\ModList.xml";
        next.box_temp_dir = next.box_dir + "\\temp";
        next.game_version = read_version_xml(path);
        // A version file that names no plain version leaves the version unknown, as a missing
        // one does; the log says which file it was.
        if (next.game_version.empty() && file_exists(path + "\\version.xml"))
            append_error_log("游戏版本号无法识别，按未知版本处理：" + path + "\\version.xml");
        next.res_mods_dir = path + "\\res_mods";
        commit_game_paths(next);
        ++g_generation;

        save_game_folder(path);
        if (prefix != nullptr && !fs::wine_prefix_pinned()) {
            const std::string in_use = fs::wine_prefix();
            if (read_saved_wine_prefix() != in_use) {
                IniFile{}.write_string(settings_file(), kWineSection, kPrefixKey, in_use);
                append_error_log("游戏目录所在的Wine前缀【" + in_use + "】");
            }
        }
        applied = PluginPaths{next.game_dir,     next.box_dir,          next.box_pic_dir,
                              next.box_temp_dir, next.plugin_list_file, next.res_mods_dir,
                              next.game_version};
    }

    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_archive_hook;
    }
    if (hook)
        hook();

    show_applied_folder();

    // Whatever a killed run left in this folder (a half-placed plugin, staging folders,
    // temporary files) is dealt with now, unless another process is busy with it. It may ask the
    // user something, so it too runs without the lock.
    recover_game_folder_if_idle(applied);
    // After a patch the plugins lie in the old version's folders, where the game no longer looks.
    // The player was told how it went; applying the folder goes on either way.
    (void)offer_plugin_migration(applied);
    // The "管理" page may have been opened before the folder was known (the start-up still
    // looking for the game): it shows this folder's plugins now, not an empty list.
    if (ui::current().current_page(ui::kMain, forms::kPages) == forms::kManagePage)
        refresh_plugin_list();
    return true;
}

}  // namespace

void set_archive_library_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_archive_hook = std::move(hook);
}

std::string read_version_xml(std::string_view folder) {
    auto bytes = fs::read_file(std::string(folder) + "\\version.xml", fs::FileKind::Settings);
    if (!bytes)
        return {};
    // The file's bytes are taken as they are; whatever encoding it was written in, the result
    // must be well-formed text before it reaches a label or a path.
    std::string version =
        codepage::sanitize_utf8(text_between(*bytes, "<version> v.", " #", 1, true));
    // The version names the folders the box writes into and deletes from. Anything else than a
    // plain version name ("1.10.0.4") could lead out of the game folder ("..\..\x"), so the
    // version counts as unknown, as when the file is missing.
    return is_plain_version_name(version) ? version : std::string();
}

void restore_saved_wine_prefix() {
    if (fs::wine_prefix_pinned())
        return;
    const std::string saved = read_saved_wine_prefix();
    if (saved.empty() || saved == fs::wine_prefix() || !fs::looks_like_wine_prefix(saved))
        return;  // a prefix deleted since is not brought back to life as an empty table
    std::lock_guard apply(g_apply_mutex);
    take_prefix_locked(saved);
}

std::string read_saved_game_folder() {
    restore_saved_wine_prefix();
    return IniFile{}.read_path(settings_file(), kSection, kKey);
}

void save_game_folder(std::string_view path) {
    IniFile{}.write_string(settings_file(), kSection, kKey, path);
}

std::string read_saved_wine_prefix() {
    return IniFile{}.read_path(settings_file(), kWineSection, kPrefixKey);
}

void set_game_folder(std::string_view path) {
    apply_game_folder(path, nullptr);
}

bool set_game_folder_in_prefix(std::string_view path, const std::string& host_prefix) {
    return apply_game_folder(path, &host_prefix);
}

}  // namespace xybox
