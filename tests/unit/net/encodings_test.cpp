// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/encodings.h"

#include <gtest/gtest.h>

#include <string>

namespace xybox {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// "中" in code page 936 and in UTF-8.
const std::string kZhongGbk = "\xD6\xD0";
const std::string kZhongUtf8 = "\xE4\xB8\xAD";

TEST(UrlEncode, PercentEncodesBytesWithWindowsRules) {
    struct Case {
        std::string input;
        bool keep;
        std::string expected;
    } cases[] = {
        {"ab c", false, "%61%62+%63"},  // letters are encoded too unless kept
        {"ab c", true, "ab+c"},        {"-._'()*", true, "-._'()*"},
        {"!~", true, "%21%7E"},  // not in the kept set
        {"a\0b"s, true, "ab"},   // NUL bytes are dropped
        {"\xFF\x0A", true, "%FF%0A"},  {"", true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(url_encode_bytes(c.input, c.keep), c.expected) << c.input;
}

TEST(UrlEncode, EncodesGbkBytesOrUtf8Bytes) {
    EXPECT_EQ(url_encode(kZhongGbk), "%D6%D0");
    EXPECT_EQ(url_encode(kZhongGbk, false, true), "%E4%B8%AD");
    EXPECT_EQ(url_encode("ab c", true), "ab+c");
    // Program text ends at its first NUL.
    EXPECT_EQ(url_encode("a\0b"s, true, true), "a");

    EXPECT_EQ(url_encode_text(kZhongUtf8 + " a"), "%D6%D0+%61");
    EXPECT_EQ(url_encode_text(kZhongUtf8 + " a", true, true), "%E4%B8%AD+a");
    // A character code page 936 lacks is sent as "?".
    EXPECT_EQ(url_encode_text("\xED\x95\x9C", true), "%3F");
}

std::string units(std::u16string_view text) {
    std::string out;
    for (char16_t u : text) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

TEST(Utf16, MultibyteToUtf16StopsAtNulAndAddsOneTerminator) {
    EXPECT_EQ(gbk_to_utf16(""), "");
    EXPECT_EQ(gbk_to_utf16("A"), "A\0\0\0"s);
    EXPECT_EQ(gbk_to_utf16("A", true), "A\0"s);
    EXPECT_EQ(gbk_to_utf16("A\0B"s), "A\0\0\0"s);
    EXPECT_EQ(gbk_to_utf16("\0B"s), "");
    EXPECT_EQ(gbk_to_utf16(kZhongGbk, true), units(u"中"));
    EXPECT_EQ(gbk_to_utf16("\x80", true), units(u"€"));  // the euro sign of code page 936
    // Malformed input becomes the replacement character, never an error.
    EXPECT_EQ(gbk_to_utf16("\xFF"
                           "A",
                           true),
              units(u"\uFFFDA"));
    EXPECT_EQ(multibyte_to_utf16("\xC3"
                                 "A",
                                 kCodePageUtf8),
              units(u"\uFFFDA") + "\0\0"s);
    // Page 0 is the system default, which for the box is 936.
    EXPECT_EQ(multibyte_to_utf16(kZhongGbk, 0), gbk_to_utf16(kZhongGbk));
    EXPECT_EQ(multibyte_to_utf16("A", 1252), "");
}

TEST(Utf16, UntilNulTakesWholeUnitsBeforeTheFirstNul) {
    struct Case {
        std::string input;
        bool terminate;
        std::string expected;
    } cases[] = {
        {units(u"A\0B"sv), false, units(u"A")},
        {units(u"A\0B"sv), true, units(u"A") + "\0\0"s},
        {units(u"AB") + "x", false, units(u"AB")},  // a dangling odd byte is not a unit
        {"A", true, ""},
        {units(u"\0A"sv), true, ""},
        {"", true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf16_until_nul(c.input, c.terminate), c.expected);
}

TEST(Utf16, ToMultibyteStopsAtNulAndMarksUnmappableCharacters) {
    EXPECT_EQ(utf16_to_gbk(units(u"中A") + units(u"\0B"sv)), kZhongGbk + "A");
    EXPECT_EQ(utf16_to_gbk(units(u"한")), "?");
    EXPECT_EQ(utf16_to_gbk(""), "");
    EXPECT_EQ(utf16_to_multibyte(units(u"中"), kCodePageUtf8), kZhongUtf8);
}

TEST(Utf8Gbk, ConvertsBothWaysWithWindowsSemantics) {
    struct Case {
        std::string utf8;
        std::string gbk;
    } cases[] = {
        {kZhongUtf8 + "x", kZhongGbk + "x"},
        {"\xE2\x82\xAC", "\x80"},
        {"\xC2\xB7", "\xA1\xA4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_to_gbk(c.utf8), c.gbk);
        EXPECT_EQ(gbk_to_utf8(c.gbk), c.utf8);
    }
    // Outside GBK, a byte-order mark included (it is not stripped), and malformed UTF-8 all
    // arrive as "?".
    EXPECT_EQ(utf8_to_gbk("\xED\x95\x9C"), "?");
    EXPECT_EQ(utf8_to_gbk("\xEF\xBB\xBF{}"), "?{}");
    EXPECT_EQ(utf8_to_gbk("a\xC3"), "a?");
    EXPECT_EQ(gbk_to_utf8(""), "");
    EXPECT_EQ(gbk_to_utf8("\x81"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace xybox
