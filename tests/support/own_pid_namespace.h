// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box finds, asks about and ends the game client by its process name, so a test that runs it
// would see (and could end) a game the player runs beside the tests, and a stand-in client one test
// starts would be seen by another test running at the same time. Every such test program therefore
// runs in a PID namespace of its own (`unshare --pid --fork --mount-proc`), where the only
// processes are its own. It takes an environment of its own on the way in
// (support/test_environment.h), with its home in its own temp folder.

namespace xybox::test {

// Runs this program again as the first process of a new PID namespace and exits with what that run
// returned; returns only in that inner run (or when only the test list is asked for). When the
// namespace cannot be made (no unshare, no rights) it prints why and exits with a failure: a test
// that would look at the machine's own processes must not run at all.
void enter_own_pid_namespace(int argc, char** argv);

// True in the inner run: this process's PID namespace is not the one the program was started in.
bool in_own_pid_namespace();

}  // namespace xybox::test
