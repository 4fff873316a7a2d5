// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/package_install.h"

#include "plugin_test_support.h"
#include "plugins/archive/archive_extraction.h"
#include "plugins/pages/installed_list.h"
#include "util/codepage.h"

namespace xybox {
namespace {

using test::ArchiveFormat;

class PackageInstallTest : public ::testing::Test {
  protected:
    test::GameFolder game;
    test::FakeUi ui{test::plugin_test_forms()};

    PluginRecord pending(const std::string& id, const std::string& version) {
        return {id,      "插件" + id,      game.paths().box_pic_dir + "\\" + id + ".png",
                version, "2024-01-0" + id, {}};
    }

    // The download's end: the archive unpacked into the package folder and installed.
    OutcomeKind install(const std::string& id, const std::string& version,
                        const std::vector<test::TestEntry>& entries,
                        ArchiveFormat format = ArchiveFormat::SevenZip) {
        const std::string archive = "C:\\dl\\" + id + "-" + version + ".pkg";
        test::write_test_archive(game.host(archive), format, entries);
        // The install request's part: the registry opened and the record pending.
        with_registry([&](XmlTree& t) { open_registry(t, game.paths().plugin_list_file); });
        set_pending_record(pending(id, version));
        return unpack_and_install(archive).kind;
    }
};

TEST_F(PackageInstallTest, MergesThePackageAndRecordsEveryFile) {
    game.prefix.write(game.in_game("res_mods\\1.10.0.4\\gui\\keep.txt"), "the game's own");
    game.prefix.write(game.in_game("mods\\x.dat"), "old");
    // Leftovers of a killed installation are not part of this package.
    game.prefix.write(game.paths().box_dir + "\\staging\\1-0\\res_mods\\leftover.txt", "stale");

    ASSERT_EQ(install("1", "1.0",
                      {{"res_mods/1.10.0.4/gui/新字体.ttf", "font"},
                       {"res_mods/temp/a.txt", "a"},
                       {"mods/x.dat", "new"},
                       {"mods/empty", "", AE_IFDIR}}),
              OutcomeKind::Done);

    EXPECT_EQ(ui.message_texts(), std::vector<std::string>{"安装完毕！"});
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    EXPECT_EQ(game.prefix.read(game.in_game("res_mods\\1.10.0.4\\gui\\新字体.ttf")), "font");
    EXPECT_EQ(game.prefix.read(game.in_game("res_mods\\1.10.0.4\\gui\\keep.txt")),
              "the game's own");
    EXPECT_EQ(game.prefix.read(game.in_game("mods\\x.dat")), "new");
    EXPECT_FALSE(game.prefix.exists(game.in_game("res_mods\\leftover.txt")));
    EXPECT_FALSE(game.prefix.exists(game.paths().box_dir + "\\staging"));

    std::vector<PluginRecord> records = load_plugin_records(game.paths().plugin_list_file);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, "1");
    EXPECT_EQ(records[0].name, "插件1");
    EXPECT_EQ(records[0].files,
              (std::vector<std::string>{"mods\\x.dat", "res_mods\\1.10.0.4\\gui\\新字体.ttf",
                                        "res_mods\\temp\\a.txt"}));
    // The file on disk is code page 936 where that code page has the characters.
    EXPECT_NE(
        game.prefix.read(game.paths().plugin_list_file).find(codepage::utf8_to_cp936("新字体.ttf")),
        std::string::npos);
    // The installation dropped the shared tree: the next operation reads the file again.
    EXPECT_FALSE(with_registry([](XmlTree& t) { return t.has_document(); }));
}

// Only res_mods and mods reach the game folder, in any letter case: a version.xml, a file or a
// folder beside them is neither placed nor recorded, and the closing message counts the files
// left out. A package of res_mods and mods alone ends with the plain message (above).
TEST_F(PackageInstallTest, OnlyResModsAndModsArePlacedAndTheRestIsCounted) {
    game.prefix.write(game.in_game("version.xml"), "<version> v.1.10.0.4 #1</version>");
    ASSERT_EQ(install("1", "1.0",
                      {{"version.xml", "<version> v.1.10.0.4\\..\\..\\x #1</version>"},
                       {"readme.txt", "r"},
                       {"docs/a/b.txt", "b"},
                       {"docs/c.txt", "c"},
                       {"res_mods/1.10.0.4/a.txt", "a"},
                       {"MODS/m.dat", "m"}}),
              OutcomeKind::Done);

    EXPECT_EQ(ui.message_texts(),
              std::vector<std::string>{
                  "安装完毕！（压缩包中有 4 个文件不在 res_mods 或 mods 中，未安装）"});
    EXPECT_EQ(game.prefix.read(game.in_game("version.xml")), "<version> v.1.10.0.4 #1</version>");
    EXPECT_FALSE(game.prefix.exists(game.in_game("readme.txt")));
    EXPECT_FALSE(game.prefix.exists(game.in_game("docs")));
    EXPECT_EQ(game.prefix.read(game.in_game("res_mods\\1.10.0.4\\a.txt")), "a");
    EXPECT_EQ(game.prefix.read(game.in_game("mods\\m.dat")), "m");
    EXPECT_FALSE(game.prefix.exists(game.paths().box_dir + "\\staging"));
    const std::vector<PluginRecord> records = load_plugin_records(game.paths().plugin_list_file);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].files,
              (std::vector<std::string>{"MODS\\m.dat", "res_mods\\1.10.0.4\\a.txt"}));

    // Its uninstall takes exactly what it placed.
    EXPECT_EQ(uninstall_plugin("1", false).value(), 1);
    EXPECT_FALSE(game.prefix.exists(game.in_game("mods\\m.dat")));
    EXPECT_EQ(game.prefix.read(game.in_game("version.xml")), "<version> v.1.10.0.4 #1</version>");
}

