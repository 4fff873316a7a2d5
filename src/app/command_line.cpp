// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/command_line.h"

#include <iostream>

#include "app/app_paths.h"

namespace xybox {

// The default server is spliced in as adjacent string literals, so XYBOX_DEFAULT_SERVER has to
// expand to a string literal; the help text then always shows the address built in, whatever
// config.ini says.
const char* const kCommonOptionsHelp =
    "  --server URL        box server base address (default: [Net] Server= of\n"
    "                      config.ini, else " XYBOX_DEFAULT_SERVER
    ")\n"
    "  --program-dir DIR   folder that holds config.ini, downloads, data and the\n"
    "                      error log (default: $XDG_DATA_HOME/xybox, that is\n"
    "                      ~/.local/share/xybox; the program's own folder when a\n"
    "                      file named \"portable\" lies beside it)\n"
    "  --cacert FILE       also trust this certificate authority (PEM) for the box\n"
    "                      server's https addresses (default: [Net] CAFile= of\n"
    "                      config.ini); certificates are always checked\n";

CommonOption take_common_option(int argc, char** argv, int& i, CommonOptions& options) {
    const std::string_view a = argv[i];
    // The three options that take a value share one path: `value` points at the field of `options`
    // to fill, and is null for anything else.
    std::string* value = a == "--server"        ? &options.server
                         : a == "--program-dir" ? &options.program_dir_host
                         : a == "--cacert"      ? &options.ca_file
                                                : nullptr;
    if (value != nullptr) {
        // A value option given as the last argument stores nothing, leaves `i` where it was and
        // reports None, so the front end treats it as an unknown argument.
        if (i + 1 >= argc)
            return CommonOption::None;
        *value = argv[++i];
        return CommonOption::Taken;
    }
    if (a == "--help" || a == "-h")
        return CommonOption::Help;
    if (a == "--version")
        return CommonOption::Version;
    return CommonOption::None;
}

std::string apply_common_options(std::string_view program, CommonOptions& options) {
    // The default folder is used only when --program-dir was not given.
    if (options.program_dir_host.empty())
        options.program_dir_host = default_program_dir_host();
    if (options.program_dir_host.empty()) {
        std::cerr << program
                  << ": no home folder for the program's files: set HOME or --program-dir\n";
        return "";
    }
    // This has to come before use_box_server and use_ca_file: both read config.ini from the
    // program_dir that init_program_dir sets.
    std::string program_dir = init_program_dir(options.program_dir_host);
    if (program_dir.empty()) {
        std::cerr << program << ": no drive of the Wine prefix holds " << options.program_dir_host
                  << "\n";
        return "";
    }
    options.server = use_box_server(options.server);
    bool readable = true;
    // An unreadable certificate authority file is still installed and only reported here; start-up
    // goes on and returns the program folder.
    options.ca_file = use_ca_file(options.ca_file, readable);
    if (!readable)
        std::cerr << program << ": cannot read the certificate authority file " << options.ca_file
                  << "\n";
    return program_dir;
}

}  // namespace xybox
