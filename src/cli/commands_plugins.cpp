// SPDX-License-Identifier: GPL-3.0-or-later
// Plugin commands: install from the catalogue or from files on disk, list, uninstall, reinstall and
// update, migration to the game's new version folders, and the clearing actions.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>

#include "app/app_paths.h"
#include "app/box_startup.h"
#include "app/forms.h"
#include "app/plugin_migration.h"
#include "cli/commands.h"
#include "net/box_config.h"
#include "platform/files.h"
#include "plugins/pages/clearing.h"
#include "plugins/pages/download.h"
#include "plugins/pages/install_request.h"
#include "plugins/pages/installed_list.h"
#include "plugins/pages/local_install.h"
#include "plugins/pages/package_install.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/pages/plugin_updates.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"
#include "plugins/transaction/game_transaction.h"
#include "plugins/transaction/migration.h"

namespace xybox::cli {
namespace {

namespace pf = plugin_forms;

// Every plugin command works on the saved game folder, as the box does once it has started.
void prepare(Context& ctx) {
    apply_saved_game_folder();
    set_download_dir(app_paths().download_dir);
}

// False, with a line saying so, when there is no game folder to work in.
bool has_game_folder() {
    if (!plugin_paths().game_dir.empty())
        return true;
    std::cout << "information: no game folder is set\n";
    return false;
}

// A line per progress report of the download (percent, bytes, speed); on a terminal the line
// is rewritten in place. The messages of the box keep their own lines.
class ProgressPrinter {
  public:
    ProgressPrinter() : terminal_(isatty(STDOUT_FILENO)) {
        set_download_observer([this](const DownloadReport& r) { print(r); });
    }
    ~ProgressPrinter() {
        set_download_observer({});
        std::lock_guard lock(mutex_);
        end_line();
    }

    // Messages shown meanwhile start on a fresh line.
    void end_line() {
        if (open_line_)
            std::cout << "\n" << std::flush;
        open_line_ = false;
    }

  private:
    void print(const DownloadReport& r) {
        std::lock_guard lock(mutex_);
        std::string line = "progress: ";
        if (r.kind == kDownloadFailed) {
            line += "failed";
        } else if (r.kind == kDownloadRetrying) {
            line += "connection lost, retry " + std::to_string(r.retry) + "/" +
                    std::to_string(r.retries) + " at " + std::to_string(r.received) + "/" +
                    std::to_string(r.total) + " bytes";
        } else {
            const int percent = r.kind == kDownloadFinished && r.complete
                                    ? 100
                                    : static_cast<int>(r.fraction * 100);
            line += std::to_string(percent) + "% " + std::to_string(r.received) + "/" +
                    std::to_string(r.total) + " bytes";
            if (r.kind == kDownloadProgress)
                line += " " + format_speed(r.speed_kbps);
            if (r.kind == kDownloadFinished)
                line += r.complete ? " done" : " cancelled";
        }
        if (terminal_) {
            std::cout << "\r" << line << "\033[K" << std::flush;
            open_line_ = true;
            if (r.kind == kDownloadFinished || r.kind == kDownloadFailed)
                end_line();
        } else {
            std::cout << line << std::endl;
        }
    }

    const bool terminal_;
    std::mutex mutex_;
    bool open_line_ = false;
};

int install(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 2)
        return kUsage;
    prepare(ctx);
    // The install request reads the site's address from the server's parameters.
    if (!fetch_box_config({}))
        return kRefused;

