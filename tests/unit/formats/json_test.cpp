// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace xybox {
namespace {

// One row of the parse table: the input text, whether unquoted keys are allowed, the code
// last_error must report, and path/text pairs that are read after the parse even when it fails, so
// a partial tree is checked too.
struct ParseCase {
    const char* name;
    std::string json;
    bool bare_keys;
    // Compared with last_error(); parse_utf8 is expected to return true exactly when this is
    // kJsonOk.
    int error;
    // Paths and the texts they read after the parse ("" also for missing values).
    std::vector<std::pair<std::string, std::string>> texts;
};

// The rows show which lax inputs pass: single quotes, trailing commas, a missing value, text after
// the root, and an unclosed container that ends right after a comma. A plain unclosed container or
// a missing comma fails, but the members read before the error stay readable, as "brace inside
// array" still reads [0] as "1".
TEST(JsonDocument, ParsesTheServersLaxGrammar) {
    // In "repeated key keeps its place" the object ends with two members: "a" holds the later 2
    // but stays at index 0, so [2] is empty. In "array index out of range" a non-numeric index
    // such as a[x] reads element 0, while a[], a[-1] and a[5] read nothing. A backslash in a path
    // makes "." and "[" "]" part of the key, as a\.b finds the key "a.b".
    const ParseCase cases[] = {
        {"nested keys",
         R"({"data":{"app":{"version":"1.2"}}})",
         false,
         kJsonOk,
         {{"data.app.version", "1.2"},
          {"data.app", ""},
          {"data.x", ""},
          {"data.app.version.x", ""}}},
        {"single-quoted key", "{'a':1}", false, kJsonOk, {{"a", "1"}}},
        {"bare key refused", "{a:1}", false, kJsonKeyNotString, {{"a", ""}}},
        {"bare key allowed", "{a:1}", true, kJsonOk, {{"a", "1"}}},
        {"trailing comma in object", R"({"a":1,})", false, kJsonOk, {{"a", "1"}}},
        {"trailing comma in array", "[1,2,]", false, kJsonOk, {{"[1]", "2"}, {"[2]", ""}}},
        {"leading comma in array", "[,1]", false, kJsonSyntax, {}},
        {"brace inside array", "[1,}]", false, kJsonSyntax, {{"[0]", "1"}}},
        {"unclosed object", R"({"a":1)", false, kJsonSyntax, {{"a", "1"}}},
        {"unclosed object after comma", R"({"a":1,)", false, kJsonOk, {{"a", "1"}}},
        {"unclosed array", "[1", false, kJsonSyntax, {{"[0]", "1"}}},
        {"unclosed array after comma", "[1,", false, kJsonOk, {{"[0]", "1"}}},
        {"missing colon", R"({"a" 1})", false, kJsonSyntax, {}},
        {"missing comma", R"({"a":1 "b":2})", false, kJsonSyntax, {{"a", "1"}, {"b", ""}}},
        {"missing value", R"({"a":})", false, kJsonOk, {{"a", ""}}},
        {"repeated key keeps its place",
         R"({"a":1,"a":2,"b":3})",
         false,
         kJsonOk,
         {{"a", "2"}, {"[0]", "2"}, {"[1]", "3"}, {"[2]", ""}}},
        {"words read by their start",
         "[nullx,trueabc,falsey]",
         false,
         kJsonOk,
         {{"[0]", ""}, {"[1]", "true"}, {"[2]", "false"}}},
        {"unknown word", "nan", false, kJsonSyntax, {}},
        {"short word", "[tru]", false, kJsonSyntax, {}},
        {"words after the root", R"({"a":1} <html> ][ )", false, kJsonOk, {{"a", "1"}}},
        {"scalar root", R"("x" "y")", false, kJsonOk, {{"", "x"}}},
        {"unterminated string root", R"("abc)", false, kJsonOk, {{"", "abc"}}},
        {"unterminated string value", R"({"a":"xyz)", false, kJsonSyntax, {{"a", "xyz"}}},
        {"nested failure keeps what was built",
         R"({"a":[1,2 3]})",
         false,
         kJsonSyntax,
         {{"a[1]", "2"}}},
        {"ideographic space and line breaks",
         "\xE3\x80\x80{\r\n\t\"a\" :\t1 }",
         false,
         kJsonOk,
         {{"a", "1"}}},
        {"array index out of range",
         R"({"a":[10,20]})",
         false,
         kJsonOk,
         {{"a[1]", "20"}, {"a[5]", ""}, {"a[-1]", ""}, {"a[]", ""}, {"a[x]", "10"}}},
        {"index picks a member by order", R"({"x":1,"y":"b"})", false, kJsonOk, {{"[1]", "b"}}},
        {"index and key mixed",
         R"({"list":[{},{},{"name":"n2"}]})",
         false,
         kJsonOk,
         {{"list[2].name", "n2"}, {"list.[2]..name", "n2"}}},
        {"escaped path characters",
         R"({"a.b":1,"c[0]":2,"d\\e":3,"f\"g":4})",
         false,
         kJsonOk,
         {{"a\\.b", "1"}, {"c\\[0\\]", "2"}, {"d\\\\\\\\e", "3"}, {"f\\\"g", "4"}, {"a", ""}}},
        {"keys are case-sensitive", R"({"Msg":"x"})", false, kJsonOk, {{"msg", ""}, {"Msg", "x"}}},
        {"bools and null as text",
         R"({"t":true,"f":false,"n":null,"o":{},"l":[]})",
         false,
         kJsonOk,
         {{"t", "true"}, {"f", "false"}, {"n", ""}, {"o", ""}, {"l", ""}}},
    };
    // Each row gets a new document, so no tree or error left by one row can be read by the next.
    for (const ParseCase& c : cases) {
        JsonDocument doc;
        EXPECT_EQ(doc.parse_utf8(c.json, c.bare_keys), c.error == kJsonOk) << c.name;
        EXPECT_EQ(doc.last_error(), c.error) << c.name;
        // The texts are read whatever the parse returned, which checks what a failed parse leaves
        // behind.
        for (const auto& [path, text] : c.texts)
            EXPECT_EQ(doc.get_text(path), text) << c.name << ": " << path;
    }
}

