// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the reader of the content folder's site.conf and plugin.conf files:
// no input may crash it, and every key it returns is lower-case and trimmed, every value trimmed.
#include <cctype>
#include <string_view>

#include "fuzz_check.h"
#include "text_util.h"

using xybox::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace xybox::server;
    std::string_view input = xybox::fuzz::as_text(data, size);
    for (const auto& [key, value] : parse_conf(input)) {
        check(key == trim(key) && key == to_lower(key));
        check(value == trim(value));
        check(key.find('\n') == std::string_view::npos &&
              value.find('\n') == std::string_view::npos);
    }
    return 0;
}
