// SPDX-License-Identifier: GPL-3.0-or-later
#include "text_util.h"

#include <gtest/gtest.h>

#include <string>

#include "json_writer.h"

namespace xybox::server {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case pairs a body with the pairs it must yield, kept as a vector so that order and repeated
// names are both checked. For example, "flag&=x&&y=" gives flag with an empty value, then an empty
// name with "x", then y with an empty value. The empty piece between the two ampersands yields no
// pair at all.
TEST(ParseForm, DecodesPairsInOrder) {
    struct Case {
        std::string body;
        Pairs pairs;
    } cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},  // repeated names are all kept, in order
        {"name=a+b%20c", {{"name", "a b c"}}},
        {"k%3D=v%26w", {{"k=", "v&w"}}},  // encoded separators are data
        {"flag&=x&&y=", {{"flag", ""}, {"", "x"}, {"y", ""}}},
        {"a=%4", {{"a", "%4"}}},  // a cut escape stays as sent
        {"a=%zz%41", {{"a", "%zzA"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"p=%D6%D0", {{"p", "\xD6\xD0"}}},  // bytes, whatever their code page
        {"", {}},
        {"&&", {}},
    };
    // Streaming the body into the failure message names the case that broke, since the loop shares
    // one test.
    for (const auto& c : cases)
        EXPECT_EQ(parse_form(c.body), c.pairs) << c.body;
}

// The input starts with a UTF-8 byte order mark, which must not end up in the first key. Keys are
// lowercased (Site_Name becomes site_name), and keys and values lose surrounding spaces and the
// trailing "\r". Lines starting with "#" or ";" and lines without "=" are skipped. Only the first
// "=" splits, so "v2=beta" is a whole value. A later key replaces an earlier one, so version ends
// as "v3". An empty key is kept.
TEST(ParseConf, ReadsKeyValueLines) {
    auto conf = parse_conf(
        "\xEF\xBB\xBF"
        "Site_Name = 星垣 站点 \r\n"
        "# title = not this\n"
        "; version = nor this\n"
        "no equals sign\n"
        "  version=v2=beta  \n"
        "empty =\n"
        "version = v3\n"
        "= no key");
    EXPECT_EQ(conf,
              (std::map<std::string, std::string>{
                  {"site_name", "星垣 站点"}, {"version", "v3"}, {"empty", ""}, {"", "no key"}}));
    // Empty text gives an empty map, not a failure.
    EXPECT_TRUE(parse_conf("").empty());
}

TEST(ParseFlatJsonObject, ReadsScalarsAndOneLevelOfContainers) {
    auto doc = parse_flat_json_object(
        R"( {"path":"/a?x=1","status":404,"times":null,"on":true,)"
        R"("headers":{"X-A":"1","X-B":"\u4e2d\ud83d\ude00"},"list":["A: 1", 2]} )");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->at("path").text, "/a?x=1");
    EXPECT_EQ(doc->at("status").text, "404");
    EXPECT_EQ(doc->at("times").text, "");
    EXPECT_EQ(doc->at("on").text, "true");
    EXPECT_TRUE(doc->at("headers").is_container);
    EXPECT_EQ(doc->at("headers").members, (Pairs{{"X-A", "1"}, {"X-B", "中😀"}}));
    EXPECT_EQ(doc->at("list").members, (Pairs{{"", "A: 1"}, {"", "2"}}));
}

TEST(ParseFlatJsonObject, RefusesWhatItCannotHoldOrIsNoObject) {
    for (const char* text : {
             "",
             "[]",
             "{",
             R"({"a":1,})",
             R"({"a":{"b":{"c":1}}})",  // deeper than one level
             R"({"a":[[1]]})",
             R"({"a":"unterminated})",
             R"({"a":"\u12"})",
             R"({"a":1} trailing)",
             R"({a:1})",
             R"({"a" 1})",
         }) {
        EXPECT_FALSE(parse_flat_json_object(text).has_value()) << text;
    }
    // Whitespace around an empty object is accepted, so refusal is not triggered by emptiness
    // alone.
    EXPECT_TRUE(parse_flat_json_object(" {} ").has_value());
}

