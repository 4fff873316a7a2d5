// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/error_log.h"

#include <cstdio>
#include <mutex>

#include "platform/fs.h"
#include "util/codepage.h"

namespace xybox {

std::string format_error_log_time(const std::tm& t) {
    char buf[128];
    int n =
        std::snprintf(buf, sizeof buf, "%d年%d月%d日", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    std::string out(buf, static_cast<size_t>(n));
    // The time part runs to the last field that is not zero: 9:00:05 writes "9时0分5秒".
    if (t.tm_sec != 0)
        n = std::snprintf(buf, sizeof buf, "%d时%d分%d秒", t.tm_hour, t.tm_min, t.tm_sec);
    else if (t.tm_min != 0)
        n = std::snprintf(buf, sizeof buf, "%d时%d分", t.tm_hour, t.tm_min);
    else if (t.tm_hour != 0)
        n = std::snprintf(buf, sizeof buf, "%d时", t.tm_hour);
    else
        n = 0;
    out.append(buf, static_cast<size_t>(n));
    return out;
}

// The line is built before the lock is taken, so the lock covers only the write. The text is
// converted from UTF-8 to GB18030 on the way out.
void append_error_log_at(std::string_view program_dir, std::string_view message) {
    // One writer at a time, so entries of two threads never interleave within a line.
    static std::mutex mutex;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant localtime_r fills the caller's own struct, so threads stamping entries at the
    // same time cannot overwrite each other's time.
    localtime_r(&now, &local);
    std::string line = format_error_log_time(local) + "   " + std::string(message) + "\r\n";
    std::string path = std::string(program_dir) + "\\错误日志.log";
    std::lock_guard lock(mutex);
    fs::append_file(path, codepage::utf8_to_gb18030(line));  // creates the file when missing
}

}  // namespace xybox
