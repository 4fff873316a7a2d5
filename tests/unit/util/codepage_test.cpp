// SPDX-License-Identifier: GPL-3.0-or-later
#include "util/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace xybox {
namespace {

using codepage::CodePage;

TEST(Codepage, Cp936AndUtf8ConvertBothWays) {
    struct Case {
        std::string gbk, utf8;
    };
    const Case cases[] = {
        {"\x80", "€"},  // 0x80 is the euro sign in code page 936
        {"\xD0\xC7\xD4\xAB\xBA\xD0\xD7\xD3", "星垣盒子"},
        {"res_mods\\1.0", "res_mods\\1.0"},
        {"\xA1\xBE\xA1\xBF", "【】"},
        {"", ""},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(codepage::cp936_to_utf8(k.gbk), k.utf8);
        EXPECT_EQ(codepage::utf8_to_cp936(k.utf8), k.gbk);
    }
}

TEST(Codepage, UnmappableCharactersBecomeQuestionMarks) {
    EXPECT_EQ(codepage::utf8_to_cp936("a😀b"), "a?b");  // one mark for the whole pair
    EXPECT_EQ(codepage::utf8_to_cp936("กข"), "??");
    EXPECT_EQ(codepage::from_utf16(u"x\xD800y", CodePage::Cp936), "x?y");  // lone surrogate
}

TEST(Codepage, Gb18030KeepsEveryNameAndCodePage936Bytes) {
    // Characters code page 936 has keep its bytes (old files read and compare as before); the
    // rest take GB18030's four-byte form and come back unchanged.
    struct Case {
        std::string utf8, bytes;
    };
    const Case cases[] = {
        {"星垣盒子\\€", "\xD0\xC7\xD4\xAB\xBA\xD0\xD7\xD3\\\x80"},
        {"한", "\x83\x36\x84\x33"},
        {"ö", "\x81\x30\x8B\x32"},
        {"😀", "\x94\x39\xFC\x36"},
        {"C:\\Games\\한국 Tank\\ñ😀.xml", ""},
    };
    for (const Case& k : cases) {
        const std::string written = codepage::utf8_to_gb18030(k.utf8);
        if (!k.bytes.empty()) {
            EXPECT_EQ(written, k.bytes) << k.utf8;
        }
        EXPECT_EQ(written.find('?'), std::string::npos) << k.utf8;
        EXPECT_EQ(codepage::gb18030_to_utf8(written), k.utf8);
    }
    // A truncated four-byte sequence is malformed, not a different character.
    EXPECT_EQ(codepage::gb18030_to_utf8("\x83\x36\x84"),
              "\xEF\xBF\xBD"
              "6\xEF\xBF\xBD");
}

TEST(Codepage, MalformedInputBecomesReplacementWithoutSwallowingAscii) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string gbk, utf8;
    };
    const Case cases[] = {
        {"\x81", fffd},  // lead byte at the end
        {"\x81"
         "1x",
         fffd + "1x"},  // lead byte before a byte that cannot trail
        {"\xD0 ok", fffd + " ok"},
        {"\xFF"
         "A",
         fffd + "A"},  // never a lead byte
        {"a\xA1\x0D\x0A", "a" + fffd + "\r\n"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(codepage::cp936_to_utf8(k.gbk), k.utf8);

    // Malformed UTF-8: whatever is replaced, the ASCII after it survives.
    std::u16string units = codepage::to_utf16(
        "\xE6\x98"
        "A",
        CodePage::Utf8);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units.back(), u'A');
    EXPECT_EQ(units.front(), u'\xFFFD');
    EXPECT_EQ(codepage::to_utf16("\xC0\xAF", CodePage::Utf8), std::u16string(u"\xFFFD\xFFFD"));
    EXPECT_EQ(codepage::utf8_to_cp936("a\xFF"
                                      "b"),
              "a?b");
}

TEST(Codepage, Utf16EdgesAndSanitizing) {
    EXPECT_EQ(codepage::to_utf16("😀", CodePage::Utf8), std::u16string(u"\xD83D\xDE00"));
    EXPECT_EQ(codepage::from_utf16(u"\xD83D\xDE00", CodePage::Utf8), "😀");
    EXPECT_EQ(codepage::from_utf16(u"\xDE00", CodePage::Utf8), "\xEF\xBF\xBD");
    EXPECT_EQ(codepage::to_utf16("\xD0\xC7", CodePage::Cp936), std::u16string(u"星"));

    EXPECT_EQ(codepage::sanitize_utf8("星垣 ok"), "星垣 ok");
    EXPECT_EQ(codepage::sanitize_utf8("a\xFF"
                                      "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(codepage::sanitize_utf8("\xED\xA0\x80").find("\xED"), std::string::npos);
}

}  // namespace
}  // namespace xybox
