// SPDX-License-Identifier: GPL-3.0-or-later
// The form bodies of login, registration and profile change: fixed parts exactly as the site
// expects them, every typed value's code page 936 bytes percent-encoded.
#include <gtest/gtest.h>

#include "account/login.h"
#include "account/profile.h"
#include "account/registration.h"

namespace xybox::account {
namespace {

TEST(FormBodies, LoginBody) {
    EXPECT_EQ(login_body("bob", "secret", "AB12"),
              "fmdo=login&dopost=login&gourl=&userid=bob&pwd=secret&vdcode=AB12&keeptime=604800");
    // Characters that would break the form, and non-ASCII text, arrive as typed.
    EXPECT_EQ(login_body("bob", "a&b=c+d%", "x y"),
              "fmdo=login&dopost=login&gourl=&userid=bob&pwd=a%26b%3Dc%2Bd%25&vdcode=x+y"
              "&keeptime=604800");
    EXPECT_EQ(login_body("张", "p", "c"),
              "fmdo=login&dopost=login&gourl=&userid=%D5%C5&pwd=p&vdcode=c&keeptime=604800");
}

TEST(FormBodies, RegistrationBodySendsConfirmationAsUserpwd) {
    EXPECT_EQ(registration_body("bob1", "pass1", "pass2", "b@x.cn", "AB12"),
              "dopost=regbase&step=1&mtype=%E4%B8%AA%E4%BA%BA&mtype=%E4%B8%AA%E4%BA%BA"
              "&userid=bob1&uname=&&userpwd=pass2&userpwdok=pass1&email=b%40x.cn"
              "&safequestion=0&safeanswer=&sex=&vdcode=AB12");
    EXPECT_EQ(
        registration_body("", "", "", "", ""),
        "dopost=regbase&step=1&mtype=%E4%B8%AA%E4%BA%BA&mtype=%E4%B8%AA%E4%BA%BA"
        "&userid=&uname=&&userpwd=&userpwdok=&email=&safequestion=0&safeanswer=&sex=&vdcode=");
}

TEST(FormBodies, ProfileBodySendsTheNewPasswordTwice) {
    EXPECT_EQ(profile_body("old&1", "new=2", "b@x.cn", "AB12"),
              "dopost=save&uname=0&oldpwd=old%261&userpwd=new%3D2&userpwdok=new%3D2"
              "&safequestion=0&email=b%40x.cn&sex=0&vdcode=AB12");
}

}  // namespace
}  // namespace xybox::account
