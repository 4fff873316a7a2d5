// SPDX-License-Identifier: GPL-3.0-or-later
#include "text_util.h"

#include <iconv.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace xybox::server {
namespace {

// Length of the valid UTF-8 sequence starting at i, or 0 when the bytes there are malformed.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    // The lead byte fixes the sequence length and its payload bits; the continuation bytes are
    // then folded into cp so that overlong and out-of-range forms can be refused after the loop.
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80)
        return 1;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start an overlong two-byte
    // form of an ASCII character, and 0xF5 and above fall to the else branch because they would
    // begin code points past U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed, so a truncated last character
    // makes is_valid_utf8 return false instead of reading past the end.
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        // Every continuation byte must match 10xxxxxx; the low six bits of each are shifted into
        // cp.
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong three- and four-byte forms and UTF-16 surrogates: E0 80 80 decodes to 0
    // (below 0x800) and ED A0 80 to 0xD800, so both give 0. Two-byte overlongs were already
    // excluded by the lead-byte range.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    return len;
}

// Single pass over a string_view with one cursor, pos_: each method advances pos_ only past what
// it accepts and reports failure as an empty optional or false, and the first failure ends the
// whole parse. Only a view is kept, so the text must outlive the reader.
class FlatJsonReader {
  public:
    explicit FlatJsonReader(std::string_view text) : s_(text) {}

    // A repeated key keeps its last value, because out[*key] overwrites the earlier one.
    std::optional<std::map<std::string, FlatJsonValue>> read_object_top() {
        std::map<std::string, FlatJsonValue> out;
        skip_ws();
        if (!eat('{'))
            return std::nullopt;
        skip_ws();
        if (eat('}'))
            return finish(out);
        while (true) {
            skip_ws();
            auto key = read_string();
            if (!key)
                return std::nullopt;
            skip_ws();
            if (!eat(':'))
                return std::nullopt;
            skip_ws();
            FlatJsonValue value;
            // peek yields '\0' at the end of the input, so a missing value falls through to
            // read_scalar and fails there.
            if (peek() == '{' || peek() == '[') {
                if (!read_container(value))
                    return std::nullopt;
            } else {
                auto scalar = read_scalar();
                if (!scalar)
                    return std::nullopt;
                value.text = *scalar;
            }
            out[*key] = std::move(value);
            skip_ws();
            if (eat(','))
                continue;
            if (eat('}'))
                return finish(out);
            return std::nullopt;
        }
    }

  private:
    // Whitespace may follow the closing brace, but anything else refuses the whole text, so "{} x"
    // gives nullopt.
    std::optional<std::map<std::string, FlatJsonValue>> finish(
        std::map<std::string, FlatJsonValue>& out) {
        skip_ws();
        if (pos_ != s_.size())
            return std::nullopt;
        return std::move(out);
    }

    // Members must be scalars: a nested '{' or '[' fails in read_scalar, since it is neither a
    // quote nor a word character. Array items are stored with an empty key and object members with
    // theirs, in the order written.
    bool read_container(FlatJsonValue& value) {
        value.is_container = true;
        bool object = peek() == '{';
        ++pos_;
        skip_ws();
        // An empty "{}" or "[]" still sets is_container, with no members.
        if (eat(object ? '}' : ']'))
            return true;
        while (true) {
            skip_ws();
            std::string key;
            if (object) {
                auto k = read_string();
                if (!k)
                    return false;
                key = *k;
                skip_ws();
                if (!eat(':'))
                    return false;
                skip_ws();
            }
            auto scalar = read_scalar();
            if (!scalar)
                return false;
            value.members.emplace_back(key, *scalar);
            skip_ws();
            if (eat(','))
                continue;
            // After a member only ',' or the matching closer may follow, so "[1}" fails here.
            return eat(object ? '}' : ']');
        }
    }

