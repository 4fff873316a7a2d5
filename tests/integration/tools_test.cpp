// SPDX-License-Identifier: GPL-3.0-or-later
// The tools page against xybox-server: the tools data file kept, replaced or downloaded, the
// rates, the sample content's effect packs and engine configuration template, and xybox-cli's
// tools commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/box_config.h"
#include "plugins/pages/download.h"
#include "support/run_process.h"
#include "support/server_fixture.h"
#include "tweaks/effect_switches.h"
#include "tweaks/fps_limit.h"
#include "unit/tweaks/tweaks_test_support.h"
#include "util/codepage.h"

namespace xybox {
namespace {

namespace tf = tools_forms;
namespace stdfs = std::filesystem;
using test::FileTree;
using test::ToolsWorld;

// Tests the tools page and the tools commands of xybox-cli against a local server fixture.
// ToolsPageTest drives a ToolsWorld through open_tools_page, which starts provisioning and waits
// for the plugin download to end, and then checks the data folder, tools_data_file, the rates in
// box_config and the messages shown. SampleCopy serves a copy of the sample content with
// tools_version raised to 2, so that the server offers xyBox_2.dat. pack_lines and lines_of turn a
// sample pack folder and a marker file into comparable sets of lines. The ToolsCli tests run the
// CLI binary as a child process in a temporary prefix and set the game folder before any other
// command.
const stdfs::path kSample = XYBOX_SAMPLE_DIR;
// Compared byte for byte with the texts the fake UI recorded, so it has to match the program's
// message exactly.
const char* const kNoToolsData = "工具类文件获取失，此类所有功能将不可用！";
const std::string kDataDir = std::string(ToolsWorld::kProgram) + "\\data";

// A copy of the sample content whose tools data file is xyBox_2.dat.
class SampleCopy {
  public:
    // mkdtemp only reserves a unique name; if it fails, the constructor throws and the test using
    // the copy errors out.
    SampleCopy() {
        std::string pattern = (stdfs::temp_directory_path() / "xybox-tools-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("no temp folder for the sample copy");
        dir_ = pattern;
        stdfs::remove(dir_);  // copy() makes it again
        stdfs::copy(kSample, dir_, stdfs::copy_options::recursive);
        std::ifstream in(dir_ / "site.conf");
        // The sample's site.conf must contain "tools_version = 1". Otherwise find returns npos and
        // replace throws std::out_of_range. Only the first occurrence is changed.
        std::string conf((std::istreambuf_iterator<char>(in)), {}), line = "tools_version = 1";
        conf.replace(conf.find(line), line.size(), "tools_version = 2");
        std::ofstream(dir_ / "site.conf", std::ios::trunc) << conf;
    }
    // In the tests that use it, SampleCopy is declared before the ServerFixture serving it, so the
    // server is destroyed first and stops before its content folder is removed.
    ~SampleCopy() { stdfs::remove_all(dir_); }
    std::string dir() const { return dir_.string(); }

  private:
    stdfs::path dir_;
};

class ToolsPageTest : public ::testing::Test {
  protected:
    ToolsWorld world;

