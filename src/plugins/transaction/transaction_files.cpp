// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/transaction/transaction_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "plugins/registry/backup_name.h"
#include "util/crash_point.h"

namespace xybox {
namespace txn {

// res_xyBox\backup\<name of the ID's folder>, relative to the box folder.
std::string backup_folder(std::string_view id) {
    return std::string(kBackupFolder) + "\\" + backup_name(id);
}

int Tree::folder(const std::vector<std::string>& comps, size_t n, bool create,
                 std::string* resolved) {
    for (size_t i = 0; i < n && i < comps.size(); ++i) {
        if (comps[i] == "." || comps[i] == "..") {
            errno = EINVAL;
            return -1;
        }
    }
    return host::Tree::folder(comps, n, create, resolved);
}

std::string system_error_text(int error) {
    return std::strerror(error);
}

bool safe_relative_path(std::string_view rel) {
    return !http::has_control_characters(rel) && fs::is_contained_relative_path(rel);
}

TransactionError error_at_path(std::string path, int error) {
    return {std::move(path), system_error_text(error ? error : EIO)};
}

int move_file(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    crash_point();
    // Across file systems the copy is made durable before the source goes; a source that stays
    // is moved again by the next run of the same step.
    return fs::move_file_at(from_dir, from, to_dir, to);
}

std::string host_of(std::string_view program_path) {
    return fs::to_host(program_path);
}

std::string box_path(const PluginPaths& paths, std::string_view rel) {
    return paths.box_dir + "\\" + std::string(rel);
}

std::optional<PluginRecord> record_in_file(const PluginPaths& paths, int n) {
    return with_registry([&](XmlTree& tree) -> std::optional<PluginRecord> {
        if (!load_xml_file(tree, paths.plugin_list_file))
            return std::nullopt;
        return read_record(tree, n);
    });
}

bool same_record(const PluginRecord& a, const PluginRecord& b) {
    return a.id == b.id && a.files == b.files;
}

// Removes record n when it is still `record`; the tree is discarded afterwards. True when the
// file no longer holds it.
bool remove_record_from_file(const PluginPaths& paths, int n, const PluginRecord& record) {
    crash_point();
    return with_registry([&](XmlTree& tree) {
        if (!load_xml_file(tree, paths.plugin_list_file))
            return !file_exists(paths.plugin_list_file);
        std::optional<PluginRecord> at = read_record(tree, n);
        bool ok = true;
        if (at && same_record(*at, record)) {
            tree.xml_remove(std::string(kRegistryRoot) + "/@" + std::to_string(n));
            ok = save_xml_file(tree, paths.plugin_list_file);
        }
        tree.xml_discard();
        return ok;
    });
}

TransactionError registry_error(const PluginPaths& paths, int error) {
    return {paths.plugin_list_file, system_error_text(error ? error : EIO)};
}

}  // namespace txn
}  // namespace xybox
