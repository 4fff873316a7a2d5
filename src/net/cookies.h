// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Cookie texts for callers that keep their own cookie state instead of the client's shared
// store: a `CookieJar` is one text of name=value items joined by "; ", without attributes.
#include <string>
#include <string_view>
#include <vector>

namespace xybox {

using CookieJar = std::string;

// The name=value items that the response's "Set-Cookie:" lines set, joined by "; ". An item is
// the text between the colon and the first ";" after it, blanks trimmed; a line with no ";"
// after its item sets nothing.
CookieJar cookies_from_headers(const std::vector<std::string>& lines);

// Folds `fresh` into `jar`: the fresh items first, then the old items whose names it lacks;
// items whose value is "deleted" go, exact duplicates go. The result is stored into `jar` and
// returned.
CookieJar merge_cookie_jars(CookieJar& jar, std::string_view fresh);

// The text before the first "=" (the whole item without one), blanks trimmed.
std::string cookie_name(std::string_view item);

// Pieces of `text` between the separators, in order: an empty piece between two adjacent
// separators is kept, none follows a trailing separator, an empty text has none.
std::vector<std::string> split_text(std::string_view text, std::string_view separator);

}  // namespace xybox
