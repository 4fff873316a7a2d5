#pragma once
// Conversions between the code pages the box meets at its edges: code page 936 (GBK) for the
// files the game and the old box versions keep, UTF-8 for everything inside the program, and
// UTF-16 for JSON escapes and the Windows-style wide-text helpers.
//
// Windows semantics are kept on purpose: a character code page 936 lacks becomes "?", and
// malformed input becomes U+FFFD, so a converted text never fails and never loses its length
// by surprise.
#include <string>
#include <string_view>

namespace xybox::codepage {

enum class CodePage { Cp936 = 936, Utf8 = 65001 };

// Multi-byte text of the given code page to UTF-16 code units (no terminator added).
std::u16string to_utf16(std::string_view bytes, CodePage cp);

// UTF-16 code units to the code page; unmappable characters become "?", lone surrogates too.
std::string from_utf16(std::u16string_view units, CodePage cp);

// The two conversions the rest of the program uses at file edges.
std::string utf8_to_cp936(std::string_view utf8);
std::string cp936_to_utf8(std::string_view gbk);

// Replaces every malformed UTF-8 sequence by U+FFFD (names read from the host file system may
// hold bytes of any encoding).
std::string sanitize_utf8(std::string_view bytes);

}  // namespace xybox::codepage
