// SPDX-License-Identifier: GPL-3.0-or-later
// The remembered catalogue page and link of each installed plugin (res_xyBox\sources.ini).
#include "plugins/registry/plugin_sources.h"

#include "plugin_test_support.h"
#include "util/codepage.h"

namespace xybox {
namespace {

class PluginSourcesTest : public ::testing::Test {
  protected:
    test::GameFolder game;
    std::string file() const { return plugin_sources_file(game.paths()); }
    std::string bytes() const {
        return fs::read_file(file(), fs::FileKind::Settings).value_or("(missing)");
    }
};

TEST_F(PluginSourcesTest, EachIdKeepsItsOwnSourceAndForgettingOneKeepsTheOthers) {
    const PluginPaths& p = game.paths();
    struct Case {
        std::string id;
        PluginSource source;
    } cases[] = {
        {"101", {"http://h/plugin/view.php?aid=101", "http://h/plugin/download.php?aid=101"}},
        // Two IDs that differ in letter case are two plugins.
        {"abc", {"http://h/v?aid=abc", "http://h/d?aid=abc"}},
        {"ABC", {"http://h/v?aid=ABC", "http://h/d?aid=ABC"}},
        // An ID that would break the section line, and addresses with text code page 936 lacks.
        {"a]b\n[101]", {"http://h/v?aid=x&t=한글", "http://h/d?aid=x=y"}},
        {"中文", {"http://h/插件?aid=中文", "http://h/下载?aid=中文"}},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(remember_source(p, c.id, c.source)) << c.id;
    // A second install of an ID replaces its entry.
    const PluginSource newer{"http://h2/plugin/view.php?aid=101",
                             "http://h2/plugin/download.php?aid=101"};
    ASSERT_TRUE(remember_source(p, "101", newer));
    cases[0].source = newer;
    for (const Case& c : cases) {
        const std::optional<PluginSource> got = remembered_source(p, c.id);
        ASSERT_TRUE(got) << c.id;
        EXPECT_EQ(got->page, c.source.page) << c.id;
        EXPECT_EQ(got->link, c.source.link) << c.id;
    }
    EXPECT_FALSE(remembered_source(p, "102"));
    // The file is in the box's code page, as its other files are.
    EXPECT_NE(bytes().find(codepage::utf8_to_gb18030("Page=http://h/插件?aid=中文\r\n")),
              std::string::npos)
        << bytes();

    ASSERT_TRUE(forget_source(p, "abc"));
    EXPECT_FALSE(remembered_source(p, "abc"));
    ASSERT_TRUE(remembered_source(p, "ABC"));
    ASSERT_TRUE(remembered_source(p, "101"));
    EXPECT_EQ(remembered_source(p, "a]b\n[101]")->link, "http://h/d?aid=x=y");
    // Forgetting what is not there is no failure.
    EXPECT_TRUE(forget_source(p, "abc"));
}

TEST_F(PluginSourcesTest, AddressesThatWouldNotReadBackAreRefused) {
    const PluginPaths& p = game.paths();
    for (const PluginSource& bad : {PluginSource{"", "http://h/d?aid=1"},
                                    PluginSource{"http://h/v?aid=1", "http://h/d?aid=1\r\nLink=x"},
                                    PluginSource{"http://h/v?aid=1 ", "http://h/d?aid=1"}}) {
        EXPECT_FALSE(remember_source(p, "1", bad)) << bad.page << bad.link;
        EXPECT_FALSE(remembered_source(p, "1"));
    }
}

TEST_F(PluginSourcesTest, AHandEditedFileIsReadSafely) {
    const PluginPaths& p = game.paths();
    game.prefix.write(file(),
                      "; kept by hand\r\n"
                      "[7]\r\nPage=http://h/v?aid=7\r\n"
                      "Link=http://h/d?aid=7\x01\r\n"
                      "[8]\nlink = http://h/d?aid=8\nPAGE= http://h/v?aid=8 \n"
                      "Page=http://other/\n"
                      "[9]\nPage=http://h/v?aid=9\n");
    // A control character in an address, or a half entry, is no source.
    EXPECT_FALSE(remembered_source(p, "7"));
    EXPECT_FALSE(remembered_source(p, "9"));
    // Keys ignore case, blanks around values go, and the first of two keys counts.
    const std::optional<PluginSource> eight = remembered_source(p, "8");
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->page, "http://h/v?aid=8");
    EXPECT_EQ(eight->link, "http://h/d?aid=8");

    // Changing one entry keeps the lines of the others as they were.
    ASSERT_TRUE(forget_source(p, "8"));
    EXPECT_EQ(bytes(),
              "; kept by hand\r\n"
              "[7]\r\nPage=http://h/v?aid=7\r\n"
              "Link=http://h/d?aid=7\x01\r\n"
              "[9]\r\nPage=http://h/v?aid=9\r\n");
}

TEST_F(PluginSourcesTest, AFileThatCannotBeReadIsNotWrittenOver) {
    const PluginPaths& p = game.paths();
    // A folder where the file belongs: nothing can be read, and nothing may replace it.
    game.prefix.make_dirs(file());
    EXPECT_FALSE(remember_source(p, "1", {"http://h/v?aid=1", "http://h/d?aid=1"}));
    EXPECT_FALSE(forget_source(p, "1"));
    EXPECT_TRUE(fs::stat(file())->is_dir);
}

TEST_F(PluginSourcesTest, OnlyThePendingSourceOfTheCommittedIdIsRecorded) {
    const PluginPaths& p = game.paths();
    set_pending_source("5", {"http://h/v?aid=5", "http://h/d?aid=5"});
    // Another plugin's install commits: the pending source is not its own.
    EXPECT_TRUE(commit_pending_source(p, "6"));
    EXPECT_FALSE(remembered_source(p, "6"));
    EXPECT_FALSE(remembered_source(p, "5"));
    EXPECT_TRUE(commit_pending_source(p, "5"));
    ASSERT_TRUE(remembered_source(p, "5"));
    EXPECT_EQ(remembered_source(p, "5")->link, "http://h/d?aid=5");
}

}  // namespace
}  // namespace xybox