// Each number is wrapped as the only element of an array. Text with a "." or an "e", and also
// "1-2", is kind 1. Plain digits with an optional sign, and even a lone "-", are kind 2. A second
// "." or "e", or a stray letter, fails the whole parse.
TEST(JsonDocument, NumbersKeepTheirSourceTextAndKind) {
    const struct {
        const char* text;
        int type;  // -1: the parse fails
    } cases[] = {
        {"1.0", 1},    {"10", 2},  {"1.50", 1}, {"1e5", 1},   {"1-2", 1},
        {"+1", 2},     {"-1", 2},  {"-", 2},    {"1..2", -1}, {"1e5e", -1},
        {"1+2-3", -1}, {"e5", -1}, {".5", -1},  {"1x", -1},   {"0x10", -1},
    };
    for (const auto& c : cases) {
        JsonDocument doc;
        // With brackets around the number, the number is always at path "[0]".
        std::string json = std::string("[") + c.text + "]";
        bool ok = doc.parse_utf8(json);
        EXPECT_EQ(ok, c.type >= 0) << c.text;
        if (!ok) {
            EXPECT_EQ(doc.last_error(), kJsonSyntax) << c.text;
            // After a failed parse the element is gone, and type_at reports -1 for a path that
            // does not exist.
            EXPECT_EQ(doc.type_at("[0]"), -1) << c.text;
            continue;
        }
        EXPECT_EQ(doc.type_at("[0]"), c.type) << c.text;
        // The text read back is the source text, so "1.50" stays "1.50" and "+1" keeps its sign.
        EXPECT_EQ(doc.get_text("[0]"), c.text);
    }
}

