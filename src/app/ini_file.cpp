// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ini_file.h"

#include "formats/ini.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "util/codepage.h"
#include "util/text.h"

namespace xybox {
namespace {

// Used when the caller passes a buffer size of zero or less, so the result is then cut to 32766
// bytes.
constexpr int kDefaultBufferSize = 32767;

// Removes one pair of matching quotes from both ends: "'a'" gives a, while "\"a'" or a lone quote
// stays as it is.
std::string strip_quotes(std::string_view v) {
    if (v.size() > 1 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// The lookup hands back at most size - 1 bytes of the file's text; a double-byte (or GB18030
// four-byte) character that would be split is dropped whole so that the result stays well-formed.
std::string cut_to_buffer(const std::string& utf8, int buffer_size) {
    size_t limit = static_cast<size_t>(buffer_size <= 0 ? kDefaultBufferSize : buffer_size) - 1;
    if (utf8.size() <= limit)
        return utf8;  // GB18030 is never longer than UTF-8
    // The limit counts GB18030 bytes, so a UTF-8 value longer than the limit may still fit once
    // converted.
    std::string gbk = codepage::utf8_to_gb18030(utf8);
    if (gbk.size() <= limit)
        return utf8;
    size_t i = 0;
    while (i < limit) {
        auto b = static_cast<unsigned char>(gbk[i]);
        size_t step = 1;
        // A lead byte 0x81–0xFE followed by a digit starts a four-byte character, otherwise a
        // two-byte one. With limit 5 and a two-byte character at byte 4, 4 + 2 > 5, so that
        // character is dropped.
        if (b >= 0x81 && b <= 0xFE && i + 1 < gbk.size())
            step = (gbk[i + 1] >= '0' && gbk[i + 1] <= '9') ? 4 : 2;
        if (i + step > limit)
            break;
        i += step;
    }
    return codepage::gb18030_to_utf8(std::string_view(gbk).substr(0, i));
}

}  // namespace

std::string IniFile::read_string(std::string_view file, std::string_view section,
                                 std::string_view key, std::string_view default_value,
                                 int buffer_size) const {
    // The default loses its trailing spaces but keeps any quotes; it stands only when the file or
    // key is missing.
    std::string result(trim_end(default_value, kSpaces));
    if (auto data = fs::read_file(file, fs::FileKind::Settings))
        if (auto value = ini::Document::parse(*data).value(section, key))
            result = strip_quotes(*value);
    return cut_to_buffer(result, buffer_size);
}

bool IniFile::write_string(std::string_view file, std::string_view section, std::string_view key,
                           std::string_view value) const {
    // An unreadable file starts an empty document, and the whole file is rewritten atomically.
    ini::Document doc;
    if (auto data = fs::read_file(file, fs::FileKind::Settings))
        doc = ini::Document::parse(*data);
    return doc.set(section, key, value) && fs::write_file_atomic(file, doc.bytes());
}

std::string IniFile::read_path(std::string_view file, std::string_view section,
                               std::string_view key) const {
    std::string value = read_string(file, section, key, "", 0);
    // A value holding control characters counts as no path at all.
    return http::has_control_characters(value) ? std::string() : value;
}

}  // namespace xybox
