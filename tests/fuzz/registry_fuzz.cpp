// SPDX-License-Identifier: GPL-3.0-or-later
// The game center's record is read from a registry file that any installer may have written:
// whatever it holds, reading a value must end cleanly with valid UTF-8.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/registry.h"
#include "util/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = xybox::fuzz::as_text(data, size);
    for (std::string_view key : {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\360 "
                                 "Wargaming Game Center",
                                 "a", ""}) {
        std::string value = xybox::registry::read_string_from_text(text, key, "DisplayIcon");
        xybox::fuzz::check(xybox::codepage::sanitize_utf8(value) == value);
    }
    return 0;
}