    // The box installs only what the box server's own pages link to.
    if (!catalogue_request_allowed(args[0], args[1], box_config().site_url)) {
        std::cout << "information: the page and the link must be on the box server's site "
                  << box_config().site_url << "\n";
        return kRefused;
    }
    register_catalogue_handlers(ctx.ui);
    // What a click on the link on that page runs.
    ctx.ui.navigate(ui::kMain, forms::kCatalogueBrowser, args[0]);
    ProgressPrinter printer;
    Outcome outcome = install_request(args[0], args[1]);
    if (outcome.ok()) {
        // The download, its extraction and the installation end on the download's thread.
        wait_for_download(kPluginDownload);
        outcome = plugin_download_outcome();
    }
    return exit_status(outcome);
}

// Archives and .wotmod files from anywhere, one after another: what "从文件安装" and a drop onto
// the window run. Relative paths are taken from the working folder.
int install_file(Context& ctx, const std::vector<std::string>& args) {
    if (args.empty())
        return kUsage;
    prepare(ctx);
    if (!has_game_folder())
        return kRefused;
    std::vector<std::string> paths;
    for (const std::string& a : args) {
        std::error_code ec;
        const std::filesystem::path p = std::filesystem::absolute(a, ec);
        paths.push_back(ec ? a : p.lexically_normal().string());
    }
    return exit_status(install_local_files(paths));
}

int list(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    prepare(ctx);
    if (!has_game_folder())
        return kRefused;
    const PluginPaths paths = plugin_paths();
    check_registry(paths);
    for (const PluginRecord& r : load_plugin_records(paths.plugin_list_file))
        std::cout << r.id << '\t' << r.name << '\t' << r.version << '\t' << r.date << '\t'
                  << r.files.size() << '\n';
    return kDone;
}

int uninstall(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 1)
        return kUsage;
    prepare(ctx);
    if (!has_game_folder())
        return kRefused;
    if (!plugin_confirm_game_closed())
        return exit_status(Outcome::refused(Why::GameRunning));
    // As on the "管理" page: the list is read from the registry file before a row is clicked.
    refresh_plugin_list();
    // The box said why already when it could not: "卸载失败，请重试！", or that the folder is
    // busy or cannot be written.
    const Outcome outcome = uninstall_action(args[0], false);
    if (outcome.ok())
        std::cout << "uninstalled " << args[0] << "\n";
    else if (outcome.why == Why::NotFound)
        std::cout << "information: no installed plugin has the ID " << args[0] << "\n";
    return exit_status(outcome);
}

// Sends what is printed to stdout to stderr while it lives: `updates` keeps stdout for its
// result lines, so the box's own messages (a server that cannot be asked) go to stderr.
class StdoutToStderr {
  public:
    StdoutToStderr() : saved_(std::cout.rdbuf(std::cerr.rdbuf())) {}
    ~StdoutToStderr() { std::cout.rdbuf(saved_); }
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

  private:
    std::streambuf* saved_;
};

// The installed plugins, from the registry file; false when the command cannot go on.
bool installed_records(std::vector<PluginRecord>& records) {
    if (!has_game_folder())
        return false;
    if (!fetch_box_config({}))
        return false;
    const PluginPaths paths = plugin_paths();
    check_registry(paths);
    records = load_plugin_records(paths.plugin_list_file);
    return true;
}

int updates(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    std::vector<PluginRecord> records;
    {
        StdoutToStderr quiet;
        prepare(ctx);
        if (!installed_records(records))
            return kRefused;
    }
    const std::string site = box_config().site_url;
    std::vector<std::string> lines;
    for (const PluginRecord& r : records) {
        // Each ID is asked once, however often the registry lists it.
        const ServerVersion server = server_version(site, r.id);
        if (server.state == ServerVersion::Unreachable) {
            std::cerr << "xybox-cli: the box server " << site << " did not answer for plugin "
                      << r.id << "\n";
            return kRefused;
        }
        if (update_available(r.version, server))
            lines.push_back(r.id + '\t' + r.version + '\t' + server.version + '\n');
    }
    // Printed only once every plugin was asked: a run that fails half-way prints nothing.
    for (const std::string& line : lines)
        std::cout << line;
    std::cout << std::flush;
    return kDone;
}

// Installs the plugin again from the page and link it was installed from, as the "重装" button
// does.
Outcome reinstall_one(const std::string& id) {
    // One from a file is installed again from it, here and now.
    if (is_local_plugin_id(id))
        return reinstall_local_plugin(id, false);
    ProgressPrinter printer;
    Outcome outcome = reinstall_request(id);
    if (!outcome.ok())
        return outcome;
    wait_for_download(kPluginDownload);
    return plugin_download_outcome();
}

int reinstall(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 1)
        return kUsage;
    prepare(ctx);
    std::vector<PluginRecord> records;
    if (!installed_records(records))
        return kRefused;
    if (std::none_of(records.begin(), records.end(),
                     [&](const PluginRecord& r) { return r.id == args[0]; })) {
        std::cout << "information: no installed plugin has the ID " << args[0] << "\n";
        return kRefused;
    }
    return exit_status(reinstall_one(args[0]));
}

