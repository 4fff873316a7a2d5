// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The front end's window thread, and how code that runs there waits for work done elsewhere.
//
// A worker may wait for the window's thread (its ui calls are answered there), so the window's
// thread must never block on a worker: where it needs a worker's result it keeps taking the
// calls queued for it and painting (the ui port's process_events, user input held back) until the
// result is in. Every wait in code that may run on the window's thread goes through wait_until.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace xybox::window_thread {

// Marks the calling thread as the window's thread (the Qt front end does, at start).
void set();
bool is_current();

// Waits until `done()` holds or `limit` has passed; true when it holds. On the window's thread
// the wait keeps the window painting and serves calls queued by workers; elsewhere it sleeps in
// short steps. `done` is asked often and must be quick.
bool wait_until(const std::function<bool()>& done,
                std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Whether the debug check of waits on the window's thread is on: in builds without NDEBUG, and
// in any build when the environment sets XYBOX_CHECK_THREADS=1 (the tests of the real box do).
bool checks_enabled();

// The call stack of the calling thread, one frame a line.
std::string current_stack();
// The window thread's call stack as it is now, taken by interrupting it; empty when it cannot be
// had within a moment.
std::string window_stack();

// Whether the window's thread sleeps in the kernel's lock wait (a mutex, condition variable,
// join or future): what it does when it blocks on another thread. Waiting for events or pumping
// them sleeps elsewhere.
bool window_thread_blocked();

// A worker found the window's thread not serving its call for longer than the check allows:
// both stacks go to stderr and to `log` (when given), then the process aborts.
[[noreturn]] void report_stuck_window_thread(std::string_view what,
                                             const std::function<void(const std::string&)>& log);

}  // namespace xybox::window_thread
