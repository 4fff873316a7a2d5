// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/window_thread.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/ui.h"

namespace xybox::window_thread {
namespace {

std::atomic<std::thread::id> g_thread{};
std::atomic<bool> g_have_handle{false};
pthread_t g_handle{};
std::atomic<pid_t> g_tid{0};

// The window thread's frames, written by its signal handler, read by the thread that asked.
constexpr int kMaxFrames = 64;
std::array<void*, kMaxFrames> g_frames{};
std::atomic<int> g_frame_count{-1};

void take_stack(int) {
    // A signal handler can run between any two steps of the interrupted thread, and backtrace may
    // change errno, so errno is put back before returning.
    const int saved = errno;
    g_frame_count.store(::backtrace(g_frames.data(), kMaxFrames));
    errno = saved;
}

std::string symbolise(void* const* frames, int n) {
    std::string out;
    // backtrace_symbols returns one malloc'd block holding all n names, freed once here; when it
    // returns null, each frame prints as "?".
    std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
    for (int i = 0; i < n; ++i) {
        out += "  #" + std::to_string(i) + " ";
        out += names ? names.get()[i] : "?";
        out += "\n";
    }
    return out;
}

}  // namespace

void set() {
    g_thread.store(std::this_thread::get_id());
    g_handle = pthread_self();
    g_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    // Stored after g_handle is written, so a thread that reads true from g_have_handle in
    // window_stack also sees the handle.
    g_have_handle.store(true);
    // backtrace loads its unwinder on first use, which must not happen inside a signal handler.
    void* frame[1];
    ::backtrace(frame, 1);
}

bool is_current() {
    return g_thread.load() == std::this_thread::get_id();
}

bool wait_until(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> limit) {
    // With no limit, the end is time_point::max, so only done() ends the loop.
    const auto end = limit ? std::chrono::steady_clock::now() + *limit
                           : std::chrono::steady_clock::time_point::max();
    const bool window = is_current();
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Only the window's thread pumps events, which serves the calls workers queued for it.
        // Other threads just sleep, 5 ms a step against 10 ms on the window's thread.
        if (window)
            ui::current().process_events();
        std::this_thread::sleep_for(std::chrono::milliseconds(window ? 10 : 5));
    }
}

bool checks_enabled() {
#ifndef NDEBUG
    return true;
#else
    // Release builds read the environment once; only the exact value "1" turns the check on.
    static const bool on = [] {
        const char* v = std::getenv("XYBOX_CHECK_THREADS");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return on;
#endif
}

bool window_thread_blocked() {
    const pid_t tid = g_tid.load();
    // A tid of 0 means set() never ran.
    if (tid == 0)
        return false;
    // The first field is the number of the system call the thread sleeps in.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    // An unreadable file, or a first field that is not a number, counts as not blocked.
    if (!(in >> number))
        return false;
    return number == SYS_futex
#ifdef SYS_futex_waitv
           || number == SYS_futex_waitv
#endif
        ;
}

std::string current_stack() {
    std::array<void*, kMaxFrames> frames{};
    const int n = ::backtrace(frames.data(), kMaxFrames);
    return symbolise(frames.data(), n);
}

std::string window_stack() {
    if (!g_have_handle.load())
        return {};
    struct sigaction action {};
    action.sa_handler = &take_stack;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGUSR2, &action, nullptr) != 0)
        return {};
    // Reset to -1 before signalling, so a count left over from an earlier call is never taken for
    // this one.
    g_frame_count.store(-1);
    if (::pthread_kill(g_handle, SIGUSR2) != 0)
        return {};
    // At most 200 waits of 5 ms, about one second; if the handler has not stored a count by then,
    // the result is empty.
    for (int i = 0; i < 200 && g_frame_count.load() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int n = g_frame_count.load();
    return n > 0 ? symbolise(g_frames.data(), n) : std::string();
}

void report_stuck_window_thread(std::string_view what,
                                const std::function<void(const std::string&)>& log) {
    const std::string text = "线程等待检查: " + std::string(what) + "\n窗口线程:\n" +
                             window_stack() + "等待的线程:\n" + current_stack();
    std::fputs(text.c_str(), stderr);
    // Flushed before abort so the report reaches stderr before the process ends.
    std::fflush(stderr);
    if (log)
        log(text);
    std::abort();
}

}  // namespace xybox::window_thread
