// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/json.h"

#include <cstdint>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/codepage.h"
#include "util/text.h"

namespace xybox {

// One node type serves every JSON kind, and the type decides which fields are in use: boolean for
// Bool, source for numbers and strings, items for arrays, and items with keys and index for
// objects. A node owns its children through items, so freeing a root frees its whole tree.
struct JsonNode {
    JsonType type = JsonType::Null;
    bool boolean = false;
    // Numbers and strings keep their text exactly as it stood in the answer (strings without the
    // quotes and still escaped): a version "1.50" must come back as "1.50", not as 1.5.
    std::u16string source;
    // Elements of an array, or members of an object in insertion order (keys parallel).
    std::vector<std::unique_ptr<JsonNode>> items;
    std::vector<std::u16string> keys;
    // Maps each member key to its position in items and keys. put_member keeps the three in step,
    // which is why object members are added only through it.
    std::unordered_map<std::u16string, size_t> index;

    JsonNode() = default;
    explicit JsonNode(JsonType t) : type(t) {}
    JsonNode(const JsonNode&) = delete;
    JsonNode& operator=(const JsonNode&) = delete;

    // A tree built by a long creating path can be far deeper than the parser allows; freeing
    // it by recursion would overflow the stack, so subtrees are unlinked onto a work list.
    ~JsonNode() {
        std::vector<std::unique_ptr<JsonNode>> pending = std::move(items);
        while (!pending.empty()) {
            // Each popped node hands its children to the work list before it is destroyed. Its own
            // destructor then finds items empty and returns at once, so the stack stays flat
            // however deep the tree is.
            std::unique_ptr<JsonNode> node = std::move(pending.back());
            pending.pop_back();
            for (auto& child : node->items)
                pending.push_back(std::move(child));
            node->items.clear();
        }
    }

    // Turns the node into a fresh one of type t. The swaps move the old value, subtree and member
    // index into the local node, which frees them through the loop above when it goes out of
    // scope. Because every field is swapped, nothing of the previous type survives; an array reset
    // to Object has no items left.
    void reset(JsonType t) {
        JsonNode empty(t);
        std::swap(type, empty.type);
        std::swap(boolean, empty.boolean);
        source.swap(empty.source);
        items.swap(empty.items);
        keys.swap(empty.keys);
        index.swap(empty.index);
    }

    // Exact lookup by the key as stored (UTF-16, case-sensitive). Returns nullptr when the key is
    // absent, and also on any node that is not an object, since only put_member fills the index
    // and reset empties it.
    JsonNode* member(const std::u16string& key) const {
        auto it = index.find(key);
        return it == index.end() ? nullptr : items[it->second].get();
    }

