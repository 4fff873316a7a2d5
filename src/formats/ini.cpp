// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ini_file.h"

#include <optional>
#include <vector>

#include "platform/fs.h"
#include "platform/http.h"
#include "util/codepage.h"
#include "util/text.h"

namespace xybox {
namespace {

constexpr int kDefaultBufferSize = 32767;

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// One line of the file: its bytes as they stand on disk (GB18030, which is code page 936 for every
// character that code page has; without the line break)
// and what it means. Lines are parsed in UTF-8 because a GBK trail byte may look like "]" or "\".
struct Line {
    std::string raw;
    enum Type { Blank, Section, Entry } type = Blank;
    std::string name;   // section name or key, trimmed (UTF-8)
    std::string value;  // entry value, trimmed (UTF-8)
};

Line parse_line(std::string raw, bool first) {
    Line line;
    std::string_view bytes = raw;
    if (first && bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);  // an editor's BOM
    std::string utf8 = codepage::gb18030_to_utf8(bytes);
    std::string_view t = trim(utf8);
    line.raw = std::move(raw);
    if (t.empty())
        return line;
    if (t.front() == '[') {
        size_t close = t.find(']');
        if (close != std::string_view::npos) {
            line.type = Line::Section;
            line.name = std::string(trim(t.substr(1, close - 1)));
            return line;
        }
    }
    line.type = Line::Entry;
    size_t eq = t.find('=');
    line.name = std::string(trim(t.substr(0, eq)));
    if (eq != std::string_view::npos)
        line.value = std::string(trim(t.substr(eq + 1)));
    return line;
}

std::vector<Line> parse(std::string_view data) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        size_t end = nl == std::string_view::npos ? data.size() : nl;
        std::string_view l = data.substr(pos, end - pos);
        if (l.ends_with('\r'))
            l.remove_suffix(1);
        lines.push_back(parse_line(std::string(l), lines.empty()));
        pos = nl == std::string_view::npos ? data.size() : nl + 1;
    }
    return lines;
}

// Index of the first "[section]" line matching, or nullopt.
std::optional<size_t> find_section(const std::vector<Line>& lines, std::string_view section) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].type == Line::Section && iequals_ascii(lines[i].name, section))
            return i;
    return std::nullopt;
}

// Index one past the last line of the section starting at `header`.
size_t section_end(const std::vector<Line>& lines, size_t header) {
    size_t i = header + 1;
    while (i < lines.size() && lines[i].type != Line::Section)
        ++i;
    return i;
}

std::optional<size_t> find_key(const std::vector<Line>& lines, size_t header,
                               std::string_view key) {
    size_t end = section_end(lines, header);
    for (size_t i = header + 1; i < end; ++i)
        if (lines[i].type == Line::Entry && iequals_ascii(lines[i].name, key))
            return i;
    return std::nullopt;
}

std::string strip_quotes(std::string v) {
    if (v.size() > 1 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// The lookup hands back at most size - 1 bytes of the file's text; a double-byte (or GB18030
// four-byte) character that would be split is dropped whole so that the result stays well-formed.
std::string cut_to_buffer(const std::string& utf8, int buffer_size) {
    size_t limit = static_cast<size_t>(buffer_size <= 0 ? kDefaultBufferSize : buffer_size) - 1;
    if (utf8.size() <= limit)
        return utf8;  // GB18030 is never longer than UTF-8
    std::string gbk = codepage::utf8_to_gb18030(utf8);
    if (gbk.size() <= limit)
        return utf8;
    size_t i = 0;
    while (i < limit) {
        auto b = static_cast<unsigned char>(gbk[i]);
        size_t step = 1;
        if (b >= 0x81 && b <= 0xFE && i + 1 < gbk.size())
            step = (gbk[i + 1] >= '0' && gbk[i + 1] <= '9') ? 4 : 2;
        if (i + step > limit)
            break;
        i += step;
    }
    return codepage::gb18030_to_utf8(std::string_view(gbk).substr(0, i));
}

bool has_line_break(std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

}  // namespace

std::string IniFile::read_string(std::string_view file, std::string_view section,
                                 std::string_view key, std::string_view default_value,
                                 int buffer_size) const {
    std::string_view def = default_value;
    while (!def.empty() && def.back() == ' ')
        def.remove_suffix(1);
    std::string result(def);
    if (auto data = fs::read_file(file, fs::FileKind::Settings)) {
        auto lines = parse(*data);
        if (auto header = find_section(lines, trim(section))) {
            if (auto k = find_key(lines, *header, trim(key)))
                result = strip_quotes(lines[*k].value);
        }
    }
    return cut_to_buffer(result, buffer_size);
}

bool IniFile::write_string(std::string_view file, std::string_view section, std::string_view key,
                           std::string_view value) const {
    std::string_view sec = trim(section), k = trim(key);
    // A name or value that would end the line, or a key that reads back as another thing, would
    // corrupt the file for every later read; refuse it instead.
    if (sec.empty() || k.empty() || has_line_break(section) || has_line_break(key) ||
        has_line_break(value) || sec.find(']') != std::string_view::npos ||
        k.find('=') != std::string_view::npos || k.front() == '[')
        return false;

    std::vector<Line> lines;
    if (auto data = fs::read_file(file, fs::FileKind::Settings))
        lines = parse(*data);

    std::string gbk_value = codepage::utf8_to_gb18030(value);
    if (auto header = find_section(lines, sec)) {
        if (auto at = find_key(lines, *header, k)) {
            // Keep the key as the file spells it.
            lines[*at].raw = codepage::utf8_to_gb18030(lines[*at].name) + "=" + gbk_value;
        } else {
            size_t insert = *header + 1;
            for (size_t i = *header + 1; i < section_end(lines, *header); ++i)
                if (lines[i].type != Line::Blank)
                    insert = i + 1;
            Line entry;
            entry.raw = codepage::utf8_to_gb18030(k) + "=" + gbk_value;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert), std::move(entry));
        }
    } else {
        if (!lines.empty() && lines.back().type != Line::Blank)
            lines.emplace_back();
        Line h, entry;
        h.raw = "[" + codepage::utf8_to_gb18030(sec) + "]";
        entry.raw = codepage::utf8_to_gb18030(k) + "=" + gbk_value;
        lines.push_back(std::move(h));
        lines.push_back(std::move(entry));
    }

    std::string out;
    for (const auto& l : lines)
        out += l.raw + "\r\n";
    return fs::write_file_atomic(file, out);
}

std::string IniFile::read_path(std::string_view file, std::string_view section,
                               std::string_view key) const {
    std::string value = read_string(file, section, key, "", 0);
    return http::has_control_characters(value) ? std::string() : value;
}

}  // namespace xybox
