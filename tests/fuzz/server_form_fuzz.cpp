// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the server's form reader (login, registration and profile bodies,
// every query) and its percent decoding: no input may crash it, and what it reads, encoded
// again, reads back the same.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "text_util.h"

using xybox::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace xybox::server;
    std::string_view input = xybox::fuzz::as_text(data, size);
    const auto pairs = parse_form(input);
    std::string again;
    for (const auto& [name, value] : pairs) {
        if (!again.empty())
            again += '&';
        again += percent_encode(name) + "=" + percent_encode(value);
    }
    check(parse_form(again) == pairs);
    check(percent_decode(percent_encode(input)) == input);
    // Code page 936 text of any bytes comes out as well-formed UTF-8.
    check(is_valid_utf8(cp936_to_utf8(input)));
    return 0;
}
