// SPDX-License-Identifier: GPL-3.0-or-later
// The member windows against the real member area of xybox-server: login outcomes, the member
// label, a locked member, the registration checks and outcomes, the profile change, a password
// full of form characters, and the CLI keeping its login across runs.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account/account_forms.h"
#include "account/account_handlers.h"
#include "account/login.h"
#include "account/member_session.h"
#include "account/profile.h"
#include "account/registration.h"
#include "app/forms.h"
#include "net/box_config.h"
#include "platform/http.h"
#include "support/fake_ui.h"
#include "support/run_process.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "support/wait.h"

namespace xybox {
namespace {

using test::percent_encode;

using ui::Icon;
// The fixture starts the server with this as its captcha (see the --captcha options below). Every
// image it serves answers to this code, and any other code, such as "ZZZZ", is refused.
constexpr const char* kCode = "AB12";  // the server's fixed captcha
// The main window's member label. Clicking it opens the login window when no one is logged in, and
// the user-information window once a member is.
constexpr const char* kMemberLabel = "透明标签_登录";

namespace lc = account::login_controls;
namespace rc = account::registration_controls;
namespace pc = account::profile_controls;

// FakeUi needs the program's forms and the account windows in one list; the account forms are
// appended after the main ones.
std::vector<ui::WindowForm> all_forms() {
    auto forms = forms::all();
    for (auto& f : account_forms::all())
        forms.push_back(std::move(f));
    return forms;
}

// Each test gets its own server and FakeUi as members, so members and recorded requests of one
// test never reach another.
class Account : public ::testing::Test {
  protected:
    // Cookies, the member session and the box config are process-wide. They are reset here so that
    // a login from an earlier test cannot leak in. site_url is set to this test's server before
    // the handlers are registered, so every click goes to it.
    void SetUp() override {
        ASSERT_TRUE(server.running());
        http::clear_shared_cookies();
        account::reset_member_session_for_tests();
        reset_box_config_for_tests();
        update_box_config([this](BoxConfig& c) { c.site_url = server.base_url(); });
        account::register_account_handlers(fake);
    }
    // Clears the cookies again, so a login made by this test does not outlive it.
    void TearDown() override { http::clear_shared_cookies(); }

