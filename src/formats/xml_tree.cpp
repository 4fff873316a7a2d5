// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml_tree.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>

#include "util/codepage.h"
#include "util/text.h"

namespace xybox {
namespace {

// Only "utf-8" or "utf8", in any letter case, count as UTF-8. An empty name, such as a declaration
// without an encoding attribute, therefore selects GB18030. Both loading and serialize decide the
// byte encoding through this one test.
bool is_utf8_name(std::string_view encoding) {
    std::string e = ascii_lower(encoding);
    return e == "utf-8" || e == "utf8";
}

// Zero, UTF-16 surrogate values and anything past U+10FFFF become U+FFFD, so a numeric reference
// never yields invalid UTF-8. For example, 0x7B gives one byte, and 0x4E2D gives E4 B8 AD through
// the three-byte branch.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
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

// "&#123;" or "&#x7B;" at the start of `s`: the code point and the length, or 0 length.
std::pair<std::uint32_t, size_t> numeric_reference(std::string_view s) {
    // The shortest complete reference, "&#1;", has four characters. The size test also makes
    // reading s[2] below in bounds.
    if (s.size() < 4 || s[0] != '&' || s[1] != '#')
        return {0, 0};
    size_t i = 2;
    int base = 10;
    if (s[i] == 'x' || s[i] == 'X') {
        base = 16;
        ++i;
    }
    std::uint32_t value = 0;
    size_t digits = 0;
    // At most 8 digits are read, so the value cannot overflow uint32 in either base. A ninth digit
    // ends the loop without a ';' following, which refuses the whole reference and leaves it as
    // written.
    for (; i < s.size() && digits < 8; ++i, ++digits) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    }
    // For example, "&#x7B;" reads the digits 7 and B into 0x7B, stops at index 5 on ';' and
    // returns length 6. "&#;" and "&#x;" read no digits and are refused.
    if (digits == 0 || i >= s.size() || s[i] != ';')
        return {0, 0};
    return {value, i + 1};
}

// utf8 must be settled before convert runs, because every name, attribute and text goes through
// decode.
struct Loader {
    bool utf8 = false;

    std::string decode(std::string_view bytes) const {
        return utf8 ? codepage::sanitize_utf8(bytes) : codepage::gb18030_to_utf8(bytes);
    }

    // The root is converted at depth 1, so a file may nest kMaxDepth elements. One level deeper
    // makes the whole conversion fail, and no partial tree is kept. Comments and processing
    // instructions are dropped. All text pieces of an element, including text between its
    // children, are joined into one text.
    bool convert(const pugi::xml_node& node, XmlElement& out, int depth) const {
        if (depth > XmlTree::kMaxDepth)
            return false;
        out.name = decode(node.name());
        for (const pugi::xml_attribute& a : node.attributes())
            out.attributes.emplace_back(decode(a.name()), xml_unescape(decode(a.value())));
        for (const pugi::xml_node& child : node.children()) {
            switch (child.type()) {
                case pugi::node_element:
                    // The reference taken by back() stays valid, because the recursion changes
                    // only that child's own vectors and never out.children.
                    out.children.emplace_back();
                    if (!convert(child, out.children.back(), depth + 1))
                        return false;
                    break;
                case pugi::node_pcdata:
                    // Entities are decoded here, after decode, so numeric references append UTF-8
                    // to text that is already UTF-8.
                    out.text += xml_unescape(decode(child.value()));
                    break;
                case pugi::node_cdata:
                    // CDATA content is not unescaped. The flag makes write_element put the joined
                    // text back inside a CDATA section.
                    out.text += decode(child.value());
                    out.cdata = true;
                    break;
                default:
                    break;
            }
        }
        return true;
    }
};

// Each element starts with CR LF and one TAB per depth, so the root starts on the line after the
// declaration and nothing follows the root's end tag. Names are written as stored, while attribute
// values and plain text are escaped.
void write_element(std::string& out, const XmlElement& e, int depth) {
    out += "\r\n";
    out.append(static_cast<size_t>(depth), '\t');
    out += '<';
    out += e.name;
    for (const auto& [name, value] : e.attributes) {
        out += ' ';
        out += name;
        out += "=\"";
        append_escaped(out, value);
        out += '"';
    }
    if (e.text.empty() && e.children.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    if (e.cdata) {
        out += "<![CDATA[";
        out += e.text;
        out += "]]>";
    } else {
        append_escaped(out, e.text);
    }
    // Only an element with children gets its end tag on a line of its own. A text-only element
    // closes on the same line as its text.
    if (!e.children.empty()) {
        for (const XmlElement& c : e.children)
            write_element(out, c, depth + 1);
        out += "\r\n";
        out.append(static_cast<size_t>(depth), '\t');
    }
    out += "</";
    out += e.name;
    out += '>';
}

// "@N" with N >= 1 written in decimal digits; 0 for anything else.
size_t child_index(std::string_view segment) {
    // The size limit allows at most 9 digits, which keeps n within size_t. "@0" and a lone "@"
    // give 0, so find looks them up as names. "@12" gives 12.
    if (segment.size() < 2 || segment[0] != '@' || segment.size() > 10)
        return 0;
    size_t n = 0;
    for (char c : segment.substr(1)) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    return n;
}

}  // namespace

// Runs without special characters are appended in one piece. For example, "a<b" appends "a" and
// "&lt;" at i=1 and sets plain to 2, then the tail appends "b".
void append_escaped(std::string& out, std::string_view text) {
    size_t plain = 0;  // start of the run of characters copied as they are
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&quot;";
                break;
            case '\'':
                entity = "&apos;";
                break;
            default:
                continue;
        }
        out.append(text.substr(plain, i - plain));
        out += entity;
        plain = i + 1;
    }
    out.append(text.substr(plain));
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

