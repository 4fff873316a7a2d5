// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Waiting for something a test cannot be told about (a detached process's note, a process gone,
// a file grown): the condition is looked at every `step` until it holds or `limit` has passed.
#include <chrono>
#include <functional>

namespace xybox::test {

// True as soon as `ready` holds; false when `limit` passed first.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace xybox::test
