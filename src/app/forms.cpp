// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/forms.h"

#include "account/account_forms.h"
#include "plugins/pages/plugin_forms.h"
#include "tweaks/tools_forms.h"

namespace xybox::forms {
namespace {

using ui::Kind;

// Title strip, navigation column, status row and the pages' browsers.
std::vector<ui::ControlSpec> main_frame() {
    // Each entry gives a control's name, kind, four placement numbers and caption; feature code
    // finds the control by that name. The two browsers also carry the tab page they belong to.
    return {
        {"图片框2", Kind::PictureBox, 16, 16, 20, 20, ""},
        {"透明标签1", Kind::TransparentLabel, 40, 14, 80, 24, "星垣盒子"},
        {"图形按钮_最小化", Kind::PictureButton, 988, 8, 24, 24, ""},
        {"图形按钮_关闭", Kind::PictureButton, 1020, 8, 24, 24, ""},
        {"图片框1", Kind::PictureBox, 16, 56, 80, 80, ""},
        {"透明标签_登录", Kind::TransparentLabel, 16, 144, 80, 16, "登录"},
        {"超级按钮_导航_首页", Kind::SuperButton, 0, 216, 105, 32, "首页"},
        {"超级按钮_导航_插件", Kind::SuperButton, 0, 256, 105, 32, "插件"},
        {"超级按钮_导航_管理", Kind::SuperButton, 0, 296, 105, 32, "管理"},
        {"超级按钮_导航_工具", Kind::SuperButton, 0, 336, 105, 32, "工具"},
        {"超级按钮_导航_设置", Kind::SuperButton, 0, 376, 105, 32, "设置"},
        {"标签_高亮条", Kind::Label, 0, 216, 6, 32, ""},
        {"标签_高亮条1", Kind::Label, 0, 488, 6, 32, ""},
        {kPages, Kind::TabControl, 110, 56, 944, 544, ""},
        {kGameVersionLabel, Kind::TransparentLabel, 48, 624, 216, 32, "游戏版本号："},
        {"透明标签_插件版本号", Kind::TransparentLabel, 304, 624, 208, 32, "插件版本号："},
        {"透明标签_下方QQ群", Kind::TransparentLabel, 584, 624, 224, 32, "QQ交流群"},
        {kStartGame, Kind::SuperButton, 880, 600, 180, 80, "启动游戏"},
        {kHomeBrowser, Kind::Browser, 0, 0, 938, 543, "", kHomePage},
        {kCatalogueBrowser, Kind::Browser, 3, 1, 935, 543, "", kCataloguePage},
    };
}

// Settings page: the game folder.
std::vector<ui::ControlSpec> settings_page() {
    // Every settings entry is tagged with page 4, so these controls sit on the tab control's fifth
    // page, "设置".
    const int p = kSettingsPage;
    return {
        {"透明标签2", Kind::TransparentLabel, 32, 16, 160, 32, "软件设置", p},
        {"外形框1", Kind::Shape, 30, 56, 869, 16, "", p},
        {"透明标签_游戏路径", Kind::TransparentLabel, 40, 80, 100, 24, "游戏路径：", p},
        {kGamePathEdit, Kind::EditBox, 40, 112, 504, 24, "", p},
        {"超级按钮_游戏路径选择", Kind::SuperButton, 552, 112, 64, 24, "选择", p},
        {"超级按钮_打开", Kind::SuperButton, 624, 112, 64, 24, "打开", p},
    };
}

// The move iterators move each spec's strings into `to` instead of copying them.
void append(std::vector<ui::ControlSpec>& to, std::vector<ui::ControlSpec> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

ui::WindowForm main_window() {
    // The page captions are listed in the order of the Page enum (0 首页 to 4 设置). Code that selects
    // a page by kSettingsPage and similar constants relies on that order, so the two must change
    // together.
    ui::WindowForm f{std::string(ui::kMain), "星垣盒子", 50, 50, 1059, 680, {}, {}};
    f.pages = {"首页", "插件", "管理", "工具", "设置"};
    // The frame comes first and each page's controls follow it, so the tab control kPages is
    // already in the table before any control placed on its pages.
    append(f.controls, main_frame());
    append(f.controls, plugin_forms::manage_page());
    append(f.controls, plugin_forms::clearing_controls());
    append(f.controls, tools_forms::tools_page());
    append(f.controls, settings_page());
    return f;
}

std::vector<ui::WindowForm> all() {
    // The main window comes first, then the progress window, then the account windows moved in
    // from their own table.
    std::vector<ui::WindowForm> forms{main_window(), plugin_forms::progress_window()};
    for (auto& f : account_forms::all())
        forms.push_back(std::move(f));
    return forms;
}

}  // namespace xybox::forms
