// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The options both front ends take (xybox and xybox-cli): where the program's files are, which
// box server, which extra certificate authority; and the start-up they drive.
#include <string>
#include <string_view>

namespace xybox {

struct CommonOptions {
    std::string server;            // --server URL
    std::string program_dir_host;  // --program-dir DIR
    std::string ca_file;           // --cacert FILE
};

enum class CommonOption {
    None,     // not one of them (or one whose value is missing): the front end decides
    Taken,    // an option and its value, stored
    Help,     // --help, -h
    Version,  // --version
};

// Looks at argv[i]: an option with a value takes argv[i + 1] too, and `i` is left on it.
CommonOption take_common_option(int argc, char** argv, int& i, CommonOptions& options);

// The help lines of --server, --program-dir and --cacert.
extern const char* const kCommonOptionsHelp;

// Sets the program's folder, the box server and the certificate authority up from the options,
// each message on stderr beginning with "<program>: ". Returns the program folder's program
// path, "" when there is none (the caller exits with status 2); options.server and
// options.ca_file become what was taken.
std::string apply_common_options(std::string_view program, CommonOptions& options);

}  // namespace xybox
