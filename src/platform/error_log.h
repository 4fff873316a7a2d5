// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box's only log: "错误日志.log" beside the program, code page 936, one CR LF line per entry:
// the local date and time, three blanks, the message.
#include <ctime>
#include <string>
#include <string_view>

namespace xybox {

// "2024年3月5日9时7分": the time part drops trailing zero fields, midnight writes no time.
std::string format_error_log_time(const std::tm& local_time);

// Appends one entry (stamped with the current local time) to `program_dir` + "\错误日志.log".
void append_error_log_at(std::string_view program_dir, std::string_view message);

}  // namespace xybox
