// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/startup.h"
#include "app/box_startup.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "account/account_handlers.h"
#include "account/member_session.h"
#include "app/app_paths.h"
#include "app/game_folder.h"
#include "app/game_process.h"
#include "app/ini_file.h"
#include "app/main_window.h"
#include "net/box_config.h"
#include "platform/error_log.h"
#include "platform/instance_guard.h"
#include "platform/window_thread.h"
#include "plugins/pages/clearing.h"
#include "plugins/pages/install_request.h"
#include "plugins/pages/installed_list.h"
#include "plugins/pages/local_install.h"
#include "plugins/registry/plugin_context.h"
#include "tweaks/tools_data.h"
#include "tweaks/tools_page.h"
#include "tweaks/tweaks_context.h"

namespace xybox {
namespace {

// The mutex guards g_worker between run_box_startup and join_startup_worker. Because
// run_box_startup holds it until it returns, a join that comes after that always sees the new
// thread.
std::mutex g_worker_mutex;
std::jthread g_worker;
// Set by the worker as its last step, so that a bounded wait can tell it has ended.
std::mutex g_done_mutex;
// Starts true so that a wait with no worker started counts as finished. run_box_startup sets it to
// false before the thread exists, so the wait cannot see a stale true.
bool g_worker_done = true;

}  // namespace

void wire_features() {
    // Plugin code reaches the app only through these callbacks. Each call of paths reads app_paths
    // anew, so a game folder applied later is seen on the next call.
    set_plugin_context({
        .paths =
            [] {
                AppPaths a = app_paths();
                return PluginPaths{a.game_dir,     a.box_dir,          a.box_pic_dir,
                                   a.box_temp_dir, a.plugin_list_file, a.res_mods_dir,
                                   a.game_version};
            },
        .game_running = [] { return GameProcess::is_running(kGameClient); },
        .confirm_game_closed = [] { return confirm_game_closed(); },
        .set_game_folder = [](std::string_view dir) { set_game_folder(dir); },
        .log_error =
            [](std::string_view message) { append_error_log_at(app_paths().program_dir, message); },
        .last_file_folder =
            [] { return IniFile{}.read_path(settings_file(), "Plugins", "LastFileFolder"); },
        .remember_file_folder =
            [](std::string_view dir) {
                // A failed save goes to the error log in the program folder, and the plugin code
                // carries on.
                if (!IniFile{}.write_string(settings_file(), "Plugins", "LastFileFolder", dir))
                    append_error_log_at(app_paths().program_dir,
                                        "保存设置失败：" + settings_file());
            },
    });
    set_tweaks_context({.program_dir = [] { return app_paths().program_dir; }});
    // Any hook not set here stays empty, and run skips an empty hook.
    MainWindowHooks hooks;
    hooks.manage_page_opened = [] { refresh_plugin_list(); };
    // The page tells the player what it could not get.
    hooks.tools_page_opened = [] { (void)provision_tools_page(); };
    hooks.refresh_member_state = [] { (void)account::refresh_member_state(); };
    hooks.login_label_clicked = [] { account::open_member_window(); };
    set_main_window_hooks(std::move(hooks));
}

void install_all_handlers(ui::Ui& ui) {
    // The contexts and hooks are set before any handler is registered, so no event can find them
    // unset.
    wire_features();
    install_main_window_handlers(ui);
    install_app_handlers(ui);
    register_plugin_list_handlers(ui);
    register_clearing_handlers(ui);
    register_catalogue_handlers(ui);  // with the progress window's cancel button
    register_local_install_handlers(ui);
    register_tools_handlers(ui);
    account::register_account_handlers(ui);
}

std::string instance_name() {
    const char* name = std::getenv("XYBOX_INSTANCE_NAME");
    // An empty variable counts as unset: XYBOX_INSTANCE_NAME="" gives kInstanceName.
    return name != nullptr && *name != '\0' ? std::string(name) : std::string(kInstanceName);
}

bool run_box_startup(ui::Ui& ui) {
    // The claim comes before the worker, so a second box only shows its warning and starts
    // nothing.
    if (!claim_single_instance(instance_name())) {
        ui::Message m;
        m.text = "星垣盒子已经打开过了，如果找不到请在任务管理器结束并重新打开！";
        m.title = "友情提醒:";
        m.icon = ui::Icon::Exclamation;
        m.owner = "";
        ui.message_box(m);
        return false;
    }
    std::lock_guard lock(g_worker_mutex);
    {
        std::lock_guard done(g_done_mutex);
        g_worker_done = false;
    }
    g_worker = std::jthread([] {
        // finish_startup is passed as the step that follows the parameters. Once fetch_box_config
        // returns, with whatever result, the flag below is set.
        fetch_box_config(finish_startup);
        std::lock_guard done(g_done_mutex);
        g_worker_done = true;
    });
    return true;
}

bool join_startup_worker(std::optional<std::chrono::milliseconds> grace) {
    std::lock_guard lock(g_worker_mutex);
    // This is true when no worker was started or it was already joined or detached, so a second
    // call returns at once.
    if (!g_worker.joinable())
        return true;
    // Asked on the window's thread, the wait keeps serving the worker's ui calls (it may be in
    // one); the join comes only once the worker says it is through.
    auto finished = [] {
        std::lock_guard done(g_done_mutex);
        return g_worker_done;
    };
    if (!window_thread::wait_until(finished, grace)) {
        // Detaching leaves g_worker unjoinable, so its destructor at exit does not wait on a
        // worker that is still stuck on a silent server.
        g_worker.detach();
        return false;
    }
    // The worker has already set its flag, so this join waits at most for the thread's last few
    // steps.
    g_worker.join();
    return true;
}

}  // namespace xybox
