// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The game's frame-rate limit, set in an override copy of the game's engine configuration in the
// override folder (res_mods\<version>\engine_config.xml). Setting a limit writes the number into
// the sixth child of the sixth child of the root element, creating the override from the template
// inside the tools data file when there is none; "还原" deletes the override so that the game's
// own setting applies again.
#include <string>
#include <string_view>

#include "util/outcome.h"

namespace xybox::ui {
class Ui;
}

namespace xybox {

// The element that holds the limit, in XmlTree's path notation.
inline constexpr const char* kFpsNodePath = "engine_config.xml/@6/@6";

// res_mods_dir + "\" + game version + "\engine_config.xml".
std::string engine_config_override();
// The override counts as present only when its text contains "engine_config.xml".
bool engine_config_override_present();

// Shows the limit (or "未设置") and enables "还原" only while an override is present; true then.
bool refresh_fps_display();
// The click of "确定": done with the status line's "设置成功！"; refused (the game kept running,
// no game folder, no value or one below 50, the folder busy or unwritable, no template in the
// tools data file: nothing shown) or failed ("设置失败！").
Outcome set_fps_limit();
// The click of "还原": done ("还原成功！"), refused (the folder busy or unwritable) or failed.
Outcome restore_fps_limit();
// The status label: visible, green on success, red on failure, with the text.
void show_fps_status(std::string_view text, bool success);
// Got focus of the limit box: "未设置" gives way to an empty box for typing.
void fps_edit_got_focus();

// The text of the element at `node_path` ("" when the file or the element is missing).
std::string read_xml_node_text(std::string_view file, std::string_view node_path);
// Sets the element's text and saves the file (declaring UTF-8, atomically); false when the file
// cannot be loaded, the element does not exist (it is not created) or the save fails.
bool write_xml_node_text(std::string_view file, std::string_view node_path, std::string_view text);

void register_fps_handlers(ui::Ui& ui);

}  // namespace xybox
