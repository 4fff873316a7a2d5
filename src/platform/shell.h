#pragma once
// The desktop shell's "Open": programs and batch files of the game run through Wine, folders,
// other files and web addresses go to the desktop's opener (xdg-open). The started process is
// detached from the box and never waited for.
#include <string>
#include <string_view>
#include <vector>

namespace xybox::shell {

// Show modes of the box's callers.
enum ShowMode : int { kShowNormal = 0, kShowHidden = 1, kShowMinimized = 2, kShowMaximized = 3 };

// `target` is a Windows-form program path ("C:\ProgramData\x\OBcleaner.cmd") or a web address
// ("http://...", "https://..."); `parameters` is one command-line text, split as Windows splits
// it. Returns false only when the file was not found (an empty name counts as not found); a
// program that then fails to start is not reported, as the shell would not report it either.
bool shell_open(std::string_view target, std::string_view parameters, int show_mode);

// The argument vector shell_open would start for `target` (empty when not found). Exposed so
// that the choice of opener can be checked without starting anything.
std::vector<std::string> command_for(std::string_view target, std::string_view parameters,
                                     int show_mode);

// Splits a Windows command-line text into arguments (blanks separate, double quotes group,
// backslashes escape a quote only when they precede one).
std::vector<std::string> split_command_line(std::string_view text);

}  // namespace xybox::shell
