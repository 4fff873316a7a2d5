// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/number_text.h"

#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace xybox {
namespace {

// The "C" locale once, so that a front end's locale (a decimal comma) never changes how a
// number is read or written.
locale_t c_locale() {
    // Created on the first call only; every later reading or formatting shares this one "C"
    // locale.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
    return loc;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string fold_full_width(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Byte at offset k from i as unsigned, so comparisons with 0xEF and the like work; callers
        // check i + 2 < size first.
        auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
        // U+FF01..U+FF5E are EF BC 81..EF BC BF and EF BD 80..EF BD 9E; U+3000 is E3 80 80.
        if (i + 2 < text.size() && b(0) == 0xEF && (b(1) == 0xBC || b(1) == 0xBD)) {
            // Example: EF BC 91 gives 0xFF00 | (0x3C << 6) | 0x11 = 0xFF11, which becomes 0x31,
            // the digit "1".
            unsigned cp = 0xFF00 | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
            // The third byte must be a continuation byte; EF BC 80 (U+FF00) and anything past
            // U+FF5E fall through and are copied unchanged.
            if (cp >= 0xFF01 && cp <= 0xFF5E && (b(2) & 0xC0) == 0x80) {
                out.push_back(static_cast<char>(cp - 0xFF01 + 0x21));
                i += 2;
                continue;
            }
        }
        if (i + 2 < text.size() && b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {
            out.push_back(' ');
            i += 2;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::int32_t text_to_int(std::string_view text_in) {
    std::string text = fold_full_width(text_in);
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::int64_t value = 0;
    // 2^31 lets "-2147483648" reach the 32-bit minimum, while a positive 2^31 is cut back below.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min(value * 10 + (text[i] - '0'), kLimit);
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
        value = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

double text_to_double(std::string_view text) {
    std::string folded = fold_full_width(text);
    return strtod_l(folded.c_str(), nullptr, c_locale());
}

std::string format_g13(double value) {
    if (!std::isfinite(value))
        return "0";
    // The locale is switched for this thread only, and the previous one comes back before
    // returning.
    locale_t old = uselocale(c_locale());
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.13g", value);
    uselocale(old);
    return buffer;
}

}  // namespace xybox
