// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the two halves of platform/fs share: descriptor handles and the small text helpers of
// host paths. Only fs.cpp and fs_mapping.cpp include it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "util/text.h"

namespace xybox::fs::internal {

// ---- small RAII handles -------------------------------------------------------------------

using ::xybox::Fd;

struct DirCloser {
    void operator()(DIR* d) const {
        if (d != nullptr)
            ::closedir(d);
    }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a directory stream on its own duplicate of `fd`, leaving `fd` usable.
inline DirHandle open_dir_stream(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return DirHandle(nullptr);
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        ::close(copy);
        return DirHandle(nullptr);
    }
    return DirHandle(d);
}

inline bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

inline bool is_separator(char c) {
    return c == '\\' || c == '/';
}

inline bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline char lower_letter(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

using ::xybox::until_nul;

inline std::string join_host(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/')
        out.push_back('/');
    out.append(name);
    return out;
}

// Lexical clean-up of an absolute host path: no "." or "..", no doubled or trailing "/".
inline std::string normalize_host(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

inline std::string host_dir_of(const std::string& host) {
    size_t slash = host.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : host.substr(0, slash);
}

}  // namespace xybox::fs::internal
