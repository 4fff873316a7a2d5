// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The login window: its captcha, its links to registration and to the site's password-reset
// page, and the login itself, decided by the texts of the site's answer.
#include <string>
#include <string_view>

#include "platform/ui.h"
#include "util/outcome.h"

namespace xybox::account {

// Control names of the login window.
namespace login_controls {
inline constexpr const char* kAccount = "编辑框_帐号";
inline constexpr const char* kPassword = "编辑框_密码";
inline constexpr const char* kCode = "编辑框_验证码_登录";
inline constexpr const char* kCaptcha = "图片框_登录验证码";
inline constexpr const char* kRegister = "透明标签_注册";
inline constexpr const char* kForgot = "透明标签_忘记密码";
inline constexpr const char* kSubmit = "超级按钮_登录";
inline constexpr const char* kClose = "图形按钮_关闭";
}  // namespace login_controls

enum class LoginResult {
    MissingField,   // a box was empty; nothing was sent
    CaptchaWrong,   // "验证码错误"
    PasswordEmpty,  // "密码不能为空"
    Locked,         // "帐号已被封停" / "帐号已被锁定"
    UnknownUser,    // "用户名不存在"
    WrongPassword,  // "密码错误"
    Success,        // "成功"
    Failed,         // none of these (also no answer at all)
};

// The login form body for the already trimmed values.
std::string login_body(std::string_view account, std::string_view password, std::string_view code);

// Checks the three texts as typed, posts the login and tells the user the outcome; a successful
// login refreshes the member state. The login window itself is left alone.
[[nodiscard]] LoginResult login(std::string_view account, std::string_view password,
                                std::string_view code);

// The login button: `login` with the window's boxes, then a new captcha, closing the window or
// reloading the catalogue, as the outcome asks.
LoginResult submit_login();

// The result as an action's outcome: done on Success, refused (Invalid for a missing field or a
// wrong captcha, NotFound for an unknown user, Declined for a wrong password or a locked
// account), failed (Network) otherwise. The message was shown by login().
Outcome outcome_of(LoginResult result);

void register_login_handlers(ui::Ui& ui);

}  // namespace xybox::account
