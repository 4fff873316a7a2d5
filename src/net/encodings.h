// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box's text conversions with their exact Windows behaviour. "gbk" texts are code page 936
// byte strings (what the game's files and the old box wire formats hold); "bytes" may hold NULs;
// UTF-16 results are little-endian code units packed two bytes each. Inside the program texts are
// UTF-8: call these only at the edges (file formats, request URLs, JSON escapes).
#include <string>
#include <string_view>

namespace xybox {

using Bytes = std::string;

constexpr int kCodePageGbk = 936;
constexpr int kCodePageUtf8 = 65001;

// Converts up to the first NUL; result holds one terminating NUL unit; empty for empty input.
Bytes multibyte_to_utf16(std::string_view bytes, int code_page);
// Converts up to the first NUL unit; no terminator; unmappable characters become "?".
Bytes utf16_to_multibyte(std::string_view utf16, int code_page);
// The units before the first NUL unit (odd final byte ignored), plus a NUL unit when asked.
Bytes utf16_until_nul(std::string_view utf16, bool add_terminator = false);

Bytes gbk_to_utf16(std::string_view gbk, bool strip_terminator = false);
std::string utf16_to_gbk(std::string_view utf16);
std::string utf8_to_gbk(std::string_view utf8);
Bytes gbk_to_utf8(std::string_view gbk);

// Percent-encoding. `url_encode` takes code page 936 text; with as_utf8 its UTF-8 bytes are
// encoded instead. Callers holding UTF-8 program text use url_encode_text below.
std::string url_encode(std::string_view gbk, bool keep_unreserved = false, bool as_utf8 = false);
std::string url_encode_bytes(std::string_view bytes, bool keep_unreserved);

// url_encode for UTF-8 program text: as_utf8 encodes the UTF-8 bytes, otherwise the text is first
// converted to code page 936.
std::string url_encode_text(std::string_view utf8, bool keep_unreserved = false,
                            bool as_utf8 = false);

}  // namespace xybox
