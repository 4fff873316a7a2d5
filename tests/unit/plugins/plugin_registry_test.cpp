// SPDX-License-Identifier: GPL-3.0-or-later
// The registry of installed plugins (ModList.xml) as a file: its exact layout, and opening one
// that is missing or broken.
#include "plugins/registry/plugin_registry.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/xml_tree.h"
#include "platform/files.h"
#include "plugin_test_support.h"
#include "util/codepage.h"

namespace xybox {
namespace {

// Builds a record whose name holds an '&' the serializer must escape, whose version is empty so it
// is written as <Version/>, and whose two files check that FileList keeps their order.
PluginRecord two_file_record() {
    return {"123", "坦克涂装 & 字体", "C:\\Games\\WOT\\res_xyBox\\pic\\p.png",
            "",    "2024-03-05",      {"res_mods\\a.txt", "mods\\b.dat"}};
}

// The registry text is compared byte for byte: tab indents, CRLF line ends, no line end after the
// closing root tag, and code page 936 bytes.
TEST(PluginRegistryFile, IsWrittenInTheExactLayoutInCodePage936) {
    XmlTree tree;
    tree.xml_new("ModList");
    // append_record needs the ModList root that xml_new made just above.
    ASSERT_TRUE(append_record(tree, two_file_record()));
    // The expected text is kept in UTF-8 so it reads plainly, and is converted to code page 936
    // only for the comparison.
    const std::string expected_utf8 =
        "<?xml version=\"1.0\" encoding=\"gb18030\"?>\r\n"
        "<ModList>\r\n"
        "\t<Package>\r\n"
        "\t\t<ID>123</ID>\r\n"
        "\t\t<Name>坦克涂装 &amp; 字体</Name>\r\n"
        "\t\t<Pic>C:\\Games\\WOT\\res_xyBox\\pic\\p.png</Pic>\r\n"
        "\t\t<Version/>\r\n"
        "\t\t<Date>2024-03-05</Date>\r\n"
        "\t\t<FileList>\r\n"
        "\t\t\t<File>res_mods\\a.txt</File>\r\n"
        "\t\t\t<File>mods\\b.dat</File>\r\n"
        "\t\t</FileList>\r\n"
        "\t</Package>\r\n"
        "</ModList>";
    const std::string bytes = tree.serialize();
    EXPECT_EQ(bytes, codepage::utf8_to_cp936(expected_utf8));
    // "坦" in code page 936, written as its two bytes.
    EXPECT_NE(bytes.find("\xCC\xB9"), std::string::npos);

    // Saved atomically to the file, byte for byte the same; read back field for field.
    test::TempPrefix prefix;
    // The path is a program path inside the temporary prefix, not a host path.
    const std::string file = "C:\\Games\\WOT\\res_xyBox\\ModList.xml";
    // The registry folder is made first so the save has a folder to write into.
    prefix.make_dirs("C:\\Games\\WOT\\res_xyBox");
    ASSERT_TRUE(save_xml_file(tree, file));
    EXPECT_EQ(prefix.read(file), bytes);
    std::vector<PluginRecord> back = load_plugin_records(file);
    ASSERT_EQ(back.size(), 1u);
    const PluginRecord want = two_file_record();
    EXPECT_EQ(back[0].id, want.id);
    EXPECT_EQ(back[0].name, want.name);
    EXPECT_EQ(back[0].pic, want.pic);
    // An empty <Version/> element reads back as an empty string, the same as was written.
    EXPECT_EQ(back[0].version, "");
    EXPECT_EQ(back[0].date, want.date);
    EXPECT_EQ(back[0].files, want.files);

    // A tree without a document writes no file.
    EXPECT_FALSE(save_xml_file(XmlTree(), "C:\\Games\\WOT\\res_xyBox\\none.xml"));
    // A failed save leaves no empty or partial file behind.
    EXPECT_FALSE(prefix.exists("C:\\Games\\WOT\\res_xyBox\\none.xml"));

    // Loading and saving again changes nothing.
    XmlTree again;
    // A load followed by a serialize gives the same bytes, so opening and saving the registry
    // alone never rewrites it.
    ASSERT_TRUE(load_xml_file(again, file));
    EXPECT_EQ(again.serialize(), bytes);
}

TEST(PluginRegistryOpen, StartsEmptyWhenFileIsMissingBrokenOrEmpty) {
    test::TempPrefix prefix;
    const std::string file = "C:\\ModList.xml";
    // records is the count open_registry must find. Every case other than a well-formed ModList
    // expects zero.
    struct Case {
        const char* what;
        std::optional<std::string> content;
        int records;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 0},
        {"broken", "<ModList><Package>", 0},
        {"other root", "<Other><x/></Other>", 0},
        {"two records",
         "<ModList><Package><ID>7</ID></Package><Package><ID>8</ID></Package></ModList>", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no file left over from the one before. Removing a file that is not
        // there only returns false.
        std::filesystem::remove(prefix.host(file));
        if (c.content)
            prefix.write(file, *c.content);
        XmlTree tree;
        open_registry(tree, file);
        // Whatever the file held, the tree ends up with a ModList root, so a file with another
        // root is replaced rather than kept.
        EXPECT_TRUE(tree.xml_child_count("ModList").has_value());
        EXPECT_EQ(record_count(tree), c.records);
        // find_record gives a 1-based position and 0 when the ID is absent: in the two-record case
        // "8" is the second Package, so 2.
        EXPECT_EQ(find_record(tree, "8"), c.records == 2 ? 2 : 0);
    }
}

}  // namespace
}  // namespace xybox
