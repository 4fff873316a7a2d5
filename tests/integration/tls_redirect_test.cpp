// SPDX-License-Identifier: GPL-3.0-or-later
// Redirects of requests that start on https, against https servers of the test's own whose
// answers the test writes: no request follows one to plain http (a member form's password, a
// page's answer), and a member form, which always carries a password, follows one only within
// its site's origin, while other requests still follow redirects across https sites.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "account/account_forms.h"
#include "account/login.h"
#include "account/member_session.h"
#include "account/profile.h"
#include "app/forms.h"
#include "net/box_config.h"
#include "net/web_request.h"
#include "net/winhttp_request.h"
#include "platform/http.h"
#include "support/fake_ui.h"
#include "support/server_fixture.h"
#include "support/tls_server.h"

namespace xybox {
namespace {

constexpr const char* kPassword = "s3cretPass";

std::vector<ui::WindowForm> all_forms() {
    auto forms = forms::all();
    for (auto& f : account_forms::all())
        forms.push_back(std::move(f));
    return forms;
}

// The path of a request target, without its query.
std::string path_of(const std::string& target) {
    return target.substr(0, target.find('?'));
}

class TlsRedirect : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok());
        ASSERT_TRUE(plain.running());
        http::set_ca_file(certs.ca_file());
        http::clear_shared_cookies();
        account::reset_member_session_for_tests();
        reset_box_config_for_tests();
    }
    void TearDown() override {
        http::set_ca_file("");
        http::clear_shared_cookies();
        reset_box_config_for_tests();
    }

    void use_site(const std::string& site) {
        update_box_config([&](BoxConfig& c) { c.site_url = site; });
    }

    // Paths the plain http server was asked for since it started.
    std::vector<std::string> plain_paths() const {
        std::vector<std::string> out;
        for (const auto& r : plain.requests())
            out.push_back(r.path());
        return out;
    }

    test::TestCertificates certs;
    const test::TestCertificates::Pair pair = certs.issue("site", "IP:127.0.0.1");
    // Where the redirects point: plain http, recording every request.
    test::ServerFixture plain;
    test::FakeUi fake{all_forms()};
};

// Each way a request of the box starts on https, redirected to the same path on plain http.
TEST_F(TlsRedirect, NoRequestFollowsARedirectFromHttpsToHttp) {
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        test::ScriptedTlsServer site(pair, [&](const test::TlsRequest& r) {
            return test::http_response(status, {"Location: " + plain.url(path_of(r.target))},
                                       "moved");
        });
        ASSERT_TRUE(site.running());
        use_site(site.url(""));
        const size_t told = fake.message_texts().size();

        EXPECT_EQ(account::login("tester", kPassword, "AB12"), account::LoginResult::Failed);
        const auto texts = fake.message_texts();
        ASSERT_EQ(texts.size(), told + 1);
        EXPECT_EQ(texts.back(), "登录失败，请重试！");

        EXPECT_EQ(account::change_profile(kPassword, "n3wPass", "a@example.com", "AB12"),
                  account::ProfileResult::NotReported);

        WebRequest web{.url = site.url("/page.html")};
        EXPECT_EQ(web_request(web), "");

        WinHttpRequest object{.url = site.url("/object.html")};
        EXPECT_EQ(winhttp_request(object), "");
        EXPECT_EQ(object.status_out, 0);

        // Every request reached the https site, and went no further.
        std::vector<std::string> asked;
        for (const auto& r : site.requests())
            asked.push_back(path_of(r.target));
        EXPECT_EQ(asked,
                  (std::vector<std::string>{"/member/user-denglu.php", "/member/edit_baseinfo.php",
                                            "/page.html", "/object.html"}));
    }
    // A request that starts on plain http reaches the server: the only one it ever saw.
    WebRequest after{.url = plain.url("/after.html")};
    web_request(after);
    EXPECT_EQ(plain_paths(), std::vector<std::string>{"/after.html"});
}

TEST_F(TlsRedirect, AMemberFormStaysOnItsSitesOrigin) {
    // Another https site (same address, another port: another origin) that answers everything
    // as a successful member page.
    test::ScriptedTlsServer elsewhere(pair, [](const test::TlsRequest&) {
        return test::http_response(200, {"Content-Type: text/plain"},
                                   "登录成功 成功更新 elsewhere");
    });
    ASSERT_TRUE(elsewhere.running());
    // The site redirects each form, to the other site or to its own page "?again"; it answers
    // there, and the member page, as the site does.
    std::atomic<bool> send_elsewhere = true;
    test::ScriptedTlsServer site(pair, [&](const test::TlsRequest& r) {
        const std::string path = path_of(r.target);
        if (path == "/member/user-huiyuanxinxi.php")
            return test::http_response(
                200, {"Content-Type: application/json"},
                R"({"msg":"ok","uun":"tester","uug":"1","email":"a@example.com"})");
        if (r.target.ends_with("?again"))
            return test::http_response(200, {"Content-Type: text/plain"},
                                       path == "/member/user-denglu.php" ? "登录成功" : "成功更新");
        if (path == "/news.html" || send_elsewhere)
            return test::http_response(307, {"Location: " + elsewhere.url(r.target)});
        return test::http_response(307, {"Location: " + path + "?again"});
    });
    ASSERT_TRUE(site.running());
    use_site(site.url(""));

    EXPECT_EQ(account::login("tester", kPassword, "AB12"), account::LoginResult::Failed);
    EXPECT_EQ(account::change_profile(kPassword, "n3wPass", "a@example.com", "AB12"),
              account::ProfileResult::NotReported);

    // Within the site the same forms follow, password and all.
    send_elsewhere = false;
    EXPECT_EQ(account::login("tester", kPassword, "AB12"), account::LoginResult::Success);
    EXPECT_EQ(account::change_profile(kPassword, "n3wPass", "a@example.com", "AB12"),
              account::ProfileResult::Updated);
    std::vector<std::string> followed;
    for (const auto& r : site.requests())
        if (r.target.ends_with("?again") && r.method == "POST" &&
            r.body.find(kPassword) != std::string::npos)
            followed.push_back(path_of(r.target));
    EXPECT_EQ(followed,
              (std::vector<std::string>{"/member/user-denglu.php", "/member/edit_baseinfo.php"}));

    // Other requests still follow a redirect to another https site. It is the only request
    // that site ever saw: no form reached it.
    WebRequest page{.url = site.url("/news.html")};
    EXPECT_EQ(web_request(page), "登录成功 成功更新 elsewhere");
    const auto reached = elsewhere.requests();
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached.front().method, "GET");
    EXPECT_EQ(reached.front().target, "/news.html");
}

}  // namespace
}  // namespace xybox
