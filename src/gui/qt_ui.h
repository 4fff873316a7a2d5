// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The Qt implementation of the ui port.
//
// Threads: the port may be called from any thread. A call made on the GUI thread runs at once.
// A call made on another thread is queued for the GUI thread and the caller waits until it has
// run there, so calls from one thread reach the widgets in the order they were made, calls from
// several threads in the order they were queued, and a message box asked from a worker blocks that
// worker until the user answers. Events are raised on the GUI thread only.
//
// Once shut_down() has run (the event loop is over) queued calls are no longer served: callers
// on other threads get a neutral answer (empty value, Cancel/No) instead of waiting forever.
#include <QObject>
#include <QPointer>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ui.h"

class QEventLoop;
class QThread;
class QTimer;
class QWidget;

namespace xybox::gui {

class FormWindow;

// Qt adopts the system's locale for the whole process, and with it a decimal comma for every
// printf and strtod of the core ("1,50 MB/s", parameters read as 1). Numbers of the core stay in
// the C format; Qt's own texts use its QLocale anyway. Called right after the QApplication.
void use_c_number_format();
// Loads Qt's own Chinese translations (Debian's qt6-translations-l10n) into the application, so
// that the standard dialogs (the folder picker, its buttons and labels) speak the box's language
// whatever the desktop's locale. False when they are not installed (the dialogs stay English).
bool install_qt_translations();

// Runs closures on the thread that owns it, in the order they were handed in.
class GuiCalls : public QObject {
  public:
    GuiCalls();
    // Queues `task` and waits until it has run. False when the queue is shut (the task did not
    // run).
    bool run_and_wait(std::function<void()> task);
    void shut_down();

  private:
    void drain();
    // Debug check of a caller waiting for its call (see window_thread::checks_enabled).
    static void watch_window_thread(const std::future<void>& finished,
                                    const std::atomic<bool>& taken);

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool shut_ = false;
};

class QtUi : public ui::Ui {
  public:
    // Must be made on the GUI thread, after the QApplication.
    explicit QtUi(std::vector<ui::WindowForm> forms);
    ~QtUi() override;

    void set(std::string_view window, std::string_view control, ui::Prop prop,
             const ui::Value& value) override;
    ui::Value get(std::string_view window, std::string_view control, ui::Prop prop) override;

    void open_window(std::string_view window, bool modal, std::string_view owner) override;
    void close_window(std::string_view window) override;
    bool window_open(std::string_view window) override;
    void minimize_window(std::string_view window) override;
    void set_window_opacity(std::string_view window, int alpha) override;
    void cover_window(std::string_view window, std::string_view other) override;

    void set_focus(std::string_view window, std::string_view control) override;
    std::string focused_control(std::string_view window) override;
    void browser_reload(std::string_view window, std::string_view control) override;

    ui::Answer message_box(const ui::Message& message) override;
    void start_timer(std::string_view window, int id, int period_ms) override;
    void stop_timer(std::string_view window, int id) override;
    std::string pick_folder(std::string_view title, std::string_view initial,
                            std::string_view owner) override;
    std::vector<std::string> pick_files(std::string_view title, std::string_view filter,
                                        std::string_view initial_host_dir,
                                        std::string_view owner) override;
    void process_events() override;
    void quit(int exit_code) override;

    // --- Qt side (GUI thread) -------------------------------------------------------------
    // The window's widget, built from its form on first use; nullptr for an unknown window.
    QWidget* window_widget(std::string_view window);
    // A control's widget, nullptr when the window or the control is unknown.
    QWidget* control_widget(std::string_view window, std::string_view control);
    // Called each time a window has been shown (the front end gives windows their glow here).
    void set_window_shown_hook(std::function<void(const std::string& id, QWidget* window)> hook) {
        window_shown_ = std::move(hook);
    }
    // Ends serving calls from other threads (after the event loop has returned).
    void shut_down();
    bool quit_requested() const { return quit_requested_.load(); }
    int exit_code() const { return exit_code_.load(); }

  private:
    // Runs `f` on the GUI thread and returns its result; `fallback` once calls are shut down.
    template <class R, class F>
    R on_gui(F&& f, R fallback = R{});
    template <class F>
    void on_gui_void(F&& f);

    FormWindow* window(std::string_view id);
    FormWindow* existing_window(std::string_view id) const;
    void do_close(const std::string& id);

    QThread* gui_thread_;
    std::unique_ptr<GuiCalls> calls_;
    std::map<std::string, std::unique_ptr<FormWindow>, std::less<>> windows_;
    std::vector<QPointer<FormWindow>> closing_;  // closed, deletion pending
    std::set<std::string, std::less<>> open_;
    std::map<std::string, QPointer<QEventLoop>, std::less<>> modal_loops_;
    std::map<std::pair<std::string, int>, std::unique_ptr<QTimer>> timers_;
    std::function<void(const std::string&, QWidget*)> window_shown_;
    std::atomic<bool> quit_requested_{false};
    std::atomic<int> exit_code_{0};
};

}  // namespace xybox::gui
