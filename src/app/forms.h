// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The form tables of every window: the one description from which the Qt front end builds its
// widgets, the console front end and the tests' fake ui build their property stores, and against
// which feature code addresses controls by name.
#include <vector>

#include "platform/ui.h"

namespace xybox::forms {

// Control names used across modules.
inline constexpr const char* kPages = "选择夹1";
inline constexpr const char* kNavPrefix = "超级按钮_导航";
inline constexpr const char* kStartGame = "超级按钮_启动游戏";
inline constexpr const char* kGameVersionLabel = "透明标签_游戏版本";
inline constexpr const char* kGamePathEdit = "编辑框_游戏路径";
inline constexpr const char* kHomeBrowser = "超文本浏览框_首页";
inline constexpr const char* kCatalogueBrowser = "超文本浏览框_插件";

// Pages of the main window's tab control.
enum Page { kHomePage = 0, kCataloguePage = 1, kManagePage = 2, kToolsPage = 3, kSettingsPage = 4 };

ui::WindowForm main_window();
std::vector<ui::WindowForm> all();

}  // namespace xybox::forms
