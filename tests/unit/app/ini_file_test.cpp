// SPDX-License-Identifier: GPL-3.0-or-later
// The settings accessor against real files: private-profile lookups and in-place updates.
#include "app/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_prefix.h"
#include "util/codepage.h"

namespace xybox {
namespace {

using test::TempPrefix;

// The settings file is named by a Windows-style path; TempPrefix maps it to a host file, and
// write, read and host all take that same form, so every test works on one file inside its own
// temporary prefix.
constexpr const char* kFile = "C:\\Box\\config.ini";

// Turns UTF-8 test text into the code page 936 bytes the file holds on disk, so a case can state
// both the stored bytes and the UTF-8 that read_string must return.
std::string gbk(std::string_view utf8) {
    return codepage::utf8_to_cp936(utf8);
}

TEST(IniFileTest, ReadString) {
    struct Case {
        const char* name;
        std::string file;  // bytes on disk; "<none>" for no file
        const char* section;
        const char* key;
        const char* def;
        // Buffer size in bytes: 0 in most cases, where values come back whole; 4 keeps three
        // bytes, so "abcdef" becomes "abc" and "坦克世界" keeps only "坦" because a second character
        // would not fit whole; a negative size acts as the large buffer.
        int size;
        std::string want;
    };
    const Case cases[] = {
        {"section and key ignore case, value trimmed", "[wot_cn]\r\n  wotpath =  D:\\WOT  \r\n",
         "Wot_CN", "WotPath", "", 0, "D:\\WOT"},
        {"LF line ends", "[A]\nk=v\n", "A", "k", "", 0, "v"},
        {"double quotes stripped", "[A]\r\nk=\" a b \"\r\n", "A", "k", "", 0, " a b "},
        {"single quotes stripped", "[A]\r\nk='x'\r\n", "A", "k", "", 0, "x"},
        {"unmatched quotes kept", "[A]\r\nk=\"x'\r\n", "A", "k", "", 0, "\"x'"},
        {"missing key gives default without trailing blanks", "[A]\r\nother=1\r\n", "A", "k",
         "def  ", 0, "def"},
        {"empty value is not the default", "[A]\r\nk=\r\n", "A", "k", "def", 0, ""},
        {"key of another section not taken", "[A]\r\nx=1\r\n[B]\r\nk=2\r\n", "A", "k", "d", 0, "d"},
        {"first duplicate wins", "[A]\r\nk=1\r\nk=2\r\n[A]\r\nk=3\r\n", "A", "k", "", 0, "1"},
        {"commented key not taken", "[A]\r\n;k=1\r\n", "A", "k", "d", 0, "d"},
        {"missing file gives default", "<none>", "A", "k", "d", 0, "d"},
        {"buffer size counts bytes less one", "[A]\r\nk=abcdef\r\n", "A", "k", "", 4, "abc"},
        {"negative buffer size means the large buffer", "[A]\r\nk=abcdef\r\n", "A", "k", "", -1,
         "abcdef"},
        // Code page 936 on disk, UTF-8 out; a cut never splits a double-byte character.
        {"code page 936 value", "[A]\r\nk=" + gbk("D:\\游戏") + "\r\n", "A", "k", "", 0,
         "D:\\游戏"},
        {"cut keeps whole characters", "[A]\r\nk=" + gbk("坦克世界") + "\r\n", "A", "k", "", 4,
         "坦"},
        // 乚 is 0x81 0x5D in code page 936: its trail byte is "]".
        {"trail byte that looks like a bracket", "[" + gbk("坦克乚") + "]\r\nk=1\r\n", "坦克乚",
         "k", "", 0, "1"},
    };
    // One prefix serves every case; each pass rewrites or removes the file first, so no case sees
    // what an earlier one wrote.
    TempPrefix prefix;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file == "<none>")
            std::filesystem::remove(prefix.host(kFile));
        else
            prefix.write(kFile, c.file);
        EXPECT_EQ(IniFile{}.read_string(kFile, c.section, c.key, c.def, c.size), c.want);
    }
}

