// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Form tables of the member windows: login, registration and user information. The application
// appends them to its own tables; control names are the ones the handlers use.
#include <vector>

#include "platform/ui.h"

namespace xybox::account_forms {

ui::WindowForm login_window();         // 341×199
ui::WindowForm registration_window();  // 507×340
ui::WindowForm user_info_window();     // 312×343
std::vector<ui::WindowForm> all();

}  // namespace xybox::account_forms
