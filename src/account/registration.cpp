// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/registration.h"

#include "account/member_session.h"
#include "net/encodings.h"
#include "util/codepage.h"

namespace xybox::account {
namespace {

using namespace registration_controls;

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// Inclusive range test on one byte.
bool in(unsigned char b, unsigned lo, unsigned hi) {
    return b >= lo && b <= hi;
}

// Whether a lead/trail pair is one of the code page's Chinese characters.
bool chinese_pair(unsigned char lead, unsigned char trail) {
    // Four ranges are tried in turn; a pair inside any of them is kept by extract_chinese_chars.
    if (in(lead, 0xB0, 0xF7) && in(trail, 0xA1, 0xFE))
        return true;
    if (in(lead, 0x81, 0xA0) && (in(trail, 0x40, 0x7E) || in(trail, 0x80, 0xFE)))
        return true;
    if (in(lead, 0xAA, 0xFE) && (in(trail, 0x40, 0x7E) || in(trail, 0x80, 0xA0)))
        return true;
    return in(lead, 0xAA, 0xB0) && trail == 0xA1;
}

// Hints for the field labels: red marks a refusal, green an accepted value.
Hint red(std::string text) {
    return {std::move(text), kHintRed};
}
Hint green(std::string text) {
    return {std::move(text), kHintGreen};
}

// A hint with no colour sets only the text, so the label keeps the colour it had.
void write_hint(std::string_view label, const Hint& hint) {
    ui::Ui& ui = ui::current();
    ui.set_text(ui::kRegistration, label, hint.text);
    if (hint.color)
        ui.set_text_color(ui::kRegistration, label, *hint.color);
}

std::string box(const char* control) {
    return ui::current().text(ui::kRegistration, control);
}

}  // namespace

// Walks the bytes in pairs. A pair accepted by chinese_pair is copied. Any other pair with both
// high bits set is skipped uncopied. Otherwise one byte is dropped, so ASCII advances singly. A
// final odd byte is never examined: "ab" followed by one accepted pair yields only that pair's two
// bytes.
std::string extract_chinese_chars(std::string_view gbk) {
    std::string out;
    size_t i = 0;
    while (i + 2 <= gbk.size()) {
        auto lead = static_cast<unsigned char>(gbk[i]);
        auto trail = static_cast<unsigned char>(gbk[i + 1]);
        if (chinese_pair(lead, trail)) {
            out.append(gbk.substr(i, 2));
            i += 2;
        } else if ((lead & 0x80) && (trail & 0x80)) {
            i += 2;
        } else {
            i += 1;
        }
    }
    return out;
}

size_t gbk_length(std::string_view text) {
    return codepage::utf8_to_cp936(text).size();
}

// The local tests come before the site check, so an empty, Chinese or too short account never
// reaches the site.
Hint account_hint(std::string_view account) {
    if (account.empty())
        return red("×账号不能为空");
    std::string chinese = extract_chinese_chars(codepage::utf8_to_cp936(account));
    std::erase(chinese, ' ');
    // True only when bytes were extracted and every one has its high bit set; a kept pair whose
    // trail byte lacks the high bit makes it false.
    bool all_high = !chinese.empty();
    for (unsigned char b : chinese)
        all_high = all_high && (b & 0x80);
    // Pairs are copied whole, so a size above 1 means at least one kept pair. An account of one
    // such pair with both bytes high is refused here.
    if (chinese.size() > 1 && all_high)
        return red("×不能中文");
    // Length is counted in code page 936 bytes: "abc" (3) is refused and "abcd" (4) goes on to the
    // site, while a Chinese character counts as two.
    if (gbk_length(account) < 4)
        return red("×账号小于4位");

    // The site has always read this name in code page 936, every byte escaped.
    std::string answer =
        get_site_text("/member/user-denglu.php?dopost=checkuser&fmdo=user&cktype=1&uid=" +
                      url_encode_text(account, false, false));
    // Tested in this order, and the first match decides; an answer matching none, an empty one
    // included, gives the unknown-error hint.
    if (contains(answer, "×用户名已经存在"))
        return red("×账号已存在");
    if (contains(answer, "×用户名为系统禁止的标识！"))
        return red("×帐号非法！");
    if (contains(answer, "×用户名可能含有乱码，建议你改用英文字母和数字组合！") ||
        contains(answer, "特殊符号"))
        return red("×帐号有乱码！");
    if (contains(answer, "√用户名可以使用"))
        return green("√帐号可用");
    return red("×未知错误！请重试！");
}

// nullopt leaves the password hint untouched: "abcde" (5 bytes) passes, and whatever hint was
// shown stays.
std::optional<Hint> password_hint(std::string_view password) {
    if (password.empty())
        return red("×密码不能为空");
    if (gbk_length(password) < 5)
        return red("×密码小于5位");
    return std::nullopt;
}

ConfirmHints confirm_hints(std::string_view password, std::string_view confirmation) {
    // The first member is the confirm hint and the second the optional password hint; a refusal
    // leaves the password hint untouched.
    if (password.empty() || confirmation.empty())
        return {red("×密码不能为空"), std::nullopt};
    if (password != confirmation)
        return {red("×密码不一致"), std::nullopt};
    // The length is not looked at here: a matching pair clears the password hint.
    return {green("密码格式正确"), Hint{"", std::nullopt}};
}

// Unlike the account check, the address is encoded by form_value; an empty box is refused without
// asking the site.
Hint email_hint(std::string_view email) {
    if (email.empty())
        return red("×邮箱不能为空");
    std::string answer = get_site_text("/member/user-denglu.php?dopost=checkmail&fmdo=user&email=" +
                                       form_value(email));
    if (contains(answer, "×Email格式有误"))
        return red("×邮箱格式有误");
    if (contains(answer, "×Email已经被另一个帐号占用！"))
        return red("×邮箱已存在");
    if (contains(answer, "√可以使用"))
        return green("√可以使用");
    return red("×未知错误！");
}

void check_account_field() {
    write_hint(kAccountHint, account_hint(box(kAccount)));
}

// Writes only when password_hint returns a hint, so a long enough password keeps the label's
// earlier text and colour.
void check_password_field() {
    if (auto hint = password_hint(box(kPassword)))
        write_hint(kPasswordHint, *hint);
}

// The password hint is written before the confirm hint, and only when one is returned; a matching
// pair empties its text but keeps its colour.
void check_confirm_field() {
    ConfirmHints hints = confirm_hints(box(kPassword), box(kConfirm));
    if (hints.password)
        write_hint(kPasswordHint, *hints.password);
    write_hint(kConfirmHint, hints.confirm);
}

void check_email_field() {
    write_hint(kEmailHint, email_hint(box(kEmail)));
}

// mtype is sent twice with the same already-encoded value; every typed value goes through
// form_value.
std::string registration_body(std::string_view account, std::string_view password,
                              std::string_view confirmation, std::string_view email,
                              std::string_view code) {
    // "userpwd" carries the confirmation and "userpwdok" the password, as the site expects.
    return "dopost=regbase&step=1&mtype=%E4%B8%AA%E4%BA%BA&mtype=%E4%B8%AA%E4%BA%BA&userid=" +
           form_value(account) + "&uname=&&userpwd=" + form_value(confirmation) +
           "&userpwdok=" + form_value(password) + "&email=" + form_value(email) +
           "&safequestion=0&safeanswer=&sex=&vdcode=" + form_value(code);
}

// Nothing is tested locally: empty boxes are posted and the site's answer decides. Redirects are
// not followed, because no_redirect is true.
RegistrationResult register_member(std::string_view account, std::string_view password,
                                   std::string_view confirmation, std::string_view email,
                                   std::string_view code) {
    std::string answer =
        post_site_text("/member/user-zhuce.php",
                       registration_body(account, password, confirmation, email, code), true);
    // The first text found decides, in this order. Each message uses the information icon except
    // the final failure's.
    if (contains(answer, "Email已经被另一帐号注册")) {
        member_message("邮箱已注册过，请换一个邮箱！", ui::Icon::Information);
        return RegistrationResult::EmailTaken;
    }
    if (contains(answer, "验证码错误")) {
        member_message("验证码错误！", ui::Icon::Information);
        return RegistrationResult::CaptchaWrong;
    }
    if (contains(answer, "已经登录系统")) {
        member_message("已经登录,无需重新注册！", ui::Icon::Information);
        return RegistrationResult::AlreadyLoggedIn;
    }
    if (contains(answer, "Email格式不正确")) {
        member_message("邮箱格式不正确！", ui::Icon::Information);
        return RegistrationResult::EmailMalformed;
    }
    // The refresh shows in the member label whatever the site now reports about who is logged in.
    if (contains(answer, "注册成功")) {
        member_message("注册成功！", ui::Icon::Information);
        (void)refresh_member_state();  // the member label shows it
        return RegistrationResult::Success;
    }
    // Also reached when the answer is empty.
    member_message("信息有误，请重试！", ui::Icon::Error);
    return RegistrationResult::Failed;
}

RegistrationResult submit_registration() {
    RegistrationResult result =
        register_member(box(kAccount), box(kPassword), box(kConfirm), box(kEmail), box(kCode));
    // Success closes the window and Failed leaves it with its current captcha. Each other refusal
    // (e-mail taken or malformed, wrong captcha, already logged in) loads a new captcha.
    switch (result) {
        case RegistrationResult::Success:
            ui::current().close_window(ui::kRegistration);
            break;
        case RegistrationResult::Failed:
            break;
        default:
            show_captcha(ui::kRegistration, kCaptcha);
            break;
    }
    return result;
}

Outcome outcome_of(RegistrationResult result) {
    switch (result) {
        case RegistrationResult::Success:
            return Outcome::done();
        case RegistrationResult::CaptchaWrong:
        case RegistrationResult::EmailMalformed:
            return Outcome::refused(Why::Invalid);
        case RegistrationResult::EmailTaken:
        case RegistrationResult::AlreadyLoggedIn:
            return Outcome::refused(Why::Declined);
        // Failed falls out of the switch to failed(Network), as does any value outside the enum.
        case RegistrationResult::Failed:
            break;
    }
    return Outcome::failed(Why::Network);
}

void register_registration_handlers(ui::Ui& ui) {
    using ui::EventKind;
    const auto w = ui::kRegistration;
    ui.on(w, "", EventKind::WindowCreated,
          [](ui::Event&) { show_captcha(ui::kRegistration, kCaptcha); });
    ui.on(w, kCaptcha, EventKind::Clicked,
          [](ui::Event&) { show_captcha(ui::kRegistration, kCaptcha); });
    ui.on(w, kClose, EventKind::Clicked,
          [](ui::Event&) { ui::current().close_window(ui::kRegistration); });
    // Each field is checked when it loses focus. The account and e-mail checks may send a site
    // request each time, once their local tests pass.
    ui.on(w, kAccount, EventKind::LostFocus, [](ui::Event&) { check_account_field(); });
    ui.on(w, kPassword, EventKind::LostFocus, [](ui::Event&) { check_password_field(); });
    ui.on(w, kConfirm, EventKind::LostFocus, [](ui::Event&) { check_confirm_field(); });
    ui.on(w, kEmail, EventKind::LostFocus, [](ui::Event&) { check_email_field(); });
    ui.on(w, kSubmit, EventKind::Clicked, [](ui::Event&) { submit_registration(); });
}

}  // namespace xybox::account
