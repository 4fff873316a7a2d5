// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Form tables of the plugin windows and pages: the progress window, the installed-plugin list
// (the "管理" page of the main window) and the clearing buttons of the tools page. The
// application appends them to its own tables; control names are the ones the handlers use.
#include <string>
#include <vector>

#include "platform/ui.h"

namespace xybox::plugin_forms {

// Pages of the main window's tab control that hold plugin controls.
inline constexpr int kManagePage = 2;
inline constexpr int kToolsPage = 3;

// Progress window.
inline constexpr const char* kProgressFrame = "外形框1";
inline constexpr const char* kStatusLine = "透明标签_下载速度";
inline constexpr const char* kProgressBar = "进度条_进度";
inline constexpr const char* kCancelButton = "超级按钮_取消";
inline constexpr const char* kFileLine = "透明标签_删除提示";

// Installed-plugin list, rows 1 to 5.
inline constexpr int kRowsPerPage = 5;
std::string row_frame(int row);    // "外形框_列表_" + row
std::string row_picture(int row);  // "图片框_插件图片" + row
std::string row_title(int row);    // "透明标签_插件" + row
std::string row_version(int row);  // "透明标签_版本号" + row
std::string row_date(int row);     // "透明标签_安装日期" + row
std::string row_uninstall(int row);  // "超级按钮_卸载", then "超级按钮_卸载1" ... for row 5 "…4"
std::string row_reinstall(int row);  // "超级按钮_重装", "超级按钮_重装1" ...
inline constexpr const char* kPagingFrame = "外形框_列表_分页";
inline constexpr const char* kPreviousPage = "透明标签_上一页";
inline constexpr const char* kNextPage = "透明标签_下一页";
inline constexpr const char* kPagingText = "透明标签_分页";
inline constexpr const char* kClearAllLink = "透明标签_清空所有插件";
// Installs plugin archives the player has on disk (the file picker, or files dropped on the
// window).
inline constexpr const char* kInstallFromFileButton = "超级按钮_从文件安装";
// The file picker's name filter for plugin archives: every kind the unpacker reads.
inline constexpr const char* kPluginArchiveFilter =
    "插件压缩包 (*.7z *.zip *.rar *.wotmod *.tar *.tar.gz *.tgz *.tar.bz2 *.tar.xz *.tar.zst)";

// Tools page clearing controls.
inline constexpr const char* kClearingLabel = "透明标签_插件清理";
inline constexpr const char* kClearAllButton = "超级按钮_清理所有";
inline constexpr const char* kClearB4itButton = "超级按钮_清理B4it";
inline constexpr const char* kClearScriptFolderButton = "超级按钮_清理北极狐";

// Controls of the "管理" page (page kManagePage of the main window).
std::vector<ui::ControlSpec> manage_page();
// Clearing controls of the tools page (page kToolsPage of the main window).
std::vector<ui::ControlSpec> clearing_controls();
// The progress window (id ui::kProgress), 1100×660, covering the main window when open.
ui::WindowForm progress_window();

}  // namespace xybox::plugin_forms
