// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The desktop shell's "Open", in two operations. shell_open opens the box's own files: programs
// and batch files of the game run through Wine, folders and other files go to the desktop's
// opener (xdg-open). open_web_address hands an address to the desktop's browser, and only a web
// address: it is what every address from the box server or a web page goes through, so no such
// address can start a program, open a local file or reach another URL handler. The started
// process is detached from the box and never waited for.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/managed_prefix.h"

namespace xybox::shell {

// Show modes of the box's callers.
enum ShowMode : int { kShowNormal = 0, kShowHidden = 1, kShowMinimized = 2, kShowMaximized = 3 };

// `target` is a Windows-form program path ("C:\ProgramData\x\OBcleaner.cmd"); `parameters` is
// one command-line text, split as Windows splits it. Returns false only when the file was not
// found (an empty name counts as not found); a program that then fails to start is not reported,
// as the shell would not report it either. An address with a scheme is no path: a web address
// is opened as open_web_address opens it, any other scheme counts as not found.
bool shell_open(std::string_view target, std::string_view parameters, int show_mode);

// Opens an http:// or https:// address (http::is_web_address) in the desktop's browser. False,
// with nothing started, for anything else: other schemes, program paths, control characters.
bool open_web_address(std::string_view address);
// The argument vector open_web_address starts for `address`; empty when it is refused.
std::vector<std::string> web_address_command(std::string_view address);

// The argument vector shell_open would start for `target` (empty when not found). Exposed so
// that the choice of opener can be checked without starting anything. A program or batch file
// runs with the Wine of the prefix's owner (see below): Lutris' runner, Heroic's Wine, Bottles'
// own "bottles-cli run"; a Proton prefix, or a Lutris one whose runner is gone, offers no Wine
// the box may use, and nothing is started (as for a file not found).
std::vector<std::string> command_for(std::string_view target, std::string_view parameters,
                                     int show_mode);

// Splits a Windows command-line text into arguments (blanks separate, double quotes group,
// backslashes escape a quote only when they precede one).
std::vector<std::string> split_command_line(std::string_view text);

// ---- the game, started through the program that owns its prefix -------------------------------
//
// A Wine of another version than a prefix's own rewrites the prefix for itself on first use and
// replaces what its manager installed into it, so a program of a managed prefix is never started
// with the system's Wine:
//   Steam:   steam steam://rungameid/<app id>
//            (flatpak run com.valvesoftware.Steam steam://rungameid/<app id>)
//   Lutris:  lutris lutris:rungame/<slug>   (flatpak run net.lutris.Lutris lutris:rungame/<slug>);
//            without Lutris, its runner's bin/wine start /unix <program> in the prefix
//   Bottles: bottles-cli run -b <bottle> -e <program>
//            (flatpak run --command=bottles-cli com.usebottles.bottles run -b … -e …)
//   Heroic:  <wineVersion.bin> start /unix <program> in the prefix (a Proton record: <bin> run
//            <program>, with the folder above the prefix as Proton's compat data)
//   nobody:  $WINE (else wine) start /unix <program> in the prefix
// The managers pick their prefix themselves: they get no WINEPREFIX from the box.

struct PrefixStart {
    std::vector<std::string> args;  // argv; empty when nothing can be started
    std::vector<std::string> env;   // the child's whole environment ("NAME=value")
    std::string missing;            // the program that is not installed, when that is why
};

// What starts `program` (a program path of the prefix in use, e.g. the game's launcher) through
// `owner`. `environment` is the box's own ("NAME=value"; PATH, WINE and the home folders are
// taken from it). Empty args with `missing` "" when the program file does not exist.
PrefixStart start_in_prefix_command(const managers::ManagedPrefix& owner, std::string_view program,
                                    const std::vector<std::string>& environment);
// Starts it detached. False when nothing was started; `missing` (may be null) then names the
// program that is not installed, or is "" when the program file itself was not found, and
// `error` (may be null) is the system's error number when the start itself failed (no process
// could be made, or the program could not be run), else 0.
bool start_in_prefix(const managers::ManagedPrefix& owner, std::string_view program,
                     std::string* missing, int* error = nullptr);

// Who owns the prefix in use, asked when a program of it is to run. The app sets it (the owners'
// records are read above this layer); without it every prefix counts as nobody's.
void set_prefix_owner_source(std::function<managers::ManagedPrefix()> source);

// The box's environment as "NAME=value" texts.
std::vector<std::string> current_environment();

}  // namespace xybox::shell
