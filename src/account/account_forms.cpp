// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/account_forms.h"

#include <string>

namespace xybox::account_forms {
namespace {

using ui::Kind;
using ui::kPassword;

}  // namespace

// In each control entry the four numbers after the kind are its place and size in window
// coordinates: the close button at 312 with width 24 ends at 336, inside the 341-wide window.
ui::WindowForm login_window() {
    ui::WindowForm f{std::string(ui::kLogin), "用户登录", 0, 0, 341, 199, {}, {}};
    // Rows are 40 apart (32, 72, 112). The code row splits into a picture box at 96 and an edit
    // box from 192 to 272, so its right edge lines up with the account and password boxes (80 +
    // 192 = 272).
    f.controls = {
        {"透明标签_账号", Kind::TransparentLabel, 32, 32, 40, 24, "账号："},
        {"编辑框_帐号", Kind::EditBox, 80, 32, 192, 24, ""},
        {"透明标签_账号1", Kind::TransparentLabel, 32, 72, 40, 24, "密码："},
        {"编辑框_密码", Kind::EditBox, 80, 72, 192, 24, "", -1, kPassword},
        {"透明标签_账号4", Kind::TransparentLabel, 32, 112, 48, 24, "验证码："},
        {"图片框_登录验证码", Kind::PictureBox, 96, 112, 79, 27, ""},
        {"编辑框_验证码_登录", Kind::EditBox, 192, 112, 80, 24, ""},
        {"透明标签_注册", Kind::TransparentLabel, 280, 32, 48, 24, "注册"},
        {"透明标签_忘记密码", Kind::TransparentLabel, 280, 72, 48, 24, "忘记?"},
        {"超级按钮_登录", Kind::SuperButton, 112, 152, 96, 32, "登录"},
        {"图形按钮_关闭", Kind::PictureButton, 312, 0, 24, 24, ""},
    };
    return f;
}

ui::WindowForm registration_window() {
    // The field labels stand left of their boxes; the hints right of them.
    ui::WindowForm f{std::string(ui::kRegistration), "用户注册", 0, 0, 507, 340, {}, {}};
    // Labels at 88 end at 160, boxes run from 168 to 360, and the hints at 376 end at 500, inside
    // the 507-wide window. The rows are 40 apart, from 72 to 232.
    f.controls = {
        {"透明标签_账号10", Kind::TransparentLabel, 16, 8, 160, 24, "用户注册"},
        {"透明标签_账号", Kind::TransparentLabel, 88, 72, 72, 24, "登录账号"},
        {"编辑框_登录账号", Kind::EditBox, 168, 72, 192, 24, ""},
        {"透明标签_登录账号提示", Kind::TransparentLabel, 376, 72, 124, 24, "*"},
        {"透明标签_账号1", Kind::TransparentLabel, 88, 112, 72, 24, "登录密码"},
        {"编辑框_密码", Kind::EditBox, 168, 112, 192, 24, "", -1, kPassword},
        {"透明标签_密码", Kind::TransparentLabel, 376, 112, 124, 24, "*"},
        {"透明标签_账号2", Kind::TransparentLabel, 88, 152, 72, 24, "确认密码"},
        {"编辑框_确认密码", Kind::EditBox, 168, 152, 192, 24, "", -1, kPassword},
        {"透明标签_确认密码", Kind::TransparentLabel, 376, 152, 124, 24, "*"},
        {"透明标签_账号3", Kind::TransparentLabel, 88, 192, 72, 24, "电子邮箱"},
        {"编辑框_电子邮箱", Kind::EditBox, 168, 192, 192, 24, ""},
        {"透明标签_邮箱提示", Kind::TransparentLabel, 376, 192, 124, 24, "*"},
        {"透明标签_账号4", Kind::TransparentLabel, 88, 232, 72, 24, "验证码"},
        {"编辑框_验证码", Kind::EditBox, 168, 232, 88, 24, ""},
        {"图片框_注册验证码", Kind::PictureBox, 280, 232, 79, 27, ""},
        {"透明标签_账号9", Kind::TransparentLabel, 376, 240, 124, 24, "*"},
        {"超级按钮_提交注册", Kind::SuperButton, 152, 280, 192, 32, "提交注册"},
        {"图形按钮_关闭", Kind::PictureButton, 480, 0, 24, 24, ""},
    };
    return f;
}

ui::WindowForm user_info_window() {
    // The account line and "注销" sit inside the frame at 24,48; their places here are window
    // coordinates.
    const int fx = 24, fy = 48;
    ui::WindowForm f{std::string(ui::kUserInfo), "用户信息", 0, 0, 312, 343, {}, {}};
    // The frame covers 24 to 288 across and 48 to 116 down, so the first password row at 136
    // starts below it, and 注销 at fx + 216 = 240 ends at 280, inside the frame. The submit button
    // shares its name with the registration window's button but has its own caption.
    f.controls = {
        {"透明标签_账号10", Kind::TransparentLabel, 16, 8, 160, 24, "用户信息"},
        {"外形框1", Kind::Shape, fx, fy, 264, 68, ""},
        {"透明标签_账号", Kind::TransparentLabel, fx + 16, fy + 8, 192, 24, "账号："},
        {"透明标签_注销", Kind::TransparentLabel, fx + 216, fy + 8, 40, 24, "注销"},
        {"透明标签_账号2", Kind::TransparentLabel, 16, 136, 56, 24, "旧密码"},
        {"编辑框_旧密码", Kind::EditBox, 80, 136, 192, 24, "", -1, kPassword},
        {"透明标签_账号3", Kind::TransparentLabel, 16, 168, 56, 24, "新密码"},
        {"编辑框_新密码", Kind::EditBox, 80, 168, 192, 24, "", -1, kPassword},
        {"透明标签_账号5", Kind::TransparentLabel, 16, 200, 56, 24, "邮箱"},
        {"编辑框_邮箱", Kind::EditBox, 80, 200, 192, 24, ""},
        {"透明标签_账号4", Kind::TransparentLabel, 24, 240, 56, 24, "验证码"},
        {"编辑框_验证码", Kind::EditBox, 80, 240, 88, 24, ""},
        {"图片框_资料验证码", Kind::PictureBox, 192, 240, 79, 27, ""},
        {"超级按钮_提交注册", Kind::SuperButton, 80, 280, 184, 32, "提交修改"},
        {"图形按钮_关闭", Kind::PictureButton, 280, 8, 24, 24, ""},
    };
    return f;
}

// Builds fresh forms on each call, in the order login, registration, user information. Names such
// as 图形按钮_关闭 and 编辑框_密码 recur across windows but are unique within each one.
std::vector<ui::WindowForm> all() {
    return {login_window(), registration_window(), user_info_window()};
}

}  // namespace xybox::account_forms