TEST(JsonDocument, StringEscapesAreDecodedOnReading) {
    const struct {
        const char* json;
        bool decode_unicode;
        std::string text;
    } cases[] = {
        {R"(["a\nb\tc\rd\be\ff"])", false, "a\nb\tc\rd\be\ff"},
        {R"(["\"\\\/"])", false, "\"\\/"},
        {R"(["\\n"])", false, "\\n"},  // the decoded backslash is not read again
        {R"(["\u0041"])", false, "\\u0041"},
        {R"(["\u0041\u4e2D"])", true, "A\xE4\xB8\xAD"},
        {R"(["a\u0000b"])", true, "ab"},
        {R"(["\u00G1"])", true, "\\u00G1"},
        {R"(["\ud83d\ude00"])", true, "\xF0\x9F\x98\x80"},
        {R"(['it\'s', "q\x"])", false, "it\\'s"},
        {R"(["\q"])", false, "\\q"},
        {"[\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"]", false, "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"[\"a\xFF\"]", false, "a\xEF\xBF\xBD"},  // malformed UTF-8 reads as U+FFFD
    };
    for (const auto& c : cases) {
        JsonDocument doc;
        // ASSERT stops the test at the first input that fails to parse, before its text is read.
        ASSERT_TRUE(doc.parse_utf8(c.json)) << c.json;
        EXPECT_EQ(doc.get_text("[0]", c.decode_unicode), c.text) << c.json;
    }
    // Keys and single-quoted values made of UTF-8 bytes match a path given in the same bytes.
    JsonDocument doc;
    ASSERT_TRUE(doc.parse_utf8("{\"\xE5\x90\x8D\":'\xE5\x80\xBC'}"));
    EXPECT_EQ(doc.get_text("\xE5\x90\x8D"), "\xE5\x80\xBC");
}

// The position counts two bytes per UTF-16 unit. In "[\"中\",<]" the '<' is unit 5, because the
// three-byte 中 is one unit, so it reports 5 × 2 = 10. For "[1" the error is at the end of the
// text, unit 2, so it reports 4.
TEST(JsonDocument, ErrorPositionCountsUtf16Bytes) {
    const struct {
        std::string json;
        int error;
        size_t position;
    } cases[] = {
        {"[1,}]", kJsonSyntax, 6},
        {"{a:1}", kJsonKeyNotString, 2},
        {"\xE4\xB8\xAD<", kJsonSyntax, 0},
        {"[\"\xE4\xB8\xAD\",<]", kJsonSyntax, 10},
        {"[1", kJsonSyntax, 4},
    };
    for (const auto& c : cases) {
        JsonDocument doc;
        EXPECT_FALSE(doc.parse_utf8(c.json));
        EXPECT_EQ(doc.last_error(), c.error) << c.json;
        EXPECT_EQ(doc.last_error_position(), c.position) << c.json;
    }
}

// Empty text, blank text and text that begins with a NUL fail with kJsonSyntax but keep the
// earlier tree. Any other failure leaves a Null root. A new document that fails on empty text
// still ends up with an Object root.
TEST(JsonDocument, EmptyTextLeavesTheDocumentButOtherFailuresResetTheRoot) {
    JsonDocument doc;
    ASSERT_TRUE(doc.parse_utf8(R"({"a":"x"})"));
    // The NUL case is built with an explicit length of 3 so the "{}" after the NUL is part of the
    // input.
    for (std::string blank : {std::string(), std::string(" \r\n\t"), std::string("\0{}", 3)}) {
        EXPECT_FALSE(doc.parse_utf8(blank));
        EXPECT_EQ(doc.last_error(), kJsonSyntax);
        EXPECT_EQ(doc.get_text("a"), "x");
    }
    EXPECT_FALSE(doc.parse_utf8("<html>"));
    EXPECT_EQ(doc.type_at(), static_cast<int>(JsonType::Null));
    EXPECT_EQ(doc.get_text("a"), "");

    JsonDocument fresh;
    EXPECT_FALSE(fresh.has_document());
    EXPECT_FALSE(fresh.parse_utf8(""));
    EXPECT_EQ(fresh.type_at(), static_cast<int>(JsonType::Object));
}

