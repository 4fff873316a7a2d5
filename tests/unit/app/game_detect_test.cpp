// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the game folder through the game center's registry record, and choosing it by hand.
#include "app/game_detect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/game_folder.h"
#include "app/game_process.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "support/fake_ui.h"
#include "support/temp_prefix.h"
#include "util/codepage.h"

namespace xybox {
namespace {

using test::FakeUi;
using test::TempPrefix;

constexpr const char* kKeyLine =
    "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\360 Wargaming Game "
    "Center] 1700000000\n";

// A user.reg as Wine writes it, with the game center's record between two other keys.
std::string user_reg(const std::string& value_line, const std::string& key_line = kKeyLine) {
    return "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
           "#arch=win64\n\n"
           "[Software\\\\Wine] "
           "1700000000\n#time=1d9\n\"DisplayIcon\"=\"C:\\\\wrong\\\\wgc.exe\"\n\n" +
           key_line + "#time=1d9\n\"DisplayName\"=\"360 Wargaming Game Center\"\n" + value_line +
           "\n\"UninstallString\"=\"C:\\\\x.exe\"\n\n[Software\\\\Zeta] 1700000000\n";
}

// Hex bytes of the UTF-16LE text with its NUL, split over lines as the registry file does.
std::string hex2(const std::u16string& text) {
    std::string out = "hex(2):";
    char buf[8];
    int n = 0;
    for (char16_t u : text + u'\0')
        for (int b : {u & 0xFF, u >> 8}) {
            if (n && n % 20 == 0)
                out += "\\\n  ";
            std::snprintf(buf, sizeof buf, n ? ",%02x" : "%02x", b);
            out += buf;
            ++n;
        }
    return out;
}

class GameDetectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_app_paths_for_tests();
        prefix.make_dirs("C:\\Box");
        set_program_dir("C:\\Box");
        prefix.write("C:\\Program Files\\360WGC\\preferences.xml",
                     "<?xml version=\"1.0\"?>\n<protocol>\n <application>\n"
                     "  <working_dir>D:\\Games\\WOT</working_dir>\n"
                     "  <working_dir>D:\\Other</working_dir>\n </application>\n</protocol>\n");
    }
    void TearDown() override { reset_app_paths_for_tests(); }

    void write_user_reg(const std::string& text) const {
        std::ofstream out(prefix.root() + "/user.reg", std::ios::binary | std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good());
    }

    TempPrefix prefix;
};

