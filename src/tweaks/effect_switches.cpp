// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/effect_switches.h"

#include <optional>
#include <vector>

#include "platform/fs.h"
#include "platform/ui.h"
#include "plugins/archive_extraction.h"
#include "plugins/clearing.h"
#include "plugins/game_transaction.h"
#include "plugins/plugin_context.h"
#include "tweaks/tools_data.h"
#include "tweaks/tools_forms.h"
#include "tweaks/tweaks_context.h"
#include "util/codepage.h"
#include "util/files.h"

namespace xybox {
namespace {

constexpr std::array<EffectSwitch, 8> kSwitches = {{
    {"选择框_减少高清细节", "透明标签_减少高清细节", "减少高清细节", "xj"},
    {"选择框_关闭残骸烟雾", "透明标签_关闭残骸烟雾", "关闭残骸烟雾", "ch"},
    {"选择框_关闭尾气", "透明标签_关闭尾气", "关闭坦克尾气", "wq"},
    {"选择框_关闭云彩", "透明标签_关闭云彩", "关闭天空白云", "yun"},
    {"选择框_关闭炮弹爆炸特效", "透明标签_关闭炮弹爆炸特效", "关闭炮弹爆炸特效", "bz"},
    {"选择框_关闭坦克命中特效", "透明标签_关闭坦克命中特效", "关闭坦克命中特效", "mz"},
    {"选择框_关闭炮口火焰烟雾", "透明标签_关闭炮口火焰烟雾", "关闭炮口火焰烟雾", "pk"},
    {"选择框_关闭坦克击毁特效", "透明标签_关闭坦克击毁特效", "关闭击毁特效", "jh"},
}};

// Entries of a marker file: CR LF separated, no empty entry after a final CR LF.
std::vector<std::string> marker_entries(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

}  // namespace

const std::array<EffectSwitch, 8>& effect_switches() {
    return kSwitches;
}

const EffectSwitch* find_effect_switch(std::string_view code) {
    for (const EffectSwitch& s : kSwitches)
        if (code == s.code)
            return &s;
    return nullptr;
}

std::string effect_marker_file(std::string_view code) {
    return plugin_paths().box_dir + "\\impact\\" + std::string(code) + ".info";
}

void switch_effect_on(std::string_view code) {
    if (!plugin_confirm_game_closed())
        return;
    ui::Ui& ui = ui::current();
    if (plugin_paths().game_dir.empty()) {
        ui.select_page(ui::kMain, tools_forms::kPages, tools_forms::kSettingsPage);
        ui.inform("请选择游戏目录！");
        return;
    }
    std::optional<GameFolderLock> lock = lock_game_folder(plugin_paths());
    if (!lock)
        return;
    ensure_tweaks_directory(1, "\\data\\temp");
    ensure_tweaks_directory(2, "\\res_xyBox\\impact");

    // The unpack folder is emptied first, and the pack gets a staging folder of its own: whatever
    // an earlier run left would otherwise be listed in this effect's marker file and copied into
    // the game with the pack, and a plugin install never shares the folder.
    const std::string unpack_dir = effects_unpack_dir();
    reset_folder(unpack_dir);

    const std::string data_file = tools_data_file();
    if (extract_archive(false, data_file, unpack_dir) != kExtractOk) {
        log_tweaks_error("解压：" + data_file + " 失败！");
        return;
    }
    const std::string staging = new_staging_folder(plugin_paths());
    if (staging.empty() ||
        extract_archive(false, unpack_dir + "\\" + std::string(code) + ".dat", staging) !=
            kExtractOk) {
        delete_tree(unpack_dir);
        remove_staging_folder(staging);
        return;
    }

    const std::vector<std::string> files = find_files(staging, "*.*", true, true);
    const std::string marker = effect_marker_file(code);
    std::string lines = fs::read_file(marker, fs::FileKind::Marker).value_or(std::string());
    for (const std::string& file : files) {
        // find_files puts "\" between the folder and what lies below it.
        lines += codepage::utf8_to_gb18030(std::string_view(file).substr(staging.size()));
        lines += "\r\n";
    }
    // One atomic write for all lines: a crash never leaves a marker that lists half a pack. A
    // pack that brought no file leaves no marker: the switch would read "on" with nothing on.
    if (!files.empty())
        fs::write_file_atomic(marker, lines);

    copy_folder(staging, override_folder());
    delete_tree(unpack_dir);
    remove_staging_folder(staging);
}

void switch_effect_off(std::string_view code) {
    if (!plugin_confirm_game_closed())
        return;
    std::optional<GameFolderLock> lock = lock_game_folder(plugin_paths());
    if (!lock)
        return;
    const std::string marker = effect_marker_file(code);
    const std::string text = codepage::gb18030_to_utf8(
        fs::read_file(marker, fs::FileKind::Marker).value_or(std::string()));
    const std::string folder = override_folder();
    for (const std::string& entry : marker_entries(text)) {
        // A line names a file below the override folder and begins with "\". Anything else
        // (a drive, a doubled separator, "..", no leading separator, which would glue onto the
        // folder's own name) could name a file elsewhere, so it is left alone.
        if (entry.size() < 2 || entry[0] != '\\')
            continue;
        if (!fs::is_contained_relative_path(std::string_view(entry).substr(1)))
            continue;
        fs::remove_file(folder + entry);
    }
    fs::remove_file(marker);
}

void refresh_effect_switches() {
    ui::Ui& ui = ui::current();
    for (const EffectSwitch& s : kSwitches)
        ui.set_checked(ui::kMain, s.check_box, file_exists(effect_marker_file(s.code)));
}

void effect_switch_clicked(const EffectSwitch& effect) {
    if (plugin_game_running())
        return;
    if (ui::current().checked(ui::kMain, effect.check_box))
        switch_effect_on(effect.code);
    else
        switch_effect_off(effect.code);
}

void register_effect_switch_handlers(ui::Ui& ui) {
    for (const EffectSwitch& s : kSwitches)
        ui.on(ui::kMain, s.check_box, ui::EventKind::Clicked,
              [&s](ui::Event&) { effect_switch_clicked(s); });
}

}  // namespace xybox