    // A repeated key replaces the earlier value in the earlier position.
    JsonNode* put_member(std::u16string key, std::unique_ptr<JsonNode> value) {
        // For a repeated key only the slot's value is replaced, and keys and index stay as they
        // are. For example, {"a":1,"b":2,"a":3} yields keys a, b with items 3, 2.
        auto it = index.find(key);
        if (it != index.end()) {
            items[it->second] = std::move(value);
            return items[it->second].get();
        }
        // The new key is recorded at the position the value is about to take; key and value are
        // then appended together so that keys[i] always names items[i].
        index.emplace(key, items.size());
        keys.push_back(std::move(key));
        items.push_back(std::move(value));
        return items.back().get();
    }
};

namespace {

std::u16string to_units(std::string_view utf8) {
    return codepage::to_utf16(until_nul(utf8), codepage::CodePage::Utf8);
}

std::string to_utf8(std::u16string_view units) {
    return codepage::from_utf16(units, codepage::CodePage::Utf8);
}

// The wide-character space test: the Unicode White_Space characters.
bool is_space(char16_t c) {
    // The tokeniser skips these between tokens and ends an unquoted word at them, so a no-break or
    // ideographic space separates tokens just as a blank does.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_digit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// Only these end an unquoted word; a quote or an opening bracket does not, so "true{" is a single
// word token.
bool ends_word(char16_t c) {
    return c == 0 || c == u',' || c == u':' || c == u']' || c == u'}' || is_space(c);
}

enum class Tok { ObjOpen, ObjClose, ArrOpen, ArrClose, Colon, Comma, String, Number, Word };

// Positions index the UTF-16 text in units. pos is what a parse error reports, while start and
// length cut out the token's text; for 'ab' at unit 4 they are pos 4, start 5, length 2.
struct Token {
    Tok kind;
    size_t pos;    // where the token starts (the quote of a string), in units
    size_t start;  // its text (a string's text without the quotes)
    size_t length;
};

// Splits the text into tokens in one pass and stops at the first NUL unit. Every unit that is
// neither space nor punctuation begins a string or a word, so tokenising itself never fails and
// all validation is left to the parser.
std::vector<Token> tokenise(const std::u16string& s) {
    std::vector<Token> tokens;
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        char16_t c = s[i];
        if (c == 0)
            break;
        if (is_space(c)) {
            ++i;
            continue;
        }
        Tok single;
        bool is_single = true;
        switch (c) {
            case u'{':
                single = Tok::ObjOpen;
                break;
            case u'}':
                single = Tok::ObjClose;
                break;
            case u'[':
                single = Tok::ArrOpen;
                break;
            case u']':
                single = Tok::ArrClose;
                break;
            case u':':
                single = Tok::Colon;
                break;
            case u',':
                single = Tok::Comma;
                break;
            default:
                is_single = false;
                break;
        }
        if (is_single) {
            tokens.push_back({single, i, i, 1});
            ++i;
            continue;
        }
        // A string opened by either quote closes only at the same quote. A backslash skips the
        // unit after it, so \" does not end the string; a backslash as the very last unit steps j
        // past n, which the unterminated case below also catches.
        if (c == u'"' || c == u'\'') {
            size_t j = i + 1;
            while (j < n && s[j] != c && s[j] != 0)
                j += (s[j] == u'\\') ? 2 : 1;
            if (j >= n) {
                // Unterminated: the string takes the rest of the text and nothing follows it.
                tokens.push_back({Tok::String, i, i + 1, n - (i + 1)});
                break;
            }
            tokens.push_back({Tok::String, i, i + 1, j - (i + 1)});
            i = j + 1;
            continue;
        }
        size_t j = i;
        while (j < n && !ends_word(s[j]))
            ++j;
        // Any word starting with a digit, a sign or E/e becomes a number token whatever follows,
        // and classify_number checks it later; a word starting with "." stays a Word.
        bool number = is_digit(c) || c == u'+' || c == u'-' || c == u'E' || c == u'e';
        tokens.push_back({number ? Tok::Number : Tok::Word, i, i, j - i});
        i = j;
    }
    return tokens;
}

// Validates a number token and tells a real from an integer. The order of the characters is not
// checked on purpose ("1-2" reads as a real): the box has always accepted what its server sends.
bool classify_number(std::u16string_view t, JsonType& type) {
    if (t.empty())
        return false;
    char16_t first = t[0];
    if (!is_digit(first) && first != u'+' && first != u'-' && first != u'.')
        return false;
    // Signs and dots are counted only after the first unit. Worked cases: "42" is Integer; "1.50"
    // has one dot and is Real; "1e-5" has one exponent and one sign and is Real; "-5" is Integer
    // because its leading sign is not counted; "1.2.3" has two dots and is refused.
    int dots = first == u'.' ? 1 : 0;
    int exps = 0;
    int signs = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        char16_t c = t[i];
        if (is_digit(c))
            continue;
        if (c == u'.') {
            ++dots;
        } else if (c == u'E' || c == u'e') {
            ++exps;
        } else if (c == u'+' || c == u'-') {
            ++signs;
        } else {
            return false;
        }
    }
    if (dots > 1 || exps > 1 || signs > 1)
        return false;
    type = (dots || exps || signs) ? JsonType::Real : JsonType::Integer;
    return true;
}

class Parser {
  public:
    Parser(const std::u16string& text, const std::vector<Token>& tokens, bool allow_bare_keys)
        : s_(text), tokens_(tokens), bare_keys_(allow_bare_keys) {}

