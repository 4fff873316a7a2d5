// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box's start-up, shared by the desktop front end and the tests: every feature's handlers are
// registered, a second instance is refused, and the start-up worker brings in the server's
// parameters and the game folder while the window already serves the user.
#include <chrono>
#include <optional>
#include <string>

#include "platform/ui.h"

namespace xybox {

inline constexpr const char* kInstanceName = "卧槽既然是远山啊";

// The single-instance claim's name: kInstanceName, unless XYBOX_INSTANCE_NAME is set. Only the
// tests set it, so that they never meet the player's own box and the player's box never meets
// a test.
std::string instance_name();

// Connects the features to each other (plugin code reads the game folder through app, the
// main window's pages refresh their features) and registers every window's handlers.
void install_all_handlers(ui::Ui& ui);

// The main window's created event: refuses a second instance (message, then false: the caller
// ends the process) and otherwise starts the start-up worker and returns true.
bool run_box_startup(ui::Ui& ui);

// Waits for the start-up worker, if one runs (the front end calls it after its event loop), at
// most `grace` when one is given: false when it is still running then (the caller ends the
// process without it; a worker waiting on a silent server must not keep a closed box alive).
bool join_startup_worker(std::optional<std::chrono::milliseconds> grace = std::nullopt);

}  // namespace xybox
