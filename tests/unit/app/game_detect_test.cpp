// Finding the game folder through the game center's registry record, and choosing it by hand.
#include "app/game_detect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/game_folder.h"
#include "app/game_process.h"
#include "platform/registry.h"
#include "support/fake_ui.h"
#include "support/temp_prefix.h"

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

      protected:
        std::string answer_folder(std::string_view title, std::string_view initial) override {
            titles.emplace_back(title);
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

    browse_for_folder("", "");
    EXPECT_EQ(ui.titles.back(), "请选择一个文件夹");
}

TEST_F(GameFolderChoiceTest, OpenButtonWithoutFolderDoesNothing) {
    ui.click(ui::kMain, "超级按钮_打开");
    EXPECT_TRUE(ui.messages().empty());
}

}  // namespace
}  // namespace xybox
