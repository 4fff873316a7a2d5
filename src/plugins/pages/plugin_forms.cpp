// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/plugin_forms.h"

namespace xybox::plugin_forms {
namespace {

using ui::Kind;

// Appends the row in decimal with no bounds check, so numbered(base, 3) gives base + "3", and only
// rows 1 to kRowsPerPage match controls that manage_page creates.
std::string numbered(const char* base, int row) {
    return base + std::to_string(row);
}

// The first row's buttons carry no number; the later ones count from 1.
std::string button_name(const char* base, int row) {
    return row == 1 ? std::string(base) : base + std::to_string(row - 1);
}

}  // namespace

// Each accessor gives the name that one row's control is registered under in manage_page, so a
// handler that builds the same name reaches that control; only the two button kinds leave row 1
// unnumbered.
std::string row_frame(int row) {
    return numbered("外形框_列表_", row);
}
std::string row_picture(int row) {
    return numbered("图片框_插件图片", row);
}
std::string row_title(int row) {
    return numbered("透明标签_插件", row);
}
std::string row_version(int row) {
    return numbered("透明标签_版本号", row);
}
std::string row_date(int row) {
    return numbered("透明标签_安装日期", row);
}
std::string row_uninstall(int row) {
    return button_name("超级按钮_卸载", row);
}
std::string row_reinstall(int row) {
    return button_name("超级按钮_重装", row);
}

std::vector<ui::ControlSpec> manage_page() {
    const int p = kManagePage;
    std::vector<ui::ControlSpec> c;
    for (int k = 1; k <= kRowsPerPage; ++k) {
        // Rows sit 94 apart from y = 16 and their frames are 86 high, leaving 8 between rows: row
        // 5 starts at 392 and ends at 478, above the paging strip at 490.
        const int y = 16 + (k - 1) * 94;
        c.push_back({row_frame(k), Kind::Shape, 20, y, 900, 86, "", p});
        // The offsets centre controls in the 86-high frame: the 48-high picture at y + 19 leaves
        // 19 above and below, and the 28-high buttons at y + 29 leave 29.
        c.push_back({row_picture(k), Kind::PictureBox, 36, y + 19, 64, 48, "", p});
        c.push_back({row_title(k), Kind::TransparentLabel, 120, y + 14, 480, 24, "插件标题", p});
        c.push_back({row_version(k), Kind::TransparentLabel, 120, y + 50, 220, 20, "", p});
        c.push_back({row_date(k), Kind::TransparentLabel, 350, y + 50, 250, 20, "日期：", p});
        c.push_back({row_reinstall(k), Kind::SuperButton, 740, y + 29, 64, 28, "重装", p});
        c.push_back({row_uninstall(k), Kind::SuperButton, 820, y + 29, 64, 28, "卸载", p});
    }
    c.push_back({kPagingFrame, Kind::Shape, 20, 490, 900, 36, "", p});
    // In the strip's free left end, clear of the paging links.
    c.push_back({kInstallFromFileButton, Kind::SuperButton, 30, 494, 100, 28, "从文件安装", p});
    // The 20-high labels at 498 sit 8 below the 36-high strip's top at 490, which centres them,
    // just as the 28-high button at 494 is centred.
    c.push_back({kPreviousPage, Kind::TransparentLabel, 260, 498, 60, 20, "上一页", p});
    c.push_back({kPagingText, Kind::TransparentLabel, 330, 498, 260, 20, "第0页/共0页/0个", p});
    c.push_back({kNextPage, Kind::TransparentLabel, 600, 498, 60, 20, "下一页", p});
    c.push_back({kClearAllLink, Kind::TransparentLabel, 790, 498, 120, 20, "[清空所有插件]", p});
    return c;
}

std::vector<ui::ControlSpec> clearing_controls() {
    const int p = kToolsPage;
    // The buttons are 140 wide at x 136, 288 and 440, each starting 12 past the previous one's
    // end; the 90-wide label ends at 130.
    return {
        {kClearingLabel, Kind::TransparentLabel, 40, 440, 90, 28, "插件清理：", p},
        {kClearAllButton, Kind::SuperButton, 136, 440, 140, 28, "一键清理所有插件", p},
        {kClearB4itButton, Kind::SuperButton, 288, 440, 140, 28, "一键清理B4it", p},
        {kClearScriptFolderButton, Kind::SuperButton, 440, 440, 140, 28, "一键清理北极狐", p},
    };
}

ui::WindowForm progress_window() {
    // The controls sit inside the frame at 270,295; their places here are window coordinates.
    const int fx = 270, fy = 295;
    ui::WindowForm f{std::string(ui::kProgress), "星垣盒子", 0, 0, 1100, 660, {}, {}};
    f.controls = {
        {kProgressFrame, Kind::Shape, fx, fy, 559, 81, ""},
        {kStatusLine, Kind::TransparentLabel, fx + 24, fy + 16, 192, 16, "状态提示："},
        {kProgressBar, Kind::ProgressBar, fx + 24, fy + 41, 451, 16, ""},
        {kCancelButton, Kind::SuperButton, fx + 491, fy + 33, 48, 24, "取消"},
        {kFileLine, Kind::TransparentLabel, fx + 24, fy + 60, 458, 16, "清理文件："},
    };
    return f;
}

}  // namespace xybox::plugin_forms