    // Requires at least one token, which parse_utf8 checks first. A root container is filled in
    // place at depth 1; a root token that is no valid scalar leaves the root null, with a syntax
    // error at that token.
    void parse_root(JsonNode& root) {
        const Token& t = tokens_[0];
        k_ = 1;
        if (t.kind == Tok::ObjOpen || t.kind == Tok::ArrOpen) {
            root.reset(t.kind == Tok::ObjOpen ? JsonType::Object : JsonType::Array);
            parse_container(root, 1);
        } else if (!scalar(t, root)) {
            root.reset(JsonType::Null);
            fail(kJsonSyntax, t.pos);
        }
        // Whatever follows the root value is ignored.
    }

    int error() const { return error_; }
    // Token positions count UTF-16 units, and doubling them gives bytes: an error at unit 7 is
    // reported as 14.
    size_t error_position() const { return error_pos_ * 2; }

  private:
    // Records the error and returns false so that callers can write return fail(...). A failure
    // unwinds straight out of every level, so one parse records one error.
    bool fail(int code, size_t pos) {
        error_ = code;
        error_pos_ = pos;
        return false;
    }
    // Each loop handles running out of tokens. Before a key or an element it ends the container
    // successfully, so "[1," parses; anywhere else it is a syntax error placed at the end of the
    // text.
    bool at_end() const { return k_ >= tokens_.size(); }
    size_t end_pos() const { return s_.size(); }
    std::u16string text(const Token& t) const { return s_.substr(t.start, t.length); }

    // String, number and word values; false for anything else or an invalid one.
    bool scalar(const Token& t, JsonNode& node) const {
        // For a string the view is the text between the quotes, still escaped; get_text unescapes
        // it on reading.
        std::u16string_view view(s_.data() + t.start, t.length);
        switch (t.kind) {
            case Tok::String:
                node.reset(JsonType::String);
                node.source.assign(view);
                return true;
            case Tok::Number: {
                JsonType type;
                if (!classify_number(view, type))
                    return false;
                node.reset(type);
                node.source.assign(view);
                return true;
            }
            case Tok::Word:
                // Only the prefix is tested, so "trueish" reads as true and "nullx" as null;
                // view[0] tells true from false.
                if (view.starts_with(u"true") || view.starts_with(u"false")) {
                    node.reset(JsonType::Bool);
                    node.boolean = view[0] == u't';
                    return true;
                }
                if (view.starts_with(u"null")) {
                    node.reset(JsonType::Null);
                    return true;
                }
                return false;
            default:
                return false;
        }
    }

    bool parse_container(JsonNode& node, int depth) {
        return node.type == JsonType::Object ? parse_object(node, depth) : parse_array(node, depth);
    }

    // Parses one element or member value starting at the current token into `node`.
    bool parse_value(JsonNode& node, int depth) {
        // The depth check runs before reset, so a container refused for depth leaves the node
        // Null, and that is how callers tell it from a half-built container they keep. The root
        // counts as depth 1, so at most 512 containers nest.
        const Token& t = tokens_[k_];
        if (t.kind == Tok::ObjOpen || t.kind == Tok::ArrOpen) {
            if (depth >= kJsonMaxDepth)
                return fail(kJsonSyntax, t.pos);
            ++k_;
            node.reset(t.kind == Tok::ObjOpen ? JsonType::Object : JsonType::Array);
            return parse_container(node, depth + 1);
        }
        if (!scalar(t, node))
            return fail(kJsonSyntax, t.pos);
        ++k_;
        return true;
    }

