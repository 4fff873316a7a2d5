// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/wait.h"

#include <thread>

namespace xybox::test {

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    // The deadline is fixed once on the steady clock, so wall-clock changes cannot stretch or cut
    // the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready())
            return true;
        // Checked after ready(), so even a zero limit gets one look; the wait may run past the
        // limit by about one step.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace xybox::test
