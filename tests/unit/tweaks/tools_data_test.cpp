// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/tools_data.h"

#include <gtest/gtest.h>

namespace xybox {
namespace {

TEST(ToolsDataTest, TheFileNameIsTheLastPartOfTheAddress) {
    struct Case {
        const char* address;
        const char* name;
    } cases[] = {
        {"http://127.0.0.1:8930/uploads/dat/xyBox_2.dat", "xyBox_2.dat"},
        {"http://h/a\\b\\xyBox_3.dat", "xyBox_3.dat"},
        {"xyBox_1.dat", "xyBox_1.dat"},
        {"C:xyBox_1.dat", "xyBox_1.dat"},
        {"http://h/dat//", ""},  // names a folder
        {"C:\\data\\", ""},
        {"http://h/..", ""},  // would name the data folder's parent
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(address_file_name(c.address), c.name) << c.address;
}

TEST(ToolsDataTest, OnlyAPlainDatNameIsSavedUnder) {
    struct Case {
        const char* address;
        const char* name;
    } cases[] = {
        {"http://127.0.0.1:8930/uploads/dat/xyBox_2.dat", "xyBox_2.dat"},
        {"http://h/dat/XYBOX_3.DAT", "XYBOX_3.DAT"},
        {"http://h/uploads/payload.exe", ""},      // not a data file
        {"http://h/uploads/xyBox_2.dat.exe", ""},  // only the last extension counts
        {"http://h/uploads/.dat", ""},             // nothing before the extension
        {"http://h/uploads/xy..Box.dat", ""},      // ".." in the name
        {"http://h/uploads/xyBox_2.dat\r", ""},    // a control character at the end
        {"http://h/up\r\nX: 1/xyBox_2.dat", ""},   // one elsewhere in the address
        {"http://h/dat/", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tools_data_name(c.address), c.name) << c.address;
}

}  // namespace
}  // namespace xybox