    // Creates a member through the server's test-only endpoint. Each value is percent-encoded, so
    // a password holding & = + % stays one field. locked adds a member the site refuses to log in.
    void add_member(const std::string& name, const std::string& password, const std::string& email,
                    bool locked = false) {
        auto r = server.request(
            "POST", "/__test/account", {{"Content-Type", "application/x-www-form-urlencoded"}},
            "userid=" + percent_encode(name) + "&pwd=" + percent_encode(password) +
                "&email=" + percent_encode(email) + "&locked=" + (locked ? "1" : "0"));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // Sends only the name and locked=1, so it changes a member that add_member made before.
    void lock_member(const std::string& name) {
        auto r = server.request("POST", "/__test/account",
                                {{"Content-Type", "application/x-www-form-urlencoded"}},
                                "userid=" + percent_encode(name) + "&locked=1");
        ASSERT_EQ(r.status, 200) << r.body;
    }

    // Requests to `path` since the last reset.
    std::vector<test::RecordedRequest> sent(const std::string& path) const {
        // Matches on the path alone, so a request carrying a query, such as the logout at
        // ?fmdo=login&dopost=exit, still counts under its page.
        std::vector<test::RecordedRequest> out;
        for (auto& r : server.requests()) {
            if (r.path() == path)
                out.push_back(r);
        }
        return out;
    }
    // Counts fetches of the captcha image. The tests use this to tell whether a refusal renewed
    // the picture.
    size_t captchas() const { return sent("/include/vdimgck.php").size(); }

    // The colour is stored as an integer, so it compares directly with ui::rgb values.
    std::int64_t label_color() {
        return ui::to_int(fake.get(ui::kMain, kMemberLabel, ui::Prop::TextColor));
    }
    // Returns a placeholder when no message was shown. Calling back() on an empty list would
    // otherwise be undefined, and the failure output still reads sensibly.
    ui::Message last() {
        auto all = fake.messages();
        return all.empty() ? ui::Message{"(none)"} : all.back();
    }

    // Logs in through the login window, as the user does.
    void log_in(const std::string& name, const std::string& password) {
        // The login goes through the label, just as a click by the user does, so the label's
        // handler and the window's captcha fetch run too.
        fake.click(ui::kMain, kMemberLabel);
        ASSERT_TRUE(fake.window_open(ui::kLogin));
        fake.type(ui::kLogin, lc::kAccount, name);
        fake.type(ui::kLogin, lc::kPassword, password);
        fake.type(ui::kLogin, lc::kCode, kCode);
        fake.click(ui::kLogin, lc::kSubmit);
        // The window closing is the sign of success. On failure, the text of the last message
        // shown explains why.
        ASSERT_FALSE(fake.window_open(ui::kLogin)) << last().text;
        ASSERT_EQ(account::member_session().status, "ok");
    }

    void fill_registration(const std::string& name, const std::string& password,
                           const std::string& confirmation, const std::string& email,
                           const std::string& code) {
        fake.type(ui::kRegistration, rc::kAccount, name);
        fake.type(ui::kRegistration, rc::kPassword, password);
        fake.type(ui::kRegistration, rc::kConfirm, confirmation);
        fake.type(ui::kRegistration, rc::kEmail, email);
        fake.type(ui::kRegistration, rc::kCode, code);
    }

    // The captcha option fixes the code the server accepts to kCode.
    test::ServerFixture server{test::ServerFixture::Options{"", {"--captcha", kCode}, true}};
    // Built from all_forms so that the login, registration and user-information windows exist in
    // the fake.
    test::FakeUi fake{all_forms()};
};

// Each case is one refused login. The flags state whether the form was posted, whether the window
// stays open, and whether a new captcha was fetched. Empty fields are refused by the box alone: no
// post and no new image. The site's refusals post the form and renew the picture. The locked
// member is the exception: its window closes and no image is fetched.
TEST_F(Account, LoginRefusalsTellTheUserAndRenewTheCaptchaAsNeeded) {
    add_member("bob1", "secret1", "bob@example.com");
    add_member("locked1", "secret1", "locked@example.com", true);
    const std::string locked = account::kLockedMessage;
    struct Case {
        const char* what;
        std::string name, password, code;
        std::string message;
        Icon icon;
        bool posted;
        bool window_stays;
        bool new_captcha;
    } cases[] = {
        {"wrong captcha", "bob1", "secret1", "ZZZZ", "验证码错误！", Icon::Exclamation, true, true,
         true},
        {"wrong password", "bob1", "nope1", kCode, "密码错误！", Icon::Exclamation, true, true,
         true},
        {"unknown user", "nobody", "secret1", kCode, "用户名不存在！", Icon::Information, true,
         true, true},
        {"locked account", "locked1", "secret1", kCode, locked, Icon::Information, true, false,
         false},
        {"empty account", "", "secret1", kCode, "帐号不能为空！", Icon::Exclamation, false, true,
         false},
        {"empty password", "bob1", "", kCode, "密码不能为空！", Icon::Exclamation, false, true,
         false},
        {"empty captcha", "bob1", "secret1", "", "验证码不能为空！", Icon::Exclamation, false, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The locked case closes the window, so the next case reopens it through the label.
        if (!fake.window_open(ui::kLogin))
            fake.click(ui::kMain, kMemberLabel);
        ASSERT_TRUE(fake.window_open(ui::kLogin));
        // The reset comes after the reopen, so the captcha fetched by opening the window is not
        // counted against the case.
        ASSERT_TRUE(server.reset());
        fake.type(ui::kLogin, lc::kAccount, c.name);
        fake.type(ui::kLogin, lc::kPassword, c.password);
        fake.type(ui::kLogin, lc::kCode, c.code);
        // The count taken before the click lets the test demand exactly one new message per
        // submission.
        size_t before = fake.messages().size();
        fake.click(ui::kLogin, lc::kSubmit);

        ASSERT_EQ(fake.messages().size(), before + 1);
        EXPECT_EQ(last().text, c.message);
        EXPECT_EQ(last().icon, c.icon);
        // These refusals have no owner. The locked message from a refresh has "main" as its owner
        // instead.
        EXPECT_EQ(last().owner, "");
        EXPECT_EQ(last().title, "信息：");
        EXPECT_EQ(sent("/member/user-denglu.php").size(), c.posted ? 1u : 0u);
        EXPECT_EQ(fake.window_open(ui::kLogin), c.window_stays);
        EXPECT_EQ(captchas(), c.new_captcha ? 1u : 0u);
        // No refusal may leave a session behind or change the label from its logged-out text.
        EXPECT_EQ(account::member_session().status, "");
        EXPECT_EQ(fake.text(ui::kMain, kMemberLabel), "登录");
    }
}

// Opening the login window fetches one captcha image. A successful submit closes the window,
// paints the label green with the member's name, fills the session from the site, and reloads the
// catalogue browser once.
TEST_F(Account, LoginShowsTheMemberInGreenAndReloadsTheCatalogue) {
    add_member("bob1", "secret1", "bob@example.com");
    fake.click(ui::kMain, kMemberLabel);
    ASSERT_TRUE(fake.window_open(ui::kLogin));
    EXPECT_EQ(captchas(), 1u);
    // The picture box holds the site's image.
    EXPECT_TRUE(
        ui::to_text(fake.get(ui::kLogin, lc::kCaptcha, ui::Prop::Picture)).starts_with("BM"));

    ASSERT_TRUE(server.reset());
    // Blanks around the values, half- and full-width, are not sent.
    fake.type(ui::kLogin, lc::kAccount, " bob1\xE3\x80\x80");
    fake.type(ui::kLogin, lc::kPassword, "secret1 ");
    // The code is sent in the case it was typed in (the body below carries vdcode=ab12), and the
    // login still succeeds.
    fake.type(ui::kLogin, lc::kCode, " ab12");
    fake.click(ui::kLogin, lc::kSubmit);

    EXPECT_TRUE(fake.messages().empty()) << last().text;
    EXPECT_FALSE(fake.window_open(ui::kLogin));
    EXPECT_EQ(fake.text(ui::kMain, kMemberLabel), "bob1");
    EXPECT_EQ(label_color(), ui::rgb(0, 255, 0));
    EXPECT_EQ(fake.reload_count(ui::kMain, account::kCatalogueBrowser), 1);
    auto s = account::member_session();
    EXPECT_EQ(s.status, "ok");
    EXPECT_EQ(s.user_name, "bob1");
    EXPECT_EQ(s.user_flag, "1");
    EXPECT_EQ(s.email, "bob@example.com");

    auto posts = sent("/member/user-denglu.php");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    // The password reads as *** because the server's request log masks it. keeptime is always sent
    // with this value.
    EXPECT_EQ(posts[0].body,
              "fmdo=login&dopost=login&gourl=&userid=bob1&pwd=***&vdcode=ab12&keeptime=604800");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");

    // Logged in, the label opens the user-information window.
    fake.click(ui::kMain, kMemberLabel);
    EXPECT_TRUE(fake.window_open(ui::kUserInfo));
    EXPECT_FALSE(fake.window_open(ui::kLogin));
}

// A refresh that finds the member locked does four things. It tells the user once, with the main
// window as owner. It clears the session. It greys the label. And it sends one logout to the site,
// as a GET carrying fmdo=login&dopost=exit.
TEST_F(Account, RefreshOfALockedMemberLogsOut) {
    add_member("bob1", "secret1", "bob@example.com");
    log_in("bob1", "secret1");
    lock_member("bob1");
    ASSERT_TRUE(server.reset());

    (void)account::refresh_member_state();
    ASSERT_EQ(fake.messages().size(), 1u);
    EXPECT_EQ(last().text, account::kLockedMessage);
    EXPECT_EQ(last().icon, Icon::Exclamation);
    EXPECT_EQ(last().owner, "main");
    EXPECT_EQ(account::member_session().status, "");
    EXPECT_EQ(fake.text(ui::kMain, kMemberLabel), "登录");
    EXPECT_EQ(label_color(), ui::rgb(192, 192, 192));
    auto exits = sent("/member/user-denglu.php");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].target, "/member/user-denglu.php?fmdo=login&dopost=exit");