// Each byte that cannot start a character becomes U+FFFD (EF BF BD). A lead byte whose next byte
// is no trail byte also becomes U+FFFD, and that next byte is then read on its own. So "\xD6" "0"
// gives U+FFFD followed by "0". By the same rule, 81 30 81 30 yields two such pairs. The
// std::string literal with the s suffix keeps the embedded NUL, which must pass through.
TEST(Cp936ToUtf8, ConvertsPairsAndReplacesWhatStartsNoCharacter) {
    struct Case {
        std::string gbk;
        std::string utf8;
    } cases[] = {
        {"abc", "abc"},
        {"\xD6\xD0\xCE\xC4", "中文"},
        {"\x80", "€"},             // the euro sign of code page 936
        {"\xFF", "\xEF\xBF\xBD"},  // starts nothing
        {"\xD6", "\xEF\xBF\xBD"},  // a lead byte at the end
        {"\xD6"
         "a",
         "謅"},  // letters are trail bytes too
        {"\xD6"
         "0",
         "\xEF\xBF\xBD"
         "0"},  // a lead byte before no trail byte: that stays
        {"\x81\x30\x81\x30",
         "\xEF\xBF\xBD"
         "0\xEF\xBF\xBD"
         "0"},  // GB18030's four bytes are not CP936
        {"x\0y"s, "x\0y"s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cp936_to_utf8(c.gbk), c.utf8) << c.gbk;
}

// The refused inputs cover GBK bytes, overlong forms of U+0000 (C0 80 and E0 80 80), an encoded
// surrogate (ED A0 80), a value above U+10FFFF (F4 90 80 80) and a three-byte sequence cut after
// two bytes.
TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
    for (const char* good : {"", "abc", "中文😀", "\xC2\x80"})
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    for (const char* bad :
         {"\xD6\xD0", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

// Only an optional minus and digits without a leading zero pass. The eleven-digit 12345678901 is
// refused while 2147483647 is taken. A plus sign, a fraction, an exponent and a leading space are
// all refused.
TEST(IsPlainInteger, TakesOnlyNumbersAJsonReaderTakes) {
    for (const char* yes : {"0", "400", "-12", "2147483647"})
        EXPECT_TRUE(is_plain_integer(yes)) << yes;
    // "007" as a JSON number would make the whole answer unreadable.
    for (const char* no : {"", "-", "007", "-01", "2.5", "1e3", "+1", " 1", "12345678901"})
        EXPECT_FALSE(is_plain_integer(no)) << no;
}

TEST(JsonWriter, WritesNestedValuesWithEveryStringEscapedOnce) {
    JsonWriter json;
    json.begin_object();
    json.key("a\"b").string("line\nbreak\ttab \\ \x01 中 \xFF");
    json.key("n").number(-5).key("gold").number_or_string("400").key("silver").number_or_string(
        "2.5");
    json.key("list").begin_array();
    json.begin_array().string("x").end_array().begin_object().end_object().number(1);
    json.end_array();
    json.key("empty").begin_array().end_array();
    json.end_object();
    EXPECT_EQ(json.finish(),
              R"({"a\"b":"line\nbreak\ttab \\ \u0001 中 \u00ff","n":-5,"gold":400,"silver":"2.5",)"
              R"("list":[["x"],{},1],"empty":[]})"
              "\n");
}

// Output that places the comma before the newline, not after it, shows that a comma pending from
// the previous element is written first. A line break directly after "[" or before "]" adds no
// comma.
TEST(JsonWriter, PutsLineBreaksAfterCommasAndBeforeClosingBrackets) {
    JsonWriter json;
    json.begin_array();
    for (int i = 0; i < 2; ++i)
        json.line_break().begin_object().key("i").number(i).end_object();
    EXPECT_EQ(json.line_break().end_array().finish(), "[\n{\"i\":0},\n{\"i\":1}\n]\n");
}

// A string that holds every JSON delimiter, CR, LF, the control byte 0x1F and non-ASCII text must
// survive as a key, a value and an array member. It must still do so with a line break between
// members, which ties the writer's escaping to the parser's decoding.
TEST(JsonWriter, WhatItWritesReadsBack) {
    JsonWriter json;
    const std::string tricky = "\"}{,:[]\\\r\n\x1F 中文";
    json.begin_object().key(tricky).string(tricky).line_break().key("h").begin_array();
    json.string(tricky).end_array().end_object();
    auto doc = parse_flat_json_object(json.finish());
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->at(tricky).text, tricky);
    EXPECT_EQ(doc->at("h").members, (Pairs{{"", tricky}}));
}

}  // namespace
}  // namespace xybox::server
