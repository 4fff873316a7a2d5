#include "plugins/package_install.h"

#include <mutex>

#include "platform/ui.h"
#include "plugins/plugin_context.h"
#include "plugins/progress_window.h"
#include "util/files.h"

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

InstallOutcome install_package() {
    return install_package(pending_record());
}

InstallOutcome install_package(const PluginRecord& pending) {
    const PluginPaths paths = plugin_paths();
    if (paths.game_dir.empty() || paths.box_temp_dir.empty())
        return InstallOutcome::NoGameFolder;
    const std::string& package = paths.box_temp_dir;

    if (!directory_exists(package + "\\res_mods") && !directory_exists(package + "\\mods")) {
        ui::current().inform("压缩包格式错误，请联系管理员！", ui::Icon::Exclamation);
        return InstallOutcome::BadLayout;
    }

    PluginRecord record = pending;
    record.files.clear();
    const std::string prefix = package + "\\";
    // No window pumping from here: this runs on the download's thread.
    for (const std::string& f : find_files(package, "*.*", true, true, [] {}))
        record.files.push_back(f.compare(0, prefix.size(), prefix) == 0 ? f.substr(prefix.size())
                                                                        : f);

    const bool saved = with_registry([&](XmlTree& tree) {
        // The install request opens the registry before its download; when something dropped
        // the tree meanwhile (another installation, a failed load), read the file again rather
        // than saving a registry that lost every earlier record.
        if (!tree.xml_child_count(kRegistryRoot))
            open_registry(tree, paths.plugin_list_file);
        append_record(tree, record);
        if (!tree.xml_save(paths.plugin_list_file)) {
            // Nothing was copied, so the record must not reach the file with a later save.
            tree.xml_remove(std::string(kRegistryRoot) + "/@" + std::to_string(record_count(tree)));
            return false;
        }
        tree.xml_discard();
        return true;
    });
    if (!saved)
        return InstallOutcome::SaveFailed;

    copy_folder(package, paths.game_dir);
    delete_tree(package);
    ui::current().inform("安装完毕！");
    close_progress_window();
    return InstallOutcome::Installed;
}

}  // namespace xybox
