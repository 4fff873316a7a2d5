// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The game client's process and the start-game button: launching through the game center's
// launcher, following the client with two one-second timers, ending it.
#include <string_view>

namespace xybox {
namespace ui {
class Ui;
}

inline constexpr std::string_view kGameClient = "WorldOfTanks.exe";

struct GameProcess {
    // Some process's program file name equals `name`, ignoring ASCII case.
    static bool is_running(std::string_view name);
    // Ends the first such process (lowest pid); false when none matched or it could not be ended.
    static bool terminate_first(std::string_view name);
    // Ends every process whose name equals `name` exactly, case included; false only when the
    // process list could not be read.
    static bool terminate_all(std::string_view name);
};

// The guard in front of every change to game files: true when the client does not run, or when
// the user agrees to close it (it is then ended without waiting); false when the user declines.
bool confirm_game_closed();

// The click of the start-game button.
void launch_game();
// A tick of the main window's timer 1 (waiting for the client) or 2 (watching it exit).
void on_game_timer(int timer_id);

// Routes the main window's game-folder buttons, the start-game button and its timers.
void install_app_handlers(ui::Ui& ui);

}  // namespace xybox
