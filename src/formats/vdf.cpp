// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/vdf.h"

#include "util/text.h"

namespace xybox::vdf {
namespace {

// Recursive-descent reader in which each entry is a key followed by a text value or a braced block
// of entries. One Parser reads one text, and pos_ and the node count are shared by every level of
// the recursion.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    // An entry is appended only after it has been read in full. Any failure returns false straight
    // up, and parse then discards the whole tree.
    bool parse_block(Node& block, int depth, bool top) {
        for (;;) {
            Token key = next();
            if (key.kind == Kind::End)
                return top;  // the file may end only outside every block
            if (key.kind == Kind::Close)
                return !top;
            if (key.kind != Kind::Text)
                return false;
            // nodes_ counts every entry in the file rather than per block, so the cap bounds the
            // whole tree.
            if (++nodes_ > kVdfMaxNodes)
                return false;
            Node entry;
            entry.key = std::move(key.text);
            // Conditions between key and value are skipped, and one condition after a text value
            // is skipped too. A condition after a block is not skipped, so it is next read as a
            // key and the parse fails.
            Token value = next_skipping_condition();
            if (value.kind == Kind::Text) {
                entry.value = std::move(value.text);
                skip_condition();
            } else if (value.kind == Kind::Open) {
                if (depth + 1 > kVdfMaxDepth)
                    return false;
                entry.is_block = true;
                if (!parse_block(entry, depth + 1, false))
                    return false;
            } else {
                return false;
            }
            block.children.push_back(std::move(entry));
        }
    }

  private:
    enum class Kind { Text, Open, Close, Condition, End, Bad };
    struct Token {
        Kind kind = Kind::End;
        std::string text;
    };

    void skip_blanks_and_comments() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // A "//" comment runs to the newline, which the next pass skips as a blank.
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (pos_ < text_.size() && text_[pos_] != '\n')
                    ++pos_;
            } else {
                return;
            }
        }
    }

    Token next() {
        skip_blanks_and_comments();
        if (pos_ >= text_.size())
            return {Kind::End, {}};
        const char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            return {Kind::Open, {}};
        }
        if (c == '}') {
            ++pos_;
            return {Kind::Close, {}};
        }
        // The condition's text is thrown away and never evaluated, so entries are kept whatever
        // their condition; a "[" with no "]" is Bad and ends the parse.
        if (c == '[') {
            const size_t end = text_.find(']', pos_);
            if (end == std::string_view::npos)
                return {Kind::Bad, {}};
            pos_ = end + 1;
            return {Kind::Condition, {}};
        }
        if (c == '"')
            return quoted();
        // An unquoted word runs to the next blank, brace or quote.
        const size_t start = pos_;
        // A "[" or "//" inside a word stays part of it, so key[$X] and a//b are each one word.
        while (pos_ < text_.size()) {
            const char d = text_[pos_];
            if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == '{' || d == '}' || d == '"')
                break;
            ++pos_;
        }
        return {Kind::Text, std::string(text_.substr(start, pos_ - start))};
    }

    Token quoted() {
        ++pos_;  // the opening quote
        std::string out;
        while (pos_ < text_.size()) {
            // A backslash as the last character is copied as plain text, and the string then ends
            // unclosed as Bad.
            const char c = text_[pos_++];
            if (c == '"')
                return {Kind::Text, std::move(out)};
            if (c == '\\' && pos_ < text_.size()) {
                const char e = text_[pos_++];
                switch (e) {
                    case 'n':
                        out.push_back('\n');
                        break;
                    case 't':
                        out.push_back('\t');
                        break;
                    case '\\':
                    case '"':
                        out.push_back(e);
                        break;
                    default:  // not an escape Steam writes: kept as it stands
                        out.push_back('\\');
                        out.push_back(e);
                }
                continue;
            }
            out.push_back(c);
        }
        return {Kind::Bad, {}};  // no closing quote
    }

    Token next_skipping_condition() {
        Token t = next();
        while (t.kind == Kind::Condition)
            t = next();
        return t;
    }

    // A "[$WIN32]" condition after a value belongs to that value.
    void skip_condition() {
        // When no condition follows, pos_ goes back, so next() reads the blanks and comments
        // again. A "[" without "]" is restored too and then fails as Bad in next().
        const size_t saved = pos_;
        skip_blanks_and_comments();
        if (pos_ < text_.size() && text_[pos_] == '[') {
            const size_t end = text_.find(']', pos_);
            if (end != std::string_view::npos) {
                pos_ = end + 1;
                return;
            }
        }
        pos_ = saved;
    }

    std::string_view text_;
    size_t pos_ = 0;
    size_t nodes_ = 0;
};

}  // namespace

// Returns the first child in file order whose key matches by iequals_ascii, or nullptr when none
// does; a non-block node has no children and always gives nullptr.
const Node* Node::child(std::string_view wanted) const {
    for (const Node& c : children)
        if (iequals_ascii(c.key, wanted))
            return &c;
    return nullptr;
}

std::optional<Node> parse(std::string_view text) {
    // A byte-order mark is not part of the first key.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    // The root is a keyless block that holds the top-level entries; a failure anywhere gives
    // nullopt rather than a partial tree.
    Node root;
    root.is_block = true;
    Parser parser(text);
    if (!parser.parse_block(root, 0, true))
        return std::nullopt;
    return root;
}

}  // namespace xybox::vdf