// A single pass, so "&amp;lt;" becomes "&lt;", not "<". "&quote;" never matches "&quot;", because
// its sixth character is 'e', not ';'. An unknown entity such as "&nbsp;" has its '&' copied, and
// scanning resumes at the next character.
std::string xml_unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},
        {"&quot;", '"'}, {"&apos;", '\''}, {"&quote;", '"'},
    };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            // Most texts hold no entity at all: copy up to the next one in one go.
            const size_t amp = std::min(text.find('&', i), text.size());
            out.append(text.substr(i, amp - i));
            i = amp;
            continue;
        }
        std::string_view rest = text.substr(i);
        bool done = false;
        for (const auto& [entity, c] : kEntities) {
            if (rest.substr(0, entity.size()) == entity) {
                out += c;
                i += entity.size();
                done = true;
                break;
            }
        }
        if (done)
            continue;
        auto [cp, len] = numeric_reference(rest);
        if (len > 0) {
            append_utf8(out, cp);
            i += len;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Replaces any document held with a lone root that has no attributes, text or children.
void XmlTree::xml_new(std::string_view root_name) {
    root_ = std::make_unique<XmlElement>();
    root_->name = std::string(root_name);
}

// The old document is dropped first, so every failed load leaves none.
bool XmlTree::xml_load_bytes(std::string_view bytes) {
    root_.reset();
    Loader loader;
    pugi::xml_encoding encoding = pugi::encoding_utf8;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
        loader.utf8 = true;
    } else if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") {
        encoding = pugi::encoding_auto;  // pugixml hands UTF-16 over as UTF-8
        loader.utf8 = true;
    }
    // No entity or line-end processing by the parser: texts are kept exactly as written and the
    // entities are decoded here, including the misspelt one pugixml does not know.
    const unsigned flags =
        pugi::parse_cdata | pugi::parse_declaration | pugi::parse_ws_pcdata_single;
    pugi::xml_document doc;
    if (!doc.load_buffer(bytes.data(), bytes.size(), flags, encoding))
        return false;
    // parse_declaration keeps the declaration as the first node. Without one, or without an
    // encoding attribute, the text is read as GB18030.
    if (!loader.utf8) {
        pugi::xml_node decl = doc.first_child();
        if (decl.type() == pugi::node_declaration)
            loader.utf8 = is_utf8_name(decl.attribute("encoding").value());
    }
    pugi::xml_node element = doc.document_element();
    if (!element)
        return false;
    auto root = std::make_unique<XmlElement>();
    if (!loader.convert(element, *root, 1))
        return false;
    // The tree is stored only after the whole conversion succeeded.
    root_ = std::move(root);
    return true;
}

