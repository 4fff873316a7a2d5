// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <string>

namespace xybox {

// A step of a plugin operation on the game folder failed: where and why, for the error log.
struct TransactionError {
    std::string path;     // program path
    std::string message;  // the system's error text
};

}  // namespace xybox
