// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/transaction/package_commit.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/fs.h"
#include "plugins/registry/plugin_pictures.h"
#include "plugins/registry/plugin_sources.h"
#include "plugins/transaction/game_transaction.h"
#include "util/text.h"

namespace xybox {
namespace {

// A package that names the box's own folder is refused whole, not just trimmed: an entry there
// could replace the registry and, through a forged record, have a later uninstall delete any
// game file; a package built so is no honest plugin.
bool touches_box_folder(std::string_view staging) {
    const std::optional<std::vector<fs::Entry>> top = fs::list_dir(staging);
    if (!top)
        return false;
    for (const fs::Entry& e : *top)
        if (iequals_ascii(e.name, "res_xyBox"))
            return true;
    return false;
}

// The files below a program path, a file counting one; links are counted, never followed.
size_t count_files(const std::string& path, int depth) {
    std::optional<std::vector<fs::Entry>> entries = fs::list_dir(path);
    if (!entries || depth > 64)
        return entries ? 0 : 1;
    size_t n = 0;
    for (const fs::Entry& e : *entries)
        n += e.is_dir && !e.is_link ? count_files(path + "\\" + e.name, depth + 1) : 1;
    return n;
}

// Takes whatever lies beside res_mods and mods out of the package: it is neither placed nor
// recorded. Returns how many files were left out, for the closing message. What cannot be
// removed here stays in the staging folder, which the placing passes over and then removes.
size_t leave_out_other_entries(const std::string& staging, PluginRecord& record) {
    size_t left_out = 0;
    if (!record.files.empty()) {
        std::vector<std::string> kept;
        kept.reserve(record.files.size());
        for (std::string& f : record.files) {
            const size_t cut = f.find_first_of("\\/");
            if (cut != std::string::npos &&
                is_placed_top_folder(std::string_view(f).substr(0, cut)))
                kept.push_back(std::move(f));
            else
                ++left_out;
        }
        record.files = std::move(kept);
    }
    const std::optional<std::vector<fs::Entry>> top = fs::list_dir(staging);
    if (!top)
        return left_out;
    const bool counted = left_out > 0;
    for (const fs::Entry& e : *top) {
        if (e.is_dir && !e.is_link && is_placed_top_folder(e.name))
            continue;
        const std::string path = staging + "\\" + e.name;
        if (!counted)
            left_out += e.is_dir && !e.is_link ? count_files(path, 0) : 1;
        if (e.is_dir && !e.is_link ? !delete_tree(path) : !fs::remove_file(path))
            plugin_log_error("删除压缩包中未安装的文件失败：" + path);
    }
    return left_out;
}

}  // namespace

Outcome commit_package(const PluginPaths& paths, const PluginRecord& pending,
                       std::string_view staging) {
    if (paths.game_dir.empty() || staging.empty()) {
        remove_staging_folder(staging);
        return Outcome::refused(Why::NoGameFolder);
    }
    const std::string package(staging);
    if ((!directory_exists(package + "\\res_mods") && !directory_exists(package + "\\mods")) ||
        touches_box_folder(package)) {
        remove_staging_folder(package);
        return Outcome::refused(Why::BadLayout, kBadPackageMessage);
    }

    PluginRecord record = pending;
    const size_t left_out = leave_out_other_entries(package, record);
    std::vector<PluginRecord> replaced;
    if (std::optional<TransactionError> failed =
            commit_install(paths, record, package, &replaced)) {
        plugin_log_error("安装插件失败：" + failed->path + "：" + failed->message);
        return Outcome::failed(Why::FolderUnwritable, kInstallFailedMessage,
                               failed->path + "：" + failed->message);
    }
    // Only a committed install is remembered as the plugin's source: "重装" runs it again. A
    // source that cannot be written costs only that button, never the install.
    if (!commit_pending_source(paths, record.id))
        plugin_log_error("记录插件下载地址失败：" + plugin_sources_file(paths));
    // A reinstall took the old records out: their pictures go once nothing shows them.
    for (const PluginRecord& old : replaced)
        if (!iequals_ascii(old.pic, record.pic))
            remove_unused_picture(paths, old.pic);
    return Outcome::done(left_out == 0 ? std::string(kInstalledMessage)
                                       : std::string(kInstalledMessage) + "（压缩包中有 " +
                                             std::to_string(left_out) +
                                             " 个文件不在 res_mods 或 mods 中，未安装）");
}

}  // namespace xybox