// read_path gives an empty string when the value holds any control character (an embedded NUL,
// 0x01 or a tab) instead of a cut or partial path.
TEST(IniFileTest, APathWithAControlCharacterIsRefusedWhole) {
    using namespace std::string_literals;
    struct Case {
        std::string value;  // as it stands in the file
        std::string want;
    };
    // The NUL case needs the s literal: a plain string literal would stop at the NUL, and the case
    // would only test "D:\\Games\\WOT".
    const Case cases[] = {
        {"D:\\Games\\WOT", "D:\\Games\\WOT"},
        {"D:\\Games\\WOT\0\\..\\..\\etc"s, ""},
        {"D:\\Games\x01\\WOT", ""},
        {"D:\\Games\tWOT", ""},
    };
    TempPrefix prefix;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        prefix.write(kFile, "[Wot_CN]\r\nWotPath=" + c.value + "\r\n");
        EXPECT_EQ(IniFile{}.read_path(kFile, "Wot_CN", "WotPath"), c.want);
    }
}

TEST(IniFileTest, WriteStringUpdatesInPlaceAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string before;  // "<none>" for no file
        const char* section;
        const char* key;
        const char* value;
        std::string after;
    };
    // The expected bytes show where new text goes: a new key after the section's last entry and
    // before its blank line, a new section after one blank line, with every line ending rewritten
    // as CR LF.
    const Case cases[] = {
        {"new file", "<none>", "Wot_CN", "WotPath", "D:\\WOT", "[Wot_CN]\r\nWotPath=D:\\WOT\r\n"},
        {"value replaced, key spelling and neighbours kept",
         "; settings\r\n[other]\r\nx=1\r\n\r\n[WOT_cn]\r\nwotpath=old\r\ny=2\r\n", "Wot_CN",
         "WotPath", "new",
         "; settings\r\n[other]\r\nx=1\r\n\r\n[WOT_cn]\r\nwotpath=new\r\ny=2\r\n"},
        {"new key after the section's last entry", "[A]\r\nx=1\r\n\r\n[B]\r\n", "A", "k", "v",
         "[A]\r\nx=1\r\nk=v\r\n\r\n[B]\r\n"},
        {"new section after a blank line, LF lines become CR LF", "[A]\nx=1\n", "B", "k", "v",
         "[A]\r\nx=1\r\n\r\n[B]\r\nk=v\r\n"},
        {"code page 936 on disk", "<none>", "Wot_CN", "WotPath", "D:\\游戏",
         "[Wot_CN]\r\nWotPath=D:\\" + gbk("游戏") + "\r\n"},
        {"a name code page 936 lacks survives in GB18030", "<none>", "Wot_CN", "WotPath",
         "C:\\Games\\한국 Tank",
         "[Wot_CN]\r\nWotPath=C:\\Games\\" + codepage::utf8_to_gb18030("한국") + " Tank\r\n"},
    };
    TempPrefix prefix;
    // The folder must exist beforehand, since a write into a missing folder fails, as the refusal
    // test checks at its end.
    prefix.make_dirs("C:\\Box");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before == "<none>")
            std::filesystem::remove(prefix.host(kFile));
        else
            prefix.write(kFile, c.before);
        EXPECT_TRUE(IniFile{}.write_string(kFile, c.section, c.key, c.value));
        EXPECT_EQ(prefix.read(kFile), c.after);
        // Reading back with an empty default and size 0 must give the value as written, so each
        // write round-trips through the disk's code page.
        EXPECT_EQ(IniFile{}.read_string(kFile, c.section, c.key, "", 0), c.value);
    }
    // Written through a temp file and a rename: nothing else is left in the folder.
    int entries = 0;
    // C:\Box must hold only config.ini after all writes.
    for (const auto& e : std::filesystem::directory_iterator(prefix.host("C:\\Box"))) {
        EXPECT_EQ(e.path().filename(), "config.ini");
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

// A line break, a closing bracket in the section, an equals sign in the key, or an empty section
// or key makes write_string return false.
TEST(IniFileTest, WriteRefusesWhatWouldBreakTheFile) {
    TempPrefix prefix;
    const std::string before = "[A]\r\nk=1\r\n";
    prefix.write(kFile, before);
    struct Case {
        const char *section, *key, *value;
    };
    const Case cases[] = {
        {"A", "k", "x\r\n[B]"}, {"A", "k", "x\ny=2"}, {"A\nB", "k", "v"}, {"A]", "k", "v"},
        {"A", "k=j", "v"},      {"A", "", "v"},       {"", "k", "v"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(IniFile{}.write_string(kFile, c.section, c.key, c.value)) << c.value;
        // Checked after every refusal, so the file stays byte for byte as first written.
        EXPECT_EQ(prefix.read(kFile), before);
    }
    EXPECT_FALSE(IniFile{}.write_string("C:\\NoSuchFolder\\config.ini", "A", "k", "v"));
}

}  // namespace
}  // namespace xybox
