// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The pictures of installed plugins, kept in the box's picture folder (res_xyBox\pic) and named
// by the records of the registry file.
#include <string>

#include "plugins/registry/plugin_context.h"

namespace xybox {

// Deletes a record's picture when it lies in the box's picture folder and no record of the
// registry file shows it any more.
void remove_unused_picture(const PluginPaths& paths, const std::string& pic);

}  // namespace xybox
