// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/account_handlers.h"

#include "account/login.h"
#include "account/member_session.h"
#include "account/profile.h"
#include "account/registration.h"

namespace xybox::account {

// Any non-empty status counts, not only "ok": a session whose last site report was an error text
// still opens the user-information window, not the login window.
void open_member_window() {
    ui::Ui& ui = ui::current();
    if (!member_session().status.empty())
        ui.open_window(ui::kUserInfo, true, ui::kMain);
    else
        ui.open_window(ui::kLogin, true, ui::kMain);
}

void register_account_handlers(ui::Ui& ui) {
    register_login_handlers(ui);
    register_registration_handlers(ui);
    register_profile_handlers(ui);
    // Each click calls open_member_window, so the session copy is read again at click time.
    ui.on(ui::kMain, kMemberLabel, ui::EventKind::Clicked,
          [](ui::Event&) { open_member_window(); });
}

}  // namespace xybox::account
