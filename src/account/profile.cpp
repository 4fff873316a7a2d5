// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/profile.h"

#include "account/member_session.h"

namespace xybox::account {
namespace {

using namespace profile_controls;

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// Reads a box of the user-information window by control name at the time of the call.
std::string box(const char* control) {
    return ui::current().text(ui::kUserInfo, control);
}

}  // namespace

// uname, safequestion and sex are sent as a fixed 0; the four typed values are each encoded by
// form_value.
std::string profile_body(std::string_view old_password, std::string_view new_password,
                         std::string_view email, std::string_view code) {
    // There is no confirmation box: the new password goes twice.
    std::string fresh = form_value(new_password);
    return "dopost=save&uname=0&oldpwd=" + form_value(old_password) + "&userpwd=" + fresh +
           "&userpwdok=" + fresh + "&safequestion=0&email=" + form_value(email) +
           "&sex=0&vdcode=" + form_value(code);
}

ProfileResult change_profile(std::string_view old_password, std::string_view new_password,
                             std::string_view email, std::string_view code) {
    struct Required {
        std::string_view text;
        const char* message;
    };
    // The boxes are tested in this order and only the first empty one is reported: with both the
    // old password and the e-mail empty, only "旧密码不能为空！" is shown.
    const Required required[] = {
        {old_password, "旧密码不能为空！"},
        {new_password, "新密码不能为空！"},
        {email, "邮箱不能为空！"},
        {code, "验证码不能为空！"},
    };
    for (const auto& r : required) {
        if (r.text.empty()) {
            member_message(r.message, ui::Icon::Exclamation);
            return ProfileResult::MissingField;
        }
    }
    // The texts go to the site as typed, without trimming.
    std::string answer = post_site_text("/member/edit_baseinfo.php",
                                        profile_body(old_password, new_password, email, code));
    // The success text is tested first, so an answer that also holds one of the error texts still
    // counts as Updated.
    if (contains(answer, "成功更新")) {
        member_message("修改成功！", ui::Icon::Exclamation);
        return ProfileResult::Updated;
    }
    if (contains(answer, "验证码错误")) {
        member_message("验证码错误！", ui::Icon::Exclamation);
        return ProfileResult::CaptchaWrong;
    }
    if (contains(answer, "旧密码错误")) {
        member_message("输入的旧密码错误！", ui::Icon::Exclamation);
        return ProfileResult::OldPasswordWrong;
    }
    if (contains(answer, "Email格式不正确")) {
        member_message("邮箱Email格式不正确！", ui::Icon::Exclamation);
        return ProfileResult::EmailMalformed;
    }
    // No message is shown here: an unrecognised or empty answer leaves the user without feedback,
    // and outcome_of turns it into a network failure.
    return ProfileResult::NotReported;
}

// The refresh runs first so that the session copy is current when the account line and the e-mail
// box are filled from it; the refresh's own result is not looked at.
void show_profile() {
    (void)refresh_member_state();  // the member label shows it
    MemberSession s = member_session();
    ui::Ui& ui = ui::current();
    ui.set_text(ui::kUserInfo, kAccountLine, "账号：" + s.user_name);
    ui.set_text(ui::kUserInfo, kEmail, s.email);
}

ProfileResult submit_profile() {
    ProfileResult result =
        change_profile(box(kOldPassword), box(kNewPassword), box(kEmail), box(kCode));
    // A confirmed update refills the window from the site. A refusal by the site fetches a new
    // captcha. An empty box or an unrecognised answer changes nothing.
    switch (result) {
        case ProfileResult::Updated:
            show_profile();
            break;
        case ProfileResult::CaptchaWrong:
        case ProfileResult::OldPasswordWrong:
        case ProfileResult::EmailMalformed:
            show_captcha(ui::kUserInfo, kCaptcha);
            break;
        case ProfileResult::MissingField:
        case ProfileResult::NotReported:
            break;
    }
    return result;
}

Outcome outcome_of(ProfileResult result) {
    switch (result) {
        case ProfileResult::Updated:
            return Outcome::done();
        case ProfileResult::MissingField:
        case ProfileResult::CaptchaWrong:
        case ProfileResult::EmailMalformed:
            return Outcome::refused(Why::Invalid);
        case ProfileResult::OldPasswordWrong:
            return Outcome::refused(Why::Declined);
        // NotReported falls out of the switch to failed(Network), as does any value outside the
        // enum.
        case ProfileResult::NotReported:
            break;
    }
    return Outcome::failed(Why::Network);
}

void register_profile_handlers(ui::Ui& ui) {
    using ui::EventKind;
    const auto w = ui::kUserInfo;
    // Opening the window asks the site who is logged in before showing the account, then loads the
    // captcha.
    ui.on(w, "", EventKind::WindowCreated, [](ui::Event&) {
        show_profile();
        show_captcha(ui::kUserInfo, kCaptcha);
    });
    ui.on(w, kCaptcha, EventKind::Clicked,
          [](ui::Event&) { show_captcha(ui::kUserInfo, kCaptcha); });
    ui.on(w, kClose, EventKind::Clicked,
          [](ui::Event&) { ui::current().close_window(ui::kUserInfo); });
    // logout() refreshes the member label; the window then closes, whatever the site answered.
    ui.on(w, kLogout, EventKind::Clicked, [](ui::Event&) {
        logout();
        ui::current().close_window(ui::kUserInfo);
    });
    ui.on(w, kSubmit, EventKind::Clicked, [](ui::Event&) { submit_profile(); });
}

}  // namespace xybox::account