// Refused packages: one without the mod folders, and one that would write into the box's own
// folder (a forged registry could make a later uninstall delete any game file).
TEST_F(PackageInstallTest, PackagesWithoutModFoldersOrIntoTheBoxFolderAreRefused) {
    game.prefix.write(game.in_game("version.xml"), "the game's");
    const std::vector<std::vector<test::TestEntry>> packages = {
        {{"gui/x.swf", "x"}},
        {{"mods/a.dat", "a"}, {"res_xyBox/ModList.xml", "<ModList/>"}},
        {{"res_mods/a.txt", "a"}, {"RES_XYBOX/pic/p.png", "p"}},
    };
    for (const auto& entries : packages) {
        const size_t before = ui.messages().size();
        // Unpacked fine, but nothing was installed: the extraction step says so.
        ASSERT_EQ(install("2", "1.0", entries, ArchiveFormat::Zip), OutcomeKind::Refused);
        ASSERT_EQ(ui.messages().size(), before + 1);
        EXPECT_EQ(ui.messages().back().text, "压缩包格式错误，请联系管理员！");
        EXPECT_EQ(ui.messages().back().icon, ui::Icon::Exclamation);
        EXPECT_FALSE(ui.window_open(ui::kProgress));
        EXPECT_FALSE(game.prefix.exists(game.paths().plugin_list_file));
        EXPECT_FALSE(game.prefix.exists(game.in_game("gui\\x.swf")));
        EXPECT_FALSE(game.prefix.exists(game.in_game("mods\\a.dat")));
        EXPECT_FALSE(game.prefix.exists(game.in_game("res_mods\\a.txt")));
        EXPECT_FALSE(game.prefix.exists(game.paths().box_dir + "\\staging"));
    }
    EXPECT_EQ(game.prefix.read(game.in_game("version.xml")), "the game's");
}

