// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The registration window: each field is checked when it loses the focus (partly here, partly by
// asking the site) and a hint beside it says what is wrong or that it is fine. The hints are
// advice only; the submission sends whatever the boxes hold and the site's answer decides.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui.h"
#include "util/outcome.h"

namespace xybox::account {

namespace registration_controls {
inline constexpr const char* kAccount = "编辑框_登录账号";
inline constexpr const char* kPassword = "编辑框_密码";
inline constexpr const char* kConfirm = "编辑框_确认密码";
inline constexpr const char* kEmail = "编辑框_电子邮箱";
inline constexpr const char* kCode = "编辑框_验证码";
inline constexpr const char* kAccountHint = "透明标签_登录账号提示";
inline constexpr const char* kPasswordHint = "透明标签_密码";
inline constexpr const char* kConfirmHint = "透明标签_确认密码";
inline constexpr const char* kEmailHint = "透明标签_邮箱提示";
inline constexpr const char* kCaptcha = "图片框_注册验证码";
inline constexpr const char* kSubmit = "超级按钮_提交注册";
inline constexpr const char* kClose = "图形按钮_关闭";
}  // namespace registration_controls

inline constexpr std::int64_t kHintRed = ui::rgb(255, 0, 0);
inline constexpr std::int64_t kHintGreen = ui::rgb(0, 224, 128);

struct Hint {
    std::string text;
    std::optional<std::int64_t> color;  // none: the label keeps its colour
};

// The double-byte Chinese characters of a code page 936 text, in order, as byte pairs.
std::string extract_chinese_chars(std::string_view gbk);
// Length of a text as the site counts it: bytes in code page 936.
size_t gbk_length(std::string_view text);

// The four checks on the texts as typed. `password_hint` and the password part of
// `confirm_hints` are empty when the password hint is to stay as it is.
Hint account_hint(std::string_view account);  // asks the site after the local rules
std::optional<Hint> password_hint(std::string_view password);
struct ConfirmHints {
    Hint confirm;
    std::optional<Hint> password;
};
ConfirmHints confirm_hints(std::string_view password, std::string_view confirmation);
Hint email_hint(std::string_view email);  // asks the site unless empty

// The lost-focus handlers: run the check on the window's box and write the hint.
void check_account_field();
void check_password_field();
void check_confirm_field();
void check_email_field();

enum class RegistrationResult {
    EmailTaken,       // "Email已经被另一帐号注册"
    CaptchaWrong,     // "验证码错误"
    AlreadyLoggedIn,  // "已经登录系统"
    EmailMalformed,   // "Email格式不正确"
    Success,          // "注册成功"
    Failed,           // none of these
};

std::string registration_body(std::string_view account, std::string_view password,
                              std::string_view confirmation, std::string_view email,
                              std::string_view code);
// Posts the registration (no local checks) and tells the user the outcome; a success refreshes
// the member state.
[[nodiscard]] RegistrationResult register_member(std::string_view account,
                                                 std::string_view password,
                                                 std::string_view confirmation,
                                                 std::string_view email, std::string_view code);
// The submit button: `register_member` with the window's boxes, then a new captcha or closing
// the window.
RegistrationResult submit_registration();

// The result as an action's outcome: done on Success, refused (Invalid for a wrong captcha or a
// malformed address, Declined for a taken address or a member logged in already), failed
// (Network) otherwise. The message was shown by register_member().
Outcome outcome_of(RegistrationResult result);

void register_registration_handlers(ui::Ui& ui);

}  // namespace xybox::account
