// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The converter between yuan and the game's gold and silver, with the server's rates
// (BoxConfig: gold per yuan, silver per gold). Typing into any of the three boxes recomputes the
// other two. Only the box that has the keyboard focus starts a conversion: the texts a conversion
// sets raise the other boxes' text-changed events, and those must not convert back.
namespace xybox::ui {
class Ui;
}

namespace xybox {

void yuan_changed();
void gold_changed();
void silver_changed();

void register_currency_handlers(ui::Ui& ui);

}  // namespace xybox