    // An ASSERT inside a void helper only returns from the helper, and the calling test carries on
    // after a failure.
    void use(const test::ServerFixture& server) {
        ASSERT_TRUE(server.running());
        set_box_server(server.base_url());
    }
    // A click on the "工具" navigation button, and the download it may start.
    void open_tools_page() {
        // Whether it worked is what each test looks at in the files and messages.
        (void)provision_tools_page();
        // Waits up to 30000 ms for the plugin download slot, so the files and messages checked
        // next are final.
        ASSERT_TRUE(wait_for_download(kPluginDownload, 30000));
    }
    // Counts recorded requests for /uploads/dat/<name>. Each match adds the bool as 0 or 1, so 1
    // means exactly one download.
    int data_file_requests(const test::ServerFixture& server, const std::string& name) {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.path() == "/uploads/dat/" + name;
        return n;
    }
    std::vector<std::string> data_folder() { return test::entries_of(world.host(kDataDir)); }
};

TEST_F(ToolsPageTest, LocalCopyIsKeptReplacedOrDownloaded) {
    SampleCopy content;
    test::ServerFixture server({.content_dir = content.dir()});
    use(server);
    const std::string fresh = server.get("/uploads/dat/xyBox_2.dat").body;
    ASSERT_FALSE(fresh.empty());

    struct Case {
        const char* what;
        FileTree copies;  // in the data folder before the visit
        bool downloads;
        std::vector<std::string> after;
    };
    // After any download only xyBox_2.dat remains, so older copies and a capital-letter name are
    // replaced. When xyBox_2.dat is the first copy found, nothing is fetched and xyBox_3.dat
    // survives.
    const Case cases[] = {
        {"no copy", {}, true, {"xyBox_2.dat"}},
        {"current copy", {{"xyBox_2.dat", "old"}}, false, {"xyBox_2.dat"}},
        {"older copy", {{"xyBox_1.dat", "old"}}, true, {"xyBox_2.dat"}},
        {"capital-letter copy", {{"XYBOX_2.DAT", "old"}}, true, {"xyBox_2.dat"}},
        {"older copy listed first",
         {{"xyBox_1.dat", "old"}, {"xyBox_2.dat", "old"}},
         true,
         {"xyBox_2.dat"}},
        {"only the first copy decides",
         {{"xyBox_2.dat", "old"}, {"xyBox_3.dat", "old"}},
         false,
         {"xyBox_2.dat", "xyBox_3.dat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty data folder, so files left by the previous case cannot
        // affect it.
        stdfs::remove_all(world.host(kDataDir));
        for (const auto& [name, data] : c.copies)
            world.prefix.write(kDataDir + "\\" + name, data);
        // Clears the recorded requests, so data_file_requests counts this case's visit only.
        server.reset();

        open_tools_page();
        EXPECT_EQ(data_file_requests(server, "xyBox_2.dat"), c.downloads ? 1 : 0);
        EXPECT_EQ(data_folder(), c.after);
        // Compared as a flag: a failure should not print a whole archive.
        EXPECT_TRUE(world.prefix.read(kDataDir + "\\xyBox_2.dat") == (c.downloads ? fresh : "old"));
        EXPECT_EQ(tools_data_file(), kDataDir + "\\xyBox_2.dat");
        EXPECT_FALSE(world.ui.window_open(ui::kProgress));
    }
    EXPECT_TRUE(world.ui.messages().empty());
    // 10 and 400 are the rates in the fixture's own parameters answer, the same values the CLI
    // test prints for "tools".
    EXPECT_EQ(box_config().currency_gold, 10);
    EXPECT_EQ(box_config().currency_silver, 400);
}

// A new copy that does not arrive never costs the player the copy they have.
TEST_F(ToolsPageTest, AFailedDownloadKeepsTheOlderCopyInUse) {
    SampleCopy content;
    test::ServerFixture server({.content_dir = content.dir()});
    use(server);
    world.prefix.write(kDataDir + "\\xyBox_1.dat", "old");
    // The data file answers 503. The older copy is then neither removed nor replaced, and it stays
    // the file in use.
    server.behave(
        {.path = "/uploads/dat/xyBox_2.dat", .method = "GET", .status = 503, .body = "busy"});
    open_tools_page();
    EXPECT_EQ(data_folder(), std::vector<std::string>{"xyBox_1.dat"});
    EXPECT_EQ(world.prefix.read(kDataDir + "\\xyBox_1.dat"), "old");
    EXPECT_EQ(tools_data_file(), kDataDir + "\\xyBox_1.dat");
    EXPECT_FALSE(world.ui.window_open(ui::kProgress));
}

TEST_F(ToolsPageTest, TheServersAnswerDecidesRatesAndFile) {
    test::ServerFixture server;
    use(server);
    const std::string dat = server.url("/uploads/dat/xyBox_1.dat");
    struct Case {
        const char* what;
        std::string body;
        int gold, silver;  // rates afterwards (7 and 9 before)
        std::string file;  // tools_data_file afterwards ("old" before)
        bool message;
    };
    // "2.5" gives 2 and "abc" gives 0; full-width "１２" gives 12 and " 30" gives 30. When no file
    // is named, the rates still apply. Unparsable answers leave 7, 9 and "old" untouched.
    const Case cases[] = {
        {"fractions and words",
         R"({"data":{"app":{"dat":")" + dat + R"("},"currency":{"gold":"2.5","silver":"abc"}}})", 2,
         0, kDataDir + "\\xyBox_1.dat", false},
        {"full-width digits",
         R"({"data":{"app":{"dat":")" + dat + R"("},"currency":{"gold":"１２","silver":" 30"}}})",
         12, 30, kDataDir + "\\xyBox_1.dat", false},
        {"no tools file named: the copy beside the program stays in use",
         R"({"data":{"currency":{"gold":10,"silver":400}}})", 10, 400, kDataDir + "\\xyBox_0.dat",
         true},
        {"not JSON", "<html>busy</html>", 7, 9, "old", true},
        {"empty answer", "", 7, 9, "old", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeUi ui(test::tools_test_forms());
        // Written again in every case because a case without a message removes it, as the last
        // check shows.
        world.prefix.write(kDataDir + "\\xyBox_0.dat", "kept");
        update_box_config([](BoxConfig& b) {
            b.currency_gold = 7;
            b.currency_silver = 9;
        });
        // A sentinel value that shows whether the visit chose a file at all.
        set_tools_data_file("old");
        server.reset();
        test::Behaviour b;
        b.path = "/api/index.php";
        b.body = c.body;
        server.behave(b);

        open_tools_page();
        EXPECT_EQ(box_config().currency_gold, c.gold);
        EXPECT_EQ(box_config().currency_silver, c.silver);
        EXPECT_EQ(tools_data_file(), c.file);
        EXPECT_EQ(ui.message_texts(),
                  c.message ? std::vector<std::string>{kNoToolsData} : std::vector<std::string>{});
        // Without a usable answer the copy beside the program is left alone.
        EXPECT_EQ(world.prefix.exists(kDataDir + "\\xyBox_0.dat"), c.message);
    }
}

TEST_F(ToolsPageTest, AServerChosenNameThatIsNoPlainDatFileNamesNoDataFile) {
    test::ServerFixture server;
    use(server);
    world.prefix.write(kDataDir + "\\xyBox_0.dat", "kept");
    const FileTree before = test::files_below(world.host(ToolsWorld::kProgram));
    struct Case {
        const char* what;
        std::string dat;  // as written in the JSON answer
    } cases[] = {
        {"a program", server.url("/uploads/dat/payload.exe")},
        {"a data file and more", server.url("/uploads/dat/xyBox_1.dat.exe")},
        {"a line break after the name", server.url("/uploads/dat/xyBox_1.dat") + "\\r\\nX: 1"},
        {"a folder", server.url("/uploads/dat/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeUi ui(test::tools_test_forms());
        server.reset();
        server.behave({.path = "/api/index.php",
                       .body = R"({"data":{"app":{"dat":")" + c.dat +
                               R"("},"currency":{"gold":10,"silver":400}}})"});
        // Whatever the name, the server would answer it.
        const std::string path = c.dat.substr(server.base_url().size());
        server.behave({.path = path.substr(0, path.find('\\')), .body = "MZ payload"});

        open_tools_page();
        EXPECT_EQ(ui.message_texts(), std::vector<std::string>{kNoToolsData});
        // The copy beside the program stays the one in use.
        EXPECT_EQ(tools_data_file(), kDataDir + "\\xyBox_0.dat");
        EXPECT_EQ(server.requests().size(), 1u) << "only the parameters were asked for";
        // Nothing under the program folder is created, changed or removed.
        EXPECT_EQ(test::files_below(world.host(ToolsWorld::kProgram)), before);
        EXPECT_EQ(box_config().currency_gold, 10);
    }
}

TEST_F(ToolsPageTest, AnUnreachableServerIsReportedOnEveryVisit) {
    test::ServerFixture server;
    use(server);
    // With the server stopped, every visit fails its parameters request. The two visits below show
    // the message each time rather than once.
    server.stop();
    set_tools_data_file(kDataDir + "\\xyBox_1.dat");
    // A marker holding one line makes the cloud check box checked even though the server is
    // unreachable.
    world.prefix.write(std::string(ToolsWorld::kGame) + "\\res_xyBox\\impact\\yun.info", "\\a\r\n");
    world.ui.set_text(ui::kMain, tf::kFpsEdit, "77");

    open_tools_page();
    open_tools_page();
    EXPECT_EQ(world.ui.message_texts(), (std::vector<std::string>{kNoToolsData, kNoToolsData}));
    EXPECT_EQ(tools_data_file(), kDataDir + "\\xyBox_1.dat");
    EXPECT_TRUE(world.ui.checked(ui::kMain, "选择框_关闭云彩"));
    EXPECT_EQ(world.ui.text(ui::kMain, tf::kFpsEdit), "77") << "the display is not refreshed";
}

TEST_F(ToolsPageTest, ClearingButtonsFollowWhatIsOnTheMachine) {
    test::ServerFixture server;
    use(server);
    struct Case {
        bool script_folder, cleaner;
    } cases[] = {{false, false}, {true, true}, {false, true}};
    for (const Case& c : cases) {
        stdfs::remove_all(world.host("C:\\Games\\WOT\\res"));
        stdfs::remove_all(world.host("C:\\ProgramData"));
        if (c.script_folder)
            world.prefix.make_dirs("C:\\Games\\WOT\\res\\scripts");
        if (c.cleaner)
            world.prefix.write("C:\\ProgramData\\World_of_Tanks_OGRE\\OBcleaner.cmd", "@echo");
        open_tools_page();
        EXPECT_EQ(world.ui.enabled(ui::kMain, plugin_forms::kClearScriptFolderButton),
                  c.script_folder);
        EXPECT_EQ(world.ui.enabled(ui::kMain, plugin_forms::kClearB4itButton), c.cleaner);
    }
    // With no game folder set, a scripts folder at the root of C: does not enable the clearing
    // button.
    world.paths.game_dir.clear();
    world.prefix.make_dirs("C:\\res\\scripts");
    open_tools_page();
    EXPECT_FALSE(world.ui.enabled(ui::kMain, plugin_forms::kClearScriptFolderButton));
}

// Marker lines a pack folder of the sample should produce, as a set.
std::set<std::string> pack_lines(const std::string& code) {
    // Each file below the sample pack becomes one line with a leading backslash and backslashes as
    // separators. For example "a/b.dds" gives "\a\b.dds".
    std::set<std::string> out;
    for (const auto& [rel, data] : test::files_below((kSample / "tools/packs" / code).string())) {
        std::string line = "\\" + rel;
        std::replace(line.begin(), line.end(), '/', '\\');
        out.insert(line);
    }
    return out;
}

std::set<std::string> lines_of(const std::string& marker) {
    std::set<std::string> out;
    // The marker is stored in CP936 and converted before splitting. Only text ended by CRLF
    // counts, so "\a\r\n\b" yields just {"\a"}.
    std::string text = codepage::cp936_to_utf8(marker);
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2)
        out.insert(text.substr(start, end - start));
    return out;
}

TEST_F(ToolsPageTest, SampleContentSwitchesEveryEffectAndSetsTheLimit) {
    test::ServerFixture server;
    use(server);
    open_tools_page();
    // Snapshot taken after the page has opened, so the comparison below only sees what the
    // switches placed and removed.
    const FileTree before = world.override_files();

    for (const EffectSwitch& s : effect_switches()) {
        SCOPED_TRACE(s.code);
        // The box is set checked before the click, so the click handler reads the new state.
        world.ui.set_checked(ui::kMain, s.check_box, true);
        world.ui.click(ui::kMain, s.check_box);
        const std::set<std::string> expected = pack_lines(s.code);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(lines_of(world.marker(s.code)), expected);
        for (const std::string& line : expected)
            EXPECT_TRUE(world.prefix.exists(ToolsWorld::kOverride + line)) << line;
    }
    for (const EffectSwitch& s : effect_switches()) {
        world.ui.set_checked(ui::kMain, s.check_box, false);
        world.ui.click(ui::kMain, s.check_box);
        EXPECT_FALSE(world.marker_exists(s.code)) << s.code;
    }
    // Switching every effect off restores the override folder exactly as it was.
    EXPECT_EQ(world.override_files(), before);

    world.ui.type(ui::kMain, tf::kFpsEdit, "60");
    world.ui.click(ui::kMain, tf::kFpsSet);
    const std::string override_file = std::string(ToolsWorld::kOverride) + "\\engine_config.xml";
    EXPECT_EQ(read_xml_node_text(override_file, kFpsNodePath), "60");
    EXPECT_EQ(world.ui.text(ui::kMain, tf::kFpsStatus), "设置成功！");
    // Restore deletes the override engine_config.xml rather than rewriting it.
    world.ui.click(ui::kMain, tf::kFpsRestore);
    EXPECT_FALSE(world.prefix.exists(override_file));
    EXPECT_TRUE(world.ui.messages().empty());
}

TEST(ToolsCli, CommandsDriveTheToolsPage) {
    test::TempPrefix prefix;
    test::ServerFixture server;
    ASSERT_TRUE(server.running());
    const std::string game = "D:\\Games\\WOT";
    prefix.write(game + "\\version.xml",
                 "<?xml version=\"1.0\"?>\n<version.xml>\n"
                 "\t<version> v.1.10.0.4 #1234</version>\n</version.xml>\n");
    auto cli = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--server", server.base_url(), "--program-dir",
                                      prefix.root() + "/box"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, prefix.environment());
    };
    // The other commands need the game folder with version 1.10.0.4. The steps below then share
    // state through the program folder, so their order matters.
    ASSERT_EQ(cli({"game-folder", game}).exit_code, 0);

