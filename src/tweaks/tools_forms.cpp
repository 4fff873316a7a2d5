// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/tools_forms.h"

#include "tweaks/effect_switches.h"

namespace xybox::tools_forms {

using ui::Kind;

// Builds the tools page's rows in layout order: the frame-rate row, the effects caption, a check
// box and a label for each effect switch, then the converter block. Every row is placed on page p.
std::vector<ui::ControlSpec> tools_page() {
    const int p = kToolsPage;
    std::vector<ui::ControlSpec> c = {
        {kFpsCaption, Kind::TransparentLabel, 40, 80, 120, 24, "设置FPS：", p},
        {kFpsEdit, Kind::EditBox, 40, 112, 80, 24, "未设置", p},
        {kFpsSet, Kind::SuperButton, 128, 112, 64, 24, "确定", p},
        {kFpsRestore, Kind::SuperButton, 200, 112, 64, 24, "还原", p},
        {kFpsStatus, Kind::TransparentLabel, 288, 112, 608, 24, "设置状态", p},
        {kEffectsCaption, Kind::TransparentLabel, 40, 168, 120, 24, "细节优化：", p},
    };
    // Two rows of four: a check box with its caption beside it.
    int k = 0;
    for (const EffectSwitch& s : effect_switches()) {
        // Columns are 220 px apart and rows 40 px apart. For example, k = 5 gives column 1 and row
        // 1, so x = 260 and y = 248.
        const int x = 40 + (k % 4) * 220, y = 208 + (k / 4) * 40;
        // The check box carries no text. Its caption is the separate label 24 px to its right,
        // named by the switch's label_name.
        c.push_back({s.check_box, Kind::CheckBox, x, y, 20, 24, "", p});
        c.push_back({s.label_name, Kind::TransparentLabel, x + 24, y, 180, 24, s.label, p});
        ++k;
    }
    // Only the three edit boxes use exported names, so handlers can find them. The other converter
    // rows are static text that is laid out only here.
    const std::vector<ui::ControlSpec> converter = {
        {"透明标签_换算标题", Kind::TransparentLabel, 40, 304, 600, 24,
         "游戏币换算 - 可在任何输入框输入进行换算 （仅供参考）", p},
        {"透明标签_换算表头", Kind::TransparentLabel, 48, 336, 460, 24,
         " 人民币/元                       金币/个                               银币/个", p},
        {kYuanEdit, Kind::EditBox, 48, 368, 120, 24, "", p},
        {"透明标签_等号1", Kind::TransparentLabel, 174, 368, 12, 24, "=", p},
        {kGoldEdit, Kind::EditBox, 192, 368, 144, 24, "", p},
        {"透明标签_等号2", Kind::TransparentLabel, 342, 368, 12, 24, "=", p},
        {kSilverEdit, Kind::EditBox, 360, 368, 144, 24, "", p},
        {"透明标签_换算提示", Kind::TransparentLabel, 520, 368, 380, 24,
         "可在任何输入框输入进行换算 （仅供参考）", p},
    };
    // Appended after the switch rows, so the row order still follows the page from top to bottom.
    c.insert(c.end(), converter.begin(), converter.end());
    return c;
}

}  // namespace xybox::tools_forms
