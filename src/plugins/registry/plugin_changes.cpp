// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/registry/plugin_changes.h"

#include <mutex>
#include <utility>

namespace xybox {
namespace {

std::mutex g_listener_mutex;
std::function<void()> g_listener;

}  // namespace

void on_plugins_changed(std::function<void()> listener) {
    std::lock_guard lock(g_listener_mutex);
    g_listener = std::move(listener);
}

void notify_plugins_changed() {
    // Called outside the lock: the listener may touch the window, whose thread may be waiting
    // to set another listener.
    std::function<void()> listener;
    {
        std::lock_guard lock(g_listener_mutex);
        listener = g_listener;
    }
    if (listener)
        listener();
}

}  // namespace xybox
