// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Plugins in a content folder of xybox-server, as a site's owner lays them out: each in
// plugins/<aid>/, its plugin.conf and the files its archive is packed from under files/.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_prefix.h"

namespace xybox::test {

// The key = value lines of a plugin.conf, in order ({"title", "皮肤"}, {"format", "zip"}).
using PluginConf = std::vector<std::pair<std::string, std::string>>;
// Path below files/ (with "/") and bytes.
using PluginFiles = std::vector<std::pair<std::string, std::string>>;

// Writes plugins/<aid>/plugin.conf and plugins/<aid>/files/<path> for each file below the content
// folder `root`; fails the test for a file it cannot write.
void write_sample_plugin(const std::filesystem::path& root, const std::string& aid,
                         const PluginConf& conf, const PluginFiles& files = {});

// A content folder of its own (site.conf "version = v1.0"), removed with the object; the server
// packs the plugins added at its start.
class PluginSite {
  public:
    PluginSite();
    std::string dir() const { return dir_.root().string(); }
    // Plugin "插件<aid>", version 1.0 of 2024-06-01, packed as `format` ("zip", "7z").
    void add(const std::string& aid, const std::string& format, const PluginFiles& files);

  private:
    TempDir dir_;
};

}  // namespace xybox::test
