// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop shell's two doors: web addresses for the browser, the box's own files for Wine and
// the desktop's opener. Only the argument vectors are looked at; nothing is started.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_prefix.h"

namespace xybox {
namespace {

using Strings = std::vector<std::string>;

TEST(OpenWebAddress, OnlyHttpAndHttpsAddressesReachTheBrowser) {
    test::TempPrefix prefix;
    prefix.write("C:\\Games\\x\\update.exe", "MZ");
    prefix.make_dirs("C:\\Games\\WOT");
    struct Case {
        std::string address;
        bool opened;
    } cases[] = {
        {"https://box.example/update", true},
        {"http://box.example/a?b=1#c", true},
        {"HTTPS://Box.Example/", true},
        {"http://127.0.0.1:8930/member/resetpassword.php", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://files.example/share/update.exe", false},
        {"ftp://files.example/update.zip", false},
        {"mailto:someone@example.com", false},
        {"http:/box.example/", false},
        {"https://", false},
        {"https:///path", false},
        {" https://box.example/", false},
        {"-https://box.example/", false},
        {"https://box.example/a b", false},
        {"https://box.example/\r\nX: 1", false},
        {"http:\\\\box.example\\x", false},
        {"C:\\Games\\x\\update.exe", false},  // would run through Wine as a path
        {"C:\\Games\\WOT", false},            // would open the folder
        {prefix.host("C:\\Games\\x\\update.exe"), false},
        {"", false},
    };
    for (const Case& c : cases) {
        const Strings expected = c.opened ? Strings{"xdg-open", c.address} : Strings{};
        EXPECT_EQ(shell::web_address_command(c.address), expected) << c.address;
        if (!c.opened) {
            EXPECT_FALSE(shell::open_web_address(c.address)) << c.address;
        }
    }
}

TEST(ShellOpen, AnAddressIsNoPathAndOnlyAWebAddressIsOpened) {
    test::TempPrefix prefix;
    prefix.write("C:\\Games\\x\\update.exe", "MZ");
    for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "smb://h/s",
                                "vbscript:x", "ms-settings:privacy"})
        EXPECT_TRUE(shell::command_for(address, "", 0).empty()) << address;
    EXPECT_EQ(shell::command_for("https://box.example/u", "", 0),
              (Strings{"xdg-open", "https://box.example/u"}));
    // The box's own programs still run through Wine.
    const Strings program = shell::command_for("C:\\Games\\x\\update.exe", "", 0);
    ASSERT_GE(program.size(), 2u);
    EXPECT_EQ(program[1], "start");
}

}  // namespace
}  // namespace xybox
