// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sub-commands of xybox-cli. Each group of commands lives in its own file and adds itself to the
// table; main() only parses the global options and dispatches.
#include <string>
#include <vector>

#include "cli/console_ui.h"
#include "util/outcome.h"

namespace xybox::cli {

// The exit statuses, as --help and the man page list them.
enum Exit { kDone = 0, kRefused = 1, kUsage = 2, kCancelled = 3, kBusy = 4 };

// An action's outcome as the exit status: done 0; cancelled by the player (a question answered
// No, or nobody there to answer it) 3; refused because another plugin operation or download has
// the game folder or the file 4; any other refusal or failure 1.
int exit_status(const Outcome& outcome);

struct Context {
    ConsoleUi& ui;
    std::string server;       // box server base address
    std::string program_dir;  // program path standing for the program's own folder
};

struct Command {
    std::string name;
    std::string usage;    // arguments, e.g. "[PATH]"
    std::string summary;  // one line for the help text
    int (*run)(Context& ctx, const std::vector<std::string>& args);
};

void add_game_commands(std::vector<Command>& table);
void add_config_commands(std::vector<Command>& table);
void add_plugin_commands(std::vector<Command>& table);
void add_tools_commands(std::vector<Command>& table);
void add_account_commands(std::vector<Command>& table);

// The site's cookies outlive one run of the CLI in a file under the program folder, so a login
// in one run still holds in the next (the desktop box keeps them in memory only).
void load_cookie_file(const Context& ctx);
void save_cookie_file(const Context& ctx);

// Shared helpers for command files.
// Applies the saved game folder as the box does at start; false when none is saved.
bool apply_saved_game_folder();
void print_game_folder();

}  // namespace xybox::cli