// A plugin installed again: the install request uninstalls the old version first, so files the
// new version no longer brings are gone and the record moves to the end.
TEST_F(PackageInstallTest, ReinstallRemovesTheOldFilesFirst) {
    ASSERT_EQ(install("3", "1.0", {{"mods/a.dat", "a1"}, {"mods/old_only.dat", "o"}}),
              OutcomeKind::Done);
    ASSERT_EQ(install("4", "1.0", {{"mods/other.dat", "x"}}, ArchiveFormat::Zip),
              OutcomeKind::Done);
    game.prefix.write(game.paths().box_pic_dir + "\\3.png", "png");

    with_registry([&](XmlTree& t) { open_registry(t, game.paths().plugin_list_file); });
    EXPECT_EQ(uninstall_plugin("3", false).value(), 1);
    set_pending_record(pending("3", "2.0"));
    test::write_test_archive(game.host("C:\\dl\\3-2.pkg"), ArchiveFormat::SevenZip,
                             {{"mods/a.dat", "a2"}, {"mods/new_only.dat", "n"}});
    ASSERT_TRUE(unpack_and_install("C:\\dl\\3-2.pkg").ok());

    EXPECT_FALSE(game.prefix.exists(game.in_game("mods\\old_only.dat")));
    EXPECT_FALSE(game.prefix.exists(game.paths().box_pic_dir + "\\3.png"));
    EXPECT_EQ(game.prefix.read(game.in_game("mods\\a.dat")), "a2");
    EXPECT_EQ(game.prefix.read(game.in_game("mods\\other.dat")), "x");
    std::vector<PluginRecord> records = load_plugin_records(game.paths().plugin_list_file);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, "4");
    EXPECT_EQ(records[1].id, "3");
    EXPECT_EQ(records[1].version, "2.0");
    EXPECT_EQ(records[1].files, (std::vector<std::string>{"mods\\a.dat", "mods\\new_only.dat"}));
}

// An installation that finds no registry tree held (dropped by another installation) reads the
// file again instead of saving a registry without the earlier records.
TEST_F(PackageInstallTest, InstallWithoutOpenedTreeKeepsEarlierRecords) {
    ASSERT_EQ(install("5", "1.0", {{"mods/five.dat", "5"}}), OutcomeKind::Done);
    set_pending_record(pending("6", "1.0"));
    test::write_test_archive(game.host("C:\\dl\\6.pkg"), ArchiveFormat::Zip,
                             {{"mods/six.dat", "6"}});
    ASSERT_TRUE(unpack_and_install("C:\\dl\\6.pkg").ok());
    std::vector<PluginRecord> records = load_plugin_records(game.paths().plugin_list_file);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, "5");
    EXPECT_EQ(records[1].id, "6");
}

// A downloaded package packed with a method nobody here reads is named as such: trying again
// would fail the same way.
TEST_F(PackageInstallTest, AMethodNobodyReadsIsNamedNotRetried) {
    const std::string archive = "C:\\dl\\m.pkg";
    test::write_test_archive(game.host(archive), ArchiveFormat::Zip,
                             {{"res_mods/1.10.0.4/a.txt", std::string(500, 'a')}});
    std::string bytes = game.prefix.read(archive);
    const size_t local = bytes.find("PK\x03\x04"), central = bytes.find("PK\x01\x02");
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    bytes[local + 8] = 19;  // IBM's LZ77, in the local and the central header
    bytes[central + 10] = 19;
    game.prefix.write(archive, bytes);
    with_registry([&](XmlTree& t) { open_registry(t, game.paths().plugin_list_file); });
    set_pending_record(pending("7", "1.0"));
    const Outcome outcome = unpack_and_install(archive);
    EXPECT_EQ(outcome.kind, OutcomeKind::Refused);
    EXPECT_EQ(ui.last_message(), "不支持的压缩方式：ibm-lz777");
    EXPECT_FALSE(game.prefix.exists(game.in_game("res_mods\\1.10.0.4\\a.txt")));
    EXPECT_TRUE(load_plugin_records(game.paths().plugin_list_file).empty());
}

}  // namespace
}  // namespace xybox
