// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Wires the member windows: every handler of the login, registration and user-information
// windows, and the main window's member label.
#include "platform/ui.h"

namespace xybox::account {

// The member label's click: the user-information window while the site reported anything at
// all, else the login window; both modal and owned by the main window.
void open_member_window();

// Registers the handlers of the three member windows and the member label's click (which
// replaces any click handler registered on that label before).
void register_account_handlers(ui::Ui& ui);

}  // namespace xybox::account
