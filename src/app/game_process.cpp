// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/game_process.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/game_detect.h"
#include "managers/prefix_start.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "util/text.h"

namespace xybox {
namespace {

constexpr const char* kStartCaption = "启动游戏";
constexpr const char* kStopCaption = "结束游戏";
constexpr int kStartWatchTimer = 1;
constexpr int kExitWatchTimer = 2;
constexpr int kTimerPeriodMs = 1000;

}  // namespace

bool GameProcess::is_running(std::string_view name) {
    auto procs = process::list();
    if (!procs)
        return false;
    for (const auto& p : *procs)
        if (iequals_ascii(p.name, name))
            return true;
    return false;
}

bool GameProcess::terminate_first(std::string_view name) {
    auto procs = process::list();
    if (!procs)
        return false;
    for (const auto& p : *procs)
        if (iequals_ascii(p.name, name))
            return process::terminate(p.pid);
    return false;
}

bool GameProcess::terminate_all(std::string_view name) {
    auto procs = process::list();
    if (!procs)
        return false;
    for (const auto& p : *procs) {
        if (p.name != name)
            continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        process::terminate(p.pid);
    }
    return true;
}

bool confirm_game_closed() {
    if (!GameProcess::is_running(kGameClient))
        return true;
    ui::Message m;
    m.text = "游戏未关闭，需要关闭游戏再操作！是否关闭游戏？";
    m.icon = ui::Icon::Question;
    m.buttons = ui::Buttons::YesNo;
    if (ui::current().message_box(m) != ui::Answer::Yes)
        return false;
    GameProcess::terminate_first("Worldoftanks.exe");
    return true;
}

Outcome start_game() {
    auto& ui = ui::current();
    const std::string game_dir = app_paths().game_dir;
    std::string launcher;
    // The game center ships either launcher; the newer wgc_api.exe wins when both exist.
    if (file_exists(game_dir + "\\wgc360_api.exe"))
        launcher = game_dir + "\\wgc360_api.exe";
    if (file_exists(game_dir + "\\wgc_api.exe"))
        launcher = game_dir + "\\wgc_api.exe";
    // Without a launcher there is nothing to open; the shell would only report "not found",
    // which is not shown either. The launcher runs through the program that owns the prefix
    // (never another Wine than the prefix's own); without that program nothing is started.
    Outcome outcome = launcher.empty() ? Outcome::refused(Why::NotFound) : Outcome::done();
    if (!launcher.empty()) {
        std::string missing;
        int error = 0;
        if (!managers::start_in_prefix(prefix_owner_in_use(), launcher, &missing, &error)) {
            if (!missing.empty()) {
                outcome = Outcome::refused(Why::NotFound, "未找到启动游戏所需的程序：" + missing);
                ui.inform(outcome.message);
            }
            // The system could not make the process (or run the program): nothing was
            // started, so the button stays "启动游戏" and no client is waited for.
            if (error != 0) {
                Outcome failed = Outcome::failed(
                    Why::Internal,
                    "启动游戏失败，无法运行：" + launcher + "（" + std::strerror(error) + "）",
                    std::strerror(error));
                ui.inform(failed.message, ui::Icon::Error);
                return failed;
            }
        }
    }
    ui.start_timer(ui::kMain, kStartWatchTimer, kTimerPeriodMs);
    return outcome;
}

Outcome stop_game() {
    auto& ui = ui::current();
    if (!GameProcess::is_running(kGameClient))
        return Outcome::done();
    const bool ended = GameProcess::terminate_all(kGameClient);
    ui.set_text(ui::kMain, forms::kStartGame, kStartCaption);
    ui.stop_timer(ui::kMain, kExitWatchTimer);
    return ended ? Outcome::done() : Outcome::failed(Why::Internal);
}

Outcome launch_game() {
    if (ui::current().text(ui::kMain, forms::kStartGame) == kStartCaption)
        return start_game();
    return stop_game();
}

void on_game_timer(int timer_id) {
    auto& ui = ui::current();
    if (timer_id == kStartWatchTimer) {
        if (!GameProcess::is_running(kGameClient))
            return;
        ui.set_text(ui::kMain, forms::kStartGame, kStopCaption);
        // Re-armed on every tick while the client runs, so timer 2 only fires once it is gone.
        ui.start_timer(ui::kMain, kExitWatchTimer, kTimerPeriodMs);
    } else if (timer_id == kExitWatchTimer) {
        if (GameProcess::is_running(kGameClient))
            return;
        ui.set_text(ui::kMain, forms::kStartGame, kStartCaption);
        ui.stop_timer(ui::kMain, kExitWatchTimer);
        ui.start_timer(ui::kMain, kStartWatchTimer, kTimerPeriodMs);
    }
}

void install_app_handlers(ui::Ui& ui) {
    // Every program the box opens in the game's prefix runs with the Wine of its owner.
    managers::set_prefix_owner_source(prefix_owner_in_use);
    ui.on(ui::kMain, "超级按钮_游戏路径选择", ui::EventKind::Clicked,
          [](ui::Event&) { choose_game_folder(); });
    ui.on(ui::kMain, forms::kGamePathEdit, ui::EventKind::Submitted,
          [](ui::Event& e) { apply_typed_game_folder(e.text); });
    ui.on(ui::kMain, "超级按钮_打开", ui::EventKind::Clicked,
          [](ui::Event&) { open_game_folder(); });
    // The player is told what went wrong; the button and its timers show the rest.
    ui.on(ui::kMain, forms::kStartGame, ui::EventKind::Clicked,
          [](ui::Event&) { (void)launch_game(); });
    ui.on(ui::kMain, "", ui::EventKind::Timer, [](ui::Event& e) { on_game_timer(e.timer_id); });
}

}  // namespace xybox
