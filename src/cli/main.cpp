// SPDX-License-Identifier: GPL-3.0-or-later
// xybox-cli: every user action of the box from a terminal, over the same core as the window.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "app/command_line.h"
#include "app/forms.h"
#include "app/plugin_migration.h"
#include "app/startup.h"
#include "cli/commands.h"
#include "net/box_config.h"
#include "platform/fs.h"

namespace {

using namespace xybox;
using namespace xybox::cli;

// Each "name usage" head is padded with spaces to 34 columns so the summaries line up. "list" has
// 4 characters and gets 30 spaces plus the separating one. A head of 34 or more characters gets
// only the single space.
void print_help(const std::vector<Command>& table) {
    std::cout << "usage: xybox-cli [--server URL] [--program-dir DIR] [--cacert FILE] [--yes] "
                 "COMMAND [ARGS]\n"
                 "       xybox-cli --version\n\n"
                 "options:\n"
              << kCommonOptionsHelp
              << "  --yes               answer Yes/OK to every question\n\n"
                 "commands:\n";
    for (const auto& c : table) {
        std::string head = c.name + (c.usage.empty() ? "" : " " + c.usage);
        std::cout << "  " << head;
        for (size_t i = head.size(); i < 34; ++i)
            std::cout << ' ';
        std::cout << " " << c.summary << "\n";
    }
    std::cout << "\nEvery message of the box is printed as \"<icon>: <text>\".\n"
                 "\n"
                 "exit status:\n"
                 "  0  done\n"
                 "  1  refused or failed (the message says why)\n"
                 "  2  bad usage\n"
                 "  3  cancelled: a question was answered No, or nobody was there to answer it\n"
                 "     (see --yes)\n"
                 "  4  busy: another plugin operation or download has the game folder or file\n";
}

}  // namespace

namespace xybox::cli {

// The checks run in this order: success, then cancellation, then a busy cause, then everything
// else. A cancelled outcome therefore gives kCancelled even when its reason is Busy.
int exit_status(const Outcome& outcome) {
    if (outcome.ok())
        return kDone;
    if (outcome.kind == OutcomeKind::Cancelled)
        return kCancelled;
    if (outcome.why == Why::Busy)
        return kBusy;
    return kRefused;
}

}  // namespace xybox::cli

int main(int argc, char** argv) {
    std::vector<Command> table;
    add_game_commands(table);
    add_config_commands(table);
    add_plugin_commands(table);
    add_tools_commands(table);
    add_account_commands(table);

    CommonOptions options;
    bool assume_yes = false;
    std::vector<std::string> rest;
    // Options are read only up to the first plain word. From then on every argument, even one
    // starting with "--", belongs to the command. Example: "--yes install-file --yes a.zip" sets
    // assume_yes once and passes "--yes" and "a.zip" to install-file.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (!rest.empty()) {
            rest.push_back(a);
            continue;
        }
        // Shared options such as --server are tried before this program's own --yes and help.
        switch (take_common_option(argc, argv, i, options)) {
            case CommonOption::Taken:
                continue;
            case CommonOption::Help:
                print_help(table);
                return kDone;
            case CommonOption::Version:
                std::cout << "xybox-cli " XYBOX_VERSION "\n";
                return kDone;
            case CommonOption::None:
                break;
        }
        if (a == "--yes") {
            assume_yes = true;
        } else if (a == "help") {
            print_help(table);
            return kDone;
        } else if (a.starts_with("--")) {
            std::cerr << "xybox-cli: unknown option " << a << "\n";
            return kUsage;
        } else {
            rest.push_back(a);
        }
    }
    if (rest.empty()) {
        print_help(table);
        return kUsage;
    }
    const std::string program_dir = apply_common_options("xybox-cli", options);
    // apply_common_options yields an empty folder when it cannot settle one; the run then ends
    // with status 2.
    if (program_dir.empty())
        return 2;

    ConsoleUi console(forms::all(), assume_yes);
    // A "No" given for want of anyone to answer is not the player's: nothing is asked then.
    set_migration_question_enabled(assume_yes || isatty(STDIN_FILENO));
    // The console must be installed as the ui before the handlers and the command run. It is a
    // local, so it is removed again before every return after this point.
    ui::install(&console);
    install_all_handlers(console);
    Context ctx{console, options.server, program_dir};

    // The first command whose name matches runs. Cookies are loaded before it and saved after it,
    // whatever status it returns.
    for (const auto& c : table) {
        if (c.name == rest[0]) {
            load_cookie_file(ctx);
            int code = c.run(ctx, std::vector<std::string>(rest.begin() + 1, rest.end()));
            save_cookie_file(ctx);
            if (code == kUsage)
                std::cerr << "usage: xybox-cli " << c.name << " " << c.usage << "\n";
            ui::install(nullptr);
            return code;
        }
    }
    std::cerr << "xybox-cli: unknown command " << rest[0] << " (see --help)\n";
    ui::install(nullptr);
    return kUsage;
}
