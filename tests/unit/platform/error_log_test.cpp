// SPDX-License-Identifier: GPL-3.0-or-later
// The error log: its time stamps and its lines in code page 936 beside the program.
#include "platform/error_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "support/temp_prefix.h"
#include "util/codepage.h"

namespace xybox {
namespace {

TEST(ErrorLog, TimeDropsTrailingZeroFields) {
    struct Case {
        int hour, min, sec;
        const char* expected;
    };
    const Case cases[] = {
        {9, 7, 0, "2024年3月5日9时7分"},
        {9, 7, 5, "2024年3月5日9时7分5秒"},
        {9, 0, 0, "2024年3月5日9时"},
        {0, 0, 0, "2024年3月5日"},  // midnight: no time at all
        {0, 0, 30, "2024年3月5日0时0分30秒"},
        {0, 5, 0, "2024年3月5日0时5分"},
        {23, 0, 59, "2024年3月5日23时0分59秒"},
    };
    for (const Case& k : cases) {
        std::tm t{};
        t.tm_year = 124;
        t.tm_mon = 2;
        t.tm_mday = 5;
        t.tm_hour = k.hour;
        t.tm_min = k.min;
        t.tm_sec = k.sec;
        EXPECT_EQ(format_error_log_time(t), k.expected);
    }
    std::tm t{};
    t.tm_year = 99;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 12;
    EXPECT_EQ(format_error_log_time(t), "1999年12月31日12时");
}

TEST(ErrorLog, AppendsCp936LinesBesideTheProgram) {
    test::TempPrefix prefix;
    prefix.make_dirs("C:\\xybox");
    append_error_log_at("C:\\xybox", "创建运行目录【C:\\xybox\\已下载目录】失败！");
    append_error_log_at("C:\\xybox", "second");

    // The file carries the Chinese name on disk and holds code page 936 bytes.
    ASSERT_TRUE(std::filesystem::exists(prefix.root() + "/drive_c/xybox/错误日志.log"));
    std::string bytes = prefix.read("C:\\xybox\\错误日志.log");
    EXPECT_NE(bytes.find("\xCA\xA7\xB0\xDC\xA3\xA1\r\n"), std::string::npos);  // "失败！" CR LF
    EXPECT_EQ(bytes.find("失败"), std::string::npos);                          // not UTF-8

    const std::regex line(
        "\\d{4}年\\d{1,2}月\\d{1,2}日(\\d{1,2}时(\\d{1,2}分(\\d{1,2}秒)?)?)?   ([^\\r\\n]*)\\r\\n");
    std::string text = codepage::cp936_to_utf8(bytes);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line)) << text;
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(m[4].str(), "创建运行目录【C:\\xybox\\已下载目录】失败！");
    std::string rest = m.suffix();
    ASSERT_TRUE(std::regex_match(rest, m, line)) << rest;
    EXPECT_EQ(m[4].str(), "second");
}

}  // namespace
}  // namespace xybox
