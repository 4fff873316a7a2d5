// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/fps_limit.h"
#include "platform/files.h"

#include "formats/xml_tree.h"
#include "platform/fs.h"
#include "platform/ui.h"
#include "plugins/pages/unpacking.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/transaction/folder_lock.h"
#include "plugins/transaction/game_transaction.h"
#include "tweaks/number_text.h"
#include "tweaks/tools_data.h"
#include "tweaks/tools_forms.h"
#include "tweaks/tweaks_context.h"

namespace xybox {
namespace {

namespace tf = tools_forms;

constexpr const char* kNotSet = "未设置";

// The status line shows the outcome's message, green when done, red otherwise.
Outcome show_fps_outcome(Outcome outcome) {
    show_fps_status(outcome.message, outcome.ok());
    return outcome;
}

// The first limit: the template from the tools data file gets the value while it still lies in a
// staging folder of its own, and only then is moved into the override folder, so the override
// appears whole or not at all; a template the value cannot go into, or a move that fails, leaves
// the override folder as it was and says so. Without a template, or with a foreign file of the
// override's name (a move never replaces: that file stays the user's), nothing is said.
Outcome create_fps_override(const std::string& override_file, const std::string& value) {
    const std::string staging = new_staging_folder(plugin_paths());
    if (staging.empty())
        return Outcome::failed(Why::FolderUnwritable);
    // The whole tools data file is unpacked; only the template is wanted, and whether it is
    // there afterwards (read below) decides, whatever became of the rest.
    (void)unpack_data_file(tools_data_file(), staging);
    const std::string staged = staging + "\\engine_config.xml";
    const std::optional<std::string> text = fs::read_file(staged, fs::FileKind::Settings);
    if (!text || text->find("engine_config.xml") == std::string::npos || fs::stat(override_file)) {
        remove_staging_folder(staging);
        return Outcome::refused(Why::NotFound);
    }
    bool ok = write_xml_node_text(staged, kFpsNodePath, value) && !fs::stat(override_file) &&
              fs::rename(staged, override_file);
    if (ok)
        fs::sync_folder_of_host(fs::to_host(override_file));
    remove_staging_folder(staging);
    return show_fps_outcome(ok ? Outcome::done("设置成功！")
                               : Outcome::failed(Why::FolderUnwritable, "设置失败！"));
}

}  // namespace

std::string engine_config_override() {
    return override_folder() + "\\engine_config.xml";
}

bool engine_config_override_present() {
    std::optional<std::string> text =
        fs::read_file(engine_config_override(), fs::FileKind::Settings);
    return text && text->find("engine_config.xml") != std::string::npos;
}

bool refresh_fps_display() {
    ui::Ui& ui = ui::current();
    if (!engine_config_override_present()) {
        ui.set_text(ui::kMain, tf::kFpsEdit, kNotSet);
        ui.set_enabled(ui::kMain, tf::kFpsRestore, false);
        return false;
    }
    const std::int32_t value =
        text_to_int(read_xml_node_text(engine_config_override(), kFpsNodePath));
    ui.set_text(ui::kMain, tf::kFpsEdit, std::to_string(value));
    ui.set_enabled(ui::kMain, tf::kFpsRestore, true);
    return true;
}

Outcome set_fps_limit() {
    if (!plugin_confirm_game_closed())
        return Outcome::refused(Why::GameRunning);
    ui::Ui& ui = ui::current();
    const auto tell = [&ui](Outcome outcome) {
        ui.inform(outcome.message);
        return outcome;
    };
    if (plugin_paths().game_dir.empty()) {
        ui.select_page(ui::kMain, tf::kPages, tf::kSettingsPage);
        return tell(Outcome::refused(Why::NoGameFolder, "请选择游戏目录！"));
    }
    const std::string typed = ui.text(ui::kMain, tf::kFpsEdit);
    if (typed.empty() || typed == kNotSet)
        return tell(Outcome::refused(Why::Invalid, "请输入FPS值！"));
    if (text_to_int(typed) < 50)
        return tell(Outcome::refused(Why::Invalid, "游戏帧数限制不可小于50！"));

    Result<GameFolderLock> lock = lock_game_folder(plugin_paths());
    if (!lock)
        return lock.error();
    const std::string override_file = engine_config_override();
    const std::string value = std::to_string(text_to_int(ui.text(ui::kMain, tf::kFpsEdit)));
    if (!engine_config_override_present()) {
        const Outcome created = create_fps_override(override_file, value);
        refresh_fps_display();
        return created;
    }
    const Outcome written =
        show_fps_outcome(write_xml_node_text(override_file, kFpsNodePath, value)
                             ? Outcome::done("设置成功！")
                             : Outcome::failed(Why::FolderUnwritable, "设置失败！"));
    refresh_fps_display();
    return written;
}

Outcome restore_fps_limit() {
    Result<GameFolderLock> lock = lock_game_folder(plugin_paths());
    if (!lock)
        return lock.error();
    const std::string override_file = engine_config_override();
    const Outcome removed = show_fps_outcome(
        fs::remove_file(override_file)
            ? Outcome::done("还原成功！")
            : Outcome::failed(Why::FolderUnwritable, "还原失败！请手动删除：" + override_file));
    refresh_fps_display();
    return removed;
}

void show_fps_status(std::string_view text, bool success) {
    ui::Ui& ui = ui::current();
    ui.set_visible(ui::kMain, tf::kFpsStatus, true);
    ui.set_text_color(ui::kMain, tf::kFpsStatus, success ? ui::rgb(0, 128, 0) : ui::rgb(255, 0, 0));
    ui.set_text(ui::kMain, tf::kFpsStatus, text);
}

void fps_edit_got_focus() {
    ui::Ui& ui = ui::current();
    if (ui.text(ui::kMain, tf::kFpsEdit) == kNotSet)
        ui.set_text(ui::kMain, tf::kFpsEdit, "");
}

std::string read_xml_node_text(std::string_view file, std::string_view node_path) {
    XmlTree tree;
    if (!load_xml_file(tree, file, fs::FileKind::Settings))
        return {};
    return tree.xml_get_value(node_path).value_or(std::string());
}

bool write_xml_node_text(std::string_view file, std::string_view node_path, std::string_view text) {
    XmlTree tree;
    return load_xml_file(tree, file, fs::FileKind::Settings) &&
           tree.xml_set_value(node_path, text) && save_xml_file(tree, file, "UTF-8");
}

void register_fps_handlers(ui::Ui& ui) {
    // The status line or a message box told the player how it went.
    ui.on(ui::kMain, tf::kFpsSet, ui::EventKind::Clicked,
          [](ui::Event&) { (void)set_fps_limit(); });
    ui.on(ui::kMain, tf::kFpsRestore, ui::EventKind::Clicked,
          [](ui::Event&) { (void)restore_fps_limit(); });
    ui.on(ui::kMain, tf::kFpsEdit, ui::EventKind::GotFocus,
          [](ui::Event&) { fps_edit_got_focus(); });
}

}  // namespace xybox
