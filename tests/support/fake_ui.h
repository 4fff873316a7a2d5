// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tests' stand-in for the user: a memory ui built from the real form tables that rejects
// control names the tables do not hold, scripts the answers to message boxes and the folder
// and file pickers, clicks, types, drops files, and fires timers on demand. It installs itself as
// the process's ui for its lifetime.
#include <deque>
#include <string>
#include <vector>

#include "platform/memory_ui.h"

namespace xybox::test {

class FakeUi : public ui::MemoryUi {
  public:
    explicit FakeUi(std::vector<ui::WindowForm> forms);
    ~FakeUi() override;

    // Answers given to the next message boxes, in order; once used up, questions get No/Cancel.
    void script_answers(std::vector<ui::Answer> answers);
    void script_folder(std::string program_path);
    // The files (host paths) the next file picker returns, one call per pick; once used up, the
    // picker is cancelled (returns none).
    void script_files(std::vector<std::string> host_paths);

    // What a file picker was asked with.
    struct FilePick {
        std::string title;
        std::string filter;
        std::string initial_host_dir;
    };
    std::vector<FilePick> file_picks() const;

    // A user's click: only reaches the handler when the control is enabled (as on screen).
    void click(std::string_view window, std::string_view control);
    // Moves the focus into the edit box and types the text (TextChanged follows).
    void type(std::string_view window, std::string_view control, std::string_view text);
    // Fires a tick of an armed timer; returns false when the timer is not armed.
    bool fire_timer(std::string_view window, int id);
    // Files dropped onto the window, as the Qt front end reports them: host paths, one a line.
    void drop_files(std::string_view window, const std::vector<std::string>& host_paths);

    std::vector<std::string> message_texts() const;
    std::string last_message() const;  // "" when none

  protected:
    ui::Answer answer(const ui::Message& message) override;
    std::string answer_folder(std::string_view title, std::string_view initial) override;
    std::vector<std::string> answer_files(std::string_view title, std::string_view filter,
                                          std::string_view initial_host_dir) override;
    void unknown_control(std::string_view window, std::string_view control) override;

  private:
    mutable std::mutex script_mutex_;
    std::deque<ui::Answer> answers_;
    std::deque<std::string> folders_;
    std::deque<std::vector<std::string>> files_;
    std::vector<FilePick> file_picks_;
};

}  // namespace xybox::test
