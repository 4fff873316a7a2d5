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
bool iequals_ascii(std::string_view a, std::string_view b);
// Position of `needle` in `hay` from `from`, ignoring ASCII case; npos when absent.
size_t ifind_ascii(std::string_view hay, std::string_view needle, size_t from = 0);
// The text without the spaces at its ends (the blanks a server's answer may carry around it).
std::string trim_spaces(std::string_view text);

}  // namespace xybox
