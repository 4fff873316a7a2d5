// SPDX-License-Identifier: GPL-3.0-or-later
#include "util/shutdown.h"

#include <atomic>

namespace xybox {
namespace {

std::atomic<bool> g_shutdown{false};

}  // namespace

void request_shutdown() {
    // The flag is only ever set, never cleared. Pollers read it with a relaxed load.
    g_shutdown.store(true);
}

bool shutdown_requested() {
    return g_shutdown.load(std::memory_order_relaxed);
}

}  // namespace xybox
