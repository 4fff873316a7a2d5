// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/package_install.h"

#include <mutex>
#include <optional>
#include <vector>

#include "platform/ui.h"
#include "plugins/archive/archive_extraction.h"
#include "plugins/pages/progress_window.h"
#include "plugins/pages/unpacking.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/transaction/folder_lock.h"
#include "plugins/transaction/game_transaction.h"
#include "plugins/transaction/package_commit.h"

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

}  // namespace

void set_pending_record(PluginRecord record) {
    std::lock_guard lock(pending_mutex());
    pending_slot() = std::move(record);
}

PluginRecord pending_record() {
    std::lock_guard lock(pending_mutex());
    return pending_slot();
}

Outcome install_package(const PluginRecord& record, std::string_view staging) {
    Outcome outcome = commit_package(plugin_paths(), record, staging);
    if (outcome.ok()) {
        ui::current().inform(outcome.message);
        close_progress_window();
    } else if (outcome.kind == OutcomeKind::Failed) {
        close_progress_window();
        ui::current().inform(outcome.message);
    } else if (!outcome.message.empty()) {
        ui::current().inform(outcome.message, ui::Icon::Exclamation);
    }
    return outcome;
}

Outcome install_downloaded_archive(const std::string& archive_path) {
    const PluginPaths paths = plugin_paths();
    Result<GameFolderLock> lock = GameFolderLock::try_acquire(paths);
    if (!lock) {
        close_progress_window();
        ui::current().inform(lock.error().message);
        return lock.error();
    }
    // A journal that cannot be finished would be written over by this install: nothing starts.
    if (std::optional<TransactionError> stuck = recover_game_folder(paths)) {
        close_progress_window();
        ui::current().inform(kInstallFailedMessage);
        return Outcome::failed(Why::Internal, kInstallFailedMessage,
                               stuck->path + "：" + stuck->message);
    }
    const std::string staging = new_staging_folder(paths);
    std::string write_error;
    std::vector<std::string> written;
    ExtractReport report;
    const int result = staging.empty() ? kExtractError
                                       : unpack_with_display(archive_path, staging, &write_error,
                                                             &written, false, &report);
    if (result == kExtractOk) {
        // The record lists what was unpacked; the unpacker's own list spares reading twenty
        // thousand names back from the staging folder.
        PluginRecord record = pending_record();
        record.files = in_listing_order(std::move(written));
        return install_package(record, staging);
    }
    remove_staging_folder(staging);
    close_progress_window();
    if (result == kExtractAborted)
        return Outcome::cancelled();
    // A full disk or a refused write is no damaged archive: the user is told the install
    // failed, and the log says where and why.
    if (staging.empty() || !write_error.empty()) {
        const std::string where = write_error.empty() ? paths.box_dir : write_error;
        plugin_log_error("安装插件失败：" + where);
        ui::current().inform(kInstallFailedMessage);
        return Outcome::failed(Why::Disk, kInstallFailedMessage, where);
    }
    if (!report.library_error.empty())
        plugin_log_error("解压失败：" + archive_path + "：" + report.library_error);
    // A method nobody here reads fails the same way every time: named, not "请重试".
    if (report.failure == ExtractFailure::UnsupportedMethod) {
        Outcome unsupported =
            Outcome::refused(Why::BadLayout, "不支持的压缩方式：" + report.method);
        ui::current().inform(unsupported.message);
        return unsupported;
    }
    Outcome damaged = Outcome::failed(Why::BadLayout, "解压失败，请重试！");
    ui::current().inform(damaged.message);
    return damaged;
}

Outcome unpack_and_install(const std::string& archive_path) {
    open_progress_window();
    Outcome installed = install_downloaded_archive(archive_path);
    close_progress_window();
    return installed;
}

}  // namespace xybox
