// SPDX-License-Identifier: GPL-3.0-or-later
// xybox-cli: every user action of the box from a terminal, over the same core as the window.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/plugin_migration.h"
#include "app/startup.h"
#include "cli/commands.h"
#include "net/box_config.h"
#include "platform/fs.h"

namespace {

using namespace xybox;
using namespace xybox::cli;

void print_help(const std::vector<Command>& table) {
    std::cout << "usage: xybox-cli [--server URL] [--program-dir DIR] [--cacert FILE] [--yes] "
                 "COMMAND [ARGS]\n"
                 "       xybox-cli --version\n\n"
                 "options:\n"
                 "  --server URL        box server base address (default: [Net] Server= of\n"
                 "                      config.ini, else " XYBOX_DEFAULT_SERVER
                 ")\n"
                 "  --program-dir DIR   folder that holds config.ini, downloads, data and the\n"
                 "                      error log (default: $XDG_DATA_HOME/xybox, that is\n"
                 "                      ~/.local/share/xybox; the program's own folder when a\n"
                 "                      file named \"portable\" lies beside it)\n"
                 "  --cacert FILE       also trust this certificate authority (PEM) for the box\n"
                 "                      server's https addresses (default: [Net] CAFile= of\n"
                 "                      config.ini); certificates are always checked\n"
                 "  --yes               answer Yes/OK to every question\n\n"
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

    std::string server;
    std::string program_dir_host;
    std::string ca_file;
    bool assume_yes = false;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (!rest.empty()) {
            rest.push_back(a);
        } else if (a == "--server" && i + 1 < argc) {
            server = argv[++i];
        } else if (a == "--program-dir" && i + 1 < argc) {
            program_dir_host = argv[++i];
        } else if (a == "--cacert" && i + 1 < argc) {
            ca_file = argv[++i];
        } else if (a == "--yes") {
            assume_yes = true;
        } else if (a == "--help" || a == "-h" || a == "help") {
            print_help(table);
            return kDone;
        } else if (a == "--version") {
            std::cout << "xybox-cli " XYBOX_VERSION "\n";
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
    if (program_dir_host.empty())
        program_dir_host = default_program_dir_host();
    if (program_dir_host.empty()) {
        std::cerr
            << "xybox-cli: no home folder for the program's files: set HOME or --program-dir\n";
        return 2;
    }
    std::string program_dir = init_program_dir(program_dir_host);
    if (program_dir.empty()) {
        std::cerr << "xybox-cli: no drive of the Wine prefix holds " << program_dir_host << "\n";
        return 2;
    }
    server = use_box_server(server);
    bool readable = true;
    ca_file = use_ca_file(ca_file, readable);
    if (!readable)
        std::cerr << "xybox-cli: cannot read the certificate authority file " << ca_file << "\n";

    ConsoleUi console(forms::all(), assume_yes);
    // A "No" given for want of anyone to answer is not the player's: nothing is asked then.
    set_migration_question_enabled(assume_yes || isatty(STDIN_FILENO));
    ui::install(&console);
    install_all_handlers(console);
    Context ctx{console, server, program_dir};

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