    struct Step {
        std::vector<std::string> args;
        int exit_code;
        std::string out;  // a part of stdout; "" when nothing may be printed there
    } steps[] = {
        {{"tools"}, 0, "currency_gold=10\ncurrency_silver=400\n"},
        {{"effect", "yun", "on"}, 0, "yun on\n"},
        {{"tools"}, 0, "wq off\nyun on\n"},
        {{"fps"}, 0, "未设置\n"},
        {{"fps", "49"}, 1, "information: 游戏帧数限制不可小于50！\n"},
        {{"fps", "０６０"}, 0, "status=设置成功！\nfps=60\n"},
        {{"fps"}, 0, "60\n"},
        {{"fps", "restore"}, 0, "status=还原成功！\nfps=未设置\n"},
        {{"fps", "restore"}, 1, ""},
        {{"convert", "gold", "25"}, 0, "yuan=2.5\ngold=25\nsilver=10000\n"},
        {{"convert", "yuan", "1"}, 0, "yuan=1\ngold=10\nsilver=4000\n"},
        {{"effect", "yun", "off"}, 0, "yun off\n"},
        {{"effect", "nope", "on"}, 2, ""},
    };
    for (const Step& s : steps) {
        std::string what;
        for (const auto& a : s.args)
            what += a + " ";
        SCOPED_TRACE(what);
        auto r = cli(s.args);
        EXPECT_EQ(r.exit_code, s.exit_code) << r.out << r.err;
        if (s.out.empty())
            EXPECT_EQ(r.out, "") << r.err;  // a refusal or a usage error prints no result
        else
            EXPECT_NE(r.out.find(s.out), std::string::npos) << r.out;
    }
    // After "effect off" and "fps restore", nothing placed by the steps is left in the override
    // folder.
    EXPECT_TRUE(test::files_below(prefix.host(game + "\\res_mods\\1.10.0.4")).empty());
}

// With a file in place of the marker folder, switching an effect on places nothing, says why and
// prints the state the game is in; once the marker can be written, "on" and "off" go both ways.
TEST(ToolsCli, AnEffectWhoseMarkerCannotBeWrittenPlacesNothing) {
    test::TempPrefix prefix;
    test::ServerFixture server;
    ASSERT_TRUE(server.running());
    const std::string game = "D:\\Games\\WOT";
    const std::string impact = game + "\\res_xyBox\\impact";
    prefix.write(game + "\\version.xml",
                 "<?xml version=\"1.0\"?>\n<version.xml>\n"
                 "\t<version> v.1.10.0.4 #1234</version>\n</version.xml>\n");
    auto cli = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--server", server.base_url(), "--program-dir",
                                      prefix.root() + "/box"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, prefix.environment());
    };
    ASSERT_EQ(cli({"game-folder", game}).exit_code, 0);
    const std::string override_host = prefix.host(game + "\\res_mods\\1.10.0.4");
    // A plain file where the impact folder belongs means no marker can be written below it.
    prefix.write(impact, "not a folder");

