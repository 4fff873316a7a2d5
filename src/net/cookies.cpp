// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/cookies.h"

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace xybox {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        // tolower needs an unsigned char value; a plain char above 0x7F would be negative.
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) {
            return false;
        }
    }
    return true;
}

// Trims, and turns a final ";" into a separator so that "a=1;" splits like "a=1; ".
std::string prepare_jar(std::string_view jar) {
    // "a=1;" becomes "a=1; ", which split_text cuts into the single item "a=1".
    std::string text(trim(jar, kSpaces));
    if (!text.empty() && text.back() == ';') {
        text += ' ';
    }
    return text;
}

}  // namespace

std::vector<std::string> split_text(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    // An empty text gives no pieces, and an empty separator gives the whole text as one piece,
    // which also keeps find from matching at every position.
    if (text.empty()) {
        return pieces;
    }
    if (separator.empty()) {
        pieces.emplace_back(text);
        return pieces;
    }
    size_t start = 0;
    // The loop ends once start reaches the end, so "a; " with "; " gives only "a", while "a; ; b"
    // gives "a", "" and "b".
    while (start < text.size()) {
        const size_t hit = text.find(separator, start);
        if (hit == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, hit - start));
        start = hit + separator.size();
    }
    return pieces;
}

CookieJar cookies_from_headers(const std::vector<std::string>& lines) {
    constexpr std::string_view kPrefix = "set-cookie:";
    CookieJar jar;
    for (const std::string& line : lines) {
        if (!starts_with_ignoring_case(line, kPrefix)) {
            continue;
        }
        // "Set-Cookie: sid=42; path=/" yields "sid=42"; attributes after the first ";" are
        // dropped.
        const size_t end = line.find(';', kPrefix.size());
        if (end == std::string::npos) {
            continue;
        }
        const std::string_view item =
            trim(std::string_view(line).substr(kPrefix.size(), end - kPrefix.size()), kSpaces);
        if (!jar.empty()) {
            jar += "; ";
        }
        jar += item;
    }
    return jar;
}

std::string cookie_name(std::string_view item) {
    // When there is no "=", find gives npos and substr keeps the whole item.
    return std::string(trim(item.substr(0, item.find('=')), kSpaces));
}

CookieJar merge_cookie_jars(CookieJar& jar, std::string_view fresh) {
    // The jar is rewritten in prepared form before splitting, so a trailing ";" produces no extra
    // piece.
    jar = prepare_jar(jar);
    const std::vector<std::string> old_items = split_text(jar, "; ");
    std::vector<std::string> items = split_text(prepare_jar(fresh), "; ");

    // items grows inside this loop, so of several old items with the same name only the first is
    // kept, and a name already in fresh drops every old one.
    for (const std::string& item : old_items) {
        const std::string name = cookie_name(item);
        const bool known = std::any_of(items.begin(), items.end(), [&](const std::string& other) {
            return cookie_name(other) == name;
        });
        if (!known) {
            items.push_back(item);
        }
    }

    // Joined and split again rather than filtered in place: an empty last item then vanishes at
    // the trailing separator, as it would in the jar text itself.
    constexpr std::string_view kDeleted = "=deleted";
    // E.g. jar "a=1; b=2" with fresh "b=3; c=deleted" gives items b=3, c=deleted, a=1 and joins to
    // "b=3; a=1".
    std::string joined;
    for (const std::string& item : items) {
        const bool deleted =
            item.size() >= kDeleted.size() &&
            item.compare(item.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
        if (!deleted) {
            joined += item;
            joined += "; ";
        }
    }
    if (!joined.empty()) {
        // Drops the final "; " that each kept item brought along.
        joined.resize(joined.size() - 2);
    }

    // Exact duplicates, which can come from fresh itself, are removed keeping the first.
    std::vector<std::string> kept;
    for (std::string& item : split_text(joined, "; ")) {
        if (std::find(kept.begin(), kept.end(), item) == kept.end()) {
            kept.push_back(std::move(item));
        }
    }
    std::string merged;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            merged += "; ";
        }
        merged += kept[i];
    }
    jar = merged;
    return merged;
}

}  // namespace xybox
