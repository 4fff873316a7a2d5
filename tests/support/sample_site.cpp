// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/sample_site.h"

namespace xybox::test {

void write_sample_plugin(const std::filesystem::path& root, const std::string& aid,
                         const PluginConf& conf, const PluginFiles& files) {
    // Each plugin's folder is plugins/<aid> under the content root; a file name holding "/" lands
    // in subfolders of files/.
    const std::filesystem::path folder = root / "plugins" / aid;
    std::string text;
    // One "key = value" line per entry, in the order given, so a test controls the exact
    // plugin.conf text.
    for (const auto& [key, value] : conf)
        text += key + " = " + value + "\n";
    write_host_file((folder / "plugin.conf").string(), text);
    for (const auto& [name, bytes] : files)
        write_host_file((folder / "files" / name).string(), bytes);
}

PluginSite::PluginSite() {
    dir_.write("site.conf", "version = v1.0\n");
}

void PluginSite::add(const std::string& aid, const std::string& format, const PluginFiles& files) {
    // The title carries the aid, so each added plugin gets a title of its own.
    write_sample_plugin(
        dir_.root(), aid,
        {{"title", "插件" + aid}, {"version", "1.0"}, {"date", "2024-06-01"}, {"format", format}},
        files);
}

}  // namespace xybox::test
