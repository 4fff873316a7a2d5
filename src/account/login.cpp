// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/login.h"

#include "account/member_session.h"
#include "net/box_config.h"
#include "platform/shell.h"
#include "util/text.h"

namespace xybox::account {
namespace {

using namespace login_controls;

// An exact substring test on the decoded answer text; an empty answer matches none of the texts
// tested below.
bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// Each value goes through form_value, so an "&" or "=" typed in a box cannot start a new field.
// gourl is sent empty and keeptime is fixed.
std::string login_body(std::string_view account, std::string_view password, std::string_view code) {
    return "fmdo=login&dopost=login&gourl=&userid=" + form_value(account) +
           "&pwd=" + form_value(password) + "&vdcode=" + form_value(code) + "&keeptime=604800";
}

LoginResult login(std::string_view account, std::string_view password, std::string_view code) {
    // The tests are on the texts as typed: a box holding only blanks passes.
    if (account.empty()) {
        member_message("帐号不能为空！", ui::Icon::Exclamation);
        return LoginResult::MissingField;
    }
    if (password.empty()) {
        member_message("密码不能为空！", ui::Icon::Exclamation);
        return LoginResult::MissingField;
    }
    if (code.empty()) {
        member_message("验证码不能为空！", ui::Icon::Exclamation);
        return LoginResult::MissingField;
    }
    // Only the posted values go through trim_typed_blanks; the empty checks above saw the
    // untrimmed texts.
    std::string answer =
        post_site_text("/member/user-denglu.php",
                       login_body(trim_typed_blanks(account), trim_typed_blanks(password),
                                  trim_typed_blanks(code)));

    // The first text found decides, in this order.
    if (contains(answer, "验证码错误")) {
        member_message("验证码错误！", ui::Icon::Exclamation);
        return LoginResult::CaptchaWrong;
    }
    if (contains(answer, "密码不能为空")) {
        member_message("密码不能为空！", ui::Icon::Exclamation);
        return LoginResult::PasswordEmpty;
    }
    // Either lock text gives Locked, and unlike the other refusals it is shown with an information
    // icon.
    if (contains(answer, "帐号已被封停") || contains(answer, "帐号已被锁定")) {
        member_message(kLockedMessage, ui::Icon::Information);
        return LoginResult::Locked;
    }
    if (contains(answer, "用户名不存在")) {
        member_message("用户名不存在！", ui::Icon::Information);
        return LoginResult::UnknownUser;
    }
    if (contains(answer, "密码错误")) {
        member_message("密码错误！", ui::Icon::Exclamation);
        return LoginResult::WrongPassword;
    }
    // The refresh's outcome is dropped: if the site then reports the account as locked and the
    // refresh logs it out, Success is still returned.
    if (contains(answer, "成功")) {
        (void)refresh_member_state();  // the member label shows it
        return LoginResult::Success;
    }
    // Also reached when the post failed and the answer is empty, since no tested text matches "".
    member_message("登录失败，请重试！", ui::Icon::Exclamation);
    return LoginResult::Failed;
}

LoginResult submit_login() {
    ui::Ui& ui = ui::current();
    LoginResult result = login(ui.text(ui::kLogin, kAccount), ui.text(ui::kLogin, kPassword),
                               ui.text(ui::kLogin, kCode));
    // MissingField and PasswordEmpty leave the window and its captcha as they are. Locked closes
    // the window after its message. Success reloads the catalogue browser before closing, so its
    // pages show the member's view. Every other refusal fetches a new captcha for the next try.
    switch (result) {
        case LoginResult::MissingField:
        case LoginResult::PasswordEmpty:
            break;
        case LoginResult::Locked:
            ui.close_window(ui::kLogin);
            break;
        case LoginResult::Success:
            ui.browser_reload(ui::kMain, kCatalogueBrowser);
            ui.close_window(ui::kLogin);
            break;
        case LoginResult::CaptchaWrong:
        case LoginResult::UnknownUser:
        case LoginResult::WrongPassword:
        case LoginResult::Failed:
            show_captcha(ui::kLogin, kCaptcha);
            break;
    }
    return result;
}

Outcome outcome_of(LoginResult result) {
    switch (result) {
        case LoginResult::Success:
            return Outcome::done();
        case LoginResult::MissingField:
        case LoginResult::PasswordEmpty:
        case LoginResult::CaptchaWrong:
            return Outcome::refused(Why::Invalid);
        case LoginResult::UnknownUser:
            return Outcome::refused(Why::NotFound);
        case LoginResult::Locked:
        case LoginResult::WrongPassword:
            return Outcome::refused(Why::Declined);
        case LoginResult::Failed:
            // Failed leaves the switch and ends as failed(Network), as does any value outside the
            // enum.
            break;
    }
    return Outcome::failed(Why::Network);
}

void register_login_handlers(ui::Ui& ui) {
    using ui::EventKind;
    // Every new login window starts with a fresh captcha, and each click on the picture fetches
    // another.
    ui.on(ui::kLogin, "", EventKind::WindowCreated,
          [](ui::Event&) { show_captcha(ui::kLogin, kCaptcha); });
    ui.on(ui::kLogin, kCaptcha, EventKind::Clicked,
          [](ui::Event&) { show_captcha(ui::kLogin, kCaptcha); });
    ui.on(ui::kLogin, kClose, EventKind::Clicked,
          [](ui::Event&) { ui::current().close_window(ui::kLogin); });
    // Registration opens non-modal under the main window. The login window closes only if the
    // registration window really opened, so a failed open leaves the user on the login form.
    ui.on(ui::kLogin, kRegister, EventKind::Clicked, [](ui::Event&) {
        ui::Ui& u = ui::current();
        u.open_window(ui::kRegistration, false, ui::kMain);
        if (u.window_open(ui::kRegistration))
            u.close_window(ui::kLogin);
    });
    ui.on(ui::kLogin, kForgot, EventKind::Clicked, [](ui::Event&) {
        // The site address comes from the server: only a web address goes to the browser.
        std::string site = box_config().site_url;
        // An empty site address opens nothing; otherwise the reset page path is appended to it.
        if (!site.empty())
            shell::open_web_address(site + "/member/resetpassword.php");
    });
    ui.on(ui::kLogin, kSubmit, EventKind::Clicked, [](ui::Event&) { submit_login(); });
}

}  // namespace xybox::account
