#pragma once
// A system-wide marker that one instance of the box runs. It is an abstract-namespace Unix socket
// bound to a name derived from `name` and the user id: binding is atomic, and the kernel drops the
// name when the process ends however it ends, so a crashed box never blocks the next start.
#include <string_view>

namespace xybox {

// True when this process now holds the marker (or already held it); false when another process
// holds it. The marker is kept until the process ends.
bool claim_single_instance(std::string_view name);

}  // namespace xybox
