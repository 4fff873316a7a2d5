// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/registry.h"

#include <iterator>
#include <optional>
#include <vector>

#include "platform/fs.h"
#include "util/codepage.h"
#include "util/text.h"

namespace xybox::registry {
namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Reads an escaped string from `s` at `pos` up to the unescaped `end` character, which is
// consumed. Escapes as the registry files write them: "\\" and "\<end>" style quoting of any
// character, C escapes, "\ooo" octal and "\x####" UTF-16 code units. Bytes outside ASCII are
// UTF-8. nullopt when the string does not end on this line or an escape is cut off.
std::optional<std::u16string> read_escaped(std::string_view s, size_t& pos, char end) {
    std::u16string out;
    std::string raw;  // pending run of plain bytes
    auto flush = [&] {
        if (!raw.empty()) {
            out += codepage::to_utf16(raw, codepage::CodePage::Utf8);
            raw.clear();
        }
    };
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == end) {
            flush();
            return out;
        }
        if (c != '\\') {
            raw += c;
            continue;
        }
        if (pos >= s.size())
            return std::nullopt;
        flush();
        char e = s[pos++];
        switch (e) {
            case 'a':
                out += u'\a';
                break;
            case 'b':
                out += u'\b';
                break;
            case 'e':
                out += char16_t{27};
                break;
            case 'f':
                out += u'\f';
                break;
            case 'n':
                out += u'\n';
                break;
            case 'r':
                out += u'\r';
                break;
            case 't':
                out += u'\t';
                break;
            case 'v':
                out += u'\v';
                break;
            case 'x': {
                if (pos >= s.size() || !is_hex(s[pos])) {
                    out += u'x';
                    break;
                }
                unsigned v = 0;
                for (int i = 0; i < 4 && pos < s.size() && is_hex(s[pos]); ++i)
                    v = v * 16 + static_cast<unsigned>(hex_value(s[pos++]));
                out += static_cast<char16_t>(v);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    unsigned v = static_cast<unsigned>(e - '0');
                    for (int i = 0; i < 2 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; ++i)
                        v = v * 8 + static_cast<unsigned>(s[pos++] - '0');
                    out += static_cast<char16_t>(v);
                } else if (static_cast<unsigned char>(e) < 0x80) {
                    out += static_cast<char16_t>(e);
                } else {
                    raw += e;  // an escaped byte of a UTF-8 sequence: keep the sequence whole
                }
        }
    }
    return std::nullopt;
}

std::string to_text(std::u16string units) {
    // Callers of the registry see a string up to its first NUL, as the Windows API hands it.
    if (auto nul = units.find(u'\0'); nul != std::u16string::npos)
        units.resize(nul);
    return codepage::from_utf16(units, codepage::CodePage::Utf8);
}

// The lines of the file. A last line without its line break is dropped: the file was cut off
// there (a write in progress, a full disk), and its text may be a shorter value than was written.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
        std::string_view l = text.substr(pos, nl - pos);
        if (l.ends_with('\r'))
            l.remove_suffix(1);
        lines.push_back(l);
    }
    return lines;
}

// "hex(2):41,00,42,00,\" with continuation lines; the bytes of a UTF-16LE string.
std::string read_hex_string(std::string_view first, const std::vector<std::string_view>& lines,
                            size_t next) {
    std::string joined;
    std::string_view part = trim_end(first, kSpacesTabs);
    for (;;) {
        bool more = part.ends_with('\\');
        if (more)
            part.remove_suffix(1);
        joined += part;
        if (!more)
            break;
        if (next >= lines.size())
            return {};  // the file ends inside the value
        part = trim(lines[next++], kSpacesTabs);
    }
    std::u16string units;
    std::string bytes;
    size_t pos = 0;
    while (pos <= joined.size()) {
        size_t comma = joined.find(',', pos);
        if (comma == std::string::npos)
            comma = joined.size();
        std::string_view tok = trim(std::string_view(joined).substr(pos, comma - pos), kSpacesTabs);
        pos = comma + 1;
        if (tok.empty())
            continue;
        if (tok.size() != 2 || !is_hex(tok[0]) || !is_hex(tok[1]))
            return {};
        bytes += static_cast<char>(hex_value(tok[0]) * 16 + hex_value(tok[1]));
    }
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return to_text(std::move(units));
}

std::string read_value(std::string_view data, const std::vector<std::string_view>& lines,
                       size_t next) {
    data = trim_start(data, kSpacesTabs);
    for (std::string_view prefix : {"str(1):", "str(2):"})
        if (data.starts_with(prefix)) {
            data.remove_prefix(prefix.size());
            break;
        }
    if (data.starts_with('"')) {
        size_t pos = 1;
        auto s = read_escaped(data, pos, '"');
        return s ? to_text(std::move(*s)) : std::string();
    }
    for (std::string_view prefix : {"hex(1):", "hex(2):"})
        if (data.starts_with(prefix))
            return read_hex_string(data.substr(prefix.size()), lines, next);
    return {};  // a number, binary data, a multi-string: not a string value
}

std::string strip_separators(std::string_view key) {
    while (!key.empty() && key.front() == '\\')
        key.remove_prefix(1);
    while (!key.empty() && key.back() == '\\')
        key.remove_suffix(1);
    return std::string(key);
}

}  // namespace

std::string read_string_from_text(std::string_view reg_text, std::string_view key,
                                  std::string_view name) {
    const std::string want_key = strip_separators(key);
    const std::string_view want_name = name == "@" ? std::string_view() : name;
    const auto lines = split_lines(reg_text);
    bool in_key = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = trim_start(lines[i], kSpacesTabs);
        if (line.starts_with('[')) {
            if (in_key)
                return {};  // the key's values ended without the one asked for
            size_t pos = 1;
            auto k = read_escaped(line, pos, ']');
            in_key = k && iequals_ascii(strip_separators(to_text(std::move(*k))), want_key);
            continue;
        }
        if (!in_key)
            continue;
        std::string value_name;
        size_t pos;
        if (line.starts_with("@=")) {
            pos = 1;
        } else if (line.starts_with('"')) {
            pos = 1;
            auto n = read_escaped(line, pos, '"');
            if (!n)
                continue;
            value_name = to_text(std::move(*n));
            std::string_view rest = trim_start(line.substr(pos), kSpacesTabs);
            if (!rest.starts_with('='))
                continue;
            pos = line.size() - rest.size();
        } else {
            continue;
        }
        if (!iequals_ascii(value_name, want_name))
            continue;
        return read_value(line.substr(pos + 1), lines, i + 1);
    }
    return {};
}

std::string read_string(Root root, std::string_view key, std::string_view name) {
    return read_string_in(fs::wine_prefix(), root, key, name);
}

std::string read_string_in(const std::string& host_prefix_dir, Root root, std::string_view key,
                           std::string_view name) {
    std::string file = host_prefix_dir + (root == Root::CurrentUser ? "/user.reg" : "/system.reg");
    std::optional<std::string> text = fs::read_host_file(file, fs::FileKind::Registry);
    if (!text)
        return {};
    return read_string_from_text(*text, key, name);
}

}  // namespace xybox::registry
