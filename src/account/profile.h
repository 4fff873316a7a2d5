// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The user-information window: the member's account name and e-mail address, a change of
// password and e-mail address at the site, and "注销".
#include <string>
#include <string_view>

#include "platform/ui.h"
#include "util/outcome.h"

namespace xybox::account {

namespace profile_controls {
inline constexpr const char* kAccountLine = "透明标签_账号";
inline constexpr const char* kLogout = "透明标签_注销";
inline constexpr const char* kOldPassword = "编辑框_旧密码";
inline constexpr const char* kNewPassword = "编辑框_新密码";
inline constexpr const char* kEmail = "编辑框_邮箱";
inline constexpr const char* kCode = "编辑框_验证码";
inline constexpr const char* kCaptcha = "图片框_资料验证码";
inline constexpr const char* kSubmit = "超级按钮_提交注册";
inline constexpr const char* kClose = "图形按钮_关闭";
}  // namespace profile_controls

enum class ProfileResult {
    MissingField,      // a box was empty; nothing was sent
    Updated,           // "成功更新"
    CaptchaWrong,      // "验证码错误"
    OldPasswordWrong,  // "旧密码错误"
    EmailMalformed,    // "Email格式不正确"
    NotReported,       // none of these: nothing is shown
};

std::string profile_body(std::string_view old_password, std::string_view new_password,
                         std::string_view email, std::string_view code);
// Checks the texts as typed, posts the change and tells the user the outcome. The window is
// left alone.
[[nodiscard]] ProfileResult change_profile(std::string_view old_password,
                                           std::string_view new_password, std::string_view email,
                                           std::string_view code);

// Refreshes the member state and fills the account line and the e-mail box.
void show_profile();
// The submit button: `change_profile` with the window's boxes, then refilling the window or a
// new captcha.
ProfileResult submit_profile();

// The result as an action's outcome: done on Updated, refused (Invalid for a missing field, a
// wrong captcha or a malformed address, Declined for a wrong old password), failed (Network)
// when the site confirmed nothing (nothing was shown then).
Outcome outcome_of(ProfileResult result);

void register_profile_handlers(ui::Ui& ui);

}  // namespace xybox::account
