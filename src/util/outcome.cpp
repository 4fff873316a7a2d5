// SPDX-License-Identifier: GPL-3.0-or-later
#include "util/outcome.h"

namespace xybox {

// Every enumerator has a case. "?" is reached only for a value outside the enum, such as one cast
// from an int.
const char* outcome_kind_name(OutcomeKind kind) {
    switch (kind) {
        case OutcomeKind::Done:
            return "done";
        case OutcomeKind::Refused:
            return "refused";
        case OutcomeKind::Cancelled:
            return "cancelled";
        case OutcomeKind::Failed:
            return "failed";
    }
    return "?";
}

const char* why_name(Why why) {
    switch (why) {
        case Why::None:
            return "none";
        case Why::GameRunning:
            return "game running";
        case Why::Busy:
            return "busy";
        case Why::NoGameFolder:
            return "no game folder";
        case Why::NotFound:
            return "not found";
        case Why::BadLayout:
            return "bad layout";
        case Why::BadAddress:
            return "bad address";
        case Why::FolderUnwritable:
            return "folder unwritable";
        case Why::Network:
            return "network";
        case Why::Disk:
            return "disk";
        case Why::Declined:
            return "declined";
        case Why::Invalid:
            return "invalid";
        case Why::Internal:
            return "internal";
    }
    return "?";
}

// For example, Failed with Disk, message "no room" and system error "ENOSPC" gives "failed(disk):
// no room [ENOSPC]". Empty parts are left out, so a bare Done gives just "done".
std::string describe(const Outcome& o) {
    std::string s = outcome_kind_name(o.kind);
    if (o.why != Why::None)
        s += std::string("(") + why_name(o.why) + ")";
    if (!o.message.empty())
        s += ": " + o.message;
    if (!o.system_error.empty())
        s += " [" + o.system_error + "]";
    return s;
}

}  // namespace xybox
