// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window's own behaviour: the navigation column, the title strip buttons, and the
// steps that complete the start-up once the server's parameters were accepted.
#include <functional>
#include <string_view>

#include "platform/ui.h"

namespace xybox {

// What opening a page or leaving the program sets off in other features. Features that are not
// wired yet leave their hook empty.
struct MainWindowHooks {
    std::function<void()> manage_page_opened;    // refresh the installed-plugin list
    std::function<void()> tools_page_opened;     // provision the tools page
    std::function<void()> refresh_member_state;  // ask the site who is logged in
    std::function<void()> login_label_clicked;   // open the login or user-information window
    std::function<void()> shutting_down;         // release what the features hold
};
void set_main_window_hooks(MainWindowHooks hooks);

// Unchecks every navigation button, checks the clicked one and shows page `index`.
void select_page(int index, std::string_view clicked_button);

// Registers the handlers of the navigation buttons, the title strip and the window's background.
void install_main_window_handlers(ui::Ui& ui);

// Start-up completion on the start-up worker: navigation buttons toggle, the saved game folder is
// applied (or one detected), the start button follows a running client, the member state is read.
void finish_startup();

}  // namespace xybox
