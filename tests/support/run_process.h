// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Runs a program to its end for tests: argv as given, stdin from /dev/null, stdout and stderr
// captured separately, and an environment the test gives it whole (support/test_environment.h):
// nothing of the test process's own variables reaches it unless named there.
#include <string>
#include <vector>

#include "support/test_environment.h"

namespace xybox::test {

struct ProcessResult {
    int exit_code = -1;    // -1 when it could not be started or was killed
    int wait_status = -1;  // as waitpid gave it (tells a SIGKILL from an abort); -1 never started
    std::string out;
    std::string err;
};

// With child_environment(): the basics only (no WINEPREFIX, WINE, DISPLAY, ...).
ProcessResult run_process(const std::vector<std::string>& argv);
// The same with the child's whole environment given ("NAME=value" each; build it with
// child_environment({...})). A test that starts processes from several threads never changes its
// own environment to pass one a variable.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment);

// Starts a process that stays alive (e.g. /bin/sleep) with the given argv[0] and its whole
// environment, for tests that look for the game client by name. The object kills and reaps it
// when it goes.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::string& argv0,
                 const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = child_environment());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    int pid() const { return pid_; }
    // True once the process has ended (reaps it).
    bool ended();

  private:
    int pid_ = -1;
    bool reaped_ = false;
};

}  // namespace xybox::test
