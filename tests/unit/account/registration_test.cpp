// SPDX-License-Identifier: GPL-3.0-or-later
// The local rules of the registration window: which byte pairs count as Chinese characters, and
// the hints the account, password and confirmation checks give without asking the site.
#include "account/registration.h"

#include <gtest/gtest.h>

#include "util/codepage.h"

namespace xybox::account {
namespace {

TEST(ExtractChineseChars, CollectsOnlyThePairsOfTheCharacterRanges) {
    struct Case {
        const char* name;
        std::string gbk;
        std::string expected;
    } cases[] = {
        {"two GB2312 ideographs", "\xD6\xD0\xCE\xC4", "\xD6\xD0\xCE\xC4"},
        {"ASCII only", "abc d", ""},
        {"ideograph between letters", "a\xD6\xD0z", "\xD6\xD0"},
        {"extension lead 81-A0 with low trail", "\x81\x40", "\x81\x40"},
        {"extension lead 81-A0 with high trail", "\xA0\xFE", "\xA0\xFE"},
        {"lead AA-FE with low trail", "\xFE\x7E", "\xFE\x7E"},
        {"lead AA-B0 with trail A1", "\xAA\xA1", "\xAA\xA1"},
        // A full-width punctuation pair (A1A1) is skipped as a pair, not collected.
        {"full-width blank skipped whole", "\xA1\xA1\xD6\xD0", "\xD6\xD0"},
        {"lead 81 with trail 80", "\x81\x80", "\x81\x80"},
        {"lead A8 begins no character", "\xA8\xA1", ""},
        // A lead byte with an ASCII trail outside the ranges skips one byte only, so the
        // following pair is still found.
        {"stray lead before a pair", "\xA1\x41\xD6\xD0", "\xD6\xD0"},
        {"single trailing lead byte", "ab\xD6", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_chinese_chars(c.gbk), c.expected) << c.name;
}

TEST(RegistrationHints, LocalAccountRulesNeedNoSite) {
    // No site address is known here: a rule that asked the site would end in the unknown-error
    // hint instead of these.
    struct Case {
        std::string account;
        std::string hint;
    } cases[] = {
        {"", "×账号不能为空"},
        {"中文", "×不能中文"},
        {"ab中文cd", "×不能中文"},
        {"abc", "×账号小于4位"},
        {"中", "×不能中文"},
        // One GBK byte pair whose trail is ASCII is collected, but not every byte has the top
        // bit set, so the length rule decides: 2 bytes.
        {codepage::cp936_to_utf8("\x81\x40"), "×账号小于4位"},
    };
    for (const auto& c : cases) {
        Hint h = account_hint(c.account);
        EXPECT_EQ(h.text, c.hint) << c.account;
        EXPECT_EQ(h.color, kHintRed) << c.account;
    }
}

TEST(RegistrationHints, PasswordAndConfirmation) {
    EXPECT_EQ(password_hint("")->text, "×密码不能为空");
    EXPECT_EQ(password_hint("abcd")->text, "×密码小于5位");
    // Length in code page 936 bytes: two Chinese characters count 4, three count 6.
    EXPECT_EQ(password_hint("密码")->text, "×密码小于5位");
    EXPECT_FALSE(password_hint("密码好"));
    EXPECT_FALSE(password_hint("abcde"));

    ConfirmHints empty = confirm_hints("abcde", "");
    EXPECT_EQ(empty.confirm.text, "×密码不能为空");
    EXPECT_EQ(empty.confirm.color, kHintRed);
    EXPECT_FALSE(empty.password);

    ConfirmHints differ = confirm_hints("abcde", "abcdE");
    EXPECT_EQ(differ.confirm.text, "×密码不一致");
    EXPECT_FALSE(differ.password);

    // A short password that matches still reads as fine here and clears the password hint,
    // leaving its colour alone.
    ConfirmHints same = confirm_hints("abc", "abc");
    EXPECT_EQ(same.confirm.text, "密码格式正确");
    EXPECT_EQ(same.confirm.color, kHintGreen);
    ASSERT_TRUE(same.password);
    EXPECT_EQ(same.password->text, "");
    EXPECT_FALSE(same.password->color);
}

}  // namespace
}  // namespace xybox::account
