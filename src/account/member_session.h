// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the web site last said about the member who is logged in, and the requests every member
// window shares. The login itself lives in the site's cookies, which the process-wide cookie
// store of the HTTP client carries from request to request; the program keeps only a copy of the
// site's report and reads it again whenever something may have changed.
#include <cstdint>
#include <string>
#include <string_view>

#include "net/encodings.h"
#include "platform/ui.h"
#include "util/outcome.h"

namespace xybox::account {

struct MemberSession {
    std::string status;     // "ok" while a member is logged in, else what the site said ("")
    std::string user_name;  // account name
    std::string user_flag;  // "0": the account is locked
    std::string email;
};

// The main window's member label and its colours.
inline constexpr const char* kMemberLabel = "透明标签_登录";
inline constexpr std::int64_t kLoggedOutColor = ui::rgb(192, 192, 192);
inline constexpr std::int64_t kLoggedInColor = ui::rgb(0, 255, 0);
// The catalogue browser, reloaded after a login so its pages show the member's view.
inline constexpr const char* kCatalogueBrowser = "超文本浏览框_插件";

inline constexpr const char* kLockedMessage = "您的帐号已被锁定！如有疑问请联系管理员！";

// A copy of the record (the start-up worker and the UI thread both refresh it).
MemberSession member_session();
void reset_member_session_for_tests();

// Asks the site who is logged in and shows it in the member label; a locked member is told so
// and logged out. Done, whether a member is logged in or not (member_session says who);
// refused (Declined) when a locked member was logged out.
Outcome refresh_member_state();
// Logs out at the site, then refreshes.
void logout();

// A new captcha image from the site (empty bytes when the request failed). Only the latest
// image is valid: the site keeps its code with the visitor's cookie.
Bytes fetch_captcha();
void show_captcha(std::string_view window, std::string_view picture_box);

// --- shared by the member windows ----------------------------------------------------------
// site_url + page ("/member/...").
std::string site_address(std::string_view page);
// The answer of a member page as program text, searched by exact substring tests.
std::string get_site_text(std::string_view page);
// A member form (each carries a password) posted to the site: a redirect is followed only within
// the site's origin, and one that leaves it fails the post (the answer is then "").
std::string post_site_text(std::string_view page, std::string_view body, bool no_redirect = false);
// One typed value as it goes into a form body: its code page 936 bytes percent-encoded (the site
// reads its forms in code page 936), so "&", "=", "+", "%" and Chinese text reach it as typed.
std::string form_value(std::string_view text);
// A message box of a member window: no owner window, default title.
void member_message(std::string_view text, ui::Icon icon);

}  // namespace xybox::account