    // The site itself has ended the login: the next refresh is quiet.
    (void)account::refresh_member_state();
    EXPECT_EQ(fake.messages().size(), 1u);
    EXPECT_EQ(account::member_session().status, "");
}

// The server is made to answer every member-information request with the same body, so the member
// still reads as locked after the logout. The box still shows the message once, sends one logout,
// and greys the label.
TEST_F(Account, ASiteThatKeepsReportingTheLockedMemberIsToldOnce) {
    // The logout does not take at the site: the member still reads as locked afterwards.
    test::Behaviour b;
    b.path = "/member/user-huiyuanxinxi.php";
    b.body = R"({"msg":"ok","uun":"bob","uug":"0","email":"b@x.cn"})";
    ASSERT_TRUE(server.behave(b));

    (void)account::refresh_member_state();
    EXPECT_EQ(fake.message_texts(), std::vector<std::string>{account::kLockedMessage});
    EXPECT_EQ(sent("/member/user-denglu.php").size(), 1u);
    EXPECT_EQ(fake.text(ui::kMain, kMemberLabel), "登录");
    EXPECT_EQ(label_color(), ui::rgb(192, 192, 192));
}

// Only the site's own reset page may reach the desktop's opener. Local paths, file shares and an
// empty site URL are each dropped without launching anything.
TEST_F(Account, ForgottenPasswordOpensOnlyTheSitesWebPage) {
    // The desktop's browser stands in as a script that notes what it was asked to open.
    test::TempPrefix prefix;
    const std::filesystem::path bin = std::filesystem::path(prefix.root()) / "bin";
    const std::string log = prefix.root() + "/opened.log";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >> \"" << log << "\"\n";
    // owner_all sets the executable bit, which the shell needs to run the script.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    struct PathFirst {
        std::string old = std::getenv("PATH");
        explicit PathFirst(const std::string& dir) { setenv("PATH", (dir + ":" + old).c_str(), 1); }
        ~PathFirst() { setenv("PATH", old.c_str(), 1); }
    } path_first(bin.string());
    // Reads the whole log. Before any launch the file is missing and the result is empty.
    auto opened = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // Addresses that are no web page are not handed on; the site's own page is.
    fake.open_window(ui::kLogin, false, ui::kMain);
    ASSERT_TRUE(fake.window_open(ui::kLogin));
    for (const std::string site : {"file:///etc", "smb://files.example", "C:\\Games", ""}) {
        update_box_config([&](BoxConfig& c) { c.site_url = site; });
        fake.click(ui::kLogin, lc::kForgot);
    }
    update_box_config([this](BoxConfig& c) { c.site_url = server.base_url(); });
    fake.click(ui::kLogin, lc::kForgot);
    const std::string expected = server.base_url() + "/member/resetpassword.php\n";
    // The launch may finish after the click returns, so the log is polled every 100 ms for up to 5
    // s. The expected text is exactly one line, so any earlier launch for a refused address would
    // make it differ.
    test::wait_until([&] { return opened() == expected; }, std::chrono::seconds(5),
                     std::chrono::milliseconds(100));
    EXPECT_EQ(opened(), expected);
}

// Leaving a registration box runs its check, which writes a hint in red or green. An empty name, a
// Chinese name, or one shorter than 4 characters is refused locally, with no request. Other names
// and e-mails are checked by the site. The table's target shows the exact query: every byte of the
// name is percent-encoded, a blank becomes +, @ becomes %40 and + becomes %2B.
TEST_F(Account, RegistrationFieldChecksWriteTheirHints) {
    add_member("bob1", "secret1", "bob@example.com");
    fake.open_window(ui::kRegistration, false, ui::kMain);
    const auto red = account::kHintRed, green = account::kHintGreen;
    struct Case {
        const char* box;
        std::string typed;
        const char* label;
        std::string hint;
        std::int64_t color;
        std::string target;  // the check's request, "" when the site is not asked
    } cases[] = {
        {rc::kAccount, "", rc::kAccountHint, "×账号不能为空", red, ""},
        {rc::kAccount, "中文", rc::kAccountHint, "×不能中文", red, ""},
        {rc::kAccount, "abc", rc::kAccountHint, "×账号小于4位", red, ""},
        {rc::kAccount, "bob1", rc::kAccountHint, "×账号已存在", red,
         "/member/user-denglu.php?dopost=checkuser&fmdo=user&cktype=1&uid=%62%6F%62%31"},
        {rc::kAccount, "Admin", rc::kAccountHint, "×帐号非法！", red,
         "/member/user-denglu.php?dopost=checkuser&fmdo=user&cktype=1&uid=%41%64%6D%69%6E"},
        {rc::kAccount, "ab c", rc::kAccountHint, "×帐号有乱码！", red,
         "/member/user-denglu.php?dopost=checkuser&fmdo=user&cktype=1&uid=%61%62+%63"},
        // A character whose second byte is ASCII is not refused as Chinese here; the site,
        // reading code page 936, calls the name garbled.
        {rc::kAccount, "abc丂", rc::kAccountHint, "×帐号有乱码！", red,
         "/member/user-denglu.php?dopost=checkuser&fmdo=user&cktype=1&uid=%61%62%63%81%40"},
        {rc::kAccount, "newbie", rc::kAccountHint, "√帐号可用", green,
         "/member/user-denglu.php?dopost=checkuser&fmdo=user&cktype=1&uid=%6E%65%77%62%69%65"},
        {rc::kEmail, "", rc::kEmailHint, "×邮箱不能为空", red, ""},
        {rc::kEmail, "not-an-address", rc::kEmailHint, "×邮箱格式有误", red,
         "/member/user-denglu.php?dopost=checkmail&fmdo=user&email=not-an-address"},
        {rc::kEmail, "bob@example.com", rc::kEmailHint, "×邮箱已存在", red,
         "/member/user-denglu.php?dopost=checkmail&fmdo=user&email=bob%40example.com"},
        // "+" reaches the site as itself, not as a blank.
        {rc::kEmail, "new+tag@example.com", rc::kEmailHint, "√可以使用", green,
         "/member/user-denglu.php?dopost=checkmail&fmdo=user&email=new%2Btag%40example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.box) + " " + c.typed);
        // Each case resets the record, so the check request of that case is the only one seen.
        ASSERT_TRUE(server.reset());
        fake.type(ui::kRegistration, c.box, c.typed);
        // Moving the focus to the code box is what runs the check on the box just typed in.
        fake.set_focus(ui::kRegistration, rc::kCode);  // leaving the box runs its check
        EXPECT_EQ(fake.text(ui::kRegistration, c.label), c.hint);
        EXPECT_EQ(ui::to_int(fake.get(ui::kRegistration, c.label, ui::Prop::TextColor)), c.color);
        auto checks = sent("/member/user-denglu.php");
        if (c.target.empty()) {
            EXPECT_TRUE(checks.empty());
        } else {
            ASSERT_EQ(checks.size(), 1u);
            EXPECT_EQ(checks[0].target, c.target);
        }
    }

    // Password and confirmation: a short password is refused by its own check, then a matching
    // confirmation clears that hint (keeping its colour) and reads as fine.
    auto hint = [&](const char* label) { return fake.text(ui::kRegistration, label); };
    auto color = [&](const char* label) {
        return ui::to_int(fake.get(ui::kRegistration, label, ui::Prop::TextColor));
    };
    // The short password's hint appears as soon as the text is typed, before any focus change.
    fake.type(ui::kRegistration, rc::kPassword, "abc");
    fake.type(ui::kRegistration, rc::kConfirm, "abc");
    EXPECT_EQ(hint(rc::kPasswordHint), "×密码小于5位");
    // The matching confirmation empties the password hint but leaves its red colour, and writes a
    // green "fine" hint on the confirmation.
    fake.set_focus(ui::kRegistration, rc::kCode);
    EXPECT_EQ(hint(rc::kPasswordHint), "");
    EXPECT_EQ(color(rc::kPasswordHint), red);
    EXPECT_EQ(hint(rc::kConfirmHint), "密码格式正确");
    EXPECT_EQ(color(rc::kConfirmHint), green);

    // With the password empty, the confirmation's check repeats the empty-password hint, not a
    // mismatch.
    fake.type(ui::kRegistration, rc::kPassword, "");
    fake.type(ui::kRegistration, rc::kConfirm, "abcde");
    EXPECT_EQ(hint(rc::kPasswordHint), "×密码不能为空");
    fake.set_focus(ui::kRegistration, rc::kCode);
    EXPECT_EQ(hint(rc::kConfirmHint), "×密码不能为空");

    // A valid password does not clear an earlier hint on its own box. The confirmation then
    // reports the mismatch between "abcdf" and "abcde".
    fake.type(ui::kRegistration, rc::kPassword, "abcdf");
    fake.set_focus(ui::kRegistration, rc::kConfirm);
    EXPECT_EQ(hint(rc::kPasswordHint), "×密码不能为空");  // a good password leaves it standing
    fake.set_focus(ui::kRegistration, rc::kCode);
    EXPECT_EQ(hint(rc::kConfirmHint), "×密码不一致");
    EXPECT_EQ(color(rc::kConfirmHint), red);
}

// Each refused registration posts the form once and keeps the window open. Refusals shown with the
// information icon renew the captcha, and those shown with the error icon do not. A success closes
// the window and logs the new member in. A second registration while logged in is refused with its
// own message.
TEST_F(Account, RegistrationOutcomes) {
    add_member("bob1", "secret1", "bob@example.com");
    fake.open_window(ui::kRegistration, false, ui::kMain);
    struct Case {
        const char* what;
        std::string name, password, confirmation, email, code;
        std::string message;
        Icon icon;
        bool new_captcha;
    } cases[] = {
        {"e-mail taken", "newbie", "secret1", "secret1", "bob@example.com", kCode,
         "邮箱已注册过，请换一个邮箱！", Icon::Information, true},
        {"wrong captcha", "newbie", "secret1", "secret1", "new@example.com", "ZZZZ", "验证码错误！",
         Icon::Information, true},
        {"malformed e-mail", "newbie", "secret1", "secret1", "new@", kCode, "邮箱格式不正确！",
         Icon::Information, true},
        {"name taken", "bob1", "secret1", "secret1", "new@example.com", kCode, "信息有误，请重试！",
         Icon::Error, false},
        {"passwords differ", "newbie", "secret1", "secret2", "new@example.com", kCode,
         "信息有误，请重试！", Icon::Error, false},
        // Nothing is checked locally: the site's answer decides.
        {"all empty", "", "", "", "", "", "验证码错误！", Icon::Information, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clicking the picture fetches a fresh image before the reset, so each case counts only
        // the fetches its own refusal makes.
        fake.click(ui::kRegistration, rc::kCaptcha);  // a fresh image for each try
        ASSERT_TRUE(server.reset());
        fill_registration(c.name, c.password, c.confirmation, c.email, c.code);
        fake.click(ui::kRegistration, rc::kSubmit);
        EXPECT_EQ(last().text, c.message);
        EXPECT_EQ(last().icon, c.icon);
        EXPECT_EQ(last().owner, "");
        EXPECT_EQ(sent("/member/user-zhuce.php").size(), 1u);
        EXPECT_EQ(captchas(), c.new_captcha ? 1u : 0u);
        EXPECT_TRUE(fake.window_open(ui::kRegistration));
    }

    fake.click(ui::kRegistration, rc::kCaptcha);
    ASSERT_TRUE(server.reset());
    fill_registration("newbie", "secret1", "secret1", "new@example.com", kCode);
    fake.click(ui::kRegistration, rc::kSubmit);
    EXPECT_EQ(last().text, "注册成功！");
    EXPECT_EQ(last().icon, Icon::Information);
    EXPECT_FALSE(fake.window_open(ui::kRegistration));
    auto posts = sent("/member/user-zhuce.php");
    ASSERT_EQ(posts.size(), 1u);
    // mtype is sent twice, and both passwords are masked by the server's log. The code is sent in
    // the case given.
    EXPECT_EQ(posts[0].body,
              "dopost=regbase&step=1&mtype=%E4%B8%AA%E4%BA%BA&mtype=%E4%B8%AA%E4%BA%BA"
              "&userid=newbie&uname=&&userpwd=***&userpwdok=***&email=new%40example.com"
              "&safequestion=0&safeanswer=&sex=&vdcode=AB12");
    // The site logs new members in.
    EXPECT_EQ(fake.text(ui::kMain, kMemberLabel), "newbie");
    EXPECT_EQ(label_color(), ui::rgb(0, 255, 0));

    // The window is opened directly, while the member registered above is still logged in.
    fake.open_window(ui::kRegistration, false, ui::kMain);
    fill_registration("other1", "secret1", "secret1", "other@example.com", kCode);
    fake.click(ui::kRegistration, rc::kSubmit);
    EXPECT_EQ(last().text, "已经登录,无需重新注册！");
}

// Opening the user-information window shows the account and e-mail and fetches one captcha. Empty
// fields are refused locally, with no post and no new image. The site's refusals post the form and
// renew the image. All these messages use the exclamation icon. A successful change re-reads the
// member's data, and then only the new password logs in.
TEST_F(Account, ProfileChangeThenLoginWithTheNewPassword) {
    add_member("bob1", "secret1", "bob@example.com");
    log_in("bob1", "secret1");
    ASSERT_TRUE(server.reset());
    fake.click(ui::kMain, kMemberLabel);
    ASSERT_TRUE(fake.window_open(ui::kUserInfo));
    EXPECT_EQ(fake.text(ui::kUserInfo, pc::kAccountLine), "账号：bob1");
    EXPECT_EQ(fake.text(ui::kUserInfo, pc::kEmail), "bob@example.com");
    EXPECT_EQ(captchas(), 1u);

    struct Case {
        const char* what;
        std::string old_password, new_password, email, code;
        std::string message;
        bool posted;
        bool new_captcha;
    } cases[] = {
        {"old password empty", "", "newpass1", "bob@example.com", kCode, "旧密码不能为空！", false,
         false},
        {"new password empty", "secret1", "", "bob@example.com", kCode, "新密码不能为空！", false,
         false},
        {"e-mail empty", "secret1", "newpass1", "", kCode, "邮箱不能为空！", false, false},
        {"captcha empty", "secret1", "newpass1", "bob@example.com", "", "验证码不能为空！", false,
         false},
        {"wrong captcha", "secret1", "newpass1", "bob@example.com", "ZZZZ", "验证码错误！", true,
         true},
        {"wrong old password", "nope1", "newpass1", "bob@example.com", kCode, "输入的旧密码错误！",
         true, true},
        {"malformed e-mail", "secret1", "newpass1", "bob@", kCode, "邮箱Email格式不正确！", true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server.reset());
        fake.type(ui::kUserInfo, pc::kOldPassword, c.old_password);
        fake.type(ui::kUserInfo, pc::kNewPassword, c.new_password);
        fake.type(ui::kUserInfo, pc::kEmail, c.email);
        fake.type(ui::kUserInfo, pc::kCode, c.code);
        size_t before = fake.messages().size();
        fake.click(ui::kUserInfo, pc::kSubmit);
        ASSERT_EQ(fake.messages().size(), before + 1);
        EXPECT_EQ(last().text, c.message);
        EXPECT_EQ(last().icon, Icon::Exclamation);
        EXPECT_EQ(last().owner, "");
        EXPECT_EQ(sent("/member/edit_baseinfo.php").size(), c.posted ? 1u : 0u);
        EXPECT_EQ(captchas(), c.new_captcha ? 1u : 0u);
        // The password boxes keep what was typed.
        EXPECT_EQ(fake.text(ui::kUserInfo, pc::kOldPassword), c.old_password);
    }

    ASSERT_TRUE(server.reset());
    fake.type(ui::kUserInfo, pc::kOldPassword, "secret1");
    fake.type(ui::kUserInfo, pc::kNewPassword, "newpass1");
    fake.type(ui::kUserInfo, pc::kEmail, "bob2@example.com");
    fake.type(ui::kUserInfo, pc::kCode, kCode);
    fake.click(ui::kUserInfo, pc::kSubmit);
    EXPECT_EQ(last().text, "修改成功！");
    auto posts = sent("/member/edit_baseinfo.php");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body,
              "dopost=save&uname=0&oldpwd=***&userpwd=***&userpwdok=***"
              "&safequestion=0&email=bob2%40example.com&sex=0&vdcode=AB12");
    // The window shows what the site now reports.
    EXPECT_EQ(sent("/member/user-huiyuanxinxi.php").size(), 1u);
    EXPECT_EQ(fake.text(ui::kUserInfo, pc::kEmail), "bob2@example.com");
    EXPECT_EQ(account::member_session().email, "bob2@example.com");

    // Logging out closes the window, clears the session and returns the label to its logged-out
    // text.
    fake.click(ui::kUserInfo, pc::kLogout);
    EXPECT_FALSE(fake.window_open(ui::kUserInfo));
    EXPECT_EQ(account::member_session().status, "");
    EXPECT_EQ(fake.text(ui::kMain, kMemberLabel), "登录");

    fake.click(ui::kMain, kMemberLabel);
    fake.type(ui::kLogin, lc::kAccount, "bob1");
    fake.type(ui::kLogin, lc::kPassword, "secret1");
    fake.type(ui::kLogin, lc::kCode, kCode);
    fake.click(ui::kLogin, lc::kSubmit);
    // The old password is now refused. The window stays open, so the new password can be typed
    // into the same form and resubmitted.
    EXPECT_EQ(last().text, "密码错误！");
    fake.type(ui::kLogin, lc::kPassword, "newpass1");
    fake.click(ui::kLogin, lc::kSubmit);
    EXPECT_FALSE(fake.window_open(ui::kLogin));
    EXPECT_EQ(account::member_session().email, "bob2@example.com");
}

// Passwords holding & = + % and a Chinese part must survive registration, login and change intact.
// The Register button on the login window swaps it for the registration window.
TEST_F(Account, PasswordsWithFormCharactersWorkEndToEnd) {
    const std::string first = "a&b=c+d%", second = "新密码&=+%20";
    fake.click(ui::kMain, kMemberLabel);
    fake.click(ui::kLogin, lc::kRegister);
    ASSERT_TRUE(fake.window_open(ui::kRegistration));
    EXPECT_FALSE(fake.window_open(ui::kLogin));
    fill_registration("special1", first, first, "sp@example.com", kCode);
    fake.click(ui::kRegistration, rc::kSubmit);
    ASSERT_EQ(last().text, "注册成功！");
    // Logs out directly, so that the login below starts from a visitor.
    account::logout();
    ASSERT_EQ(account::member_session().status, "");

    ASSERT_TRUE(server.reset());
    log_in("special1", first);
    auto posts = sent("/member/user-denglu.php");
    ASSERT_EQ(posts.size(), 1u);
    // The login went through, so the password arrived as typed; the server's log masks it, and
    // the form characters did not split it into fields of their own.
    EXPECT_NE(posts[0].body.find("&pwd=***&vdcode="), std::string::npos) << posts[0].body;

    fake.click(ui::kMain, kMemberLabel);
    ASSERT_TRUE(fake.window_open(ui::kUserInfo));
    fake.type(ui::kUserInfo, pc::kOldPassword, first);
    fake.type(ui::kUserInfo, pc::kNewPassword, second);
    fake.type(ui::kUserInfo, pc::kCode, kCode);
    fake.click(ui::kUserInfo, pc::kSubmit);
    ASSERT_EQ(last().text, "修改成功！");
    fake.click(ui::kUserInfo, pc::kLogout);
    // Logging in with the second password proves the change stored it exactly as typed.
    log_in("special1", second);
}

// The site reads its forms in code page 936: a Chinese account name and a password with blanks
// and form characters arrive as typed, in that code page.
TEST_F(Account, FormsReachTheSiteInCodePage936) {
    // wire_name is the name as it must appear in the login body. The Chinese name is sent as
    // code-page-936 bytes, and the ASCII name is sent unchanged.
    struct Case {
        std::string name, password, wire_name;
    };
    const Case cases[] = {
        {"玩家甲", "pass word 1", "userid=%CD%E6%BC%D2%BC%D7&"},
        {"gamer2", "a b&=+%中", "userid=gamer2&"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each member gets its own e-mail, so the second add does not collide with the first.
        add_member(c.name, c.password, c.name == "gamer2" ? "g2@example.com" : "cn@example.com");
        ASSERT_TRUE(server.reset());
        log_in(c.name, c.password);
        EXPECT_EQ(account::member_session().user_name, c.name);
        auto posts = sent("/member/user-denglu.php");
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_NE(posts[0].body.find(c.wire_name), std::string::npos) << posts[0].body;
        // Logs out so the next case logs in from a visitor state.
        account::logout();
    }
}

// xybox-cli keeps the site's cookies in a file beside the program between its runs.
class AccountCli : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.running()); }
    // Every run names the same server and program folder. The cookie file in that folder is all
    // that carries the login from one process to the next.
    test::ProcessResult cli(std::vector<std::string> args) {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--server", server.base_url(), "--program-dir",
                                      program_dir};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, prefix.environment());
    }

    test::TempPrefix prefix;
    // The members are initialised in declaration order, so prefix exists before program_dir is
    // built from its root.
    std::string program_dir = prefix.root() + "/box";
    test::ServerFixture server{test::ServerFixture::Options{"", {"--captcha", kCode}, true}};
};