    bool parse_object(JsonNode& object, int depth) {
        for (;;) {
            if (at_end())
                return true;
            const Token& key_token = tokens_[k_];
            if (key_token.kind == Tok::ObjClose) {
                ++k_;
                return true;
            }
            // With bare keys allowed, the text of any token becomes the key; a word abc, for
            // example, gives the key abc.
            if (key_token.kind != Tok::String && !bare_keys_)
                return fail(kJsonKeyNotString, key_token.pos);
            std::u16string key = text(key_token);
            ++k_;

            if (at_end())
                return fail(kJsonSyntax, end_pos());
            if (tokens_[k_].kind != Tok::Colon)
                return fail(kJsonSyntax, tokens_[k_].pos);
            ++k_;

            if (at_end())
                return fail(kJsonSyntax, end_pos());
            if (tokens_[k_].kind == Tok::ObjClose) {
                ++k_;
                return true;  // the pending key is dropped
            }
            auto value = std::make_unique<JsonNode>();
            const Token& value_token = tokens_[k_];
            bool container = value_token.kind == Tok::ObjOpen || value_token.kind == Tok::ArrOpen;
            bool ok = parse_value(*value, depth);
            // A nested container that failed half-way is kept as far as it was built.
            if (ok || (container && value->type != JsonType::Null))
                object.put_member(std::move(key), std::move(value));
            // The member is stored before the error is passed up, so a parse that fails deep
            // inside still leaves every enclosing member and element built up to that point.
            if (!ok)
                return false;

            if (at_end())
                return fail(kJsonSyntax, end_pos());
            // Consumes the separator. A comma followed by "}" ends the object on the next pass, so
            // a trailing comma is accepted.
            const Token& next = tokens_[k_++];
            if (next.kind == Tok::ObjClose)
                return true;
            if (next.kind != Tok::Comma)
                return fail(kJsonSyntax, next.pos);
        }
    }

    bool parse_array(JsonNode& array, int depth) {
        for (;;) {
            if (at_end())
                return true;
            const Token& t = tokens_[k_];
            if (t.kind == Tok::ArrClose) {
                ++k_;
                return true;
            }
            bool container = t.kind == Tok::ObjOpen || t.kind == Tok::ArrOpen;
            // Only value tokens may start an element; a stray ":" or ",", as in [,1], or a "}" is
            // a syntax error at that token.
            if (!container && t.kind != Tok::String && t.kind != Tok::Number && t.kind != Tok::Word)
                return fail(kJsonSyntax, t.pos);
            auto value = std::make_unique<JsonNode>();
            bool ok = parse_value(*value, depth);
            // Same rule as for object members: a scalar that fails is dropped, while a container
            // is kept as far as it was built.
            if (ok || (container && value->type != JsonType::Null))
                array.items.push_back(std::move(value));
            if (!ok)
                return false;

            if (at_end())
                return fail(kJsonSyntax, end_pos());
            const Token& next = tokens_[k_++];
            if (next.kind == Tok::ArrClose)
                return true;
            if (next.kind != Tok::Comma)
                return fail(kJsonSyntax, next.pos);
        }
    }

    // References: the text and the token list must outlive the parser, which parse_utf8 ensures by
    // holding both in locals while the parser runs.
    const std::u16string& s_;
    const std::vector<Token>& tokens_;
    bool bare_keys_;
    // Index of the next token to read; each parse step advances it past what it consumed.
    size_t k_ = 0;
    int error_ = kJsonOk;
    size_t error_pos_ = 0;
};

// One step of a path: a member key, or an index into an array (or into an object's members by
// position).
struct Segment {
    bool is_index = false;
    std::u16string key;
    int64_t index = 0;
};

// The index between brackets: an optional minus and decimal digits, read up to the first other
// character; no digits read as 0, an empty index as -1 (one past the end when creating).
int64_t read_index(std::u16string_view t) {
    if (t.empty())
        return -1;
    // Worked cases: "7" gives 7, "-3" gives -3, "2x" gives 2, and "abc" or "-" give 0.
    size_t i = 0;
    bool negative = false;
    if (t[0] == u'-') {
        negative = true;
        ++i;
    }
    // Once the value reaches 2^40 it stops growing, so value*10 plus a digit stays below 2^44 and
    // cannot overflow.
    int64_t value = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) {
        // Saturate: an index that large names nothing anyway.
        if (value < (int64_t{1} << 40))
            value = value * 10 + (t[i] - u'0');
    }
    return negative ? -value : value;
}

