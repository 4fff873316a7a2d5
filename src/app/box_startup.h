// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box server's parameters at start: fetched (net/box_config.h) and shown in the main window,
// or the start refused.
#include <functional>

namespace xybox {

// Fetches and applies the parameters. Returns true once they were accepted and `finish_startup`
// has run; on a refusal it tells the user, asks the front end to end the program and returns
// false without running `finish_startup`.
bool fetch_box_config(const std::function<void()>& finish_startup);

}  // namespace xybox
