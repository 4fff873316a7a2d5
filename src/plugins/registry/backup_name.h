// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The name a plugin ID takes on disk: its folder below res_xyBox\backup, its picture and its
// section of sources.ini.
#include <string>
#include <string_view>

namespace xybox {

// The ID as it stands when it is a plain word (letters, digits, "_", "-") of up to 64 bytes, as
// it always was; any other ID in hexadecimal after a "~" (which no plain ID holds), and one over
// 64 bytes its first 64 bytes so and the SHA-256 of the whole. Two IDs never share a name.
std::string backup_name(std::string_view id);

}  // namespace xybox