// list[2].name gives the key "list", the index 2 and the key "name"; a\.b gives the single key
// "a.b". Empty keys are dropped, so "a..b" and ".a" name the same members as "a.b" and "a". An
// empty path gives no segments, which means the root.
std::vector<Segment> split_path(std::u16string_view p) {
    std::vector<Segment> segments;
    std::u16string key;
    auto flush_key = [&] {
        if (!key.empty())
            segments.push_back({false, std::move(key), 0});
        key.clear();
    };
    size_t i = 0;
    while (i < p.size()) {
        char16_t c = p[i];
        // Only these four can be escaped; a backslash before any other character stays in the key
        // as written, so a\b is a three-unit key.
        if (c == u'\\' && i + 1 < p.size() &&
            (p[i + 1] == u'.' || p[i + 1] == u'[' || p[i + 1] == u']' || p[i + 1] == u'\\')) {
            key.push_back(p[i + 1]);
            i += 2;
        } else if (c == u'.') {
            flush_key();
            ++i;
        } else if (c == u'[') {
            flush_key();
            size_t close = p.find(u']', i + 1);
            // An unclosed bracket takes the rest of the path as its index; i then passes the end
            // and the loop stops.
            if (close == std::u16string_view::npos)
                close = p.size();
            segments.push_back({true, {}, read_index(p.substr(i + 1, close - (i + 1)))});
            i = close + 1;
        } else {
            key.push_back(c);
            ++i;
        }
    }
    flush_key();
    return segments;
}

// Read-only walk that returns nullptr as soon as a step does not match, and the root itself for an
// empty path. Negative indexes, including the -1 of "[]", never match here.
const JsonNode* find(const JsonNode* root, std::string_view path) {
    const JsonNode* node = root;
    for (const Segment& seg : split_path(to_units(path))) {
        if (node == nullptr)
            return nullptr;
        if (!seg.is_index) {
            node = node->type == JsonType::Object ? node->member(seg.key) : nullptr;
        } else if ((node->type == JsonType::Array || node->type == JsonType::Object) &&
                   seg.index >= 0 && static_cast<uint64_t>(seg.index) < node->items.size()) {
            node = node->items[static_cast<size_t>(seg.index)].get();
        } else {
            node = nullptr;
        }
    }
    return node;
}

// Padding an array up to a huge index would only exhaust memory: a creating path that asks for
// it is refused as a whole, and the padding of one path stays below a fixed number of nodes.
constexpr int64_t kMaxCreatedIndex = 4095;
constexpr size_t kMaxPaddingNodes = 4096;

std::u16string decode_escapes(std::u16string_view s, bool decode_unicode) {
    auto hex = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (c >= u'a' && c <= u'f')
            return c - u'a' + 10;
        if (c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        return -1;
    };
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char16_t c = s[i];
        if (c != u'\\' || i + 1 >= s.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        char16_t d = s[i + 1];
        switch (d) {
            case u'\\':
            case u'/':
            case u'"':
                out.push_back(d);
                break;
            case u'b':
                out.push_back(8);
                break;
            case u't':
                out.push_back(9);
                break;
            case u'n':
                out.push_back(10);
                break;
            case u'r':
                out.push_back(13);
                break;
            case u'f':
                out.push_back(12);
                break;
            default: {
                if (d == u'u' && decode_unicode && i + 6 <= s.size()) {
                    int value = 0;
                    bool ok = true;
                    // value may take in a -1 from a non-hex digit, but it is used only when all
                    // four digits were hex.
                    for (size_t k = i + 2; k < i + 6 && ok; ++k) {
                        int h = hex(s[k]);
                        ok = h >= 0;
                        value = value * 16 + h;
                    }
                    if (ok) {
                        // A NUL would end the text for every reader; it is dropped instead.
                        if (value != 0)
                            out.push_back(static_cast<char16_t>(value));
                        i += 6;
                        continue;
                    }
                }
                out.push_back(c);
                out.push_back(d);
                break;
            }
        }
        i += 2;
    }
    return out;
}

}  // namespace

JsonDocument::JsonDocument() = default;
JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&& other) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept = default;

