// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml_tree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/codepage.h"

namespace xybox {
namespace {

// A new tree has only its root. Serializing writes an XML declaration with the given encoding
// name, gb18030 by default, then CRLF line ends and one tab per level. An element with no children
// and no text is written self-closed.
TEST(XmlTreeWriter, EmptyElementsEncodingNameAndUtf8) {
    XmlTree tree;
    tree.xml_new("ModList");
    EXPECT_EQ(tree.serialize(), "<?xml version=\"1.0\" encoding=\"gb18030\"?>\r\n<ModList/>");
    tree.xml_add_child("ModList", "Package", "");
    // "@1" selects the first child by position, here the Package just added.
    tree.xml_add_child("ModList/@1", "FileList", "");
    EXPECT_EQ(tree.serialize("UTF-8"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ModList>\r\n\t<Package>\r\n"
              "\t\t<FileList/>\r\n\t</Package>\r\n</ModList>");
    tree.xml_set_value("ModList/@1/FileList", "中<\"'>");
    // Text is written with &lt;, &quot;, &apos; and &gt; entities, while 中 stays as raw UTF-8
    // bytes.
    EXPECT_NE(tree.serialize("UTF-8").find("<FileList>中&lt;&quot;&apos;&gt;</FileList>"),
              std::string::npos);
    // A tree with no document serializes to empty text.
    EXPECT_EQ(XmlTree().serialize(), "");
}

// The file is given as code page 936 bytes, and the reader decodes them by the declaration, so the
// values read back as UTF-8. Text is kept with its spaces. Both &quote; and &quot; read as a
// double quote, and &amp;quote; reads as the plain text &quote;. The comment is not counted as a
// child, so root has 4 children.
TEST(XmlTreeReader, KeepsTextsEntitiesAttributesAndDecodesByDeclaration) {
    XmlTree tree;
    const std::string gbk_file = codepage::utf8_to_cp936(
        "<?xml version=\"1.0\" encoding=\"gb18030\"?>\n<root a=\"1 &amp; 2\">"
        "<n>  中文  </n><q>&quote;x&quot;&amp;quote;</q><c><![CDATA[<raw>]]></c>"
        "<num>&#20013;&#x6587;</num><!-- note --></root>");
    ASSERT_TRUE(tree.xml_load_bytes(gbk_file));
    EXPECT_EQ(tree.xml_get_value("root/n"), "  中文  ");
    EXPECT_EQ(tree.xml_get_value("root/q"), "\"x\"&quote;");
    EXPECT_EQ(tree.xml_get_value("root/c"), "<raw>");
    EXPECT_EQ(tree.xml_get_value("root/num"), "中文");
    EXPECT_EQ(tree.xml_child_count("root"), 4);
    const std::string out = tree.serialize();
    // The attribute value is escaped again when the tree is written out, and CDATA is written back
    // as CDATA.
    EXPECT_NE(out.find("<root a=\"1 &amp; 2\">"), std::string::npos);
    EXPECT_NE(out.find("<c><![CDATA[<raw>]]></c>"), std::string::npos);

    ASSERT_TRUE(tree.xml_load_bytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?><e><f>中</f></e>"));
    EXPECT_EQ(tree.xml_get_value("e/f"), "中");

    // Each of these fails to load, and a failed load leaves no document behind.
    for (const char* bad : {"", "<a><b></a>", "just text", "<a>&</b>"}) {
        EXPECT_FALSE(tree.xml_load_bytes(bad)) << bad;
        EXPECT_FALSE(tree.has_document());
    }
    std::string deep;
    for (int i = 0; i < XmlTree::kMaxDepth + 5; ++i)
        deep += "<d>";
    for (int i = 0; i < XmlTree::kMaxDepth + 5; ++i)
        deep += "</d>";
    EXPECT_FALSE(tree.xml_load_bytes(deep));
}

// A path's first step is the root's name or "@1". Each later step is a child's name or a 1-based
// position. "@0", a position past the end, a name in the wrong case, an empty step and a trailing
// "/" all find nothing.
TEST(XmlTreePaths, AddressElementsByRootNameIndexAndName) {
    XmlTree tree;
    ASSERT_TRUE(tree.xml_load_bytes(
        "<ModList><Package><ID>1</ID><FileList><File>a</File><File>b</File></FileList></Package>"
        "<Package><ID>2</ID><ID>2b</ID></Package></ModList>"));
    struct Case {
        const char* path;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"ModList/@1/ID", "1"},
        {"@1/@2/ID", "2"},
        {"ModList/@1/FileList/@2", "b"},
        {"ModList/@2/@2", "2b"},
        {"ModList/@0/ID", std::nullopt},
        {"ModList/@3/ID", std::nullopt},
        {"modlist/@1/ID", std::nullopt},
        {"@2/@1/ID", std::nullopt},
        {"ModList/@1/Name", std::nullopt},
        {"ModList/@x", std::nullopt},
        {"ModList//ID", std::nullopt},
        {"ModList/@1/ID/", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tree.xml_get_value(c.path), c.value) << c.path;

    EXPECT_EQ(tree.xml_child_count("ModList"), 2);
    EXPECT_EQ(tree.xml_child_count("Other"), std::nullopt);
    // Adding a child to a path that finds nothing fails, and so does setting its value.
    EXPECT_FALSE(tree.xml_add_child("ModList/@9", "x", ""));
    EXPECT_FALSE(tree.xml_set_value("ModList/@9", "x"));
    EXPECT_TRUE(tree.xml_remove("ModList/@1"));
    // After the removal the second Package moves up to position 1.
    EXPECT_EQ(tree.xml_get_value("ModList/@1/ID"), "2");
    EXPECT_TRUE(tree.xml_remove("ModList"));
    EXPECT_FALSE(tree.has_document());
}

}  // namespace
}  // namespace xybox
