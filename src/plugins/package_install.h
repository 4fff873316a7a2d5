#pragma once
// Turning an unpacked plugin package (the package folder box_temp_dir) into an installed plugin:
// layout check, registry record with every file, merge into the game folder, clean-up, message.
#include <string>

#include "plugins/plugin_registry.h"

namespace xybox {

// The plugin being installed, filled by the install request before its download starts (ID,
// Name, Pic, Version, Date; the files are listed at installation). Thread-safe.
void set_pending_record(PluginRecord record);
PluginRecord pending_record();

enum class InstallOutcome { Installed, BadLayout, SaveFailed, NoGameFolder };

// Installs the package folder as the pending record. Runs on whichever thread finished the
// extraction. Tells the user "安装完毕！" (then closes the progress window) or
// "压缩包格式错误，请联系管理员！"; a registry that cannot be saved stops it silently with
// nothing copied and the package folder kept.
InstallOutcome install_package();
InstallOutcome install_package(const PluginRecord& record);

}  // namespace xybox
