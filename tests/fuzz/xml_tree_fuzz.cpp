// SPDX-License-Identifier: GPL-3.0-or-later
// The plugin registry is read back from a file in the game folder that the user, a crash or
// another tool may have changed: loading any bytes, reading paths and writing the document out
// and in again must end cleanly. (Byte stability is not asked of such files: a name code page 936
// cannot hold comes out as "?", and text mixed with elements gains indentation on each save.)
#include <string>
#include <string_view>

#include "formats/xml_tree.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes = xybox::fuzz::as_text(data, size);
    xybox::XmlTree tree;
    if (!tree.xml_load_bytes(bytes))
        return 0;
    tree.xml_child_count("@1");
    tree.xml_get_value("@1/@1/@1");
    tree.xml_get_value("ModList/Mod/ID");
    std::string written = tree.serialize();
    xybox::XmlTree again;
    if (!written.empty() && again.xml_load_bytes(written))
        again.serialize();
    return 0;
}
