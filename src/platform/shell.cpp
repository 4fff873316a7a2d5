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
#include "platform/lutris_games.h"
#include "platform/steam_library.h"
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

std::vector<std::string> child_environment() {
    // The prefix whose drives the box maps, even when set by the box.
    return with_variables(current_environment(), {"WINEPREFIX"},
                          {"WINEPREFIX=" + fs::wine_prefix()});
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos || slash == 0) ? std::string("/") : path.substr(0, slash);
}

std::mutex g_owner_mutex;
std::function<managers::ManagedPrefix()> g_owner_source;

managers::ManagedPrefix prefix_owner() {
    std::function<managers::ManagedPrefix()> source;
    {
        std::lock_guard lock(g_owner_mutex);
        source = g_owner_source;
    }
    if (source)
        return source();
    return managers::ManagedPrefix{fs::wine_prefix(), managers::Owner::Wine, "", "", false};
}

// The Wine that runs programs in the owner's prefix; "" when the owner offers none the box may
// use (another Wine would rewrite the prefix).
std::string wine_of(const managers::ManagedPrefix& owner) {
    using managers::Owner;
    switch (owner.owner) {
        case Owner::Wine:
            return wine_program();
        case Owner::Lutris:
            return managers::lutris_runner_wine(managers::HomeDirs::current(), owner.runner,
                                                owner.flatpak);
        case Owner::Heroic: {
            const std::string& bin = owner.runner;
            const size_t slash = bin.rfind('/');
            const bool proton = slash != std::string::npos && bin.substr(slash + 1) == "proton";
            return (!bin.empty() && bin[0] == '/' && !proton && ::access(bin.c_str(), X_OK) == 0)
                       ? bin
                       : std::string();
        }
        case Owner::Steam:
        case Owner::Bottles:
            break;
    }
    return {};
}

}  // namespace

void set_prefix_owner_source(std::function<managers::ManagedPrefix()> source) {
    std::lock_guard lock(g_owner_mutex);
    g_owner_source = std::move(source);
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
        const managers::ManagedPrefix owner = prefix_owner();
        if (owner.owner == managers::Owner::Bottles) {
            std::vector<std::string> args =
                owner.flatpak ? std::vector<std::string>{"flatpak", "run", "--command=bottles-cli",
                                                         "com.usebottles.bottles", "run"}
                              : std::vector<std::string>{"bottles-cli", "run"};
            for (const std::string& a : {std::string("-b"), owner.id, std::string("-e"), host})
                args.push_back(a);
            std::vector<std::string> params = split_command_line(parameters);
            if (!params.empty()) {
                args.push_back("--");  // what follows is the program's, not bottles-cli's
                for (std::string& p : params)
                    args.push_back(std::move(p));
            }
            return args;
        }
        const std::string wine = wine_of(owner);
        if (wine.empty())
            return {};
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

PrefixStart start_in_prefix_command(const managers::ManagedPrefix& owner, std::string_view program,
                                    const std::vector<std::string>& environment) {
    using managers::Owner;
    PrefixStart start;
    const std::string host = fs::to_host(program);
    if (host.empty() || !fs::stat(program))
        return start;  // nothing to start: the shell's "not found"
    const std::string path_list = env_value(environment, "PATH");
    // The managers choose their prefix themselves; one inherited from the box's caller could
    // point them at another.
    const std::vector<std::string> manager_env = with_variables(environment, {"WINEPREFIX"}, {});
    const std::vector<std::string> wine_env =
        with_variables(environment, {"WINEPREFIX"}, {"WINEPREFIX=" + owner.prefix});
    // `args` when its program is installed, else `missing` names the program.
    auto use = [&](std::vector<std::string> args, std::vector<std::string> env) {
        if (resolve_program_in(args[0], path_list).empty()) {
            start.missing = args[0];
            return false;
        }
        start.args = std::move(args);
        start.env = std::move(env);
        return true;
    };
    auto through_wine = [&](const std::string& wine) {
        return use({wine, "start", "/unix", host}, wine_env);
    };

    switch (owner.owner) {
        case Owner::Steam: {
            const std::string address = managers::steam_run_address(owner.id);
            if (owner.flatpak)
                use({"flatpak", "run", "com.valvesoftware.Steam", address}, manager_env);
            else
                use({"steam", address}, manager_env);
            break;
        }
        case Owner::Lutris: {
            const std::string address = "lutris:rungame/" + owner.id;
            const std::string launcher = owner.flatpak ? "flatpak" : "lutris";
            if (!owner.id.empty() && !resolve_program_in(launcher, path_list).empty()) {
                if (owner.flatpak)
                    use({"flatpak", "run", "net.lutris.Lutris", address}, manager_env);
                else
                    use({"lutris", address}, manager_env);
                break;
            }
            // Lutris itself is gone but its runner, the Wine the prefix was made with, is not.
            const std::string wine = managers::lutris_runner_wine(
                managers::HomeDirs::of_environment(environment), owner.runner, owner.flatpak);
            if (wine.empty() || !through_wine(wine))
                start.missing = launcher;
            break;
        }
        case Owner::Bottles:
            if (owner.flatpak)
                use({"flatpak", "run", "--command=bottles-cli", "com.usebottles.bottles", "run",
                     "-b", owner.id, "-e", host},
                    manager_env);
            else
                use({"bottles-cli", "run", "-b", owner.id, "-e", host}, manager_env);
            break;
        case Owner::Heroic:
            if (owner.runner.empty() || owner.runner[0] != '/') {
                start.missing = owner.runner.empty() ? "wineVersion.bin" : owner.runner;
            } else if (base_name(owner.runner) == "proton") {
                // Proton keeps the prefix as "pfx" in its compat-data folder.
                use({owner.runner, "run", host},
                    with_variables(environment, {"WINEPREFIX", "STEAM_COMPAT_DATA_PATH"},
                                   {"WINEPREFIX=" + owner.prefix,
                                    "STEAM_COMPAT_DATA_PATH=" + parent_dir(owner.prefix)}));
            } else {
                through_wine(owner.runner);
            }
            break;
        case Owner::Wine: {
            const std::string wine = env_value(environment, "WINE");
            through_wine(wine.empty() ? "wine" : wine);
            break;
        }
    }
    return start;
}

bool start_in_prefix(const managers::ManagedPrefix& owner, std::string_view program,
                     std::string* missing, int* error) {
    PrefixStart start = start_in_prefix_command(owner, program, current_environment());
    if (missing != nullptr)
        *missing = start.missing;
    if (error != nullptr)
        *error = 0;
    if (start.args.empty())
        return false;
    const int failed = spawn_detached(start.args, start.env);
    if (error != nullptr)
        *error = failed;
    return failed == 0;
}

bool shell_open(std::string_view target, std::string_view parameters, int show_mode) {
    std::vector<std::string> args = command_for(target, parameters, show_mode);
    if (args.empty())
        return false;
    spawn_detached(args, child_environment());
    return true;
}

}  // namespace xybox::shell
