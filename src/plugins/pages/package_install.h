// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The install at the end of a plugin download: the game folder's lock, the package unpacked into
// a staging folder of its own with the progress window's display, then committed
// (package_commit.h), the user told how it went.
#include <string>
#include <string_view>

#include "plugins/registry/plugin_registry.h"
#include "util/outcome.h"

namespace xybox {

// The plugin being installed, filled by the install request before its download starts (ID,
// Name, Pic, Version, Date; the files are listed at installation). Thread-safe.
void set_pending_record(PluginRecord record);
PluginRecord pending_record();

// Installs the package unpacked in `staging` as `record` (commit_package) and tells the user:
// "安装完毕！" (then closes the progress window), "压缩包格式错误，请联系管理员！" for a package
// of the wrong shape, or "安装失败，请重试！" (after closing the progress window) when the record
// cannot be saved or a file cannot be placed. The caller holds the game folder's lock. Runs on
// whichever thread finished the extraction. The outcome carries the message shown.
Outcome install_package(const PluginRecord& record, std::string_view staging);

// Unpacks a downloaded plugin package and installs it as the pending record: takes the game
// folder's lock, unpacks into a staging folder of its own and goes straight on to
// install_package, which tells the user; a failed unpacking says "解压失败，请重试！" (with the
// unpacker's own words in the error log), "不支持的压缩方式：" and the method for one nobody here
// reads, or
// "安装失败，请重试！" when the disk refused a write, and another plugin operation in progress
// says "另一个插件操作正在进行，请稍后再试！". Done, refused (busy, a folder that cannot be
// written, a bad layout), cancelled (the box closing mid-way) or failed, each with the message
// the user was shown. The caller has opened the progress window; it is closed.
Outcome install_downloaded_archive(const std::string& archive_path);

// The same with the progress window opened here first: the end of a plugin download, and what
// tests and benchmarks run in its place.
Outcome unpack_and_install(const std::string& archive_path);

}  // namespace xybox
