// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Word that the installed plugins changed, from the code that changed them to whoever shows
// them, without the one knowing the other: the install that a download ends in notifies, the
// "管理" page listens (it reads the registry again and asks the server about new plugins).
#include <functional>

namespace xybox {

// Sets the one listener, replacing an earlier one (empty: nobody listens). Thread-safe.
void on_plugins_changed(std::function<void()> listener);

// Calls the listener, when there is one, on the calling thread. Called once the game folder's
// lock is let go: the listener reads the registry file.
void notify_plugins_changed();

}  // namespace xybox
