// SPDX-License-Identifier: GPL-3.0-or-later
#include "util/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace xybox::codepage {
namespace {

// U+FFFD, written in place of every malformed or undecodable input unit.
constexpr char16_t kReplacement = 0xFFFD;

// Deleter that lets unique_ptr hold an iconv_t as void*, so each handle closes itself when its
// owner dies.
struct IconvCloser {
    void operator()(void* cd) const {
        if (cd != nullptr)
            iconv_close(static_cast<iconv_t>(cd));
    }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// iconv_open reports failure as (iconv_t)-1. That value is mapped to an empty handle, so callers
// can test the handle as a plain bool.
IconvHandle open(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return IconvHandle(nullptr);
    return IconvHandle(cd);
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when malformed.
size_t utf8_sequence(std::string_view text, size_t i, char32_t& out) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = b(i);
    size_t len;
    char32_t cp;
    // The lead ranges reject C0 and C1 (always overlong), F5 and above (beyond U+10FFFF), and
    // stray continuation bytes 0x80-0xBF. For example, C3 A9 gives len 2, cp = 0x03, then (0x03 <<
    // 6) | 0x29 = 0xE9.
    if (c < 0x80) {
        out = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed, instead of being read past
    // the end.
    if (i + len > text.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong three- and four-byte forms and surrogate code points. Two-byte overlongs
    // were already excluded by the 0xC2 lower bound.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    out = cp;
    return len;
}

void append_utf16(std::u16string& out, char32_t cp) {
    // For example, U+1F600 becomes 0xF600 after the subtraction. The high unit is 0xD800 + 0x3D =
    // 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Callers pass at most 0x10FFFF (a checked decode, a joined surrogate pair or U+FFFD), so four
// bytes is the widest form needed.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Each input byte yields at most one unit, since a four-byte sequence gives two units. The
    // input size is therefore enough.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t len = utf8_sequence(text, i, cp);
        // A bad byte becomes one U+FFFD and decoding resumes at the next byte. A broken lead byte
        // therefore cannot swallow the valid characters after it.
        if (len == 0) {
            out.push_back(kReplacement);
            ++i;
        } else {
            append_utf16(out, cp);
            i += len;
        }
    }
    return out;
}

// Converts one complete multi-byte sequence to UTF-16 units (at most two); 0 when the handle
// rejects it.
size_t convert_to_utf16(iconv_t cd, std::string_view bytes, char16_t (&units)[2]) {
    // The input is one sequence of at most four bytes. The eight output bytes hold the two UTF-16
    // units a four-byte GB18030 sequence can produce.
    char in_buf[4];
    char out_buf[8];
    if (bytes.size() > sizeof in_buf)
        return 0;
    bytes.copy(in_buf, bytes.size());
    char* in_ptr = in_buf;
    size_t in_left = bytes.size();
    char* out_ptr = out_buf;
    size_t out_left = sizeof out_buf;
    // A call with null input resets the handle's conversion state, so a failure left by an earlier
    // sequence cannot affect this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    size_t produced = sizeof out_buf - out_left;
    // Accepts the result only when every input byte was consumed and one or two units (2 to 4
    // bytes) came out.
    if (r == static_cast<size_t>(-1) || in_left != 0 || produced < 2 || produced > 4)
        return 0;
    // The handle writes UTF-16LE, so each unit is assembled low byte first.
    for (size_t k = 0; k < produced / 2; ++k)
        units[k] = static_cast<char16_t>(static_cast<unsigned char>(out_buf[2 * k]) |
                                         (static_cast<unsigned char>(out_buf[2 * k + 1]) << 8));
    return produced / 2;
}

// Code page 936 decoding: ASCII passes, 0x80 is the euro sign, a lead byte 0x81-0xFE takes one
// trail byte. iconv decides whether a pair is defined; a pair it rejects becomes U+FFFD and only
// the lead byte is consumed, so a broken pair cannot swallow the next ASCII character.
// With `four_byte` a lead byte followed by a digit starts a four-byte GB18030 sequence (the form
// GB18030 gives every character that code page 936 lacks); everything else reads as before.
std::u16string cp936_to_utf16(std::string_view text, bool four_byte = false) {
    std::u16string out;
    out.reserve(text.size());
    // One handle per thread: opening iconv costs more than converting a whole path.
    thread_local IconvHandle cd = open("UTF-16LE", "CP936");
    thread_local IconvHandle cd4 = open("UTF-16LE", "GB18030");
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        // A four-byte GB18030 sequence has a second byte of '0'-'9'. A two-byte trail byte starts
        // at 0x40, so the digit alone picks the form.
        const bool four = four_byte && c >= 0x81 && c <= 0xFE && i + 1 < text.size() &&
                          text[i + 1] >= '0' && text[i + 1] <= '9';
        if (four) {
            char16_t units[2];
            // With fewer than four bytes left, or no GB18030 handle, the lead byte becomes U+FFFD
            // and decoding advances one byte.
            size_t n = i + 4 <= text.size() && cd4
                           ? convert_to_utf16(cd4.get(), text.substr(i, 4), units)
                           : 0;
            if (n == 0) {
                out.push_back(kReplacement);
                ++i;
                continue;
            }
            out.append(units, n);
            i += 4;
            continue;
        }
        // 0x80 and 0xFF are converted as single bytes. Every other lead byte takes exactly one
        // trail byte.
        size_t len = (c == 0x80 || c == 0xFF) ? 1 : 2;
        // A lead byte at the very end of the text, or a missing CP936 handle, gives U+FFFD.
        if (i + len > text.size() || !cd) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        char in_buf[2] = {text[i], len == 2 ? text[i + 1] : '\0'};
        char out_buf[8];
        char* in_ptr = in_buf;
        size_t in_left = len;
        char* out_ptr = out_buf;
        size_t out_left = sizeof out_buf;
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
        size_t r = iconv(cd.get(), &in_ptr, &in_left, &out_ptr, &out_left);
        size_t produced = sizeof out_buf - out_left;
        if (r == static_cast<size_t>(-1) || in_left != 0 || produced < 2) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // Copies whole units only. The k + 1 < produced test keeps an odd trailing byte from being
        // read.
        for (size_t k = 0; k + 1 < produced; k += 2)
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(out_buf[k]) |
                                                (static_cast<unsigned char>(out_buf[k + 1]) << 8)));
        i += len;
    }
    return out;
}

