// SPDX-License-Identifier: GPL-3.0-or-later
// Steam's libraryfolders.vdf is read from the player's disk, whatever wrote it last: any text ends
// cleanly, within the nesting bound, and every library it names is an absolute path.
#include <string_view>

#include "formats/vdf.h"
#include "fuzz_check.h"
#include "managers/steam_library.h"

namespace {

int depth_of(const xybox::vdf::Node& node) {
    int deepest = 0;
    for (const auto& child : node.children)
        if (child.is_block) {
            const int d = depth_of(child) + 1;
            deepest = d > deepest ? d : deepest;
        }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = xybox::fuzz::as_text(data, size);
    if (auto root = xybox::vdf::parse(text))
        xybox::fuzz::check(depth_of(*root) <= xybox::vdf::kVdfMaxDepth);
    for (const auto& path : xybox::managers::steam_library_paths(text))
        xybox::fuzz::check(!path.empty() && path[0] == '/');
    return 0;
}
