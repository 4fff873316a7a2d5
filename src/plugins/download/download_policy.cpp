// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/download/download_policy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "util/text.h"

namespace xybox {
namespace {

// Turns a part's sidecar into text and back, checks a Content-Range value, and makes a download's
// small choices (resume offset, retry number, size limit for a body of unknown length, redirect
// schemes) from the values passed in. Sidecar text is this line followed by "key value" lines,
// each ending in a line break. Decoding needs address and total, takes validator when present and
// skips unknown keys. The functions share no state.
constexpr std::string_view kMetaFirstLine = "xybox-part 1";

// Accepts only a whole non-negative decimal: "12" gives 12, while "", "12x", "-3" and values past
// int64 fail. The end check is needed because from_chars stops at the first non-digit.
bool parse_number(std::string_view text, std::int64_t& out) {
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

std::string encode_part_info(const PartInfo& info) {
    return std::string(kMetaFirstLine) + "\naddress " + info.address + "\ntotal " +
           std::to_string(info.total) + "\nvalidator " + info.validator + "\n";
}

std::optional<PartInfo> decode_part_info(std::string_view text) {
    PartInfo info;
    bool first = true, address = false, total = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;  // a sidecar always ends with its line break: this one was cut
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            if (line != kMetaFirstLine)
                return std::nullopt;
            first = false;
            continue;
        }
        const size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        // Only the first space splits the line, so a validator holding spaces stays whole; a
        // repeated key overwrites the earlier value.
        const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "address") {
            info.address = value;
            address = true;
        } else if (key == "total") {
            if (!parse_number(value, info.total))
                return std::nullopt;
            total = true;
        } else if (key == "validator") {
            info.validator = value;
        }
    }
    // Empty text leaves `first` true and is rejected.
    if (first || !address || !total)
        return std::nullopt;
    return info;
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
    if (!text.starts_with("bytes "))
        return std::nullopt;
    // "bytes 0-99/200" gives first 0, last 99, total 200.
    text = trim_start(text.substr(6), kSpaces);
    const size_t dash = text.find('-'), slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    ContentRange r;
    if (!parse_number(text.substr(0, dash), r.first) ||
        !parse_number(text.substr(dash + 1, slash - dash - 1), r.last) || r.last < r.first)
        return std::nullopt;
    const std::string_view total = text.substr(slash + 1);
    if (total != "*" && (!parse_number(total, r.total) || r.total <= r.last))
        return std::nullopt;
    return r;
}

std::int64_t resume_point(const std::optional<PartInfo>& info, std::int64_t size,
                          std::string_view address, bool recent) {
    // A 500-byte part of a 1000-byte whole, with a validator, resumes at 500.
    if (size <= 0 || !info || !recent || info->address != address)
        return 0;
    if (info->total <= 0 || info->validator.empty() || size > info->total)
        return 0;
    return size;
}

int retry_after_break(int last, int budget, bool progressed) {
    // With budget 3: 1, 2, 3, then 4 exceeds it and gives 0; any progress restarts at 1.
    const int next = progressed ? 1 : last + 1;
    return next <= budget ? next : 0;
}

std::int64_t unknown_length_limit(std::int64_t cap, std::optional<std::uint64_t> free_bytes) {
    if (!free_bytes)
        return cap;
    // Free space above the int64 maximum is clamped first, so the cast cannot turn negative.
    const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::min(cap, static_cast<std::int64_t>(std::min(*free_bytes, most)));
}

const char* redirect_protocols(std::string_view url) {
    constexpr std::string_view kHttps = "https://";
    const bool https = url.size() >= kHttps.size() &&
                       std::equal(kHttps.begin(), kHttps.end(), url.begin(), [](char a, char b) {
                           return a == std::tolower(static_cast<unsigned char>(b));
                       });
    return https ? "https" : "http,https";
}

}  // namespace xybox