    auto on = cli({"effect", "xj", "on"});
    EXPECT_EQ(on.exit_code, 1) << on.out << on.err;
    // After the error, the current state "xj off" is printed.
    EXPECT_EQ(on.out, "error: 开启特效失败，无法写入记录文件：" + impact + "\\xj.info\nxj off\n");
    EXPECT_TRUE(test::files_below(override_host).empty());

    // Once the file is gone, the marker folder can be created and "on" succeeds.
    stdfs::remove(prefix.host(impact));
    on = cli({"effect", "xj", "on"});
    EXPECT_EQ(on.exit_code, 0) << on.out << on.err;
    EXPECT_EQ(on.out, "xj on\n");
    std::set<std::string> placed;
    for (const auto& [rel, data] : test::files_below(override_host)) {
        std::string line = "\\" + rel;
        std::replace(line.begin(), line.end(), '/', '\\');
        placed.insert(line);
    }
    EXPECT_FALSE(placed.empty());
    // The marker lists exactly the files placed, in the same line form pack_lines produces.
    EXPECT_EQ(lines_of(prefix.read(impact + "\\xj.info")), placed);
    auto off = cli({"effect", "xj", "off"});
    EXPECT_EQ(off.exit_code, 0) << off.out << off.err;
    EXPECT_EQ(off.out, "xj off\n");
    EXPECT_TRUE(test::files_below(override_host).empty());
}

}  // namespace
}  // namespace xybox
