// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Registry reads from the Wine prefix's registry files. HKEY_CURRENT_USER lives in
// <prefix>/user.reg and HKEY_LOCAL_MACHINE in <prefix>/system.reg, each key written as a bracketed
// path relative to its root. Only string values are read; everything else reads as "".
#include <string>
#include <string_view>

namespace xybox::registry {

enum class Root { CurrentUser, LocalMachine };

// The string (REG_SZ) or expandable-string (REG_EXPAND_SZ, not expanded) value `name` of `key`
// (e.g. "SOFTWARE\Microsoft\Windows"), UTF-8, cut at its first NUL; key and value names match
// ignoring case; "@" or "" names the default value. "" when the file, key or value is missing,
// the value has another type, or the file is malformed there.
std::string read_string(Root root, std::string_view key, std::string_view name);

// The same lookup in the registry files of the prefix in the host folder `host_prefix_dir`
// (read_string looks in the prefix in use).
std::string read_string_in(const std::string& host_prefix_dir, Root root, std::string_view key,
                           std::string_view name);

// The same lookup on the text of a registry file.
std::string read_string_from_text(std::string_view reg_text, std::string_view key,
                                  std::string_view name);

}  // namespace xybox::registry
