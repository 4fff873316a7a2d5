// SPDX-License-Identifier: GPL-3.0-or-later
// The game center's record is read from a registry file that any installer may have written:
// whatever it holds, reading a value must end cleanly with valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "util/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view key : {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\360 "
                                 "Wargaming Game Center",
                                 "a", ""}) {
        std::string value = xybox::registry::read_string_from_text(text, key, "DisplayIcon");
        if (xybox::codepage::sanitize_utf8(value) != value)
            std::abort();
    }
    return 0;
}
