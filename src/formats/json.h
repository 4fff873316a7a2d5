// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box's own JSON reader for the server's answers. Its accepted grammar is deliberately lax
// (single-quoted strings, trailing commas, words after the root value, "nullx" reads as null)
// because the box must read exactly the answers its server has always sent.
//
// Values are read by dotted paths: "data.app.version", "list[2].name"; a backslash makes ".",
// "[", "]" or another backslash part of a key ("a\.b" is the key "a.b"). An index on an object
// picks its member by insertion order. Strings keep their source text and are unescaped on
// reading; "\u" escapes are decoded only when asked, so a plain get_text hands them back as
// their six characters.
//
// Paths and results are UTF-8; inside, strings are UTF-16 as parsed.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace xybox {

enum class JsonType : int {
    Null = 0,
    Real = 1,
    Integer = 2,
    Bool = 3,
    String = 4,
    Array = 5,
    Object = 6,
};

// Result codes of a parse.
enum JsonError : int {
    kJsonOk = 0,
    kJsonNoMemory = -3,
    kJsonKeyNotString = -4,  // an object key that is not a quoted string (bare keys not allowed)
    kJsonSyntax = -6,        // also an empty text and nesting deeper than kJsonMaxDepth
};

// No answer of the box server nests anywhere near this deep; the limit keeps the parser's
// recursion bounded on hostile input.
constexpr int kJsonMaxDepth = 512;

struct JsonNode;

class JsonDocument {
  public:
    JsonDocument();
    ~JsonDocument();
    JsonDocument(JsonDocument&& other) noexcept;
    JsonDocument& operator=(JsonDocument&& other) noexcept;
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    bool has_document() const { return root_ != nullptr; }

    // Makes the value at the path null, creating the objects, arrays and members the path names;
    // an empty path is the root. Does nothing on a handle without a document.
    void clear(std::string_view path = {});

    // Parses the body (UTF-8; malformed sequences read as U+FFFD; the text ends at its first
    // NUL). True on success. An empty or blank text fails and leaves the document as it was;
    // any other failure keeps what was built before the error. last_error() and
    // last_error_position() (offset of the offending token in the UTF-16 text, in bytes) tell
    // why.
    bool parse_utf8(std::string_view text, bool allow_bare_keys = false);
    int last_error() const { return last_error_; }
    size_t last_error_position() const { return last_error_position_; }

    // The value at the path as text: "" for a missing path, null, arrays and objects; "true" or
    // "false"; numbers exactly as written; strings with their escapes decoded.
    std::string get_text(std::string_view path = {}, bool decode_unicode = false) const;

    // The type code at the path (JsonType), or -1 when the path leads nowhere.
    int type_at(std::string_view path = {}) const;

    // Frees the whole document; the handle then holds none.
    void release();

  private:
    std::unique_ptr<JsonNode> root_;
    int last_error_ = kJsonOk;
    size_t last_error_position_ = 0;
};

}  // namespace xybox