    // A bare word of letters, digits, '-', '+' and '.' is returned as written, without checking
    // that it is a valid number or literal, so true, 1e5 and abc all come back as their own text.
    std::optional<std::string> read_scalar() {
        if (peek() == '"')
            return read_string();
        size_t start = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                    s_[pos_] == '-' || s_[pos_] == '+' || s_[pos_] == '.')) {
            ++pos_;
        }
        if (start == pos_)
            return std::nullopt;
        std::string word(s_.substr(start, pos_ - start));
        // null becomes the empty string, so a caller cannot tell null from "".
        if (word == "null")
            return std::string();
        return word;
    }

    // The opening quote must be at pos_. A string with no closing quote, or one ending in a
    // backslash, gives nullopt.
    std::optional<std::string> read_string() {
        if (!eat('"'))
            return std::nullopt;
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"')
                return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size())
                return std::nullopt;
            char e = s_[pos_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    auto unit = read_hex4();
                    if (!unit)
                        return std::nullopt;
                    uint32_t cp = *unit;
                    if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
                        s_[pos_ + 1] == 'u') {
                        pos_ += 2;
                        auto low = read_hex4();
                        if (!low)
                            return std::nullopt;
                        if (*low >= 0xDC00 && *low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        }
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    out += e;
                    break;
            }
        }
        return std::nullopt;
    }

    // Exactly four hex digits, in either case; fewer bytes left or a non-hex digit gives nullopt.
    std::optional<uint32_t> read_hex4() {
        if (pos_ + 4 > s_.size())
            return std::nullopt;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(s_[pos_++]);
            if (h < 0)
                return std::nullopt;
            v = v * 16 + static_cast<uint32_t>(h);
        }
        return v;
    }

    // Writes the shortest UTF-8 form. cp never exceeds 0x10FFFF here, since read_hex4 gives at
    // most 0xFFFF and a joined pair at most 0x10FFFF.
    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Returning '\0' at the end lets callers compare against a character without a bounds check of
    // their own.
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    bool eat(char c) {
        // The bounds test keeps eat('\0') from succeeding at the end of the input.
        if (peek() != c || pos_ >= s_.size())
            return false;
        ++pos_;
        return true;
    }
    // Only these four JSON whitespace characters are skipped; \v and \f stop it.
    void skip_ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
            ++pos_;
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Empty text is valid. The scan moves one whole sequence at a time, and the first malformed one
// returns false.
bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t len = utf8_sequence_length(text, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

// Converts one character at a time so that a bad pair costs only its lead byte: on failure one
// U+FFFD is written and the scan restarts at the next byte, which may itself start a valid pair.
std::string cp936_to_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    struct Close {
        void operator()(void* cd) const {
            // iconv_open reports failure as (iconv_t)-1 rather than null, so the deleter must not
            // pass that value to iconv_close.
            if (cd != reinterpret_cast<void*>(-1))
                ::iconv_close(static_cast<iconv_t>(cd));
        }
    };
    // One handle per thread: opening iconv costs more than converting a form field.
    thread_local std::unique_ptr<void, Close> cd(::iconv_open("UTF-8", "CP936"));
    // If the converter could not be opened, every non-ASCII byte becomes U+FFFD while ASCII still
    // passes through.
    const bool usable = cd.get() != reinterpret_cast<void*>(-1);
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // 0x80 and 0xFF stand alone; every other byte from 0x81 leads a pair.
        size_t len = (c == 0x80 || c == 0xFF) ? 1 : 2;
        // The second slot is zero-filled when the text ends right after a lead byte; the size test
        // below then skips the conversion, so that case also gives U+FFFD.
        char in_buf[2] = {bytes[i], len == 2 && i + 1 < bytes.size() ? bytes[i + 1] : '\0'};
        char out_buf[8];
        char* in_ptr = in_buf;
        size_t in_left = len;
        char* out_ptr = out_buf;
        size_t out_left = sizeof out_buf;
        size_t r = static_cast<size_t>(-1);
        if (usable && i + len <= bytes.size()) {
            auto* handle = static_cast<iconv_t>(cd.get());
            ::iconv(handle, nullptr, nullptr, nullptr, nullptr);
            r = ::iconv(handle, &in_ptr, &in_left, &out_ptr, &out_left);
        }
        // A failed call, a pair only partly consumed, or a call that wrote nothing all count as no
        // character.
        if (r == static_cast<size_t>(-1) || in_left != 0 || out_left == sizeof out_buf) {
            out += kReplacement;
            ++i;
            continue;
        }
        out.append(out_buf, sizeof out_buf - out_left);
        i += len;
    }
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    char buf[8];
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
            continue;
        }
        size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    out += '"';
    return out;
}

// Works byte by byte; non-ASCII bytes pass unchanged, so UTF-8 sequences stay whole. The
// apostrophe is escaped as well, so the output also fits inside single-quoted attributes.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string percent_encode(std::string_view bytes) {
    // Each escaped byte takes its high and low nibble from this upper-case table: a blank becomes
    // %20, and the UTF-8 bytes C3 A9 become %C3%A9.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A '%' is decoded only when two hex digits follow it, so "%zz" or a '%' near the end stays
// literal. Form mode turns only a literal '+' into a blank: "%2B" still decodes to '+', because
// decoded bytes skip that check.
std::string percent_decode(std::string_view text, bool form) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int h = hex_value(text[i + 1]);
            int l = hex_value(text[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += (form && c == '+') ? ' ' : c;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    // The <= lets the segment after the last '&' be read. Empty segments, as in "a=1&&b=2" or
    // after a trailing '&', are skipped. Names and values are decoded separately, so %3D and %26
    // stay inside them as '=' and '&'.
    while (pos <= body.size()) {
        size_t amp = body.find('&', pos);
        if (amp == std::string_view::npos)
            amp = body.size();
        std::string_view pair = body.substr(pos, amp - pos);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(percent_decode(pair, true), std::string());
            } else {
                out.emplace_back(percent_decode(pair.substr(0, eq), true),
                                 percent_decode(pair.substr(eq + 1), true));
            }
        }
        pos = amp + 1;
    }
    return out;
}

// Empty text, or text made only of blanks, gives an empty view; otherwise the result views the
// same characters and is valid only while they live.
std::string_view trim_view(std::string_view text, std::string_view blanks) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string trim(std::string_view text) {
    return std::string(trim_view(text, kWhiteSpace));
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The limit of ten characters counts the sign: "-999999999" and "9999999999" pass, "10000000000"
// does not. "0" and "-0" pass; "", "-", "+1" and "1.0" fail.
bool is_plain_integer(std::string_view text) {
    size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (i >= text.size() || text.size() > 10)
        return false;
    // JSON writes no leading zeros: "007" as a number would spoil the whole answer.
    if (text[i] == '0' && i + 1 < text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// Lines are split on '\n' and then trimmed, which also removes a trailing '\r', so CRLF files read
// the same. A line without '=' is ignored, a repeated key keeps its last value, and only the first
// '=' splits, so a value may contain more of them.
std::map<std::string, std::string> parse_conf(std::string_view text) {
    std::map<std::string, std::string> out;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        std::string line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        out[to_lower(trim(std::string_view(line).substr(0, eq)))] =
            trim(std::string_view(line).substr(eq + 1));
    }
    return out;
}

std::optional<std::map<std::string, FlatJsonValue>> parse_flat_json_object(std::string_view text) {
    return FlatJsonReader(text).read_object_top();
}

}  // namespace xybox::server
