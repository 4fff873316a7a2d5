// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Starting programs in a prefix through the program that owns it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "managers/managed_prefix.h"

namespace xybox::managers {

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
PrefixStart start_in_prefix_command(const ManagedPrefix& owner, std::string_view program,
                                    const std::vector<std::string>& environment);
// Starts it detached. False when nothing was started; `missing` (may be null) then names the
// program that is not installed, or is "" when the program file itself was not found, and
// `error` (may be null) is the system's error number when the start itself failed (no process
// could be made, or the program could not be run), else 0.
bool start_in_prefix(const ManagedPrefix& owner, std::string_view program, std::string* missing,
                     int* error = nullptr);

// Who owns the prefix in use, asked whenever a program of it is to run through the shell
// (shell::shell_open of an .exe, .bat or .cmd): it then runs with the owner's Wine (Lutris'
// runner, Heroic's Wine, Bottles' own "bottles-cli run"); a Proton prefix, or a Lutris one whose
// runner is gone, offers no Wine the box may use, and nothing is started. The app sets it; an
// empty source makes every prefix nobody's again.
void set_prefix_owner_source(std::function<ManagedPrefix()> source);

// The argument vector a program (its host path) of `owner`'s prefix runs with through the shell;
// empty when the owner offers no Wine the box may use.
std::vector<std::string> program_command(const ManagedPrefix& owner, const std::string& host,
                                         std::string_view parameters, int show_mode);

}  // namespace xybox::managers
