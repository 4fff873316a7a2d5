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

}  // namespace
}  // namespace xybox
