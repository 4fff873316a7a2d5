// SPDX-License-Identifier: GPL-3.0-or-later
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

#include "util/codepage.h"

namespace xybox {
namespace {

TEST(TextBetween, FindsTheTextBetweenTwoMarkers) {
    const std::string version = "<version> v.1.10.0.4 #1234</version>";
    struct Case {
        std::string text, left, right;
        int start;
        bool ignore_case;
        std::string expected;
    };
    const Case cases[] = {
        {version, "<version> v.", " #", 1, false, "1.10.0.4"},
        {"<VERSION> V.1.10.0.4 #1234", "<version> v.", " #", 1, true, "1.10.0.4"},
        {"<VERSION> V.1.10.0.4 #1234", "<version> v.", " #", 1, false, ""},
        {"<version> v.1.10.0.4</version>", "<version> v.", " #", 1, true, ""},  // no right marker
        {"a #x <version> v.2", "<version> v.", " #", 1, false, ""},  // right only before left
        {"[a][b][c]", "[", "]", 1, false, "a"},
        {"[a][b][c]", "[", "]", 2, false, "b"},  // 1-based start
        {"[a][b][c]", "[", "]", 0, false, "a"},  // below 1 counts as 1
        {"[a][b][c]", "[", "]", -5, false, "a"},
        {"[a][b][c]", "[", "]", 99, false, ""},
        {"[]", "[", "]", 1, false, ""},
        {"名称【插件】版本", "【", "】", 1, true, "插件"},
        {"", "[", "]", 1, false, ""},
    };
    for (const Case& k : cases)
        EXPECT_EQ(text_between(k.text, k.left, k.right, k.start, k.ignore_case), k.expected)
            << k.text << " from " << k.start;
}

TEST(AsciiHelpers, FoldOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("ModList.XML 星垣ÄB"), "modlist.xml 星垣Äb");
    EXPECT_EQ(ascii_upper("ModList.xml 星垣äb"), "MODLIST.XML 星垣äB");
    EXPECT_TRUE(iequals_ascii("WorldOfTanks.exe", "worldoftanks.EXE"));
    EXPECT_FALSE(iequals_ascii("a", "ab"));
    EXPECT_FALSE(iequals_ascii("Ä", "ä"));
    EXPECT_EQ(ifind_ascii("xxABcAbc", "abc"), 2u);
    EXPECT_EQ(ifind_ascii("xxABcAbc", "abc", 3), 5u);
    EXPECT_EQ(ifind_ascii("abc", "abcd"), std::string_view::npos);
    EXPECT_EQ(ifind_ascii("abc", "", 3), 3u);
    EXPECT_EQ(ifind_ascii("abc", "a", 9), std::string_view::npos);
}

// Each reader strips its own set: a tab stays on a cookie or server text and goes from an INI or
// registry line; a typed form field also loses the ideographic space an input method types.
TEST(Trim, StripsOnlyTheNamedBlanks) {
    struct Case {
        std::string_view text, blanks, both, start, end;
    };
    const Case cases[] = {
        {"  a b  ", kSpaces, "a b", "a b  ", "  a b"},
        {"\t a \t", kSpaces, "\t a \t", "\t a \t", "\t a \t"},
        {"\t a \t", kSpacesTabs, "a", "a \t", "\t a"},
        {" \r\n", kSpacesTabs, "\r\n", "\r\n", " \r\n"},
        {"   ", kSpaces, "", "", ""},
        {"", kSpacesTabs, "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim(c.text, c.blanks), c.both) << c.text;
        EXPECT_EQ(trim_start(c.text, c.blanks), c.start) << c.text;
        EXPECT_EQ(trim_end(c.text, c.blanks), c.end) << c.text;
    }
    EXPECT_EQ(trim_spaces(" \tx "), "\tx");

    EXPECT_EQ(trim_typed_blanks("  bob  "), "bob");
    EXPECT_EQ(trim_typed_blanks("\xE3\x80\x80 bob\xE3\x80\x80"), "bob");
    EXPECT_EQ(trim_typed_blanks("a b"), "a b");
    EXPECT_EQ(trim_typed_blanks("   "), "");
    EXPECT_EQ(trim_typed_blanks("\tbob"), "\tbob");
}

TEST(PercentDecode, UndoesWholeEscapesAndReadsPlusOnlyInAQuery) {
    struct Case {
        std::string_view text, query, field;
    };
    const Case cases[] = {
        {"a%41b%2f", "aAb/", "aAb/"},  // either case of hex digit
        {"x+y%2B", "x y+", "x+y+"},    // "+" is a space only in a query
        {"%E4%B8%AD", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
        {"100%", "100%", "100%"},  // an escape cut short is kept as written
        {"%4", "%4", "%4"},
        {"%zz%4g", "%zz%4g", "%zz%4g"},
        {"end%41", "endA", "endA"},  // an escape at the very end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percent_decode(c.text, true), c.query) << c.text;
        EXPECT_EQ(percent_decode(c.text, false), c.field) << c.text;
    }
}

TEST(UntilNul, EndsATextAtItsFirstNul) {
    using namespace std::string_view_literals;
    EXPECT_EQ(until_nul("C:\\a.txt\0.exe"sv), "C:\\a.txt");
    EXPECT_EQ(until_nul("\0abc"sv), "");
    EXPECT_EQ(until_nul("no nul"), "no nul");
}

}  // namespace
}  // namespace xybox