// Checks the CLI across runs. whoami prints the four session fields, empty for a visitor. A
// refused login exits 1 and prints the icon and the site's message. A good login prints the member
// and persists for later runs until logout.
TEST_F(AccountCli, LoginHoldsAcrossRunsUntilLogout) {
    auto r = server.request("POST", "/__test/account",
                            {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "userid=bob1&pwd=secret1&email=bob%40example.com");
    ASSERT_EQ(r.status, 200);
    const std::string visitor = "status=\nuser_name=\nuser_flag=\nemail=\n";
    const std::string image = prefix.root() + "/captcha.bmp";

    auto who = cli({"whoami"});
    EXPECT_EQ(who.exit_code, 0) << who.err;
    EXPECT_EQ(who.out, visitor);

    // The captcha's code is kept with this run's cookie; the next run answers it.
    auto cap = cli({"captcha", image});
    ASSERT_EQ(cap.exit_code, 0) << cap.err;
    std::ifstream in(image, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(bytes.starts_with("BM"));
    auto wrong = cli({"login", "bob1", "nope1", kCode});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.out, "exclamation: 密码错误！\n");

    // A fresh captcha is fetched before the next login, so that run answers an image held in the
    // current cookie.
    ASSERT_EQ(cli({"captcha", image}).exit_code, 0);
    auto login = cli({"login", "bob1", "secret1", kCode});
    EXPECT_EQ(login.exit_code, 0) << login.out << login.err;
    const std::string member = "status=ok\nuser_name=bob1\nuser_flag=1\nemail=bob@example.com\n";
    EXPECT_EQ(login.out, member);

    who = cli({"whoami"});
    EXPECT_EQ(who.exit_code, 0);
    EXPECT_EQ(who.out, member);
    // The file that carries the login is readable by its owner only.
    namespace sfs = std::filesystem;
    // Masking with perms::all keeps only the permission bits, which must equal owner read and
    // write (0600).
    EXPECT_EQ(sfs::status(program_dir + "/member_cookies.txt").permissions() & sfs::perms::all,
              sfs::perms::owner_read | sfs::perms::owner_write);

    auto out = cli({"logout"});
    EXPECT_EQ(out.exit_code, 0);
    who = cli({"whoami"});
    EXPECT_EQ(who.out, visitor);
}

TEST_F(AccountCli, RegisterPrintsTheHintsThenTheOutcome) {
    ASSERT_EQ(cli({"captcha", prefix.root() + "/c.bmp"}).exit_code, 0);
    // The CLI prints each field's hint as its check runs, and still submits the form. The site
    // refuses the short password, which gives exit code 1 and an error line.
    auto reg = cli({"register", "newbie", "abc", "abc", "new@example.com", kCode});
    // The site refuses the short password; the box's hints had not.
    EXPECT_EQ(reg.exit_code, 1);
    EXPECT_EQ(reg.out,
              "hint: √帐号可用\nhint: ×密码小于5位\nhint: 密码格式正确\nhint: √可以使用\n"
              "error: 信息有误，请重试！\n");

    ASSERT_EQ(cli({"captcha", prefix.root() + "/c.bmp"}).exit_code, 0);
    reg = cli({"register", "newbie", "secret1", "secret1", "new@example.com", kCode});
    EXPECT_EQ(reg.exit_code, 0) << reg.out;
    EXPECT_EQ(reg.out,
              "hint: √帐号可用\nhint: 密码格式正确\nhint: √可以使用\ninformation: 注册成功！\n"
              "status=ok\nuser_name=newbie\nuser_flag=1\nemail=new@example.com\n");
}

// The cookie file is rewritten at the end of a command, and each file created in the folder while
// that happens must already be owner-only. A store of about 6000 x 3050 bytes (roughly 18 MB)
// makes the write last long enough for the watcher to see it.
TEST_F(AccountCli, TheLoginFileIsOwnerOnlyFromTheMomentItIsMade) {
    namespace sfs = std::filesystem;
    ASSERT_EQ(cli({"whoami"}).exit_code, 0);  // makes the program folder
    // A large store, of another site so none of it is sent: writing it out takes long enough
    // to look at every file of the folder while it is being written.
    std::string lines;
    for (int i = 0; i < 6000; ++i)
        lines += "elsewhere.example\tFALSE\t/\tFALSE\t0\tfiller" + std::to_string(i) + "\t" +
                 std::string(3000, 'v') + "\n";
    const std::string file = program_dir + "/member_cookies.txt";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << lines;
    // The existing file starts owner-only, so any wider mode seen later came from the rewrite.
    sfs::permissions(file, sfs::perms::owner_read | sfs::perms::owner_write);

    // Non-blocking inotify on the folder reports every file created in it, such as a copy written
    // before it replaces the original.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, program_dir.c_str(), IN_CREATE), 0);
    std::vector<std::pair<std::string, sfs::perms>> made;
    std::atomic<bool> done{false};
    // Polls every 20 ms, so the done flag is seen soon after the command ends. Each new file's
    // mode is read as soon as its creation is reported.
    std::thread watcher([&] {
        alignas(inotify_event) char buf[4096];
        while (!done) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = read(watch, buf, sizeof buf);
            // Events are of variable length: each is a header followed by e->len bytes of name, so
            // the next one starts after both.
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                std::error_code ec;
                // The file may already be renamed or removed when it is looked at. Such an entry
                // is skipped instead of failing.
                const auto perms = sfs::status(program_dir + "/" + e->name, ec).permissions();
                if (!ec)
                    made.emplace_back(e->name, perms & sfs::perms::all);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    });
    // Any command loads the login at its start and writes it back at its end.
    cli({"game-folder"});
    // made is written only by the watcher, so it is read only after the join.
    done = true;
    watcher.join();
    close(watch);

    ASSERT_FALSE(made.empty()) << "the new copy was not seen being made";
    for (const auto& [name, perms] : made)
        EXPECT_EQ(perms, sfs::perms::owner_read | sfs::perms::owner_write) << name;
    EXPECT_EQ(sfs::status(file).permissions() & sfs::perms::all,
              sfs::perms::owner_read | sfs::perms::owner_write);
    std::ifstream in(file, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), {});
    // The last filler line is still present, so the whole store was written back, not cut short.
    EXPECT_NE(kept.find("\tfiller5999\t"), std::string::npos);
}

}  // namespace
}  // namespace xybox
