// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/game_detect.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_set>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/game_folder.h"
#include "app/ini_file.h"
#include "managers/bottles_list.h"
#include "managers/heroic_games.h"
#include "managers/lutris_games.h"
#include "managers/steam_library.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "util/codepage.h"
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

managers::ManagedPrefix plain(const std::string& prefix) {
    return managers::ManagedPrefix{prefix, managers::Owner::Wine, "", "", false};
}

// The owner remembered with the prefix in config.ini; owner Wine when none is.
managers::ManagedPrefix saved_owner() {
    const IniFile ini;
    const std::string file = settings_file();
    auto read = [&](const char* key) { return ini.read_path(file, kWineSection, key); };
    managers::ManagedPrefix m = plain(read("Prefix"));
    const auto owner = managers::owner_from_name(read("Owner"));
    if (!owner)
        return m;
    m.owner = *owner;
    switch (m.owner) {
        case managers::Owner::Steam:
            m.id = read("AppId");
            break;
        case managers::Owner::Lutris:
            m.id = read("Slug");
            break;
        case managers::Owner::Bottles:
            m.id = read("Bottle");
            break;
        default:
            break;
    }
    m.runner = read("Runner");
    m.flatpak = read("Flatpak") == "1";
    return m;
}

void refuse(std::string_view text) {
    ui::Message m;
    m.text = std::string(text);
    m.icon = ui::Icon::Exclamation;
    ui::current().message_box(m);
}

// Applies a checked folder. One picked inside another prefix is a path of that prefix: the box
// takes it, so that the game and the box see the same drives (and launching runs in it).
void apply_in_its_prefix(const std::string& folder) {
    if (!fs::wine_prefix_pinned()) {
        const std::string host = fs::to_host(folder);
        std::vector<std::string> known{fs::wine_prefix()};
        for (managers::ManagedPrefix& p : detection_prefixes())
            known.push_back(std::move(p.prefix));
        const std::string prefix = host.empty() ? "" : fs::prefix_of_host_path(host, known);
        if (!prefix.empty()) {
            // In the prefix in use the folder stays as the user gave it.
            const std::string path =
                prefix == fs::wine_prefix() ? folder : fs::Drives(prefix).to_program(host);
            if (!path.empty() && set_game_folder_in_prefix(path, prefix)) {
                remember_prefix_owner(owner_of_prefix(prefix));
                return;
            }
        }
    }
    set_game_folder(folder);
}

}  // namespace

std::string find_game_folder_in(const fs::Drives& drives) {
    std::string icon = registry::read_string_in(drives.prefix(), registry::Root::CurrentUser,
                                                kGameCenterKey, "DisplayIcon");
    std::string_view path = unquote_icon_path(icon);
    if (path.empty())
        return {};
    // The file name is matched as the game center writes it; other spellings are not its record.
    size_t at = path.find("wgc.exe");
    if (at == std::string_view::npos)
        return {};
    auto prefs = drives.read_file(std::string(path.substr(0, at)) + "preferences.xml",
                                  fs::FileKind::Settings);
    if (!prefs)
        return {};
    return codepage::sanitize_utf8(text_between(*prefs, "<working_dir>", "</working_dir>"));
}

std::string find_game_folder_from_game_center() {
    return find_game_folder_in(fs::current_drives());
}

std::vector<managers::ManagedPrefix> managed_prefixes() {
    const managers::HomeDirs dirs = managers::HomeDirs::current();
    std::vector<managers::ManagedPrefix> out = managers::steam_prefixes(dirs);
    for (auto* reader :
         {&managers::lutris_prefixes, &managers::bottles_prefixes, &managers::heroic_prefixes})
        for (managers::ManagedPrefix& m : reader(dirs))
            out.push_back(std::move(m));
    return out;
}

namespace {

managers::ManagedPrefix owner_in(const std::vector<managers::ManagedPrefix>& records,
                                 const std::string& prefix) {
    for (const managers::ManagedPrefix& m : records)
        if (m.prefix == prefix || managers::same_folder(m.prefix, prefix)) {
            managers::ManagedPrefix found = m;
            found.prefix = prefix;  // as the caller names it: the drive table's own spelling
            return found;
        }
    return plain(prefix);
}

}  // namespace

managers::ManagedPrefix owner_of_prefix(const std::string& host_prefix) {
    return owner_in(managed_prefixes(), host_prefix);
}

managers::ManagedPrefix prefix_owner_in_use() {
    const std::string prefix = fs::wine_prefix();
    if (!fs::wine_prefix_pinned()) {
        managers::ManagedPrefix saved = saved_owner();
        if (saved.owner != managers::Owner::Wine &&
            (saved.prefix == prefix || managers::same_folder(saved.prefix, prefix))) {
            saved.prefix = prefix;
            return saved;
        }
    }
    // Remembered as nobody's, by a box that did not know the owners yet, or picked through
    // $WINEPREFIX: the records decide.
    return owner_of_prefix(prefix);
}

