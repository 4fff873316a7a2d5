// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/clearing.h"

#include "platform/files.h"
#include "platform/fs.h"
#include "platform/ui.h"
#include "plugins/pages/installed_list.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"
#include "plugins/transaction/folder_lock.h"
#include "plugins/transaction/game_transaction.h"

namespace xybox {
namespace {

namespace pf = plugin_forms;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    size_t i = 0;
    while ((i = s.find(from, i)) != std::string::npos) {
        s.replace(i, from.size(), to);
        i += to.size();
    }
}

void collapse_separators(std::string& s) {
    while (s.find("\\\\") != std::string::npos)
        replace_all(s, "\\\\", "\\");
    while (s.find("//") != std::string::npos)
        replace_all(s, "//", "/");
}

void empty_box_folder(const std::string& folder) {
    if (!is_safe_folder_path(folder + "\\", true))
        return;
    const std::optional<std::vector<fs::Entry>> entries = fs::list_dir(folder);
    if (!entries)
        return;
    for (const fs::Entry& e : *entries) {
        const std::string path = folder + "\\" + e.name;
        if (e.is_dir && !e.is_link)
            delete_tree(path);
        else if (e.name != kLockFileName)
            fs::remove_file(path);
    }
}

}  // namespace

bool is_safe_folder_path(std::string_view path, bool refuse_drive_root) {
    std::string p(path);
    collapse_separators(p);
    if (p.empty())
        return false;
    const char first = p[0];
    const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    if (!letter)
        return false;
    if (p.find(":\\") == std::string::npos && p.find(":/") == std::string::npos)
        return false;
    if (refuse_drive_root) {
        collapse_separators(p);
        if (p.size() == 3)
            return false;
    }
    return true;
}

void reset_folder(std::string_view folder) {
    std::string f(folder);
    if (f.empty() || f.back() != '\\')
        f.push_back('\\');
    if (!is_safe_folder_path(f, true) || !directory_exists(f))
        return;
    delete_tree(f);
    create_directory_chain(f);
}

std::string script_folder_path() {
    return plugin_paths().game_dir + "\\res\\scripts";
}

Outcome run_cleaner_script() {
    if (!file_exists(kB4itCleanerScript))
        return Outcome::refused(Why::NotFound);
    Result<GameFolderLock> lock = lock_game_folder(plugin_paths());
    if (!lock)
        return lock.error();
    shell_open_file(kB4itCleanerScript, "", 1);
    return Outcome::done();
}

Outcome clear_script_folder() {
    const std::string folder = script_folder_path();
    if (!directory_exists(folder))
        return Outcome::done();
    Result<GameFolderLock> lock = lock_game_folder(plugin_paths());
    if (!lock)
        return lock.error();
    if (!delete_tree(folder)) {
        Outcome failed = Outcome::failed(Why::FolderUnwritable, "清理 " + folder + " 目录失败！");
        ui::current().inform(failed.message);
        return failed;
    }
    return Outcome::done();
}

Outcome clear_all_plugins() {
    ui::Ui& u = ui::current();
    if (plugin_game_running()) {
        u.inform("请关闭游戏后再操作！");
        return Outcome::refused(Why::GameRunning, "请关闭游戏后再操作！");
    }
    ui::Message question;
    question.text =
        "本次操作会清空所有插件，包括其它盒子安装的插件以及自助安装的插件。 是否继续执行操作？ "
        "\r\n- <是> 继续操作 \r\n - <否> 取消操作 ";
    question.icon = ui::Icon::Question;
    question.buttons = ui::Buttons::YesNo;
    if (u.message_box(question) != ui::Answer::Yes)
        return Outcome::cancelled();

    const PluginPaths paths = plugin_paths();
    const std::string res_mods = paths.game_dir + "\\res_mods";
    const std::string mods = paths.game_dir + "\\mods";
    if (paths.game_dir.empty() || !directory_exists(res_mods) || !directory_exists(mods)) {
        u.inform("执行错误，未发现插件目录！");
        return Outcome::refused(paths.game_dir.empty() ? Why::NoGameFolder : Why::NotFound,
                                "执行错误，未发现插件目录！");
    }
    Result<GameFolderLock> lock = lock_game_folder(paths);
    if (!lock)
        return lock.error();
    // The version folder is where the game reads modifications from; an unknown version, or
    // one that names no folder inside the game folder, leaves just the emptied folder.
    const std::string res_mods_version = version_folder_in_game(paths, "res_mods");
    const std::string mods_version = version_folder_in_game(paths, "mods");
    reset_folder(res_mods);
    if (!res_mods_version.empty())
        create_directory_chain(res_mods_version);
    // The box folder is emptied rather than deleted: its lock file, held right now, must stay
    // the one that every other process locks.
    empty_box_folder(paths.game_dir + "\\res_xyBox");
    reset_folder(mods);
    if (!mods_version.empty())
        create_directory_chain(mods_version);
    // A missing cleaner script is nothing to report here; a script folder that stays is.
    (void)run_cleaner_script();
    const Outcome scripts = clear_script_folder();
    plugin_set_game_folder(paths.game_dir);
    // The registry file is gone: a tree still held in memory would bring its records back with
    // the next save, and rows still on screen would offer them for uninstall.
    with_registry([](XmlTree& tree) { tree.xml_discard(); });
    refresh_plugin_list();
    u.inform("全部插件清空完成！");
    return scripts.ok() ? Outcome::done("全部插件清空完成！") : scripts;
}

void register_clearing_handlers(ui::Ui& u) {
    // Each action tells the user how it went.
    auto clear_all = [](ui::Event&) { (void)clear_all_plugins(); };
    u.on(ui::kMain, pf::kClearAllButton, ui::EventKind::Clicked, clear_all);
    u.on(ui::kMain, pf::kClearAllLink, ui::EventKind::Clicked, clear_all);
    u.on(ui::kMain, pf::kClearB4itButton, ui::EventKind::Clicked,
         [](ui::Event&) { (void)run_cleaner_script(); });
    u.on(ui::kMain, pf::kClearScriptFolderButton, ui::EventKind::Clicked,
         [](ui::Event&) { (void)clear_script_folder(); });
}

}  // namespace xybox
