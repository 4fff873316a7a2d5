// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/server_addresses.h"

#include <gtest/gtest.h>

#include <string>

namespace xybox {
namespace {

TEST(PlainFileName, OnlyANameThatStaysInItsFolderAndHoldsNoControlCharacter) {
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {
        {"crosshair_1.2.7z", true},
        {"伤害面板.zip", true},
        {"xyBox_2.dat", true},
        {"a.zip?x=1", true},
        {".hidden", true},
        {"", false},
        {".", false},
        {"..", false},
        {"...", false},
        {"a..zip", false},
        {"../a.zip", false},
        {"a/b.zip", false},
        {"a\\b.zip", false},
        {"..\\..\\payload.exe", false},
        {"a.zip\r\nX: 1", false},
        {"a.zip\n", false},
        {"a\t.zip", false},
        {std::string("a\0.zip", 6), false},
        {"a\x7f.zip", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_plain_file_name(c.name), c.plain) << "\"" << c.name << "\"";
}

TEST(SameSite, SchemeHostAndPortMustAllMatch) {
    const std::string site = "http://127.0.0.1:8930";
    struct Case {
        const char* address;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:8930/plugin/view.php?aid=1", true},
        {"HTTP://127.0.0.1:8930/plugin/download.php?aid=1", true},
        {"http://127.0.0.1:8930", true},
        {"http://127.0.0.1:8930?aid=1", true},
        {"http://127.0.0.1:8931/plugin/view.php?aid=1", false},  // another port
        {"https://127.0.0.1:8930/", false},                      // another scheme
        {"http://127.0.0.2:8930/", false},                       // another host
        {"http://127.0.0.1/", false},                            // the default port, 80
        {"http://127.0.0.1:8930@evil.example/", false},          // user information
        {"http://evil.example/?u=http://127.0.0.1:8930", false},
        {"file:///srv/127.0.0.1:8930/page.html", false},
        {"127.0.0.1:8930/plugin/view.php", false},  // no scheme
        {"", false},
        {"http://127.0.0.1:8930/\r\nX: 1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_site(c.address, site), c.same) << c.address;

    // Default ports are the scheme's own; host names ignore letter case.
    EXPECT_TRUE(same_site("https://Box.Example:443/a", "https://box.example"));
    EXPECT_TRUE(same_site("http://[::1]:80/x", "http://[::1]"));
    EXPECT_FALSE(same_site("http://[::1]:81/x", "http://[::1]"));
    // Without a usable site address nothing is on the site.
    EXPECT_FALSE(same_site("http://127.0.0.1:8930/", ""));
    EXPECT_FALSE(same_site("http://127.0.0.1:8930/", "127.0.0.1:8930"));
}

}  // namespace
}  // namespace xybox
