// SPDX-License-Identifier: GPL-3.0-or-later
// Game folder and game process commands.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/app_paths.h"
#include "app/game_detect.h"
#include "app/game_folder.h"
#include "app/game_process.h"
#include "cli/commands.h"
#include "platform/fs.h"

namespace xybox::cli {
namespace {

constexpr const char* kClient = "WorldOfTanks.exe";

// The game folder is a path of one Wine prefix: say which. On standard error, so that the two
// lines of standard output stay what scripts read.
void print_wine_prefix() {
    std::cerr << "xybox-cli: Wine prefix " << fs::wine_prefix()
              << (fs::wine_prefix_pinned() ? " ($WINEPREFIX)" : "") << "\n";
}

// A path typed at the terminal may be a host path or a program path ("D:\Games\WOT").
std::string to_program_path(const std::string& typed) {
    if (typed.size() >= 2 && typed[1] == ':')
        return typed;
    std::error_code ec;
    return fs::to_program(std::filesystem::absolute(typed, ec).string());
}

int game_folder(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() > 1)
        return kUsage;
    if (args.empty()) {
        // Only a look: applying the folder would rewrite config.ini and create folders.
        const std::string saved = read_saved_game_folder();
        if (saved.empty()) {
            std::cout << "information: no game folder is set\n";
            return kRefused;
        }
        std::cout << "game_dir=" << saved << "\n"
                  << "game_version=" << read_version_xml(saved) << "\n";
        print_wine_prefix();
        return kDone;
    }
    // A typed "D:\..." means the drive of the prefix the box remembers.
    restore_saved_wine_prefix();
    // A host path inside another prefix takes that prefix (apply_chosen_game_folder).
    std::string folder = to_program_path(args[0]);
    if (folder.empty()) {
        std::cerr << "xybox-cli: no drive of the Wine prefix holds " << args[0] << "\n";
        return kUsage;
    }
    if (!apply_chosen_game_folder(folder))
        return kRefused;
    print_game_folder();
    return kDone;
}

int detect(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    detect_game_folder();
    if (app_paths().game_dir.empty())
        return kRefused;
    print_game_folder();
    return kDone;
}

void tick(Context& ctx, int id) {
    if (!ctx.ui.timer_armed(ui::kMain, id))
        return;
    ui::Event e{std::string(ui::kMain), "", ui::EventKind::Timer};
    e.timer_id = id;
    ctx.ui.dispatch(e);
}

int game(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 1)
        return kUsage;
    const std::string& action = args[0];
    if (action == "status") {
        std::cout << (GameProcess::is_running(kClient) ? "running" : "not running") << "\n";
        return kDone;
    }
    apply_saved_game_folder();

    if (action == "launch") {
        if (GameProcess::is_running(kClient)) {
            std::cout << "running\n";
            return kDone;
        }
        // The launcher starts the client some time later, or nothing at all was started (the
        // player heard why).
        Outcome outcome = start_game();
        // The window's one-second watch timer follows the client as it appears.
        for (int second = 0; outcome.ok() && second < 30 && !GameProcess::is_running(kClient);
             ++second) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            tick(ctx, 1);
        }
        const bool started = GameProcess::is_running(kClient);
        if (outcome.ok() && !started)
            outcome = Outcome::failed(Why::NotFound);
        std::cout << (started ? "running" : "not running") << "\n";
        return exit_status(outcome);
    }
    if (action == "stop") {
        Outcome outcome = stop_game();
        // Termination is asynchronous; give the client a moment to go before reporting.
        for (int i = 0; i < 50 && GameProcess::is_running(kClient); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool running = GameProcess::is_running(kClient);
        if (outcome.ok() && running)
            outcome = Outcome::failed(Why::Internal);
        std::cout << (running ? "running" : "not running") << "\n";
        return exit_status(outcome);
    }
    return kUsage;
}

}  // namespace

bool apply_saved_game_folder() {
    std::string saved = read_saved_game_folder();
    if (saved.empty())
        return false;
    set_game_folder(saved);
    return true;
}

void print_game_folder() {
    AppPaths p = app_paths();
    std::cout << "game_dir=" << p.game_dir << "\n"
              << "game_version=" << p.game_version << "\n";
    print_wine_prefix();
}

void add_game_commands(std::vector<Command>& table) {
    table.push_back({"game-folder", "[PATH]",
                     "print the saved game folder and version, or check and apply PATH",
                     game_folder});
    table.push_back({"detect", "", "find the game folder from the game center's records", detect});
    table.push_back({"game", "status|launch|stop",
                     "is the client running / start it through its launcher / end it", game});
}

}  // namespace xybox::cli
