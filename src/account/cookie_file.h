// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The member login kept on disk between runs of the console box: the process-wide cookie store
// in a file (Netscape cookie-file lines). The desktop box keeps its login in memory only.
#include <string_view>

namespace xybox::account {

// Adds the file's cookies to the store; a missing or unreadable file adds nothing.
void load_member_cookies(std::string_view file);

// Replaces the file (program path) with the store's cookies, even none, so that a logout also
// ends the login kept on disk. The file holds a login: it is owner-only (0600) from the moment
// it is created, temp copy included, and reaches its name by an atomic rename. False when it
// could not be written (the old file then stays as it was).
bool save_member_cookies(std::string_view file);

}  // namespace xybox::account
