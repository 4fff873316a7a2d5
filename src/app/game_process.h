// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The game client's process and the start-game button: launching through the game center's
// launcher, following the client with two one-second timers, ending it.
#include <string_view>

#include "util/outcome.h"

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

// Starts the game's launcher through the prefix's owner and the timer that waits for the client.
// Done when the launcher was started (the client appears later), refused (NotFound) when there
// is no launcher (nothing shown) or no program to start it with ("未找到启动游戏所需的程序："),
// failed when the system would not run it ("启动游戏失败，无法运行：…").
Outcome start_game();
// Ends every running client and turns the button back; done when none runs any more.
Outcome stop_game();
// The click of the start-game button: start_game under "启动游戏", else stop_game.
Outcome launch_game();
// A tick of the main window's timer 1 (waiting for the client) or 2 (watching it exit).
void on_game_timer(int timer_id);

// Routes the main window's game-folder buttons, the start-game button and its timers.
void install_app_handlers(ui::Ui& ui);

}  // namespace xybox
