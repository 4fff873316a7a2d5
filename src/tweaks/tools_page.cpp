// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/tools_page.h"

#include "tweaks/currency.h"
#include "tweaks/effect_switches.h"
#include "tweaks/fps_limit.h"

namespace xybox {

// Hands the same ui to the effect-switch, frame-rate and currency registrations, in that order.
void register_tools_handlers(ui::Ui& ui) {
    register_effect_switch_handlers(ui);
    register_fps_handlers(ui);
    register_currency_handlers(ui);
}

}  // namespace xybox
