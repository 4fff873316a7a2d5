// SPDX-License-Identifier: GPL-3.0-or-later
// The text conversions run on server answers, file contents and user input; none may crash, and
// percent-encoding must stay within three characters per byte and decode back to its input.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/encodings.h"
#include "util/codepage.h"

using xybox::fuzz::check;

namespace {

bool valid_utf8(const std::string& text) {
    return xybox::codepage::sanitize_utf8(text) == text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes url_encode_bytes: "+" is a blank, "%XX" one byte, anything else itself.
std::string url_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%') {
            check(i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                  hex_value(text[i + 2]) >= 0);
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool no_nul_unit(std::string_view utf16) {
    for (size_t i = 0; i + 1 < utf16.size(); i += 2)
        if (utf16[i] == 0 && utf16[i + 1] == 0)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes = xybox::fuzz::as_text(data, size);
    std::string without_nul;
    for (char c : bytes)
        if (c != 0)
            without_nul.push_back(c);
    std::string_view first_text = bytes.substr(0, bytes.find('\0'));

    for (bool keep : {false, true}) {
        std::string encoded = xybox::url_encode_bytes(bytes, keep);
        check(encoded.size() <= 3 * bytes.size());
        check(url_decode(encoded) == without_nul);
        for (bool as_utf8 : {false, true}) {
            check(xybox::url_encode(bytes, keep, as_utf8).size() <= 3 * 3 * bytes.size());
            check(xybox::url_encode_text(bytes, keep, as_utf8).size() <= 3 * bytes.size());
        }
    }

    for (int page : {0, xybox::kCodePageGbk, xybox::kCodePageUtf8}) {
        std::string wide = xybox::multibyte_to_utf16(bytes, page);
        check(wide.size() % 2 == 0);
        check(wide.empty() == first_text.empty());
        if (!wide.empty()) {
            check(wide.substr(wide.size() - 2) == std::string(2, '\0'));
            check(no_nul_unit(std::string_view(wide).substr(0, wide.size() - 2)));
        }
        // Every decoded unit comes from at least one input byte.
        check(wide.size() <= 2 * (first_text.size() + 1));
        std::string back = xybox::utf16_to_multibyte(wide, page);
        check(back.find('\0') == std::string::npos);
        // Raw bytes as UTF-16 too: odd lengths, embedded NUL units, lone surrogates.
        std::string raw = xybox::utf16_to_multibyte(bytes, page);
        check(raw.find('\0') == std::string::npos);
    }

    for (bool terminate : {false, true}) {
        std::string units = xybox::utf16_until_nul(bytes, terminate);
        check(units.size() % 2 == 0 && units.size() <= bytes.size() + 2);
        check(no_nul_unit(terminate && !units.empty() ? units.substr(0, units.size() - 2) : units));
    }

    std::string utf8 = xybox::gbk_to_utf8(bytes);
    check(valid_utf8(utf8));
    // Text that came from code page 936 goes back to the same code page 936 text, except where
    // malformed input was replaced.
    std::string gbk = xybox::utf8_to_gbk(utf8);
    check(xybox::gbk_to_utf8(gbk) == utf8 || gbk.find('?') != std::string::npos);
    check(xybox::utf16_to_gbk(xybox::gbk_to_utf16(bytes, true)) ==
          xybox::utf16_to_gbk(xybox::gbk_to_utf16(bytes, false)));
    (void)xybox::utf8_to_gbk(bytes);
    return 0;
}