int update(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    prepare(ctx);
    std::vector<PluginRecord> records;
    if (!installed_records(records))
        return kRefused;
    // Every plugin is asked about before the first one changes: a server that stops answering
    // half-way leaves nothing half-updated.
    const std::string site = box_config().site_url;
    std::vector<std::pair<PluginRecord, std::string>> due;
    std::set<std::string> seen;
    for (const PluginRecord& r : records) {
        const ServerVersion server = server_version(site, r.id);
        if (server.state == ServerVersion::Unreachable) {
            std::cerr << "xybox-cli: the box server " << site << " did not answer for plugin "
                      << r.id << "\n";
            return kRefused;
        }
        // One reinstall per ID replaces every record of it.
        if (update_available(r.version, server) && seen.insert(r.id).second)
            due.emplace_back(r, server.version);
    }
    if (due.empty()) {
        std::cout << "every plugin is up to date\n";
        return kDone;
    }
    int status = kDone;
    for (const auto& [record, offered] : due) {
        const Outcome outcome = reinstall_one(record.id);
        const bool done = outcome.ok();
        // The version that went in is the record's now: the server may have moved on meanwhile.
        std::string now = offered;
        for (const PluginRecord& r : load_plugin_records(plugin_paths().plugin_list_file))
            if (r.id == record.id)
                now = r.version;
        std::cout << (done ? "updated\t" : "failed\t") << record.id << '\t' << record.version
                  << '\t' << (done ? now : offered) << std::endl;
        // The first plugin that did not go in says how the run ended.
        if (status == kDone)
            status = exit_status(outcome);
    }
    return status;
}

int migrate(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    // The command asks itself, whatever was answered before.
    set_migration_question_enabled(false);
    prepare(ctx);
    if (!has_game_folder())
        return kRefused;
    const PluginPaths paths = plugin_paths();
    if (paths.game_version.empty()) {
        std::cout << "information: the game's version is unknown (no readable version.xml, "
                     "or no plain version number in it)\n";
        return kRefused;
    }
    check_registry(paths);
    if (find_plugins_to_migrate(paths).plugins == 0) {
        std::cout << "information: no plugin is in an old version folder\n";
        return kDone;
    }
    const Result<int> migrated = offer_plugin_migration(paths, true);
    return migrated ? kDone : exit_status(migrated.error());
}

int clear_all(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    prepare(ctx);
    if (!has_game_folder())
        return kRefused;
    return exit_status(clear_all_plugins());
}

int clear_b4it(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    prepare(ctx);
    const Outcome outcome = run_cleaner_script();
    if (outcome.why == Why::NotFound) {
        std::cout << "information: no B4it cleaner script at " << kB4itCleanerScript << "\n";
        return kDone;
    }
    if (outcome.ok())
        std::cout << "started " << kB4itCleanerScript << "\n";
    return exit_status(outcome);
}

int clear_scripts(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    prepare(ctx);
    if (!has_game_folder())
        return kRefused;
    return exit_status(clear_script_folder());
}

}  // namespace

void add_plugin_commands(std::vector<Command>& table) {
    table.push_back({"install", "PAGE-URL LINK-URL",
                     "click the download link LINK-URL on the catalogue page PAGE-URL", install});
    table.push_back({"install-file", "ARCHIVE...",
                     "install plugin archives (7z, zip, rar, tar) or .wotmod files from disk, one "
                     "after another (asks; --yes answers)",
                     install_file});
    table.push_back(
        {"list", "", "installed plugins: ID, name, version, date, files (tab-separated)", list});
    table.push_back({"uninstall", "ID", "remove an installed plugin and its files", uninstall});
    table.push_back({"updates", "",
                     "installed plugins with another version on the server: ID, installed "
                     "version, server version (tab-separated)",
                     updates});
    table.push_back({"reinstall", "ID",
                     "install a plugin again from the catalogue link or the file it was "
                     "installed from",
                     reinstall});
    table.push_back({"update", "",
                     "reinstall every plugin with another version on the server, one after "
                     "another: updated|failed, ID, old version, new version (tab-separated)",
                     update});
    table.push_back({"migrate", "",
                     "move the plugins left in an old version folder to the game's version "
                     "(asks; --yes answers)",
                     migrate});
    table.push_back(
        {"clear-all", "", "empty res_mods, mods and the box folder of the game", clear_all});
    table.push_back({"clear-b4it", "", "run the B4it installer's cleaning script", clear_b4it});
    table.push_back(
        {"clear-script-folder", "", "delete the game's res\\scripts folder", clear_scripts});
}

}  // namespace xybox::cli