// With `four_byte` a character that code page 936 lacks is written in GB18030's four-byte form
// instead of "?" (a lone surrogate still becomes "?": it is no character).
std::string utf16_to_cp936(std::u16string_view units, bool four_byte = false) {
    std::string out;
    // Most characters need at most two code-page bytes per unit, so this is a starting size only;
    // four-byte forms may grow it.
    out.reserve(units.size() * 2);
    thread_local IconvHandle cd = open("CP936", "UTF-16LE");
    thread_local IconvHandle cd4 = open("GB18030", "UTF-16LE");
    for (size_t i = 0; i < units.size();) {
        char16_t u = units[i];
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
            ++i;
            continue;
        }
        size_t len = 1;
        // A high surrogate directly followed by a low one is converted as a single character. Any
        // other surrogate is lone and ends as "?".
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF)
            len = 2;
        bool lone_surrogate = len == 1 && u >= 0xD800 && u <= 0xDFFF;
        char in_buf[4];
        // Lays the units out as UTF-16LE, low byte first, to match the handles' source encoding.
        for (size_t k = 0; k < len; ++k) {
            in_buf[2 * k] = static_cast<char>(units[i + k] & 0xFF);
            in_buf[2 * k + 1] = static_cast<char>(units[i + k] >> 8);
        }
        char out_buf[8];
        char* in_ptr = in_buf;
        size_t in_left = 2 * len;
        char* out_ptr = out_buf;
        size_t out_left = sizeof out_buf;
        bool ok = false;
        // Plain CP936 is tried first. GB18030 is tried only when CP936 rejects the character and
        // four_byte is set, after resetting the pointers and counters the first attempt may have
        // moved.
        if (cd && !lone_surrogate) {
            iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
            size_t r = iconv(cd.get(), &in_ptr, &in_left, &out_ptr, &out_left);
            ok = r != static_cast<size_t>(-1) && in_left == 0;
        }
        if (!ok && four_byte && cd4 && !lone_surrogate) {
            in_ptr = in_buf;
            in_left = 2 * len;
            out_ptr = out_buf;
            out_left = sizeof out_buf;
            iconv(cd4.get(), nullptr, nullptr, nullptr, nullptr);
            size_t r = iconv(cd4.get(), &in_ptr, &in_left, &out_ptr, &out_left);
            ok = r != static_cast<size_t>(-1) && in_left == 0;
        }
        if (ok)
            out.append(out_buf, sizeof out_buf - out_left);
        else
            out.push_back('?');
        // Advances past the whole pair even on failure, so a single "?" stands for a whole
        // surrogate pair.
        i += len;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size() * 3);
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A lone surrogate becomes U+FFFD here, unlike the "?" written on the code-page path.
            cp = kReplacement;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace

// Any value other than Cp936 is treated as UTF-8.
std::u16string to_utf16(std::string_view bytes, CodePage cp) {
    return cp == CodePage::Cp936 ? cp936_to_utf16(bytes) : utf8_to_utf16(bytes);
}

std::string from_utf16(std::u16string_view units, CodePage cp) {
    return cp == CodePage::Cp936 ? utf16_to_cp936(units) : utf16_to_utf8(units);
}

// Goes through UTF-16 without the four-byte form, so a character CP936 lacks comes out as "?".
std::string utf8_to_cp936(std::string_view utf8) {
    return utf16_to_cp936(utf8_to_utf16(utf8));
}

std::string cp936_to_utf8(std::string_view gbk) {
    return utf16_to_utf8(cp936_to_utf16(gbk));
}

// Registries of big plugins are megabytes of ASCII paths: ASCII passes through untouched, and
// only the runs of other characters (whose UTF-8 bytes are all 0x80 and above) are converted.
std::string utf8_to_gb18030(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        // Splits the text into maximal runs of ASCII and non-ASCII bytes. For example, "a" C3 A9
        // "b" gives "a", a converted run of two bytes, then "b".
        size_t end = i;
        const bool ascii = static_cast<unsigned char>(utf8[i]) < 0x80;
        while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) < 0x80) == ascii)
            ++end;
        if (ascii)
            out.append(utf8.substr(i, end - i));
        else
            out += utf16_to_cp936(utf8_to_utf16(utf8.substr(i, end - i)), true);
        i = end;
    }
    return out;
}

std::string gb18030_to_utf8(std::string_view bytes) {
    // Text that is all ASCII is returned as it is, without touching iconv.
    if (std::all_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(bytes);
    return utf16_to_utf8(cp936_to_utf16(bytes, true));
}

// Valid sequences are copied byte for byte. Each malformed byte becomes the three bytes of U+FFFD,
// so the output can be longer than the input.
std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp;
        size_t len = utf8_sequence(bytes, i, cp);
        if (len == 0) {
            append_utf8(out, kReplacement);
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace xybox::codepage