TEST_F(GameDetectTest, GameCenterRecordNamesTheFolder) {
    const std::string plain = "\"DisplayIcon\"=\"C:\\\\Program Files\\\\360WGC\\\\wgc.exe\"";
    struct Case {
        const char* name;
        std::string reg;  // "<none>" for no user.reg
        const char* folder;
    };
    const Case cases[] = {
        {"plain string; the first working_dir wins", user_reg(plain), "D:\\Games\\WOT"},
        {"expandable string",
         user_reg("\"DisplayIcon\"=str(2):\"C:\\\\Program Files\\\\360WGC\\\\wgc.exe\""),
         "D:\\Games\\WOT"},
        {"expandable string in hex with continuation lines",
         user_reg("\"DisplayIcon\"=" + hex2(u"C:\\Program Files\\360WGC\\wgc.exe")),
         "D:\\Games\\WOT"},
        {"quoted path with an icon index (mended)",
         user_reg("\"DisplayIcon\"=\"\\\"C:\\\\Program Files\\\\360WGC\\\\wgc.exe\\\",0\""),
         "D:\\Games\\WOT"},
        {"key and value names ignore case",
         user_reg("\"displayicon\"=\"C:\\\\Program Files\\\\360WGC\\\\wgc.exe\"",
                  "[software\\\\microsoft\\\\windows\\\\currentversion\\\\uninstall\\\\360 "
                  "wargaming game center] 1\n"),
         "D:\\Games\\WOT"},
        {"program file in capitals is not the record's",
         user_reg("\"DisplayIcon\"=\"C:\\\\Program Files\\\\360WGC\\\\WGC.EXE\""), ""},
        {"no wgc.exe in the value", user_reg("\"DisplayIcon\"=\"C:\\\\Program Files\\\\360WGC\""),
         ""},
        {"value of another type", user_reg("\"DisplayIcon\"=dword:00000001"), ""},
        {"value missing", user_reg(""), ""},
        {"no user.reg", "<none>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reg == "<none>")
            std::filesystem::remove(prefix.root() + "/user.reg");
        else
            write_user_reg(c.reg);
        EXPECT_EQ(find_game_folder_from_game_center(), c.folder);
    }
}

// Non-ASCII folder names reach the registry file as \x escapes of UTF-16 code units.
TEST_F(GameDetectTest, EscapedNonAsciiPath) {
    prefix.write("C:\\游戏中心\\preferences.xml", "<working_dir>D:\\坦克</working_dir>");
    write_user_reg(user_reg("\"DisplayIcon\"=\"C:\\\\\\x6e38\\x620f\\x4e2d\\x5fc3\\\\wgc.exe\""));
    EXPECT_EQ(find_game_folder_from_game_center(), "D:\\坦克");
}

// A registry file cut off anywhere reads as "value missing" or as the whole value, never as a
// crash or a part of the value.
TEST(RegistryTextTest, TruncatedFileGivesWholeValueOrNothing) {
    const std::string key =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\360 Wargaming Game Center";
    for (const std::string& line :
         {std::string("\"DisplayIcon\"=\"C:\\\\Program Files\\\\360WGC\\\\wgc.exe\""),
          "\"DisplayIcon\"=" + hex2(u"C:\\Program Files\\360WGC\\wgc.exe")}) {
        const std::string reg = user_reg(line);
        for (size_t n = 0; n <= reg.size(); ++n) {
            std::string v = registry::read_string_from_text(reg.substr(0, n), key, "DisplayIcon");
            if (!v.empty()) {
                ASSERT_EQ(v, "C:\\Program Files\\360WGC\\wgc.exe") << "cut at " << n;
            }
        }
        EXPECT_EQ(registry::read_string_from_text(reg, key, "DisplayIcon"),
                  "C:\\Program Files\\360WGC\\wgc.exe");
    }
    for (const char* junk : {"[", "[\\", "\"", "\"a\"=\\", "@=hex(2):zz", "@=hex(2):4,\\",
                             "[k]\n\"a\"=\"\\x", "[k]\n@=hex(2):41,00,4"})
        EXPECT_EQ(registry::read_string_from_text(junk, "k", "a"), "");
}

class GameFolderChoiceTest : public GameDetectTest {
  protected:
    // Records the picker's title, as the user would read it.
    class PickerUi : public FakeUi {
      public:
        PickerUi() : FakeUi(forms::all()) {}
        std::vector<std::string> titles;
        std::vector<std::string> initials;  // the folder each picker opened in

      protected:
        std::string answer_folder(std::string_view title, std::string_view initial) override {
            titles.emplace_back(title);
            initials.emplace_back(initial);
            return FakeUi::answer_folder(title, initial);
        }
    };

    void SetUp() override {
        GameDetectTest::SetUp();
        install_app_handlers(ui);
    }

    PickerUi ui;
};

TEST_F(GameFolderChoiceTest, DetectAppliesTheRecordOrSendsTheUserToSettings) {
    detect_game_folder();  // no user.reg
    EXPECT_EQ(ui.current_page(ui::kMain, forms::kPages), forms::kSettingsPage);
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0].text, "自动获取游戏目录失败，请手动选择游戏目录！");
    EXPECT_EQ(ui.messages()[0].icon, ui::Icon::Information);
    EXPECT_EQ(app_paths().game_dir, "");

    // A found folder is applied without any check, even though it does not exist yet.
    write_user_reg(user_reg("\"DisplayIcon\"=\"C:\\\\Program Files\\\\360WGC\\\\wgc.exe\""));
    ui.select_page(ui::kMain, forms::kPages, 0);
    detect_game_folder();
    EXPECT_EQ(app_paths().game_dir, "D:\\Games\\WOT");
    EXPECT_TRUE(prefix.exists("D:\\Games\\WOT\\res_xyBox\\temp"));
    EXPECT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.current_page(ui::kMain, forms::kPages), 0);
}

