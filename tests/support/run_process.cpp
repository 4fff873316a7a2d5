// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace xybox::test {
namespace {

// Pointers into the strings of `args`, ended by the null entry that exec-style calls need; they
// stay valid only while `args` lives unchanged, so each caller keeps both until the spawn has
// returned.
std::vector<char*> c_argv(const std::vector<std::string>& args) {
    std::vector<char*> v;
    for (const auto& a : args)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// A pipe or spawn failure returns the default result: exit code and wait status -1, nothing
// captured.
ProcessResult spawn_and_wait(const std::vector<std::string>& argv, char* const* envp) {
    ProcessResult result;
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps every pipe end out of the child except the two duplicated onto its stdout
    // and stderr, since the duplicates do not carry the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]), close(out_pipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    auto args = c_argv(argv);
    pid_t pid;
    // args[0] is used as the path itself, with no PATH search, so argv[0] has to name the
    // program's file.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends so that each read end sees end of file once the child, the
    // only writer left, closes it or exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]), close(err_pipe[0]);
        return result;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    // Both pipes are drained together, so a child filling one of them cannot block. A read of 0 or
    // an error retires that pipe.
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.wait_status = status;
    // A child ended by a signal gets exit code -1; wait_status still tells which signal it was.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv) {
    return run_process(argv, child_environment());
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment) {
    std::vector<char*> envp = c_argv(environment);
    return spawn_and_wait(argv, envp.data());
}

ChildProcess::ChildProcess(const std::string& program, const std::string& argv0,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& environment) {
    std::vector<std::string> all{argv0};
    all.insert(all.end(), args.begin(), args.end());
    auto argv = c_argv(all);
    auto envp = c_argv(environment);
    pid_t pid;
    // When the spawn fails, pid_ stays -1 and ended() reports true at once.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0)
        pid_ = pid;
}

bool ChildProcess::ended() {
    if (pid_ < 0 || reaped_)
        return true;
    int status;
    // WNOHANG returns at once while the child runs. Once it is reaped, reaped_ keeps the
    // destructor from killing a pid that may have been reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_)
        reaped_ = true;
    return reaped_;
}

ChildProcess::~ChildProcess() {
    if (pid_ < 0 || reaped_)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

}  // namespace xybox::test
