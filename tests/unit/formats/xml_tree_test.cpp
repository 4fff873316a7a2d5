// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/xml_tree.h"

#include "plugin_test_support.h"
#include "plugins/plugin_registry.h"
#include "util/codepage.h"

namespace xybox {
namespace {

PluginRecord two_file_record() {
    return {"123", "坦克涂装 & 字体", "C:\\Games\\WOT\\res_xyBox\\pic\\p.png",
            "",    "2024-03-05",      {"res_mods\\a.txt", "mods\\b.dat"}};
}

TEST(PluginRegistryFile, IsWrittenInTheExactLayoutInCodePage936) {
    XmlTree tree;
    tree.xml_new("ModList");
    ASSERT_TRUE(append_record(tree, two_file_record()));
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
    const std::string file = "C:\\Games\\WOT\\res_xyBox\\ModList.xml";
    prefix.make_dirs("C:\\Games\\WOT\\res_xyBox");
    ASSERT_TRUE(tree.xml_save(file));
    EXPECT_EQ(prefix.read(file), bytes);
    std::vector<PluginRecord> back = load_plugin_records(file);
    ASSERT_EQ(back.size(), 1u);
    const PluginRecord want = two_file_record();
    EXPECT_EQ(back[0].id, want.id);
    EXPECT_EQ(back[0].name, want.name);
    EXPECT_EQ(back[0].pic, want.pic);
    EXPECT_EQ(back[0].version, "");
    EXPECT_EQ(back[0].date, want.date);
    EXPECT_EQ(back[0].files, want.files);

    // Loading and saving again changes nothing.
    XmlTree again;
    ASSERT_TRUE(again.xml_load(file));
    EXPECT_EQ(again.serialize(), bytes);
}

TEST(XmlTreeWriter, EmptyElementsEncodingNameAndUtf8) {
    XmlTree tree;
    tree.xml_new("ModList");
    EXPECT_EQ(tree.serialize(), "<?xml version=\"1.0\" encoding=\"gb18030\"?>\r\n<ModList/>");
    tree.xml_add_child("ModList", "Package", "");
    tree.xml_add_child("ModList/@1", "FileList", "");
    EXPECT_EQ(tree.serialize("UTF-8"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ModList>\r\n\t<Package>\r\n"
              "\t\t<FileList/>\r\n\t</Package>\r\n</ModList>");
    tree.xml_set_value("ModList/@1/FileList", "中<\"'>");
    EXPECT_NE(tree.serialize("UTF-8").find("<FileList>中&lt;&quot;&apos;&gt;</FileList>"),
              std::string::npos);
    EXPECT_EQ(XmlTree().serialize(), "");
    EXPECT_FALSE(XmlTree().xml_save("C:\\x.xml"));
}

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
    EXPECT_NE(out.find("<root a=\"1 &amp; 2\">"), std::string::npos);
    EXPECT_NE(out.find("<c><![CDATA[<raw>]]></c>"), std::string::npos);

    ASSERT_TRUE(tree.xml_load_bytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?><e><f>中</f></e>"));
    EXPECT_EQ(tree.xml_get_value("e/f"), "中");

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
    EXPECT_FALSE(tree.xml_add_child("ModList/@9", "x", ""));
    EXPECT_FALSE(tree.xml_set_value("ModList/@9", "x"));
    EXPECT_TRUE(tree.xml_remove("ModList/@1"));
    EXPECT_EQ(tree.xml_get_value("ModList/@1/ID"), "2");
    EXPECT_TRUE(tree.xml_remove("ModList"));
    EXPECT_FALSE(tree.has_document());
}

TEST(PluginRegistryOpen, StartsEmptyWhenFileIsMissingBrokenOrEmpty) {
    test::TempPrefix prefix;
    const std::string file = "C:\\ModList.xml";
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
        std::filesystem::remove(prefix.host(file));
        if (c.content)
            prefix.write(file, *c.content);
        XmlTree tree;
        open_registry(tree, file);
        EXPECT_TRUE(tree.xml_child_count("ModList").has_value());
        EXPECT_EQ(record_count(tree), c.records);
        EXPECT_EQ(find_record(tree, "8"), c.records == 2 ? 2 : 0);
    }
}

}  // namespace
}  // namespace xybox
