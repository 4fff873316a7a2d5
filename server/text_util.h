// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Small text helpers of the reference server: escaping for the three output languages it
// speaks (JSON, HTML, percent-encoded lines), the key = value files of its content folder and a
// flat JSON object reader for the test-mode control calls.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xybox::server {

// JSON string literal with quotes. Valid UTF-8 passes through; bytes that do not form UTF-8 are
// written as \u00XX so the output stays valid JSON whatever a client sent.
std::string json_quote(std::string_view text);

std::string html_escape(std::string_view text);

// Every byte outside [A-Za-z0-9-._~] as %XX; the line format of the request log relies on it
// never producing blanks or line breaks.
std::string percent_encode(std::string_view bytes);
// "+" stays "+" unless form is true (form bodies encode blanks as "+").
std::string percent_decode(std::string_view text, bool form = false);

// application/x-www-form-urlencoded pairs in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body);

// key = value lines; "#" or ";" begin a comment line; keys are lower-cased and trimmed,
// values trimmed. A UTF-8 byte-order mark at the start is skipped.
std::map<std::string, std::string> parse_conf(std::string_view text);

// True when every byte belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view text);
// Code page 936 (glibc iconv's "CP936": 0x80 is the euro sign) to UTF-8; a byte that starts no
// character of it becomes U+FFFD and the next byte is read afresh. ASCII passes through.
std::string cp936_to_utf8(std::string_view bytes);

// The value of one hexadecimal digit, or -1 for any other character.
int hex_value(char c);

// What is blank at the ends of a text: every ASCII white space for the content files and form
// values, spaces and tabs alone in an HTTP head (a header value keeps its other bytes as sent).
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
inline constexpr std::string_view kSpacesTabs = " \t";
// The text without the bytes of `blanks` at both ends.
std::string_view trim_view(std::string_view text, std::string_view blanks);
// trim_view(text, kWhiteSpace) as a string of its own.
std::string trim(std::string_view text);
std::string to_lower(std::string_view text);
// A whole number as JSON writes one: an optional "-", no leading zeros, at most 10 characters.
bool is_plain_integer(std::string_view text);

// A JSON value as the control calls need it: scalars as text, objects and arrays flattened one
// level ("headers" may be an object of name -> value or an array of "Name: value" texts).
struct FlatJsonValue {
    std::string text;                                          // scalar value as text
    std::vector<std::pair<std::string, std::string>> members;  // object members / array items
    bool is_container = false;
};
// Parses one JSON object; nesting deeper than the flat shape above is refused.
std::optional<std::map<std::string, FlatJsonValue>> parse_flat_json_object(std::string_view text);

}  // namespace xybox::server
