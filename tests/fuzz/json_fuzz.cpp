// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the JSON reader the box uses on every server answer. The first byte
// picks the parse flags and how much of the tail is also used as a path, so paths with
// escapes, brackets and dots get exercised against the same document.
#include <string>
#include <string_view>

#include "formats/json.h"
#include "fuzz_check.h"
#include "util/codepage.h"

using xybox::fuzz::check;

namespace {

bool valid_utf8(const std::string& text) {
    return xybox::codepage::sanitize_utf8(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    std::string_view input = xybox::fuzz::as_text(data + 1, size - 1);
    const bool bare_keys = flags & 1;
    const bool decode_unicode = flags & 2;
    const size_t path_length = std::min<size_t>(flags >> 3, input.size());
    std::string_view path = input.substr(input.size() - path_length);

    xybox::JsonDocument doc;
    doc.clear();
    const bool ok = doc.parse_utf8(input, bare_keys);
    const int error = doc.last_error();
    check(ok == (error == xybox::kJsonOk));
    check(error == xybox::kJsonOk || error == xybox::kJsonKeyNotString ||
          error == xybox::kJsonSyntax || error == xybox::kJsonNoMemory);
    check(error != xybox::kJsonKeyNotString || !bare_keys);
    check(doc.last_error_position() % 2 == 0);

    static const char* const kPaths[] = {
        "", "data.app.version", "msg", "a[1]", "[0]", "[0][0].x", "a\\.b", "list[2].name", "[]",
    };
    for (const char* p : kPaths) {
        check(valid_utf8(doc.get_text(p, decode_unicode)));
        const int type = doc.type_at(p);
        check(type >= -1 && type <= 6);
    }
    check(valid_utf8(doc.get_text(path, decode_unicode)));

    // A creating path on whatever was parsed, then reading it back.
    doc.clear(path);
    (void)doc.get_text(path);
    doc.release();
    check(!doc.has_document() && doc.get_text(path).empty());
    return 0;
}
