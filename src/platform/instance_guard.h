// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The marker that one instance of the box runs for this user. It is a lock (flock) on a file
// in a folder only this user can write: "xybox" in the session's runtime folder
// ($XDG_RUNTIME_DIR), or, without a usable one, "~/.cache/xybox" (both 0700). Nobody else can
// take it first or put anything in its place, and the kernel lets go of the lock when the process
// ends however it ends, so a crashed box never blocks the next start.
#include <string_view>

namespace xybox {

// True when this process now holds the marker (or already held it); false when another process
// holds it. The marker is kept until the process ends. When no such folder can be had at all,
// true: the user is not locked out of the box.
bool claim_single_instance(std::string_view name);

}  // namespace xybox
