// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/encodings.h"

#include <optional>

#include "util/codepage.h"
#include "util/text.h"

namespace xybox {
namespace {

// Code page 0 (the system default) is the box's own page, 936. Any other page the box never
// selects; it converts to nothing, as the Windows services fail on a page they do not know.
std::optional<codepage::CodePage> known_page(int code_page) {
    switch (code_page) {
        case 0:
        // 0 and 936 map to the same page.
        case kCodePageGbk:
            return codepage::CodePage::Cp936;
        case kCodePageUtf8:
            return codepage::CodePage::Utf8;
        default:
            return std::nullopt;
    }
}

// Whole little-endian units before the first NUL unit; a dangling odd byte is not a unit.
std::u16string units_until_nul(std::string_view utf16) {
    std::u16string units;
    units.reserve(utf16.size() / 2);
    // i + 1 < size stops before a dangling odd byte, so 3 bytes give one unit.
    for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
        // Low byte first: bytes 0x41 0x00 give unit 0x0041.
        char16_t u = static_cast<char16_t>(static_cast<unsigned char>(utf16[i]) |
                                           (static_cast<unsigned char>(utf16[i + 1]) << 8));
        if (u == 0)
            break;
        units.push_back(u);
    }
    return units;
}

// Writes the unit little-endian, low byte then high byte.
void append_unit(Bytes& out, char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
}

}  // namespace

Bytes multibyte_to_utf16(std::string_view bytes, int code_page) {
    std::string_view text = until_nul(bytes);
    auto page = known_page(code_page);
    // Empty text or an unknown page gives an empty result with no terminator unit.
    if (text.empty() || !page)
        return {};
    std::u16string units = codepage::to_utf16(text, *page);
    Bytes out;
    // Two bytes per unit plus two for the terminating NUL unit appended below.
    out.reserve(units.size() * 2 + 2);
    for (char16_t u : units)
        append_unit(out, u);
    append_unit(out, 0);
    return out;
}

Bytes utf16_to_multibyte(std::string_view utf16, int code_page) {
    auto page = known_page(code_page);
    if (!page)
        return {};
    std::u16string units = units_until_nul(utf16);
    // No units before a NUL (or fewer than two bytes) means an empty result, without calling the
    // converter.
    if (units.empty())
        return {};
    return codepage::from_utf16(units, *page);
}

Bytes utf16_until_nul(std::string_view utf16, bool add_terminator) {
    std::u16string units = units_until_nul(utf16);
    if (units.empty())
        return {};
    Bytes out;
    out.reserve(units.size() * 2 + 2);
    for (char16_t u : units)
        append_unit(out, u);
    if (add_terminator)
        append_unit(out, 0);
    return out;
}

Bytes gbk_to_utf16(std::string_view gbk, bool strip_terminator) {
    Bytes wide = multibyte_to_utf16(gbk, kCodePageGbk);
    // Stripping rescans the wide text and stops at its terminator, so the NUL unit is dropped.
    return strip_terminator ? utf16_until_nul(wide, false) : wide;
}

std::string utf16_to_gbk(std::string_view utf16) {
    return utf16_to_multibyte(utf16, kCodePageGbk);
}

std::string utf8_to_gbk(std::string_view utf8) {
    // The terminator that multibyte_to_utf16 appends ends units_until_nul's scan in the second
    // step.
    return utf16_to_gbk(multibyte_to_utf16(utf8, kCodePageUtf8));
}

Bytes gbk_to_utf8(std::string_view gbk) {
    // The terminator is kept here and stops the second conversion's scan.
    return utf16_to_multibyte(gbk_to_utf16(gbk, false), kCodePageUtf8);
}

std::string url_encode(std::string_view gbk, bool keep_unreserved, bool as_utf8) {
    // Text after the first NUL is never encoded.
    std::string_view text = until_nul(gbk);
    if (as_utf8)
        return url_encode_bytes(gbk_to_utf8(text), keep_unreserved);
    return url_encode_bytes(text, keep_unreserved);
}

std::string url_encode_bytes(std::string_view bytes, bool keep_unreserved) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        // NUL bytes are dropped, not encoded.
        if (c == 0)
            continue;
        // Letters, digits and - . _ ' ( ) * count as unreserved; only these may pass through
        // unencoded.
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '\'' ||
                          c == '(' || c == ')' || c == '*';
        // Without keep_unreserved even letters are escaped, so "a b" gives "%61+%62"; with it "a
        // b" gives "a+b". A space always becomes "+".
        if (keep_unreserved && unreserved) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High nibble then low nibble: byte 0xC4 gives "%C4".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string url_encode_text(std::string_view utf8, bool keep_unreserved, bool as_utf8) {
    std::string_view text = until_nul(utf8);
    if (as_utf8)
        return url_encode_bytes(text, keep_unreserved);
    // Without as_utf8 the bytes encoded are the code page 936 form of the text.
    return url_encode_bytes(codepage::utf8_to_cp936(text), keep_unreserved);
}

}  // namespace xybox
