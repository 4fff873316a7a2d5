// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The desktop shell's "Open", in two operations. shell_open opens the box's own files: programs
// and batch files of the game run through Wine, folders and other files go to the desktop's
// opener (xdg-open). open_web_address hands an address to the desktop's browser, and only a web
// address: it is what every address from the box server or a web page goes through, so no such
// address can start a program, open a local file or reach another URL handler. The started
// process is detached from the box and never waited for.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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
// runs as set_prefix_program_command says (below): with the Wine of the prefix's owner, or not at
// all (as for a file not found) when the owner offers none the box may use.
std::vector<std::string> command_for(std::string_view target, std::string_view parameters,
                                     int show_mode);

// Splits a Windows command-line text into arguments (blanks separate, double quotes group,
// backslashes escape a quote only when they precede one).
std::vector<std::string> split_command_line(std::string_view text);

// How a program or batch file of the prefix in use runs: the argument vector for its host path,
// the parameters (one Windows command-line text) and the show mode; empty when nothing may run
// it. The owners of prefixes are known above this layer, which sets it
// (managers::set_prefix_owner_source); without it every prefix counts as nobody's and the
// program runs with wine_program().
using PrefixProgramCommand = std::function<std::vector<std::string>(
    const std::string& host, std::string_view parameters, int show_mode)>;
void set_prefix_program_command(PrefixProgramCommand command);

// `wine start [/min|/max] /unix <host> <parameters…>`: a program run by the Wine given.
std::vector<std::string> wine_start_command(const std::string& wine, const std::string& host,
                                            std::string_view parameters, int show_mode);

// $WINE, else "wine": the Wine of a prefix nobody owns.
std::string wine_program();

// The value of `name` in an environment of "NAME=value" texts; "" when it is not there.
std::string env_value(const std::vector<std::string>& env, std::string_view name);

// Looks a program up on `path_list` the way execvp would, but before forking; "" when it is not
// there (a name with a "/" must be an executable file itself).
std::string resolve_program_in(const std::string& name, std::string_view path_list);

// Starts the program as a grandchild in its own session, with `env` as its whole environment
// (its PATH finds the program): the box neither waits for it nor leaves a zombie behind. 0 when
// the program runs; otherwise the system's error number of the step that failed (a fork, or the
// exec).
int spawn_detached(const std::vector<std::string>& args, const std::vector<std::string>& env);

// `env` without the variables named in `drop`, with `add` after it.
std::vector<std::string> with_variables(const std::vector<std::string>& env,
                                        std::initializer_list<std::string_view> drop,
                                        std::initializer_list<std::string> add);

// The box's environment as "NAME=value" texts.
std::vector<std::string> current_environment();

}  // namespace xybox::shell
