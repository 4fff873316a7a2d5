// SPDX-License-Identifier: GPL-3.0-or-later
#include "managers/prefix_start.h"

#include <unistd.h>

#include "managers/lutris_games.h"
#include "managers/steam_library.h"
#include "platform/fs.h"
#include "platform/shell.h"

namespace xybox::managers {
namespace {

// Example: "/a/b/proton" gives "proton"; a path ending in '/' gives "".
std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Example: "/x/pfx" gives "/x", "/pfx" gives "/", and a path without any slash also gives "/".
std::string parent_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos || slash == 0) ? std::string("/") : path.substr(0, slash);
}

// The Wine that runs programs in the owner's prefix; "" when the owner offers none the box may
// use (another Wine would rewrite the prefix).
std::string wine_of(const ManagedPrefix& owner) {
    // Steam and Bottles get "": Bottles is handled in program_command before this is reached, and
    // Steam gets no Wine at all.
    switch (owner.owner) {
        case Owner::Wine:
            return shell::wine_program();
        case Owner::Lutris:
            // Reads the box's own process environment, unlike start_in_prefix_command, which uses
            // the environment it is given.
            return lutris_runner_wine(HomeDirs::current(), owner.runner, owner.flatpak);
        case Owner::Heroic: {
            const std::string& bin = owner.runner;
            const size_t slash = bin.rfind('/');
            // A Proton program gives "" here, because it needs its "run" form and compat-data
            // variables, which only start_in_prefix_command sets up.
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

// The source is called each time a command is built, so the command follows whichever owner the
// source reports at that moment. An empty function clears the command.
void set_prefix_owner_source(std::function<ManagedPrefix()> source) {
    if (!source) {
        shell::set_prefix_program_command({});
        return;
    }
    shell::set_prefix_program_command([source = std::move(source)](const std::string& host,
                                                                   std::string_view parameters,
                                                                   int show_mode) {
        return program_command(source(), host, parameters, show_mode);
    });
}

// Bottles' command is built directly and ignores show_mode. Every other owner goes through wine_of
// and shell::wine_start_command, and gives an empty vector when it has no Wine.
std::vector<std::string> program_command(const ManagedPrefix& owner, const std::string& host,
                                         std::string_view parameters, int show_mode) {
    if (owner.owner == Owner::Bottles) {
        std::vector<std::string> args =
            owner.flatpak ? std::vector<std::string>{"flatpak", "run", "--command=bottles-cli",
                                                     "com.usebottles.bottles", "run"}
                          : std::vector<std::string>{"bottles-cli", "run"};
        for (const std::string& a : {std::string("-b"), owner.id, std::string("-e"), host})
            args.push_back(a);
        // Example: parameters "-x 1" with a Flatpak bottle "B" give flatpak run
        // --command=bottles-cli com.usebottles.bottles run -b B -e <host> -- -x 1.
        std::vector<std::string> params = shell::split_command_line(parameters);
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
    return shell::wine_start_command(wine, host, parameters, show_mode);
}

// An empty args means nothing is to be started. missing then names the program that was not found
// on the given environment's PATH, or stays "" when the program itself does not exist.
PrefixStart start_in_prefix_command(const ManagedPrefix& owner, std::string_view program,
                                    const std::vector<std::string>& environment) {
    PrefixStart start;
    const std::string host = fs::to_host(program);
    if (host.empty() || !fs::stat(program))
        return start;  // nothing to start: the shell's "not found"
    // PATH is taken from the given environment, not from the box's process, so lookups match what
    // the spawned program would see.
    const std::string path_list = shell::env_value(environment, "PATH");
    // The managers choose their prefix themselves; one inherited from the box's caller could
    // point them at another.
    const std::vector<std::string> manager_env =
        shell::with_variables(environment, {"WINEPREFIX"}, {});
    // Any inherited WINEPREFIX is replaced, so the chosen Wine writes into the owner's prefix
    // only.
    const std::vector<std::string> wine_env =
        shell::with_variables(environment, {"WINEPREFIX"}, {"WINEPREFIX=" + owner.prefix});
    // `args` when its program is installed, else `missing` names the program.
    auto use = [&](std::vector<std::string> args, std::vector<std::string> env) {
        // Only args[0] is looked up. On failure start.args stays empty, and a later successful
        // use() would not clear missing.
        if (shell::resolve_program_in(args[0], path_list).empty()) {
            start.missing = args[0];
            return false;
        }
        start.args = std::move(args);
        start.env = std::move(env);
        return true;
    };
    auto through_wine = [&](const std::string& wine) {
        // Runs "wine start /unix <host>", which opens a host path rather than a Windows one.
        return use({wine, "start", "/unix", host}, wine_env);
    };

    switch (owner.owner) {
        case Owner::Steam: {
            const std::string address = steam_run_address(owner.id);
            if (owner.flatpak)
                use({"flatpak", "run", "com.valvesoftware.Steam", address}, manager_env);
            else
                use({"steam", address}, manager_env);
            break;
        }
        case Owner::Lutris: {
            const std::string address = "lutris:rungame/" + owner.id;
            const std::string launcher = owner.flatpak ? "flatpak" : "lutris";
            // An empty slug or a missing launcher falls through to Lutris' runner Wine. If that
            // also fails, missing is set to the launcher, overwriting any name through_wine
            // recorded.
            if (!owner.id.empty() && !shell::resolve_program_in(launcher, path_list).empty()) {
                if (owner.flatpak)
                    use({"flatpak", "run", "net.lutris.Lutris", address}, manager_env);
                else
                    use({"lutris", address}, manager_env);
                break;
            }
            // Lutris itself is gone but its runner, the Wine the prefix was made with, is not.
            const std::string wine = lutris_runner_wine(HomeDirs::of_environment(environment),
                                                        owner.runner, owner.flatpak);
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
            // An empty runner is reported as the missing "wineVersion.bin"; a relative one is
            // reported by its own text.
            if (owner.runner.empty() || owner.runner[0] != '/') {
                start.missing = owner.runner.empty() ? "wineVersion.bin" : owner.runner;
            } else if (base_name(owner.runner) == "proton") {
                // Proton keeps the prefix as "pfx" in its compat-data folder.
                use({owner.runner, "run", host},
                    shell::with_variables(environment, {"WINEPREFIX", "STEAM_COMPAT_DATA_PATH"},
                                          {"WINEPREFIX=" + owner.prefix,
                                           "STEAM_COMPAT_DATA_PATH=" + parent_dir(owner.prefix)}));
            } else {
                through_wine(owner.runner);
            }
            break;
        case Owner::Wine: {
            // $WINE from the given environment if set, else "wine", in both cases looked up on
            // that environment's PATH.
            const std::string wine = shell::env_value(environment, "WINE");
            through_wine(wine.empty() ? "wine" : wine);
            break;
        }
    }
    return start;
}

// missing and error are reset before anything else; error stays 0 when nothing was spawned. The
// result is true only when shell::spawn_detached reports 0.
bool start_in_prefix(const ManagedPrefix& owner, std::string_view program, std::string* missing,
                     int* error) {
    PrefixStart start = start_in_prefix_command(owner, program, shell::current_environment());
    if (missing != nullptr)
        *missing = start.missing;
    if (error != nullptr)
        *error = 0;
    if (start.args.empty())
        return false;
    const int failed = shell::spawn_detached(start.args, start.env);
    if (error != nullptr)
        *error = failed;
    return failed == 0;
}

}  // namespace xybox::managers
