// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box is closing: every transfer in progress stops at its next progress report, and a
// plugin unpack or install stops at its next file and undoes itself, so that the process can end
// within moments of its window whatever it was doing.
namespace xybox {

void request_shutdown();
bool shutdown_requested();

}  // namespace xybox
