// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What every fuzz target shares: libFuzzer's entry point, the input as text, and the check that
// ends the run on a broken property, so that libFuzzer keeps the input that broke it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace xybox::fuzz {

inline void check(bool condition) {
    if (!condition)
        std::abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace xybox::fuzz
