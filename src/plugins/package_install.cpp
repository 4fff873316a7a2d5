// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/package_install.h"

#include <mutex>

#include "platform/fs.h"
#include "platform/ui.h"
#include "plugins/game_transaction.h"
#include "plugins/installed_list.h"
#include "plugins/plugin_context.h"
#include "plugins/plugin_sources.h"
#include "plugins/progress_window.h"
#include "util/files.h"
#include "util/text.h"

namespace xybox {
namespace {

std::mutex& pending_mutex() {
    static std::mutex m;
    return m;
}

PluginRecord& pending_slot() {
    static PluginRecord r;
    return r;
}

// A package may bring files into res_mods, mods and beside them, but never into the box's own
// folder: an entry there could replace the registry and, through a forged record, have a later
// uninstall delete any game file.
bool touches_box_folder(std::string_view staging) {
    const std::optional<std::vector<fs::Entry>> top = fs::list_dir(staging);
    if (!top)
        return false;
    for (const fs::Entry& e : *top)
        if (iequals_ascii(e.name, "res_xyBox"))
            return true;
    return false;
}

}  // namespace

void set_pending_record(PluginRecord record) {
    std::lock_guard lock(pending_mutex());
    pending_slot() = std::move(record);
}

PluginRecord pending_record() {
    std::lock_guard lock(pending_mutex());
    return pending_slot();
}

InstallOutcome install_package(const PluginRecord& pending, std::string_view staging) {
    const PluginPaths paths = plugin_paths();
    if (paths.game_dir.empty() || staging.empty()) {
        remove_staging_folder(staging);
        return InstallOutcome::NoGameFolder;
    }
    const std::string package(staging);
    if ((!directory_exists(package + "\\res_mods") && !directory_exists(package + "\\mods")) ||
        touches_box_folder(package)) {
        remove_staging_folder(package);
        ui::current().inform("压缩包格式错误，请联系管理员！", ui::Icon::Exclamation);
        return InstallOutcome::BadLayout;
    }

    PluginRecord record = pending;
    std::vector<PluginRecord> replaced;
    if (std::optional<TransactionError> failed =
            commit_install(paths, record, package, &replaced)) {
        plugin_log_error("安装插件失败：" + failed->path + "：" + failed->message);
        close_progress_window();
        ui::current().inform(kInstallFailedMessage);
        return InstallOutcome::Failed;
    }
    // Only a committed install is remembered as the plugin's source: "重装" runs it again. A
    // source that cannot be written costs only that button, never the install.
    if (!commit_pending_source(paths, record.id))
        plugin_log_error("记录插件下载地址失败：" + plugin_sources_file(paths));
    // A reinstall took the old records out: their pictures go once nothing shows them.
    for (const PluginRecord& old : replaced)
        if (!iequals_ascii(old.pic, record.pic))
            remove_unused_picture(paths, old.pic);
    ui::current().inform("安装完毕！");
    close_progress_window();
    return InstallOutcome::Installed;
}

}  // namespace xybox
