// SPDX-License-Identifier: GPL-3.0-or-later
#include "util/crash_point.h"

#include <csignal>
#include <cstdlib>

#include <atomic>

namespace xybox {

void crash_point() {
    // The variable is read once, on the first call. A missing, non-numeric or non-positive value
    // gives a limit that never fires.
    static const long limit = [] {
        const char* text = std::getenv("XYBOX_TEST_CRASH_AFTER");
        return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
    }();
    static std::atomic<long> steps{0};
    // fetch_add returns the previous count, so adding 1 gives this call's step number. Only the
    // call that reaches exactly limit raises SIGKILL.
    if (limit > 0 && steps.fetch_add(1, std::memory_order_relaxed) + 1 == limit)
        std::raise(SIGKILL);
}

}  // namespace xybox
