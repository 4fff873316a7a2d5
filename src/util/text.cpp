// SPDX-License-Identifier: GPL-3.0-or-later
#include "util/text.h"

namespace xybox {
namespace {

// Folds ASCII only. Bytes of UTF-8 or GBK characters are all 0x80 or above and pass through
// unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

size_t find_text(std::string_view hay, std::string_view needle, size_t from, bool ignore_case) {
    return ignore_case ? ifind_ascii(hay, needle, from) : hay.find(needle, from);
}

}  // namespace

std::string text_between(std::string_view text, std::string_view left, std::string_view right,
                         int start, bool case_insensitive) {
    // start is 1-based, and 0 or below searches from the beginning. For example, "a[b]c" with "["
    // and "]" and start 1 gives l = 1, p = 2, r = 3, so the result is "b".
    size_t from = start < 1 ? 0 : static_cast<size_t>(start - 1);
    // from equal to the size is still allowed; at that point only an empty left can match.
    if (from > text.size())
        return "";
    size_t l = find_text(text, left, from, case_insensitive);
    if (l == std::string_view::npos)
        return "";
    size_t p = l + left.size();
    // right is searched only after the end of left, so the first right following left closes the
    // result.
    size_t r = find_text(text, right, p, case_insensitive);
    if (r == std::string_view::npos)
        return "";
    return std::string(text.substr(p, r - p));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = lower(c);
    return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs two hex digits after '%'. "%zz", or a '%' too near the end, is copied literally.
        // For example, "a%2Fb" gives "a/b".
        if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 &&
            digit(text[i + 2]) >= 0) {
            // The decoded byte may be any value, NUL included.
            out.push_back(static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(plus_as_space && text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

size_t ifind_ascii(std::string_view hay, std::string_view needle, size_t from) {
    // Checks before the unsigned subtraction can wrap. A needle longer than what remains gives
    // npos, and an empty needle with from no greater than the size matches at from.
    if (from > hay.size() || needle.size() > hay.size() - from)
        return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && lower(hay[i + k]) == lower(needle[k]))
            ++k;
        if (k == needle.size())
            return i;
    }
    return std::string_view::npos;
}

// Drops everything from the first NUL on. With no NUL the whole view is returned.
std::string_view until_nul(std::string_view text) {
    const size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Empty or all-blank text gives an empty view. The result points into text, so text must outlive
// it.
std::string_view trim_start(std::string_view text, std::string_view blanks) {
    const size_t first = text.find_first_not_of(blanks);
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trim_end(std::string_view text, std::string_view blanks) {
    const size_t last = text.find_last_not_of(blanks);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view blanks) {
    return trim_end(trim_start(text, blanks), blanks);
}

std::string trim_spaces(std::string_view text) {
    return std::string(trim(text, kSpaces));
}

// Each pass removes at most one blank from each end, and passes repeat until neither end changes.
// ASCII space and the three-byte ideographic space both count. For example, E3 80 80 " ab " gives
// "ab".
std::string trim_typed_blanks(std::string_view text) {
    constexpr std::string_view kWide = "\xE3\x80\x80";  // U+3000 IDEOGRAPHIC SPACE
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        if (text.front() == ' ') {
            text.remove_prefix(1);
            changed = true;
        } else if (text.starts_with(kWide)) {
            text.remove_prefix(kWide.size());
            changed = true;
        }
        // Checked again because removing from the front may empty the view before back() is read.
        if (text.empty())
            break;
        if (text.back() == ' ') {
            text.remove_suffix(1);
            changed = true;
        } else if (text.ends_with(kWide)) {
            text.remove_suffix(kWide.size());
            changed = true;
        }
    }
    return std::string(text);
}

}  // namespace xybox
