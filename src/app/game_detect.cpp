#include "app/game_detect.h"

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/game_folder.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "util/codepage.h"
#include "util/files.h"
#include "util/text.h"

namespace xybox {
namespace {

constexpr const char* kGameCenterKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\360 Wargaming Game Center";

// Installers usually write DisplayIcon as a quoted path, optionally followed by an icon index
// ("\"C:\WGC\wgc.exe\",0"). Left quoted, the folder taken from it starts with a quote and no file
// in it can be read, so the quotes (and what follows the closing one) are dropped first.
std::string_view unquote_icon_path(std::string_view value) {
    if (!value.starts_with('"'))
        return value;
    value.remove_prefix(1);
    return value.substr(0, value.find('"'));
}

void refuse(std::string_view text) {
    ui::Message m;
    m.text = std::string(text);
    m.icon = ui::Icon::Exclamation;
    ui::current().message_box(m);
}

}  // namespace

std::string find_game_folder_from_game_center() {
    std::string icon =
        registry::read_string(registry::Root::CurrentUser, kGameCenterKey, "DisplayIcon");
    std::string_view path = unquote_icon_path(icon);
    if (path.empty())
        return {};
    // The file name is matched as the game center writes it; other spellings are not its record.
    size_t at = path.find("wgc.exe");
    if (at == std::string_view::npos)
        return {};
    auto prefs = fs::read_file(std::string(path.substr(0, at)) + "preferences.xml");
    if (!prefs)
        return {};
    return codepage::sanitize_utf8(text_between(*prefs, "<working_dir>", "</working_dir>"));
}

void detect_game_folder() {
    std::string folder = find_game_folder_from_game_center();
    if (!folder.empty()) {
        set_game_folder(folder);
        return;
    }
    auto& ui = ui::current();
    ui.select_page(ui::kMain, forms::kPages, forms::kSettingsPage);
    ui.inform("自动获取游戏目录失败，请手动选择游戏目录！");
}

std::string browse_for_folder(std::string_view title, std::string_view initial) {
    return ui::current().pick_folder(title.empty() ? "请选择一个文件夹" : title, initial,
                                     ui::kMain);
}

bool apply_chosen_game_folder(std::string_view folder) {
    const std::string f(folder);
    // A folder holding both files is the other service's client, so this test comes first.
    if (file_exists(f + "\\lgc_api.exe")) {
        refuse("不支持俄服，请重新选择！");
        return false;
    }
    if (file_exists(f + "\\version.xml")) {
        set_game_folder(f);
        return true;
    }
    refuse("游戏路径不正确，请重新选择！");
    return false;
}

void choose_game_folder() {
    std::string folder = browse_for_folder("选择坦克世界游戏目录", "");
    if (folder.empty())
        return;
    apply_chosen_game_folder(folder);
}

void open_game_folder() {
    std::string game_dir = app_paths().game_dir;
    if (!game_dir.empty())
        shell_open_file(game_dir, "", 0);
}

}  // namespace xybox
