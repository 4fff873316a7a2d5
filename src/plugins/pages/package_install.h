// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Turning an unpacked plugin package (a staging folder of its own) into an installed plugin:
// layout check, registry record with every file, placement into the game folder, message.
#include <string>
#include <string_view>

#include "plugins/plugin_registry.h"
#include "util/outcome.h"

namespace xybox {

// The plugin being installed, filled by the install request before its download starts (ID,
// Name, Pic, Version, Date; the files are listed at installation). Thread-safe.
void set_pending_record(PluginRecord record);
PluginRecord pending_record();

// The start of the message that ends an install that worked.
inline constexpr const char* kInstalledMessage = "安装完毕！";

// Installs the package unpacked in `staging` as `record`, through the game-folder transaction;
// the caller holds the game folder's lock. Runs on whichever thread finished the extraction.
// Only res_mods and mods are placed: anything else at the package's top is neither placed nor
// recorded, and "安装完毕！" then goes on to say how many files were left out.
// Tells the user "安装完毕！" (then closes the progress window), "压缩包格式错误，请联系管理员！"
// for a package without "res_mods" or "mods" or one that would write into the box's own folder,
// or "安装失败，请重试！" when the record cannot be saved or a file cannot be placed (everything
// undone, the path and the system's error in the error log). The staging folder is removed.
// The outcome carries the message shown: done, refused (NoGameFolder, BadLayout) or failed.
Outcome install_package(const PluginRecord& record, std::string_view staging);

}  // namespace xybox
