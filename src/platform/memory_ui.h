// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A ui port that keeps every window and control property in memory, built from the form tables.
// The console front end and the tests' fake ui are both this store with their own way of
// answering message boxes. It behaves like a real toolkit where feature code can tell the
// difference: setting an edit box's text raises TextChanged, navigating a browser raises
// LoadStarted, moving the focus raises LostFocus then GotFocus, opening and closing a window raise
// WindowCreated and WindowDestroyed.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui.h"

namespace xybox::ui {

class MemoryUi : public Ui {
  public:
    explicit MemoryUi(std::vector<WindowForm> forms);

    void set(std::string_view window, std::string_view control, Prop prop,
             const Value& value) override;
    Value get(std::string_view window, std::string_view control, Prop prop) override;

    void open_window(std::string_view window, bool modal, std::string_view owner) override;
    void close_window(std::string_view window) override;
    bool window_open(std::string_view window) override;
    void minimize_window(std::string_view window) override;
    void set_window_opacity(std::string_view window, int alpha) override;
    void cover_window(std::string_view window, std::string_view other) override;

    void set_focus(std::string_view window, std::string_view control) override;
    std::string focused_control(std::string_view window) override;
    void browser_reload(std::string_view window, std::string_view control) override;

    Answer message_box(const Message& message) override;
    void start_timer(std::string_view window, int id, int period_ms) override;
    void stop_timer(std::string_view window, int id) override;
    std::string pick_folder(std::string_view title, std::string_view initial,
                            std::string_view owner) override;
    std::vector<std::string> pick_files(std::string_view title, std::string_view filter,
                                        std::string_view initial_host_dir,
                                        std::string_view owner) override;
    void process_events() override {}
    void quit(int exit_code) override;

    // --- what the store saw, for front ends and tests ---------------------------------------
    std::vector<Message> messages() const;
    bool timer_armed(std::string_view window, int id) const;
    int timer_arm_count(std::string_view window, int id) const;
    int opacity(std::string_view window) const;
    bool minimized(std::string_view window) const;
    int reload_count(std::string_view window, std::string_view control) const;
    bool quit_requested() const;
    int exit_code() const;

  protected:
    // How a front end answers a message box (after it was recorded). Default: OK, No, Cancel.
    virtual Answer answer(const Message& message);
    // What the folder picker returns. Default: cancelled.
    virtual std::string answer_folder(std::string_view title, std::string_view initial);
    // What the file picker returns. Default: cancelled (there is no dialog to show).
    virtual std::vector<std::string> answer_files(std::string_view title, std::string_view filter,
                                                  std::string_view initial_host_dir);
    // Called for a window or control name that no form table holds. Default: ignored.
    virtual void unknown_control(std::string_view window, std::string_view control) {}

  private:
    using Key = std::pair<std::string, std::string>;
    bool known(std::string_view window, std::string_view control);

    mutable std::mutex mutex_;
    std::map<Key, std::map<Prop, Value>> props_;
    std::set<std::string> open_windows_;
    std::set<std::string> minimized_;
    std::map<std::string, int> opacity_;
    std::map<std::string, std::string> focus_;
    std::map<std::pair<std::string, int>, int> timers_;  // armed -> period
    std::map<std::pair<std::string, int>, int> timer_arms_;
    std::map<Key, int> reloads_;
    std::vector<Message> messages_;
    bool quit_ = false;
    int exit_code_ = 0;
};

}  // namespace xybox::ui
