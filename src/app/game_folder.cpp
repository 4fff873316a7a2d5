#include "app/game_folder.h"

#include <mutex>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/ini_file.h"
#include "platform/fs.h"
#include "platform/ui.h"
#include "plugins/game_transaction.h"
#include "util/codepage.h"
#include "util/text.h"

namespace xybox {
namespace {

constexpr const char* kSettingsFile = "\\config.ini";
constexpr const char* kSection = "Wot_CN";
constexpr const char* kKey = "WotPath";

// Serialises whole applications of a game folder (the start-up worker's saved folder against a
// folder the user chooses meanwhile). Readers of AppPaths never take it: they only wait for the
// short commit under the AppPaths mutex, so a GUI-thread reader cannot block on an apply that is
// itself waiting for the GUI thread.
std::mutex g_apply_mutex;

std::mutex g_hook_mutex;
std::function<void()> g_archive_hook;

}  // namespace

void set_archive_library_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_archive_hook = std::move(hook);
}

std::string read_version_xml(std::string_view folder) {
    auto bytes = fs::read_file(std::string(folder) + "\\version.xml");
    if (!bytes)
        return {};
    // The file's bytes are taken as they are; whatever encoding it was written in, the result
    // must be well-formed text before it reaches a label or a path.
    return codepage::sanitize_utf8(text_between(*bytes, "<version> v.", " #", 1, true));
}

std::string read_saved_game_folder() {
    return IniFile{}.read_string(app_paths().program_dir + kSettingsFile, kSection, kKey, "", 0);
}

void save_game_folder(std::string_view path) {
    IniFile{}.write_string(app_paths().program_dir + kSettingsFile, kSection, kKey, path);
}

void set_game_folder(std::string_view path_in) {
    std::lock_guard apply(g_apply_mutex);
    const std::string path(path_in);  // the caller's text may be a field we are about to replace
    auto& ui = ui::current();

    ui.set_text(ui::kMain, forms::kGamePathEdit, path);

    AppPaths next = app_paths();
    next.game_dir = path;

    ensure_directory_in(2, next.game_dir, "\\res_xyBox");
    ensure_directory_in(2, next.game_dir, "\\res_xyBox\\pic");
    ensure_directory_in(2, next.game_dir, "\\res_xyBox\\temp");
    ensure_directory_in(1, next.program_dir, "\\已下载目录");

    {
        std::function<void()> hook;
        {
            std::lock_guard lock(g_hook_mutex);
            hook = g_archive_hook;
        }
        if (hook)
            hook();
    }

    next.box_dir = path + "\\res_xyBox";
    next.box_pic_dir = next.box_dir + "\\pic";
    next.plugin_list_file = next.box_dir + "\\ModList.xml";
    next.box_temp_dir = next.box_dir + "\\temp";
    next.game_version = read_version_xml(path);
    ui.set_text(ui::kMain, forms::kGameVersionLabel, "游戏版本号：" + next.game_version);
    next.res_mods_dir = path + "\\res_mods";
    commit_game_paths(next);

    save_game_folder(path);

    // Whatever a killed run left in this folder (a half-placed plugin, staging folders,
    // temporary files) is dealt with now, unless another process is busy with it.
    recover_game_folder_if_idle(PluginPaths{next.game_dir, next.box_dir, next.box_pic_dir,
                                            next.box_temp_dir, next.plugin_list_file,
                                            next.res_mods_dir, next.game_version});
}

}  // namespace xybox
