// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The machine's processes, read from /proc. A process is named by the file name of its program:
// the last component of argv[0] split at "/" and "\" (a Wine process shows its Windows path
// there), else the kernel's short name (kernel threads, zombies, an empty argv[0]).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xybox::process {

struct Info {
    int pid = 0;
    std::string name;
};

// Every process, in ascending pid order; nullopt when /proc cannot be read.
std::optional<std::vector<Info>> list();

// The name rule above, given the raw /proc/<pid>/cmdline bytes and comm text.
std::string executable_name(std::string_view cmdline, std::string_view comm);

// Ends the process at once (a hard kill, like TerminateProcess); does not wait for it to go.
bool terminate(int pid);

}  // namespace xybox::process
