// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Turning an unpacked plugin package (a staging folder of its own) into an installed plugin:
// layout check, registry record with every file, placement into the game folder, the source
// remembered. Nothing is shown here: the outcome carries the message for the caller to show.
#include <string_view>

#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"
#include "util/outcome.h"

namespace xybox {

// The start of the message that ends an install that worked.
inline constexpr const char* kInstalledMessage = "安装完毕！";
// The message of a package of the wrong shape.
inline constexpr const char* kBadPackageMessage = "压缩包格式错误，请联系管理员！";

// Installs the package unpacked in `staging` as `record`, through the game-folder transaction;
// the caller holds the game folder's lock. Only res_mods and mods are placed: anything else at
// the package's top is neither placed nor recorded, and "安装完毕！" then goes on to say how many
// files were left out. The staging folder is removed. The outcome: done with "安装完毕！"
// (the page and the link the install came from recorded, the pictures of replaced records
// removed when nothing shows them); refused with NoGameFolder (no message), or BadLayout with
// kBadPackageMessage for a package without "res_mods" or "mods" or one that would write into
// the box's own folder; failed with FolderUnwritable and "安装失败，请重试！" when the record
// cannot be saved or a file cannot be placed (everything undone, the path and the system's error
// in the error log and the outcome).
Outcome commit_package(const PluginPaths& paths, const PluginRecord& record,
                       std::string_view staging);

}  // namespace xybox
