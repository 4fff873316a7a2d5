// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Small text helpers on UTF-8 program text.
#include <string>
#include <string_view>

namespace xybox {

// The text between the first `left` found from `start` (1-based; below 1 means 1) and the next
// `right` after it; "" when either is missing. Case folding, when asked, is ASCII-only (code page
// 936 has no other letters with case).
std::string text_between(std::string_view text, std::string_view left, std::string_view right,
                         int start = 1, bool case_insensitive = false);

std::string ascii_lower(std::string_view text);
// Upper-cased ASCII letters, other bytes as they are: the key names are compared by where the
// order of a listing must not depend on letter case (an NTFS folder lists names so).
std::string ascii_upper(std::string_view text);
// Undoes %XX escapes (either case of hex digits; a "%" not followed by two is kept as it is), and
// with `plus_as_space` reads "+" as a space, as a query string means it.
std::string percent_decode(std::string_view text, bool plus_as_space);
bool iequals_ascii(std::string_view a, std::string_view b);
// Position of `needle` in `hay` from `from`, ignoring ASCII case; npos when absent.
size_t ifind_ascii(std::string_view hay, std::string_view needle, size_t from = 0);

// The text before its first NUL (all of it when there is none): a path or text handed on as the
// wide-character API of Windows would see it, which stops there.
std::string_view until_nul(std::string_view text);

// What counts as blank at the ends of a text differs between the formats the box reads, so each
// caller names its set: spaces alone (cookie lines, a server's answer, a typed folder) or spaces
// and tabs (INI lines, the registry file, HTTP header lines).
inline constexpr std::string_view kSpaces = " ";
inline constexpr std::string_view kSpacesTabs = " \t";
// The text without the bytes of `blanks` at both ends, at its start, or at its end.
std::string_view trim(std::string_view text, std::string_view blanks);
std::string_view trim_start(std::string_view text, std::string_view blanks);
std::string_view trim_end(std::string_view text, std::string_view blanks);
// trim(text, kSpaces) as a string of its own (the blanks a server's answer may carry around it).
std::string trim_spaces(std::string_view text);
// Spaces and the ideographic space U+3000 (what a Chinese input method types for a blank) at
// both ends removed: a form field the player typed into.
std::string trim_typed_blanks(std::string_view text);

}  // namespace xybox
