// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/member_session.h"

#include <mutex>

#include "formats/json.h"
#include "net/box_config.h"
#include "net/web_request.h"
#include "util/codepage.h"

namespace xybox::account {
namespace {

std::mutex g_session_mutex;
MemberSession g_session;

// Set while a locked member is being logged out: should the site still report the member as
// locked afterwards, the nested refresh must not log out (and tell the user) again and again.
thread_local bool t_logging_out_locked = false;

void show_logged_out() {
    ui::Ui& ui = ui::current();
    ui.set_text(ui::kMain, kMemberLabel, "登录");
    ui.set_text_color(ui::kMain, kMemberLabel, kLoggedOutColor);
}

// The answer as the site's text: it ends at a NUL byte, characters outside code page 936 read
// as "?" and malformed bytes as U+FFFD, as the box has always read the site's answers.
std::string answer_text(std::string_view bytes) {
    return codepage::cp936_to_utf8(utf8_to_gbk(bytes));
}

}  // namespace

MemberSession member_session() {
    std::lock_guard lock(g_session_mutex);
    return g_session;
}

void reset_member_session_for_tests() {
    std::lock_guard lock(g_session_mutex);
    g_session = {};
}

std::string site_address(std::string_view page) {
    return box_config().site_url + std::string(page);
}

std::string get_site_text(std::string_view page) {
    WebRequest r;
    r.url = site_address(page);
    return answer_text(web_request(r));
}

std::string post_site_text(std::string_view page, std::string_view body, bool no_redirect) {
    WebRequest r;
    r.url = site_address(page);
    r.method = HttpMethod::Post;
    r.post_text = std::string(body);
    r.no_redirect = no_redirect;
    // Every member form carries a password: it goes to the site's own origin and nowhere else,
    // whatever a redirect says.
    r.same_origin_redirects = true;
    return answer_text(web_request(r));
}

std::string form_value(std::string_view text) {
    return url_encode_text(text, true, false);
}

void member_message(std::string_view text, ui::Icon icon) {
    ui::Message m;
    m.text = std::string(text);
    m.icon = icon;
    m.owner = "";
    ui::current().message_box(m);
}

Outcome refresh_member_state() {
    WebRequest r;
    r.url = site_address("/member/user-huiyuanxinxi.php");
    Bytes answer = web_request(r);
    JsonDocument doc;
    // A failed parse is not looked at: every read below then gives "".
    doc.parse_utf8(answer);
    std::string status = doc.get_text("msg");
    {
        std::lock_guard lock(g_session_mutex);
        g_session.status = status;
    }
    if (status != "ok") {
        show_logged_out();
        return Outcome::done();
    }
    std::string name = doc.get_text("uun");
    std::string flag = doc.get_text("uug");
    {
        std::lock_guard lock(g_session_mutex);
        g_session.user_name = name;
        g_session.user_flag = flag;
    }
    if (flag == "0") {
        if (t_logging_out_locked) {
            show_logged_out();
            return Outcome::refused(Why::Declined, kLockedMessage);
        }
        ui::Message m;
        m.text = kLockedMessage;
        m.icon = ui::Icon::Exclamation;
        ui::current().message_box(m);
        t_logging_out_locked = true;
        logout();
        t_logging_out_locked = false;
        return Outcome::refused(Why::Declined, kLockedMessage);
    }
    std::string email = doc.get_text("email");
    {
        std::lock_guard lock(g_session_mutex);
        g_session.email = email;
    }
    ui::Ui& ui = ui::current();
    ui.set_text(ui::kMain, kMemberLabel, name);
    ui.set_text_color(ui::kMain, kMemberLabel, kLoggedInColor);
    return Outcome::done();
}

void logout() {
    WebRequest r;
    r.url = site_address("/member/user-denglu.php?fmdo=login&dopost=exit");
    web_request(r);
    (void)refresh_member_state();  // the member label shows how it went
}

Bytes fetch_captcha() {
    WebRequest r;
    r.url = site_address("/include/vdimgck.php");
    return web_request(r);
}

void show_captcha(std::string_view window, std::string_view picture_box) {
    ui::current().set_picture(window, picture_box, fetch_captcha());
}

}  // namespace xybox::account