void remember_prefix_owner(const managers::ManagedPrefix& owner) {
    if (fs::wine_prefix_pinned() || app_paths().program_dir.empty())
        return;
    using managers::Owner;
    const IniFile ini;
    const std::string file = settings_file();
    auto id_for = [&owner](Owner which) { return owner.owner == which ? owner.id : std::string(); };
    const bool has_runner = owner.owner == Owner::Lutris || owner.owner == Owner::Heroic;
    const std::pair<const char*, std::string> keys[] = {
        {"Owner", std::string(managers::owner_name(owner.owner))},
        {"AppId", id_for(Owner::Steam)},
        {"Slug", id_for(Owner::Lutris)},
        {"Bottle", id_for(Owner::Bottles)},
        {"Runner", has_runner ? owner.runner : std::string()},
        {"Flatpak", owner.flatpak ? "1" : ""},
    };
    // Only what changes is written; keys of another owner are emptied, never left behind.
    for (const auto& [key, value] : keys)
        if (ini.read_string(file, kWineSection, key, "", 0) != value &&
            !ini.write_string(file, kWineSection, key, value))
            append_error_log(std::string("保存Wine前缀的") + key + "失败！");
}

std::vector<managers::ManagedPrefix> detection_prefixes() {
    std::vector<managers::ManagedPrefix> out;
    const std::vector<managers::ManagedPrefix> records = managed_prefixes();
    // A folder by its identity (one stat each, however many prefixes the records name); one that
    // cannot be looked at by its text.
    managers::FolderIds seen;
    std::unordered_set<std::string> seen_texts;
    auto add = [&](managers::ManagedPrefix m) {
        const std::optional<managers::FolderId> id = managers::folder_id(m.prefix);
        if (id ? !seen.insert(*id).second : !seen_texts.insert(m.prefix).second)
            return;
        out.push_back(std::move(m));
    };
    const std::string remembered = read_saved_wine_prefix();
    if (!remembered.empty() && fs::looks_like_wine_prefix(remembered))
        add(owner_in(records, remembered));
    for (const managers::ManagedPrefix& m : records)
        add(m);
    for (std::string& prefix : fs::usual_wine_prefixes())
        add(owner_in(records, prefix));
    return out;
}

void detect_game_folder() {
    if (fs::wine_prefix_pinned()) {
        std::string folder = find_game_folder_from_game_center();
        if (!folder.empty()) {
            set_game_folder(folder);
            return;
        }
    } else {
        struct Found {
            managers::ManagedPrefix prefix;
            std::string folder;
        };
        std::optional<Found> first, game;
        for (const managers::ManagedPrefix& prefix : detection_prefixes()) {
            const fs::Drives drives(prefix.prefix);
            std::string folder = find_game_folder_in(drives);
            if (folder.empty())
                continue;
            // A record left behind by an uninstalled game names a folder that is gone; a prefix
            // further down the list may hold the game itself.
            if (drives.is_file(folder + "\\version.xml")) {
                game = Found{prefix, std::move(folder)};
                break;
            }
            if (!first)
                first = Found{prefix, std::move(folder)};
        }
        if (!game)
            game = std::move(first);
        if (game && set_game_folder_in_prefix(game->folder, game->prefix.prefix)) {
            remember_prefix_owner(game->prefix);
            return;
        }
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
        apply_in_its_prefix(f);
        return true;
    }
    refuse("游戏路径不正确，请重新选择！");
    return false;
}

void choose_game_folder() {
    // The picker opens where the player's game is, or at the prefix's C: drive, where games are
    // installed; never in whatever folder the box happened to be started from.
    std::string initial = app_paths().game_dir;
    if (initial.empty() || !directory_exists(initial))
        initial = "C:\\";
    std::string folder = browse_for_folder("选择坦克世界游戏目录", initial);
    if (folder.empty())
        return;
    apply_chosen_game_folder(folder);
}

void apply_typed_game_folder(std::string_view typed) {
    std::string folder = trim_spaces(typed);
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    // Only a full path names a folder: a relative one would be taken from the box's own
    // working folder, which the player never sees.
    const bool full = folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
                      folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/');
    if (full && apply_chosen_game_folder(folder))
        return;
    if (!full)
        refuse("游戏路径不正确，请重新选择！");
    // The field shows the folder in use, not a refused one.
    ui::current().set_text(ui::kMain, forms::kGamePathEdit, app_paths().game_dir);
}

void open_game_folder() {
    std::string game_dir = app_paths().game_dir;
    if (!game_dir.empty())
        shell_open_file(game_dir, "", 0);
}

}  // namespace xybox
