// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the flat JSON reader of the test-mode control calls, and writes what
// it read back with the server's JSON writer: no input may crash either, and text that is
// well-formed UTF-8 reads back the same.
#include <string_view>

#include "fuzz_check.h"
#include "json_writer.h"
#include "text_util.h"

using xybox::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace xybox::server;
    std::string_view input = xybox::fuzz::as_text(data, size);
    auto doc = parse_flat_json_object(input);
    if (!doc)
        return 0;
    bool utf8 = true;
    xybox::server::JsonWriter json;
    json.begin_object();
    for (const auto& [key, value] : *doc) {
        utf8 = utf8 && is_valid_utf8(key) && is_valid_utf8(value.text);
        json.key(key);
        if (!value.is_container) {
            json.string(value.text);
            continue;
        }
        // Written back as an object of its members (an array's have empty names).
        json.begin_object();
        for (const auto& [name, text] : value.members) {
            utf8 = utf8 && is_valid_utf8(name) && is_valid_utf8(text);
            json.key(name).string(text);
        }
        json.end_object();
    }
    const std::string written = json.end_object().finish();
    auto again = parse_flat_json_object(written);
    check(again.has_value());
    if (!utf8)
        return 0;
    check(again->size() == doc->size());
    for (const auto& [key, value] : *doc) {
        const auto& back = again->at(key);
        check(back.is_container == value.is_container);
        check(value.is_container ? back.members == value.members : back.text == value.text);
    }
    return 0;
}