TEST_F(GameFolderChoiceTest, ChooseButtonChecksTheFolder) {
    struct Case {
        const char* name;
        std::vector<const char*> files;  // created inside the folder
        const char* picked;              // "" = the dialog is cancelled
        const char* message;             // "" = none
        bool applied;
    };
    const Case cases[] = {
        {"game folder", {"version.xml"}, "D:\\WOT", "", true},
        {"other service's client, even with version.xml",
         {"lgc_api.exe", "version.xml"},
         "D:\\RU",
         "不支持俄服，请重新选择！",
         false},
        {"no version.xml",
         {"WorldOfTanks.exe"},
         "D:\\Empty",
         "游戏路径不正确，请重新选择！",
         false},
        {"cancelled", {}, "", "", false},
        {"drive root with its backslash", {"version.xml"}, "D:\\", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_app_paths_for_tests();
        set_program_dir("C:\\Box");
        const size_t before = ui.messages().size();
        if (*c.picked) {
            for (const char* file : c.files)
                prefix.write(std::string(c.picked) + "\\" + file, "x");
            ui.script_folder(c.picked);
        }

        ui.click(ui::kMain, "超级按钮_游戏路径选择");

        ASSERT_FALSE(ui.titles.empty());
        EXPECT_EQ(ui.titles.back(), "选择坦克世界游戏目录");
        // No game folder yet: the picker opens on the prefix's C: drive, not in the box's
        // working folder.
        EXPECT_EQ(ui.initials.back(), "C:\\");
        EXPECT_EQ(app_paths().game_dir, c.applied ? c.picked : "");
        if (*c.message) {
            ASSERT_EQ(ui.messages().size(), before + 1);
            EXPECT_EQ(ui.messages().back().text, c.message);
            EXPECT_EQ(ui.messages().back().icon, ui::Icon::Exclamation);
            EXPECT_EQ(ui.messages().back().owner, ui::kMain);
        } else {
            EXPECT_EQ(ui.messages().size(), before);
        }
        if (c.applied) {
            EXPECT_EQ(app_paths().box_dir, std::string(c.picked) + "\\res_xyBox");
            EXPECT_EQ(read_saved_game_folder(), c.picked);
        }
    }
    // A folder the user picks over an applied one leaves the applied one when refused.
    set_game_folder("D:\\WOT");
    ui.script_folder("D:\\Empty");
    ui.click(ui::kMain, "超级按钮_游戏路径选择");
    EXPECT_EQ(app_paths().game_dir, "D:\\WOT");
    // With a game folder, the picker opens there.
    EXPECT_EQ(ui.initials.back(), "D:\\WOT");

    browse_for_folder("", "");
    EXPECT_EQ(ui.titles.back(), "请选择一个文件夹");
}

// A path typed into the game-path field counts once the player presses Enter, with the checks of
// a picked folder; a refused one leaves the field showing the folder in use.
TEST_F(GameFolderChoiceTest, TypedPathIsCheckedAndAppliedOnEnter) {
    prefix.write("D:\\WOT\\version.xml", "x");
    prefix.write("D:\\Other\\version.xml", "x");
    prefix.write("D:\\RU\\lgc_api.exe", "x");
    prefix.write("D:\\Empty\\WorldOfTanks.exe", "x");
    set_game_folder("D:\\WOT");
    struct Case {
        const char* typed;
        const char* message;  // "" = none
        const char* applied;  // the game folder afterwards
    };
    const Case cases[] = {
        {"D:\\Other", "", "D:\\Other"},
        {"  D:\\WOT\\ ", "", "D:\\WOT"},
        {"D:\\Empty", "游戏路径不正确，请重新选择！", "D:\\WOT"},
        {"D:\\RU", "不支持俄服，请重新选择！", "D:\\WOT"},
        {"WOT", "游戏路径不正确，请重新选择！", "D:\\WOT"},
        {"", "游戏路径不正确，请重新选择！", "D:\\WOT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const size_t before = ui.messages().size();
        ui.type(ui::kMain, forms::kGamePathEdit, c.typed);
        EXPECT_EQ(app_paths().game_dir, "D:\\WOT") << "applied before Enter";
        ui::Event enter{std::string(ui::kMain), forms::kGamePathEdit, ui::EventKind::Submitted,
                        c.typed};
        ui.dispatch(enter);
        EXPECT_EQ(app_paths().game_dir, c.applied);
        EXPECT_EQ(ui.text(ui::kMain, forms::kGamePathEdit), c.applied);
        if (*c.message) {
            ASSERT_EQ(ui.messages().size(), before + 1);
            EXPECT_EQ(ui.messages().back().text, c.message);
        } else {
            EXPECT_EQ(ui.messages().size(), before);
        }
        set_game_folder("D:\\WOT");
    }
}

TEST_F(GameFolderChoiceTest, OpenButtonWithoutFolderDoesNothing) {
    ui.click(ui::kMain, "超级按钮_打开");
    EXPECT_TRUE(ui.messages().empty());
}

// ---- the game in whichever prefix a player keeps it ---------------------------------------------

// No prefix pinned: the box looks where Linux players keep their prefixes, in a home folder of
// the test's own.
class PrefixDetectTest : public ::testing::Test {
  protected:
    void SetUp() override { start_box(); }
    void TearDown() override { reset_app_paths_for_tests(); }

    // What a start of the box does before it looks at the game folder: the program folder
    // beside the program (here in the test's home), mapped through the prefix in use.
    void start_box() {
        reset_app_paths_for_tests();
        ASSERT_FALSE(init_program_dir(home.root() + "/box").empty());
    }
    std::string box_file(const std::string& name) const {
        std::ifstream in(home.root() + "/box/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string error_log() const { return codepage::cp936_to_utf8(box_file("错误日志.log")); }
    void remember(const std::string& prefix) const {
        test::write_host_file(home.root() + "/box/config.ini",
                              "[Wine]\r\nPrefix=" + prefix + "\r\n");
    }

    test::TempHome home;
    FakeUi ui{forms::all()};
};

TEST_F(PrefixDetectTest, TheGameIsFoundInEveryUsualPlace) {
    // The fixed places, without any manager's record; the Proton prefix lies in a Steam root,
    // which is Steam's record enough: its folder name is the app id.
    const struct {
        const char* place;
        const char* owner;  // the lines config.ini remembers after the prefix
    } places[] = {
        {".wine", "Owner=wine\r\n"},
        {"Games/world-of-tanks", "Owner=wine\r\n"},              // Lutris
        {".local/share/bottles/bottles/WoT", "Owner=wine\r\n"},  // Bottles
        {".steam/steam/steamapps/compatdata/1407200/pfx",        // Proton
         "Owner=steam\r\nAppId=1407200\r\n"},
        {".PlayOnLinux/wineprefix/WoT_CN", "Owner=wine\r\n"},  // PlayOnLinux
    };
    for (const auto& [place, owner] : places) {
        SCOPED_TRACE(place);
        std::filesystem::remove_all(home.root());
        start_box();
        const std::string prefix = home.add_prefix(place);
        home.add_game(prefix, "C:\\Games\\World_of_Tanks_CN");

        detect_game_folder();

        EXPECT_TRUE(ui.messages().empty());
        EXPECT_EQ(app_paths().game_dir, "C:\\Games\\World_of_Tanks_CN");
        EXPECT_EQ(app_paths().game_version, "1.10.0.4");
        EXPECT_EQ(fs::wine_prefix(), prefix);
        EXPECT_TRUE(
            std::filesystem::is_directory(prefix + "/drive_c/Games/World_of_Tanks_CN/res_xyBox"));
        // Remembered in a section of its own, as nobody's prefix (none of these has a manager's
        // record); the game folder's setting is as before.
        EXPECT_EQ(box_file("config.ini"),
                  "[Wot_CN]\r\nWotPath=C:\\Games\\World_of_Tanks_CN\r\n"
                  "\r\n[Wine]\r\nPrefix=" +
                      prefix + "\r\n" + owner);
        EXPECT_NE(error_log().find("游戏目录所在的Wine前缀【" + prefix + "】"), std::string::npos);
        EXPECT_EQ(ui.text(ui::kMain, forms::kGamePathEdit), "C:\\Games\\World_of_Tanks_CN");
    }
}

TEST_F(PrefixDetectTest, TheFirstPrefixWithTheGameWins) {
    struct Prefix {
        const char* place;
        const char* game;  // "" = no record
        bool version_xml;
    };
    struct Case {
        const char* what;
        std::vector<Prefix> prefixes;
        const char* remembered;  // place of the prefix in config.ini, "" = none
        const char* winner;      // place, "" = none
        const char* game_dir;
    };
    const Case cases[] = {
        {"a record whose game is gone is passed over",
         {{".wine", "C:\\Gone", false}, {"Games/wot", "D:\\WOT", true}},
         "",
         "Games/wot",
         "D:\\WOT"},
        {"earlier place first",
         {{".PlayOnLinux/wineprefix/a", "C:\\A", true},
          {".local/share/bottles/bottles/b", "C:\\B", true}},
         "",
         ".local/share/bottles/bottles/b",
         "C:\\B"},
        {"names in order within a place",
         {{"Games/zz", "C:\\Z", true}, {"Games/aa", "C:\\A", true}},
         "",
         "Games/aa",
         "C:\\A"},
        {"the remembered prefix first",
         {{".wine", "C:\\W", true}, {".PlayOnLinux/wineprefix/p", "C:\\P", true}},
         ".PlayOnLinux/wineprefix/p",
         ".PlayOnLinux/wineprefix/p",
         "C:\\P"},
        {"without any game the first record is applied as it stands",
         {{".wine", "", false},
          {"Games/old", "C:\\Old", false},
          {".local/share/bottles/bottles/older", "C:\\Older", false}},
         "",
         "Games/old",
         "C:\\Old"},
        {"prefixes without a record", {{".wine", "", false}, {"Games/a", "", false}}, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(home.root());
        start_box();
        ui.select_page(ui::kMain, forms::kPages, 0);
        const size_t before = ui.messages().size();
        for (const Prefix& p : c.prefixes) {
            const std::string prefix = home.add_prefix(p.place);
            if (*p.game)
                home.add_game(prefix, p.game, p.version_xml ? "1.10.0.4" : "");
        }
        if (*c.remembered)
            remember(home.root() + "/" + c.remembered);

        detect_game_folder();

        EXPECT_EQ(app_paths().game_dir, c.game_dir);
        if (*c.winner) {
            const std::string winner = home.root() + "/" + c.winner;
            EXPECT_EQ(fs::wine_prefix(), winner);
            EXPECT_EQ(read_saved_wine_prefix(), winner);
            EXPECT_EQ(ui.messages().size(), before);
        } else {
            EXPECT_EQ(ui.current_page(ui::kMain, forms::kPages), forms::kSettingsPage);
            ASSERT_EQ(ui.messages().size(), before + 1);
            EXPECT_EQ(ui.messages().back().text, "自动获取游戏目录失败，请手动选择游戏目录！");
            EXPECT_EQ(read_saved_wine_prefix(), "");
        }
    }
}

TEST_F(PrefixDetectTest, WinePrefixSetMeansOnlyThatPrefix) {
    home.add_game(home.add_prefix(".wine"), "C:\\Games\\WOT");
    const std::string empty = home.add_prefix("elsewhere/empty");
    const std::string lutris = home.add_prefix("Games/wot");
    home.add_game(lutris, "D:\\WOT");

    setenv("WINEPREFIX", empty.c_str(), 1);
    fs::reload_drive_table();
    detect_game_folder();
    EXPECT_EQ(app_paths().game_dir, "");
    EXPECT_EQ(ui.last_message(), "自动获取游戏目录失败，请手动选择游戏目录！");
    EXPECT_EQ(fs::wine_prefix(), empty);

    // Found there, applied there, and nothing remembered: $WINEPREFIX says it every time.
    setenv("WINEPREFIX", lutris.c_str(), 1);
    fs::reload_drive_table();
    detect_game_folder();
    EXPECT_EQ(app_paths().game_dir, "D:\\WOT");
    EXPECT_EQ(fs::wine_prefix(), lutris);
    EXPECT_EQ(read_saved_wine_prefix(), "");
    EXPECT_EQ(box_file("config.ini"), "[Wot_CN]\r\nWotPath=D:\\WOT\r\n");
}

TEST_F(PrefixDetectTest, APickedFolderTakesThePrefixItLiesIn) {
    const std::string lutris = home.add_prefix("Games/wot");
    const std::string bottle = home.add_prefix(".local/share/bottles/bottles/WoT");
    // The bottle has a drive outside itself, as a second disk would be.
    std::filesystem::create_directories(home.root() + "/library");
    std::filesystem::create_symlink(home.root() + "/library", bottle + "/dosdevices/e:");
    install_app_handlers(ui);

    struct Case {
        const char* what;
        std::string host;      // the folder the user picks
        std::string prefix;    // "" = the one in use stays
        std::string game_dir;  // "" = the picker's own path
    };
    const Case cases[] = {
        {"inside a prefix's drive_c", lutris + "/drive_c/Games/WOT", lutris, "C:\\Games\\WOT"},
        {"through a dosdevices link", bottle + "/dosdevices/d:/WOT", bottle, "D:\\WOT"},
        {"on a drive a prefix's link names", home.root() + "/library/WOT", bottle, "E:\\WOT"},
        {"in no prefix", home.root() + "/loose/WOT", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_host_file(c.host + "/version.xml", "<version> v.1.9 #1</version>");
        const std::string before = fs::wine_prefix();
        // The picker hands back a program path of the prefix in use (Z: is the host root).
        const std::string picked = fs::to_program(c.host);
        ASSERT_FALSE(picked.empty());
        ui.script_folder(picked);

        ui.click(ui::kMain, "超级按钮_游戏路径选择");

        EXPECT_EQ(app_paths().game_dir, c.game_dir.empty() ? picked : c.game_dir);
        EXPECT_EQ(fs::wine_prefix(), c.prefix.empty() ? before : c.prefix);
        EXPECT_EQ(app_paths().game_version, "1.9");
        EXPECT_TRUE(std::filesystem::is_directory(c.host + "/res_xyBox"));
        EXPECT_EQ(read_saved_game_folder(), app_paths().game_dir);
        if (!c.prefix.empty()) {
            EXPECT_EQ(read_saved_wine_prefix(), c.prefix);
        }
        EXPECT_TRUE(ui.messages().empty());
    }
    // A refused folder in another prefix leaves prefix and folder alone.
    const std::string other = home.add_prefix("Games/other");
    test::write_host_file(other + "/drive_c/RU/lgc_api.exe", "x");
    test::write_host_file(other + "/drive_c/RU/version.xml", "x");
    const AppPaths applied = app_paths();
    const std::string in_use = fs::wine_prefix();
    ui.script_folder(fs::to_program(other + "/drive_c/RU"));
    ui.click(ui::kMain, "超级按钮_游戏路径选择");
    EXPECT_EQ(ui.last_message(), "不支持俄服，请重新选择！");
    EXPECT_EQ(app_paths().game_dir, applied.game_dir);
    EXPECT_EQ(fs::wine_prefix(), in_use);
}

TEST_F(PrefixDetectTest, ALaterStartTakesTheRememberedPrefixFirst) {
    const std::string bottle = home.add_prefix(".local/share/bottles/bottles/WoT");
    home.add_game(bottle, "D:\\Games\\WOT");
    home.add_game(home.add_prefix(".wine"), "D:\\Games\\WOT", "9.9");  // same path, other game
    remember(bottle);
    detect_game_folder();
    ASSERT_EQ(fs::wine_prefix(), bottle);
    ASSERT_EQ(app_paths().game_version, "1.10.0.4");

    // The next start: the saved folder is a path of the remembered prefix, not of ~/.wine.
    fs::clear_wine_prefix();
    start_box();
    ASSERT_EQ(fs::wine_prefix(), home.root() + "/.wine");
    EXPECT_EQ(read_saved_game_folder(), "D:\\Games\\WOT");
    EXPECT_EQ(fs::wine_prefix(), bottle);
    EXPECT_EQ(read_version_xml("D:\\Games\\WOT"), "1.10.0.4");

    // A remembered prefix that has been deleted since is not taken.
    std::filesystem::remove_all(bottle);
    fs::clear_wine_prefix();
    start_box();
    EXPECT_EQ(read_saved_game_folder(), "D:\\Games\\WOT");
    EXPECT_EQ(fs::wine_prefix(), home.root() + "/.wine");
    EXPECT_EQ(read_version_xml("D:\\Games\\WOT"), "9.9");
}

}  // namespace
}  // namespace xybox