void JsonDocument::clear(std::string_view path) {
    if (!root_)
        return;
    std::vector<Segment> segments = split_path(to_units(path));
    // Every index is checked before anything is created, so a path with an index below -1 or above
    // 4095 leaves the document untouched.
    for (const Segment& seg : segments)
        if (seg.is_index && (seg.index < -1 || seg.index > kMaxCreatedIndex))
            return;
    try {
        JsonNode* node = root_.get();
        size_t padded = 0;
        // A step that meets the wrong type replaces the node and discards what was there: a key
        // step turns a non-object into an empty object, an index step turns a non-array into an
        // empty array. Keys are moved into put_member, which is why the loop takes the segments by
        // non-const reference. On {}, "a[1]" creates a as [null,null], and "[]" appends one
        // element.
        for (Segment& seg : segments) {
            if (!seg.is_index) {
                if (node->type != JsonType::Object)
                    node->reset(JsonType::Object);
                JsonNode* found = node->member(seg.key);
                node = found ? found
                             : node->put_member(std::move(seg.key), std::make_unique<JsonNode>());
                continue;
            }
            if (node->type != JsonType::Array)
                node->reset(JsonType::Array);
            size_t at = seg.index < 0 ? node->items.size() : static_cast<size_t>(seg.index);
            if (at >= node->items.size()) {
                // padded sums the elements added over the whole path. "[4095][0]" adds 4096 and
                // then 1; the second step exceeds 4096 and returns, leaving the first array padded
                // and its last element turned into an empty array.
                padded += at + 1 - node->items.size();
                if (padded > kMaxPaddingNodes)
                    return;
            }
            while (node->items.size() <= at)
                node->items.push_back(std::make_unique<JsonNode>());
            node = node->items[at].get();
        }
        // reset also frees whatever subtree the last node held.
        node->reset(JsonType::Null);
    } catch (const std::bad_alloc&) {
        // Out of memory: the path is left as far as it was created.
    }
}

bool JsonDocument::parse_utf8(std::string_view text, bool allow_bare_keys) {
    try {
        // A handle without a document first gets an empty object, so parsing works again after
        // release; this happens even when the text below turns out to be empty.
        if (!root_)
            root_ = std::make_unique<JsonNode>(JsonType::Object);
        std::u16string units = to_units(text);
        std::vector<Token> tokens = tokenise(units);
        // No tokens (an empty or blank text, or one starting with NUL): the parse fails before the
        // root is touched, so the previous document survives.
        if (tokens.empty()) {
            last_error_ = kJsonSyntax;
            last_error_position_ = 0;
            return false;
        }
        // The root is emptied only once tokens exist; from here on, a failure keeps whatever the
        // parser built.
        root_->reset(JsonType::Null);
        Parser parser(units, tokens, allow_bare_keys);
        parser.parse_root(*root_);
        last_error_ = parser.error();
        last_error_position_ = last_error_ == kJsonOk ? 0 : parser.error_position();
    } catch (const std::bad_alloc&) {
        // On allocation failure the root keeps whatever was built before it.
        last_error_ = kJsonNoMemory;
        last_error_position_ = 0;
    }
    return last_error_ == kJsonOk;
}

std::string JsonDocument::get_text(std::string_view path, bool decode_unicode) const {
    const JsonNode* node = find(root_.get(), path);
    if (node == nullptr)
        return {};
    switch (node->type) {
        case JsonType::Bool:
            return node->boolean ? "true" : "false";
        case JsonType::Real:
        case JsonType::Integer:
            return to_utf8(node->source);
        case JsonType::String:
            return to_utf8(decode_escapes(node->source, decode_unicode));
        default:
            return {};
    }
}

int JsonDocument::type_at(std::string_view path) const {
    const JsonNode* node = find(root_.get(), path);
    // The cast yields the JsonType codes 0 to 6, leaving -1 free to mean no such path, including
    // any path on a released handle.
    return node ? static_cast<int>(node->type) : -1;
}

void JsonDocument::release() {
    // Frees the tree through ~JsonNode's work list. has_document then reports false, and clear
    // does nothing until parse_utf8 creates a new root.
    root_.reset();
}

}  // namespace xybox
