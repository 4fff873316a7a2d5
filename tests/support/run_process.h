// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Runs a program to its end for tests: argv as given, stdin from /dev/null, stdout and stderr
// captured separately, the environment of the test process (so a TempPrefix's WINEPREFIX holds).
#include <string>
#include <vector>

namespace xybox::test {

struct ProcessResult {
    int exit_code = -1;    // -1 when it could not be started or was killed
    int wait_status = -1;  // as waitpid gave it (tells a SIGKILL from an abort); -1 never started
    std::string out;
    std::string err;
};

ProcessResult run_process(const std::vector<std::string>& argv);
// The same with the child's whole environment given ("NAME=value" each): a test that starts
// processes from several threads never changes its own environment to pass one a variable.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment);
// The test process's environment as it is now, for the call above.
std::vector<std::string> current_environment();

// Starts a process that stays alive (e.g. /bin/sleep) with the given argv[0], for tests that look
// for the game client by name. The object kills and reaps it when it goes.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::string& argv0,
                 const std::vector<std::string>& args);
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
