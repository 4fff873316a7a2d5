// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Form table of the tools page (page 3 of the main window's tab control): the frame-rate limit,
// the eight visual-effect switches and the currency converter. The clearing buttons of the same
// page are in plugins/plugin_forms.h. The application appends these rows to the main window.
#include <vector>

#include "platform/ui.h"

namespace xybox::tools_forms {

inline constexpr int kToolsPage = 3;
inline constexpr int kSettingsPage = 4;
inline constexpr const char* kPages = "选择夹1";

// Frame-rate limit.
inline constexpr const char* kFpsCaption = "透明标签7";
inline constexpr const char* kFpsEdit = "编辑框_fps";
inline constexpr const char* kFpsSet = "超级按钮_FPS确定";
inline constexpr const char* kFpsRestore = "超级按钮_FPS还原";
inline constexpr const char* kFpsStatus = "透明标签_ftp设置状态";

// Effect switches: the check boxes are named in effect_switches.h with their codes.
inline constexpr const char* kEffectsCaption = "透明标签_细节优化";

// Currency converter.
inline constexpr const char* kYuanEdit = "编辑框_人民币";
inline constexpr const char* kGoldEdit = "编辑框_金币";
inline constexpr const char* kSilverEdit = "编辑框_银币";

std::vector<ui::ControlSpec> tools_page();

}  // namespace xybox::tools_forms