// The output is built in UTF-8 and then converted as a whole, declaration included. Any name other
// than the two UTF-8 spellings, "windows-1252" for example, still gets GB18030 bytes under that
// name.
std::string XmlTree::serialize(std::string_view encoding) const {
    if (!root_)
        return {};
    std::string name = encoding.empty() ? std::string("gb18030") : std::string(encoding);
    std::string out = "<?xml version=\"1.0\" encoding=\"" + name + "\"?>";
    write_element(out, *root_, 0);
    return is_utf8_name(name) ? out : codepage::utf8_to_gb18030(out);
}

void XmlTree::xml_discard() {
    root_.reset();
}

// up and at track the parent and position of the element reached. For a path naming only the root,
// they stay nullptr and 0, which xml_remove takes to mean the whole document. For example,
// "Cfg/@2/Name" takes the root's second child and then its first child named Name. A trailing "/"
// adds an empty segment, which matches only a child with an empty name.
XmlElement* XmlTree::find(std::string_view path, XmlElement** parent, size_t* index) const {
    if (!root_)
        return nullptr;
    XmlElement* cur = nullptr;
    XmlElement* up = nullptr;
    size_t at = 0;
    size_t i = 0;
    bool first = true;
    while (true) {
        size_t slash = path.find('/', i);
        std::string_view segment =
            path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (first) {
            if (segment != root_->name && segment != "@1")
                return nullptr;
            cur = root_.get();
            first = false;
        } else {
            size_t n = child_index(segment);
            XmlElement* next = nullptr;
            if (n >= 1) {
                if (n <= cur->children.size()) {
                    next = &cur->children[n - 1];
                    at = n - 1;
                }
            } else {
                for (size_t k = 0; k < cur->children.size(); ++k) {
                    if (cur->children[k].name == segment) {
                        next = &cur->children[k];
                        at = k;
                        break;
                    }
                }
            }
            if (next == nullptr)
                return nullptr;
            up = cur;
            cur = next;
        }
        if (slash == std::string_view::npos)
            break;
        i = slash + 1;
    }
    if (parent != nullptr)
        *parent = up;
    if (index != nullptr)
        *index = at;
    return cur;
}

// Counts child elements only. Text and dropped nodes are not counted.
std::optional<int> XmlTree::xml_child_count(std::string_view path) const {
    const XmlElement* e = find(path);
    if (e == nullptr)
        return std::nullopt;
    return static_cast<int>(e->children.size());
}

// For an element with children, this is the joined text of all its text pieces.
std::optional<std::string> XmlTree::xml_get_value(std::string_view path) const {
    const XmlElement* e = find(path);
    if (e == nullptr)
        return std::nullopt;
    return e->text;
}

// Names are not checked and duplicates are allowed. A name segment finds the first match, so a
// later duplicate is reachable only through "@N".
bool XmlTree::xml_add_child(std::string_view path, std::string_view name, std::string_view text) {
    XmlElement* e = find(path);
    if (e == nullptr)
        return false;
    XmlElement child;
    child.name = std::string(name);
    child.text = std::string(text);
    e->children.push_back(std::move(child));
    return true;
}

bool XmlTree::xml_add_element(std::string_view path, XmlElement element) {
    XmlElement* e = find(path);
    if (e == nullptr)
        return false;
    e->children.push_back(std::move(element));
    return true;
}

// Erasing shifts the later siblings down, so an "@N" path now addresses the next element, and
// pointers into the parent's children no longer hold.
bool XmlTree::xml_remove(std::string_view path) {
    XmlElement* parent = nullptr;
    size_t index = 0;
    XmlElement* e = find(path, &parent, &index);
    if (e == nullptr)
        return false;
    if (parent == nullptr) {
        root_.reset();
    } else {
        parent->children.erase(parent->children.begin() + static_cast<long>(index));
    }
    return true;
}

// Clearing cdata makes the new text be written escaped. Children and attributes stay as they are.
bool XmlTree::xml_set_value(std::string_view path, std::string_view text) {
    XmlElement* e = find(path);
    if (e == nullptr)
        return false;
    e->text = std::string(text);
    e->cdata = false;
    return true;
}

}  // namespace xybox