// Both arrays and objects are accepted at exactly kJsonMaxDepth levels and fail one level deeper.
// A million brackets must also fail with kJsonSyntax and not overflow the stack.
TEST(JsonDocument, NestingBeyondTheLimitFailsWithoutCrashing) {
    auto nested = [](int depth, const char* open, const char* close) {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += open;
        s += "1";
        for (int i = 0; i < depth; ++i)
            s += close;
        return s;
    };
    JsonDocument doc;
    EXPECT_TRUE(doc.parse_utf8(nested(kJsonMaxDepth, "[", "]")));
    // One "[0]" per level reaches the innermost 1.
    std::string innermost;
    for (int i = 0; i < kJsonMaxDepth; ++i)
        innermost += "[0]";
    EXPECT_EQ(doc.get_text(innermost), "1");
    EXPECT_FALSE(doc.parse_utf8(nested(kJsonMaxDepth + 1, "[", "]")));
    EXPECT_EQ(doc.last_error(), kJsonSyntax);
    EXPECT_FALSE(doc.parse_utf8(nested(kJsonMaxDepth + 1, "{\"k\":", "}")));
    EXPECT_EQ(doc.last_error(), kJsonSyntax);
    EXPECT_FALSE(doc.parse_utf8(std::string(1'000'000, '[') + std::string(1'000'000, ']')));
    EXPECT_EQ(doc.last_error(), kJsonSyntax);
}

// clear(path) creates every missing step of the path and sets its end to Null. A numeric index
// pads the array with Nulls up to that index, and "[]" means one past the last element. A key on
// an array replaces the array with an object. The call does nothing when there is no document.
TEST(JsonDocument, ClearCreatesThePathAndNullsIt) {
    JsonDocument doc;
    doc.clear();
    EXPECT_FALSE(doc.has_document());  // nothing happens without a document

    ASSERT_TRUE(doc.parse_utf8(R"({"a":{"b":"x"},"c":[1]})"));
    doc.clear("a.b");
    EXPECT_EQ(doc.type_at("a.b"), static_cast<int>(JsonType::Null));
    doc.clear("c[3]");                     // pads with nulls
    EXPECT_EQ(doc.get_text("c[0]"), "1");  // existing elements stay
    EXPECT_EQ(doc.type_at("c[2]"), static_cast<int>(JsonType::Null));
    // c[3] was the last element created, so index 4 does not exist yet.
    EXPECT_EQ(doc.type_at("c[4]"), -1);
    doc.clear("c[]");  // one past the end
    EXPECT_EQ(doc.type_at("c[4]"), static_cast<int>(JsonType::Null));
    doc.clear("c.k");  // a key on an array turns it into an object
    EXPECT_EQ(doc.type_at("c"), static_cast<int>(JsonType::Object));
    EXPECT_EQ(doc.type_at("c.k"), static_cast<int>(JsonType::Null));
    // Nothing at all is created for this index, not even the parent "big".
    doc.clear("big[100000000]");  // refused rather than padded
    EXPECT_EQ(doc.type_at("big"), -1);

    std::string deep;
    for (int i = 0; i < 200'000; ++i)
        deep += "k.";
    doc.clear(deep);  // far deeper than a parse may go; freeing it must not recurse
    // clear() with no path replaces the whole root with Null.
    doc.clear();
    EXPECT_EQ(doc.type_at(), static_cast<int>(JsonType::Null));
    EXPECT_EQ(doc.get_text("a.b"), "");

    // After release() there is no document and reads return empty text, but a later parse works
    // again.
    doc.release();
    EXPECT_FALSE(doc.has_document());
    EXPECT_EQ(doc.get_text(), "");
    EXPECT_TRUE(doc.parse_utf8("[7]"));
    EXPECT_EQ(doc.get_text("[0]"), "7");
}

}  // namespace
}  // namespace xybox
