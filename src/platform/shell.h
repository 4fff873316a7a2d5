#pragma once
// The desktop shell's "Open", in two operations. shell_open opens the box's own files: programs
// and batch files of the game run through Wine, folders and other files go to the desktop's
// opener (xdg-open). open_web_address hands an address to the desktop's browser, and only a web
// address: it is what every address from the box server or a web page goes through, so no such
// address can start a program, open a local file or reach another URL handler. The started
// process is detached from the box and never waited for.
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
// that the choice of opener can be checked without starting anything.
std::vector<std::string> command_for(std::string_view target, std::string_view parameters,
                                     int show_mode);

// Splits a Windows command-line text into arguments (blanks separate, double quotes group,
// backslashes escape a quote only when they precede one).
std::vector<std::string> split_command_line(std::string_view text);

}  // namespace xybox::shell
