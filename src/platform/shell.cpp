// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fs.h"
#include "platform/http.h"
#include "util/text.h"

extern char** environ;

namespace xybox::shell {
namespace {

bool has_scheme(std::string_view target) {
    // "scheme:" with a scheme of two or more characters; one letter and a colon is a drive.
    size_t colon = target.find(':');
    if (colon == std::string_view::npos || colon < 2)
        return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = target[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok)
            return false;
    }
    return true;
}

bool runs_through_wine(std::string_view program_path) {
    size_t sep = program_path.find_last_of("\\/");
    std::string name =
        ascii_lower(sep == std::string_view::npos ? program_path : program_path.substr(sep + 1));
    auto ends_with = [&name](std::string_view ext) {
        return name.size() > ext.size() &&
               name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
    };
    return ends_with(".exe") || ends_with(".bat") || ends_with(".cmd");
}

std::mutex g_program_mutex;
PrefixProgramCommand g_program_command;

}  // namespace

std::string wine_program() {
    const char* wine = std::getenv("WINE");
    return (wine != nullptr && *wine != '\0') ? wine : "wine";
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const std::string& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return {};
}

// Looks a program up on `path_list` the way execvp would, but before forking; "" when it is not
// there (a name with a "/" must be an executable file itself).
std::string resolve_program_in(const std::string& name, std::string_view path_list) {
    if (name.find('/') != std::string::npos) {
        struct stat st;
        return (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(name.c_str(), X_OK) == 0)
                   ? name
                   : std::string();
    }
    std::string_view path = !path_list.empty() ? path_list : "/usr/bin:/bin";
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = path.find(':', i);
        if (end == std::string_view::npos)
            end = path.size();
        std::string dir(path.substr(i, end - i));
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        i = end + 1;
    }
    return "";
}

// Starts the program as a grandchild in its own session: the middle child exits at once and
// is reaped here, so the box neither waits for the program nor leaves a zombie behind. The
// program is looked up on the PATH of `env`, the environment it gets. 0 when the program runs;
// otherwise the system's error number of the step that failed (either fork, or the exec), which
// the grandchild sends back through a pipe that a successful exec closes.
int spawn_detached(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    if (args.empty())
        return ENOENT;
    std::string program = resolve_program_in(args[0], env_value(env, "PATH"));
    if (program.empty())
        return ENOENT;

    // Everything the children need is prepared before fork: after it only async-signal-safe
    // calls are allowed in a threaded process.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    sigset_t empty;
    sigemptyset(&empty);

    pid_t child = ::fork();
    if (child == 0) {
        auto fail = [&](int error) {
            while (::write(report[1], &error, sizeof error) < 0 && errno == EINTR) {
            }
            ::_exit(127);
        };
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0)
            fail(errno);
        if (grandchild > 0)
            ::_exit(0);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // The pipe's end moves above the standard streams before they are replaced, and is the
        // one descriptor kept open until the exec.
        const int to_parent = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
        if (to_parent < 0)
            fail(errno);
        report[1] = to_parent;
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        if (to_parent > 3)
            ::close_range(3, static_cast<unsigned>(to_parent) - 1, 0);
        ::close_range(static_cast<unsigned>(to_parent) + 1, ~0U, 0);
        ::execve(program.c_str(), argv.data(), envp.data());
        fail(errno);
    }
    const int fork_error = child < 0 ? errno : 0;
    ::close(report[1]);
    if (null_fd >= 0)
        ::close(null_fd);
    if (child < 0) {
        ::close(report[0]);
        return fork_error;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // End of file: every copy of the writing end is closed, the grandchild's by its exec.
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// `env` without the variables named in `drop`, with `add` after it.
std::vector<std::string> with_variables(const std::vector<std::string>& env,
                                        std::initializer_list<std::string_view> drop,
                                        std::initializer_list<std::string> add) {
    std::vector<std::string> out;
    for (const std::string& e : env) {
        bool dropped = false;
        for (std::string_view name : drop)
            dropped = dropped || (e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
                                  e[name.size()] == '=');
        if (!dropped)
            out.push_back(e);
    }
    out.insert(out.end(), add);
    return out;
}

namespace {

std::vector<std::string> child_environment() {
    // The prefix whose drives the box maps, even when set by the box.
    return with_variables(current_environment(), {"WINEPREFIX"},
                          {"WINEPREFIX=" + fs::wine_prefix()});
}

}  // namespace

void set_prefix_program_command(PrefixProgramCommand command) {
    std::lock_guard lock(g_program_mutex);
    g_program_command = std::move(command);
}

std::vector<std::string> wine_start_command(const std::string& wine, const std::string& host,
                                            std::string_view parameters, int show_mode) {
    // "start" opens programs and batch files alike, with the window state asked for; Wine
    // has no hidden state for it, minimised is the closest.
    std::vector<std::string> args{wine, "start"};
    if (show_mode == kShowHidden || show_mode == kShowMinimized)
        args.push_back("/min");
    if (show_mode == kShowMaximized)
        args.push_back("/max");
    args.push_back("/unix");
    args.push_back(host);
    for (std::string& p : split_command_line(parameters))
        args.push_back(std::move(p));
    return args;
}

std::vector<std::string> split_command_line(std::string_view text) {
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false, quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            size_t n = 0;
            while (i < text.size() && text[i] == '\\')
                ++n, ++i;
            in_arg = true;
            if (i < text.size() && text[i] == '"') {
                current.append(n / 2, '\\');
                if (n % 2 == 1) {
                    current.push_back('"');
                    continue;
                }
                --i;  // the quote is handled as a quote below
                continue;
            }
            current.append(n, '\\');
            --i;
            continue;
        }
        if (c == '"') {
            in_arg = true;
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                current.push_back('"');  // "" inside quotes is a literal quote
                ++i;
            } else {
                quoted = !quoted;
            }
            continue;
        }
        if ((c == ' ' || c == '\t') && !quoted) {
            if (in_arg)
                args.push_back(std::move(current));
            current.clear();
            in_arg = false;
            continue;
        }
        current.push_back(c);
        in_arg = true;
    }
    if (in_arg)
        args.push_back(std::move(current));
    return args;
}

std::vector<std::string> command_for(std::string_view target, std::string_view parameters,
                                     int show_mode) {
    if (target.empty())
        return {};
    if (has_scheme(target))
        return web_address_command(target);  // not a path

    std::string host = fs::to_host(target);
    if (host.empty())
        return {};
    std::optional<fs::Entry> entry = fs::stat(target);
    if (!entry)
        return {};

    if (!entry->is_dir && runs_through_wine(target)) {
        PrefixProgramCommand command;
        {
            std::lock_guard lock(g_program_mutex);
            command = g_program_command;
        }
        if (command)
            return command(host, parameters, show_mode);
        return wine_start_command(wine_program(), host, parameters, show_mode);
    }
    return {"xdg-open", host};
}

std::vector<std::string> web_address_command(std::string_view address) {
    if (!http::is_web_address(address))
        return {};
    return {"xdg-open", std::string(address)};
}

bool open_web_address(std::string_view address) {
    std::vector<std::string> args = web_address_command(address);
    if (args.empty())
        return false;
    // As the desktop's opener would, the box does not report a browser that fails to start.
    spawn_detached(args, child_environment());
    return true;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        env.emplace_back(*e);
    return env;
}

bool shell_open(std::string_view target, std::string_view parameters, int show_mode) {
    std::vector<std::string> args = command_for(target, parameters, show_mode);
    if (args.empty())
        return false;
    spawn_detached(args, child_environment());
    return true;
}

}  // namespace xybox::shell
