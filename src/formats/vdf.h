// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Valve's KeyValues text ("VDF"), as Steam writes steamapps/libraryfolders.vdf: quoted keys, each
// followed by a quoted value or by a block in braces; "//" comments; "\"" style escapes. Unquoted
// words and "[$OS]" conditions, which hand-edited files hold, are accepted too. Any input ends
// cleanly: nesting deeper than kVdfMaxDepth, more than kVdfMaxNodes entries or a broken file give
// nullopt, never a crash.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xybox::vdf {

// Steam's own files nest four or five levels; the bound keeps the reader's recursion small.
constexpr int kVdfMaxDepth = 32;
constexpr size_t kVdfMaxNodes = 200000;

struct Node {
    std::string key;
    std::string value;           // for a key with a text value
    std::vector<Node> children;  // for a key with a block
    bool is_block = false;

    // The first child whose key equals `key` ignoring ASCII case (Steam's own lookups ignore
    // case: old files say "LibraryFolders", new ones "libraryfolders"); nullptr when none.
    const Node* child(std::string_view key) const;
};

// The file's top-level entries as the children of a block without a key.
std::optional<Node> parse(std::string_view text);

}  // namespace xybox::vdf
