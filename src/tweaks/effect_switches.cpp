// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/effect_switches.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/fs.h"
#include "platform/ui.h"
#include "plugins/pages/clearing.h"
#include "plugins/pages/unpacking.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/transaction/folder_lock.h"
#include "plugins/transaction/game_transaction.h"
#include "tweaks/tools_data.h"
#include "tweaks/tools_forms.h"
#include "tweaks/tweaks_context.h"
#include "util/codepage.h"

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

// Where a file of a pack waits beside its target until the whole pack is copied (and where a
// file it replaces waits until the pack is in): a name the leftover sweep of the next start
// removes, should the box be killed in between.
std::string aside_name(const std::string& target, const char* what) {
    const size_t sep = target.rfind('\\');
    return target.substr(0, sep + 1) + "." + target.substr(sep + 1) + ".xybox-tmp-effect-" + what;
}

std::string parent_of(const std::string& path) {
    const size_t sep = path.rfind('\\');
    return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

// What placing a pack changed, so that a failure can take it back.
struct Placement {
    std::vector<std::string> made_folders;                    // in the order they were made
    std::vector<std::string> waiting;                         // copies not renamed yet
    std::vector<std::pair<std::string, std::string>> placed;  // target, its old file aside ("")
};

// Makes `folder` and the folders above it that are missing, noting each one made.
bool make_folders(const std::string& folder, Placement& p) {
    if (directory_exists(folder))
        return true;
    const std::string parent = parent_of(folder);
    if (parent.empty() || parent.size() <= 2 || !make_folders(parent, p) || !fs::make_dir(folder))
        return false;
    p.made_folders.push_back(folder);
    return true;
}

// Copies the staged files into `folder`: first each beside its target, then, once every copy
// stands, each renamed over its target, a file it replaces kept aside until the end. "" when the
// pack is in; otherwise the path that could not be written, and `p` says what was done.
std::string place_pack(const std::string& staging, const std::vector<std::string>& files,
                       const std::string& folder, Placement& p) {
    std::vector<std::string> targets;
    for (const std::string& file : files) {
        // find_files puts "\" between the folder and what lies below it.
        targets.push_back(folder + file.substr(staging.size()));
        const std::string copy = aside_name(targets.back(), "new");
        if (!make_folders(parent_of(targets.back()), p) || !fs::copy_file(file, copy))
            return targets.back();
        p.waiting.push_back(copy);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        const std::string& target = targets[i];
        std::string old;
        if (std::optional<fs::Entry> e = fs::stat(target); e && !e->is_dir) {
            old = aside_name(target, "old");
            if (!fs::rename(target, old))
                return target;
        }
        if (!fs::rename(p.waiting[i], target)) {
            if (!old.empty())
                fs::rename(old, target);
            return target;
        }
        p.waiting[i].clear();
        p.placed.emplace_back(target, old);
    }
    for (const auto& [target, old] : p.placed)
        if (!old.empty())
            fs::remove_file(old);
    return {};
}

// Takes back a placement that failed: the copies go, replaced files come back, folders it made
// go when empty. False when a placed file could not be taken back.
bool undo_placement(const Placement& p) {
    for (const std::string& copy : p.waiting)
        if (!copy.empty())
            fs::remove_file(copy);
    bool all = true;
    for (auto it = p.placed.rbegin(); it != p.placed.rend(); ++it) {
        const auto& [target, old] = *it;
        const bool back = old.empty() ? fs::remove_file(target) : fs::rename(old, target);
        all = all && back;
    }
    for (auto it = p.made_folders.rbegin(); it != p.made_folders.rend(); ++it)
        fs::remove_dir(*it);
    return all;
}

// Switches the staged pack in as the plugin transaction installs: the marker, which is what
// "off" removes by, is written first, and the files are placed only once it is safely on disk.
// A failure takes back whatever was placed and the marker, and is told to the player.
Outcome switch_pack_in(std::string_view code, const std::string& staging,
                       const std::vector<std::string>& files) {
    ui::Ui& ui = ui::current();
    const auto tell = [&ui](Outcome outcome) {
        ui.inform(outcome.message, ui::Icon::Error);
        return outcome;
    };
    const std::string marker = effect_marker_file(code);
    // An existing marker that cannot be read would be overwritten without the files it lists,
    // which "off" could then never remove.
    std::optional<std::string> old = fs::read_file(marker, fs::FileKind::Marker);
    if (!old && fs::stat(marker))
        return tell(
            Outcome::failed(Why::FolderUnwritable, "开启特效失败，无法读取记录文件：" + marker));
    std::string lines = old.value_or(std::string());
    for (const std::string& file : files) {
        lines += codepage::utf8_to_gb18030(std::string_view(file).substr(staging.size()));
        lines += "\r\n";
    }
    // One atomic write for all lines: a crash never leaves a marker that lists half a pack.
    if (!fs::write_file_atomic(marker, lines))
        return tell(
            Outcome::failed(Why::FolderUnwritable, "开启特效失败，无法写入记录文件：" + marker));

    Placement placement;
    const std::string failed = place_pack(staging, files, override_folder(), placement);
    if (failed.empty())
        return Outcome::done();
    if (!undo_placement(placement)) {
        // The new marker stays: it lists what could not be taken back, so "off" removes it.
        return tell(Outcome::failed(
            Why::FolderUnwritable,
            "开启特效失败，无法写入文件：" + failed + "，部分文件未能撤回，请关闭此特效！"));
    }
    const bool marker_back =
        old ? fs::write_file_atomic(marker, *old) : (fs::remove_file(marker) || !fs::stat(marker));
    return tell(
        Outcome::failed(Why::FolderUnwritable,
                        "开启特效失败，无法写入文件：" + failed +
                            (marker_back ? std::string() : "，记录文件未能还原：" + marker)));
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

Outcome switch_effect_on(std::string_view code) {
    if (!plugin_confirm_game_closed())
        return Outcome::refused(Why::GameRunning);
    ui::Ui& ui = ui::current();
    if (plugin_paths().game_dir.empty()) {
        ui.select_page(ui::kMain, tools_forms::kPages, tools_forms::kSettingsPage);
        ui.inform("请选择游戏目录！");
        return Outcome::refused(Why::NoGameFolder, "请选择游戏目录！");
    }
    Result<GameFolderLock> lock = lock_game_folder(plugin_paths());
    if (!lock)
        return lock.error();
    ensure_tweaks_directory(1, "\\data\\temp");
    ensure_tweaks_directory(2, "\\res_xyBox\\impact");

    // The unpack folder is emptied first, and the pack gets a staging folder of its own: whatever
    // an earlier run left would otherwise be listed in this effect's marker file and copied into
    // the game with the pack, and a plugin install never shares the folder.
    const std::string unpack_dir = effects_unpack_dir();
    reset_folder(unpack_dir);

    const std::string data_file = tools_data_file();
    if (!unpack_data_file(data_file, unpack_dir).ok()) {
        log_tweaks_error("解压：" + data_file + " 失败！");
        return Outcome::failed(Why::NotFound, {}, "解压：" + data_file + " 失败！");
    }
    const std::string staging = new_staging_folder(plugin_paths());
    if (staging.empty() ||
        !unpack_data_file(unpack_dir + "\\" + std::string(code) + ".dat", staging).ok()) {
        delete_tree(unpack_dir);
        remove_staging_folder(staging);
        return Outcome::failed(Why::NotFound);
    }

    const std::vector<std::string> files = find_files(staging, "*.*", true, true);
    // A pack that brought no file leaves no marker: the switch would read "on" with nothing on.
    const Outcome switched =
        files.empty() ? Outcome::failed(Why::NotFound) : switch_pack_in(code, staging, files);
    delete_tree(unpack_dir);
    remove_staging_folder(staging);
    return switched;
}

Outcome switch_effect_off(std::string_view code) {
    if (!plugin_confirm_game_closed())
        return Outcome::refused(Why::GameRunning);
    Result<GameFolderLock> lock = lock_game_folder(plugin_paths());
    if (!lock)
        return lock.error();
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
    // The marker is what says "on": one that stays keeps the switch on.
    if (!fs::remove_file(marker) && fs::stat(marker))
        return Outcome::failed(Why::FolderUnwritable, {}, marker);
    return Outcome::done();
}

void refresh_effect_switches() {
    ui::Ui& ui = ui::current();
    for (const EffectSwitch& s : kSwitches)
        ui.set_checked(ui::kMain, s.check_box, file_exists(effect_marker_file(s.code)));
}

Outcome switch_effect(const EffectSwitch& effect, bool on) {
    if (plugin_game_running())
        return Outcome::refused(Why::GameRunning);
    return on ? switch_effect_on(effect.code) : switch_effect_off(effect.code);
}

Outcome effect_switch_clicked(const EffectSwitch& effect) {
    return switch_effect(effect, ui::current().checked(ui::kMain, effect.check_box));
}

void register_effect_switch_handlers(ui::Ui& ui) {
    // The player was told of every failure.
    for (const EffectSwitch& s : kSwitches)
        ui.on(ui::kMain, s.check_box, ui::EventKind::Clicked,
              [&s](ui::Event&) { (void)effect_switch_clicked(s); });
}

}  // namespace xybox
