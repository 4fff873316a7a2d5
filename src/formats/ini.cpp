// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/ini.h"

#include "util/codepage.h"
#include "util/text.h"

namespace xybox::ini {
namespace {

// Either a CR or an LF counts, since parse splits on LF and strips a trailing CR.
bool has_line_break(std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

// Exact compares the bytes; otherwise case is ignored for ASCII letters only.
bool same_name(std::string_view a, std::string_view b, Names names) {
    return names == Names::Exact ? a == b : iequals_ascii(a, b);
}

}  // namespace

// The bytes are kept untouched in raw, so bytes() writes an unchanged line back exactly as read.
// Name and value come from the trimmed UTF-8 conversion of the GB18030 text. A "[" line without
// "]" becomes an entry, and a line without "=" is an entry with an empty value. Example: "  Key =
// a=b " gives name "Key" and value "a=b", split at the first "=".
Document::Line Document::parse_line(std::string raw, bool first) {
    Line line;
    std::string_view bytes = raw;
    if (first && bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);  // an editor's BOM
    std::string utf8 = codepage::gb18030_to_utf8(bytes);
    std::string_view t = trim(utf8, kSpacesTabs);
    line.raw = std::move(raw);
    if (t.empty())
        return line;
    if (t.front() == '[') {
        size_t close = t.find(']');
        if (close != std::string_view::npos) {
            line.type = Line::Section;
            line.name = std::string(trim(t.substr(1, close - 1), kSpacesTabs));
            return line;
        }
    }
    line.type = Line::Entry;
    size_t eq = t.find('=');
    line.name = std::string(trim(t.substr(0, eq), kSpacesTabs));
    if (eq != std::string_view::npos)
        line.value = std::string(trim(t.substr(eq + 1), kSpacesTabs));
    return line;
}

// Lines are split on LF and lose one trailing CR each. A final newline adds no empty line:
// "a\r\nb\r\n" gives two lines, and empty data gives none.
Document Document::parse(std::string_view data) {
    Document doc;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        size_t end = nl == std::string_view::npos ? data.size() : nl;
        std::string_view l = data.substr(pos, end - pos);
        if (l.ends_with('\r'))
            l.remove_suffix(1);
        doc.lines_.push_back(parse_line(std::string(l), doc.lines_.empty()));
        pos = nl == std::string_view::npos ? data.size() : nl + 1;
    }
    return doc;
}

// Index of the first "[section]" line matching, or nullopt.
std::optional<size_t> Document::find_section(std::string_view section, Names names) const {
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].type == Line::Section && same_name(lines_[i].name, section, names))
            return i;
    return std::nullopt;
}

// Index one past the last line of the section starting at `header`.
size_t Document::section_end(size_t header) const {
    // The section runs until the next header or the end of the document. Entries above the first
    // header belong to no section, so no lookup reaches them.
    size_t i = header + 1;
    while (i < lines_.size() && lines_[i].type != Line::Section)
        ++i;
    return i;
}

// Keys are always matched case-insensitively, whatever Names the section was found with. Only the
// given section is searched, and the first match wins.
std::optional<size_t> Document::find_key(size_t header, std::string_view key) const {
    size_t end = section_end(header);
    for (size_t i = header + 1; i < end; ++i)
        if (lines_[i].type == Line::Entry && iequals_ascii(lines_[i].name, key))
            return i;
    return std::nullopt;
}

// Only the first matching section is searched, so a key that appears only in a later duplicate of
// it reads as absent.
std::optional<std::string> Document::value(std::string_view section, std::string_view key,
                                           Names names) const {
    if (auto header = find_section(trim(section, kSpacesTabs), names))
        if (auto k = find_key(*header, trim(key, kSpacesTabs)))
            return lines_[*k].value;
    return std::nullopt;
}

bool Document::set(std::string_view section, std::string_view key, std::string_view value) {
    std::string_view sec = trim(section, kSpacesTabs), k = trim(key, kSpacesTabs);
    // A name or value that would end the line, or a key that reads back as another thing, would
    // corrupt the file for every later read; refuse it instead.
    if (sec.empty() || k.empty() || has_line_break(section) || has_line_break(key) ||
        has_line_break(value) || sec.find(']') != std::string_view::npos ||
        k.find('=') != std::string_view::npos || k.front() == '[')
        return false;

    // The file stores GB18030, so the value is converted once here. Sections are looked up
    // ignoring case, as in value() by default.
    std::string gbk_value = codepage::utf8_to_gb18030(value);
    if (auto header = find_section(sec, Names::IgnoreCase)) {
        if (auto at = find_key(*header, k)) {
            // Keep the key as the file spells it.
            lines_[*at].raw = codepage::utf8_to_gb18030(lines_[*at].name) + "=" + gbk_value;
        } else {
            // The new key goes after the last non-blank line of the section, so the blank lines
            // separating it from the next section stay below the key. In an empty section insert
            // stays just below the header.
            size_t insert = *header + 1;
            for (size_t i = *header + 1; i < section_end(*header); ++i)
                if (lines_[i].type != Line::Blank)
                    insert = i + 1;
            Line entry = parse_line(codepage::utf8_to_gb18030(k) + "=" + gbk_value, false);
            lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert), std::move(entry));
        }
    } else {
        // An empty line is added to separate the new section from the last line, unless that line
        // is blank already.
        if (!lines_.empty() && lines_.back().type != Line::Blank)
            lines_.emplace_back();
        append_section(sec, {{std::string(k), std::string(value)}});
    }
    return true;
}

// The loop repeats the search after each removal, so every section of that name goes, from its
// header to the line before the next header.
bool Document::remove_sections(std::string_view section, Names names) {
    bool removed = false;
    while (auto header = find_section(trim(section, kSpacesTabs), names)) {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*header),
                     lines_.begin() + static_cast<std::ptrdiff_t>(section_end(*header)));
        removed = true;
    }
    return removed;
}

void Document::append_section(std::string_view section,
                              const std::vector<std::pair<std::string, std::string>>& entries) {
    lines_.push_back(parse_line("[" + codepage::utf8_to_gb18030(section) + "]", false));
    for (const auto& [key, value] : entries)
        lines_.push_back(parse_line(
            codepage::utf8_to_gb18030(key) + "=" + codepage::utf8_to_gb18030(value), false));
}

// Every line ends in CRLF, including the last, so a file read with LF endings is written back with
// CRLF.
std::string Document::bytes() const {
    std::string out;
    for (const Line& l : lines_)
        out += l.raw + "\r\n";
    return out;
}

}  // namespace xybox::ini
