// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Crash-safety tests end a real process at an exact step of a plugin operation, the way database
// projects test theirs: with XYBOX_TEST_CRASH_AFTER=N in the environment, the N-th step that
// changes the game folder kills the process with SIGKILL, as kill -9 or a power cut would.
// Without the variable a step costs one relaxed atomic load.
namespace xybox {

void crash_point();

}  // namespace xybox
