// SPDX-License-Identifier: GPL-3.0-or-later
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

// The files the box keeps in code page 936 (settings, plugin registry, effect markers, error log)
// are written as GB18030: the same bytes as code page 936 for every character it has, and
// GB18030's four-byte form for every other one, so no file or folder name turns into "?".
// Reading accepts both (a four-byte sequence is recognised by its digit second byte).
std::string utf8_to_gb18030(std::string_view utf8);
std::string gb18030_to_utf8(std::string_view bytes);

// Replaces every malformed UTF-8 sequence by U+FFFD (names read from the host file system may
// hold bytes of any encoding).
std::string sanitize_utf8(std::string_view bytes);

}  // namespace xybox::codepage
