// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fake_ui.h"

#include <gtest/gtest.h>

namespace xybox::test {

// Installing in the constructor lets the form handlers reach this object from the moment it
// exists, while every scripted queue is still empty.
FakeUi::FakeUi(std::vector<ui::WindowForm> forms) : MemoryUi(std::move(forms)) {
    ui::install(this);
}

FakeUi::~FakeUi() {
    // Uninstalls only while this object is still the current ui, so a ui installed after it is not
    // cleared by this destructor.
    if (&ui::current() == this)
        ui::install(nullptr);
}

void FakeUi::script_answers(std::vector<ui::Answer> answers) {
    // Appends rather than replaces, so two calls queue their answers one after the other; answer()
    // pops from the front under the same mutex.
    std::lock_guard lock(script_mutex_);
    answers_.insert(answers_.end(), answers.begin(), answers.end());
}

void FakeUi::script_folder(std::string program_path) {
    std::lock_guard lock(script_mutex_);
    folders_.push_back(std::move(program_path));
}

void FakeUi::script_files(std::vector<std::string> host_paths) {
    std::lock_guard lock(script_mutex_);
    files_.push_back(std::move(host_paths));
}

std::vector<FakeUi::FilePick> FakeUi::file_picks() const {
    std::lock_guard lock(script_mutex_);
    return file_picks_;
}

void FakeUi::click(std::string_view window, std::string_view control) {
    // A name missing from the form table fails the test through unknown_control and sends nothing;
    // a known but disabled control is dropped without any failure.
    if (control_spec(window, control) == nullptr) {
        unknown_control(window, control);
        return;
    }
    if (!enabled(window, control))
        return;
    ui::Event e{std::string(window), std::string(control), ui::EventKind::Clicked};
    dispatch(e);
}

void FakeUi::type(std::string_view window, std::string_view control, std::string_view text) {
    // Focus goes first, so the text change arrives while the edit box already holds the focus.
    set_focus(window, control);
    set_text(window, control, text);
}

bool FakeUi::fire_timer(std::string_view window, int id) {
    // No event is sent for an unarmed timer, and the false return lets the caller tell this case
    // apart from a dispatched tick.
    if (!timer_armed(window, id))
        return false;
    ui::Event e{std::string(window), "", ui::EventKind::Timer};
    e.timer_id = id;
    dispatch(e);
    return true;
}

void FakeUi::drop_files(std::string_view window, const std::vector<std::string>& host_paths) {
    if (form(window) == nullptr) {
        unknown_control(window, "");
        return;
    }
    // Paths are joined by newlines, so {"/a", "/b"} gives "/a\n/b"; an empty list leaves the text
    // empty and no event goes out.
    std::string text;
    for (const auto& p : host_paths)
        text += (text.empty() ? "" : "\n") + p;
    if (text.empty())
        return;  // the front end raises nothing for a drop without local files
    ui::Event e{std::string(window), "", ui::EventKind::FilesDropped, text};
    dispatch(e);
}

std::vector<std::string> FakeUi::message_texts() const {
    std::vector<std::string> texts;
    for (const auto& m : messages())
        texts.push_back(m.text);
    return texts;
}

std::string FakeUi::last_message() const {
    // Copies the whole list and keeps only the text of its last entry.
    auto all = messages();
    return all.empty() ? std::string() : all.back().text;
}

ui::Answer FakeUi::answer(const ui::Message& message) {
    std::lock_guard lock(script_mutex_);
    // Scripted answers are used first in, first out; once the queue is empty, the base class
    // decides.
    if (!answers_.empty()) {
        ui::Answer a = answers_.front();
        answers_.pop_front();
        return a;
    }
    return MemoryUi::answer(message);
}

std::string FakeUi::answer_folder(std::string_view, std::string_view) {
    std::lock_guard lock(script_mutex_);
    // Once the scripted folders are used up, an empty string is returned as a cancelled folder
    // picker.
    if (folders_.empty())
        return {};
    std::string f = folders_.front();
    folders_.pop_front();
    return f;
}

std::vector<std::string> FakeUi::answer_files(std::string_view title, std::string_view filter,
                                              std::string_view initial_host_dir) {
    std::lock_guard lock(script_mutex_);
    // The request is logged before the queue is checked, so file_picks() also lists picks that
    // were cancelled because nothing was scripted.
    file_picks_.push_back({std::string(title), std::string(filter), std::string(initial_host_dir)});
    if (files_.empty())
        return {};
    std::vector<std::string> f = std::move(files_.front());
    files_.pop_front();
    return f;
}

void FakeUi::unknown_control(std::string_view window, std::string_view control) {
    // ADD_FAILURE is non-fatal, so the test goes on and can report every unknown name it meets.
    ADD_FAILURE() << "no control \"" << control << "\" in the form table of window \"" << window
                  << "\"";
}

}  // namespace xybox::test
