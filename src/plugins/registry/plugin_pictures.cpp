// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/registry/plugin_pictures.h"

#include <string_view>

#include "platform/fs.h"
#include "platform/http.h"
#include "plugins/registry/plugin_registry.h"
#include "util/text.h"

namespace xybox {
namespace {

// A picture path comes from the registry file: only one inside the box's picture folder is
// ever deleted.
bool picture_deletable(const std::string& pic, const std::string& pic_dir) {
    // Read from the registry file: a path holding a NUL or any control character is refused
    // whole, before the checks below (which would stop at the NUL).
    if (http::has_control_characters(pic))
        return false;
    if (pic_dir.empty() || pic.size() <= pic_dir.size() + 1)
        return false;
    if (!iequals_ascii(std::string_view(pic).substr(0, pic_dir.size()), pic_dir))
        return false;
    const char sep = pic[pic_dir.size()];
    if (sep != '\\' && sep != '/')
        return false;
    return fs::is_contained_relative_path(std::string_view(pic).substr(pic_dir.size() + 1));
}

}  // namespace

void remove_unused_picture(const PluginPaths& paths, const std::string& pic) {
    if (!picture_deletable(pic, paths.box_pic_dir))
        return;
    // Records of older versions named the picture as the server did: two plugins may share one.
    for (const PluginRecord& r : load_plugin_records(paths.plugin_list_file))
        if (iequals_ascii(r.pic, pic))
            return;
    fs::remove_file(pic);
}

}  // namespace xybox
