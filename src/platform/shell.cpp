#include "platform/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

std::string wine_program() {
    const char* wine = std::getenv("WINE");
    return (wine != nullptr && *wine != '\0') ? wine : "wine";
}

// Looks a program up on PATH the way execvp would, but before forking.
std::string resolve_program(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path_env = std::getenv("PATH");
    std::string_view path = (path_env != nullptr && *path_env != '\0') ? path_env : "/usr/bin:/bin";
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
// is reaped here, so the box neither waits for the program nor leaves a zombie behind.
void spawn_detached(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    if (args.empty())
        return;
    std::string program = resolve_program(args[0]);
    if (program.empty())
        return;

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
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    sigset_t empty;
    sigemptyset(&empty);

    pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        ::close_range(3, ~0U, 0);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (null_fd >= 0)
        ::close(null_fd);
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    std::string prefix = "WINEPREFIX=" + fs::wine_prefix();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "WINEPREFIX=", 11) != 0)
            env.emplace_back(*e);
    env.push_back(prefix);  // the prefix whose drives the box maps, even when set by the box
    return env;
}

}  // namespace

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
        // "start" opens programs and batch files alike, with the window state asked for; Wine
        // has no hidden state for it, minimised is the closest.
        std::vector<std::string> args{wine_program(), "start"};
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
    spawn_detached(args, child_environment());
    return true;
}

bool shell_open(std::string_view target, std::string_view parameters, int show_mode) {
    std::vector<std::string> args = command_for(target, parameters, show_mode);
    if (args.empty())
        return false;
    spawn_detached(args, child_environment());
    return true;
}

}  // namespace xybox::shell
