// SPDX-License-Identifier: GPL-3.0-or-later
// main() for test programs that look at the game client's processes: the whole program runs in a
// PID namespace of its own (support/own_pid_namespace.h), then as gtest's own main would.
#include <gtest/gtest.h>

#include "support/own_pid_namespace.h"

int main(int argc, char** argv) {
    xybox::test::enter_own_pid_namespace(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
