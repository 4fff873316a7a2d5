// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The eight visual-effect switches of the tools page. Switching one on unpacks its effect pack
// ("<code>.dat" inside the tools data file) and copies the pack's files into the game's override
// folder, listing each copied file in the effect's marker file; switching it off deletes exactly
// the listed files and the marker. The marker file is the switch's stored state.
//
// Marker file: res_xyBox\impact\<code>.info in the game folder, code page 936, one line per
// copied file, each the file's path relative to the override folder beginning with "\" and ended
// by CR LF. A file appears twice when the switch was switched on twice.
#include <array>
#include <string>
#include <string_view>

#include "util/outcome.h"

namespace xybox::ui {
class Ui;
}

namespace xybox {

struct EffectSwitch {
    const char* check_box;   // control name of the check box
    const char* label_name;  // control name of the caption beside it
    const char* label;       // the caption
    const char* code;        // effect code: the pack's and the marker file's name
};

// The rows in the order refresh_effect_switches sets them.
const std::array<EffectSwitch, 8>& effect_switches();
const EffectSwitch* find_effect_switch(std::string_view code);

// box_dir + "\impact\" + code + ".info".
std::string effect_marker_file(std::string_view code);

// Switching a pack on or off: done, refused (the game kept running, no game folder, the folder
// busy or unwritable) or failed (the tools data file or the pack could not be unpacked, a pack
// without files, a file or the marker that could not be written), with the message shown if any.
Outcome switch_effect_on(std::string_view code);
Outcome switch_effect_off(std::string_view code);
// The action behind the check box: refused while the game runs, else switch_effect_on/off.
Outcome switch_effect(const EffectSwitch& effect, bool on);
// Every check box shows whether its marker file exists.
void refresh_effect_switches();

// The click on a check box (which has already toggled it): switches on or off as the box now
// shows, unless the game runs; the box is not set again afterwards.
Outcome effect_switch_clicked(const EffectSwitch& effect);

void register_effect_switch_handlers(ui::Ui& ui);

}  // namespace xybox
