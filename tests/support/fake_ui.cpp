// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fake_ui.h"

#include <gtest/gtest.h>

namespace xybox::test {

FakeUi::FakeUi(std::vector<ui::WindowForm> forms) : MemoryUi(std::move(forms)) {
    ui::install(this);
}

FakeUi::~FakeUi() {
    if (&ui::current() == this)
        ui::install(nullptr);
}

void FakeUi::script_answers(std::vector<ui::Answer> answers) {
    std::lock_guard lock(script_mutex_);
    answers_.insert(answers_.end(), answers.begin(), answers.end());
}

void FakeUi::script_folder(std::string program_path) {
    std::lock_guard lock(script_mutex_);
    folders_.push_back(std::move(program_path));
}

void FakeUi::click(std::string_view window, std::string_view control) {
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
    set_focus(window, control);
    set_text(window, control, text);
}

bool FakeUi::fire_timer(std::string_view window, int id) {
    if (!timer_armed(window, id))
        return false;
    ui::Event e{std::string(window), "", ui::EventKind::Timer};
    e.timer_id = id;
    dispatch(e);
    return true;
}

std::vector<std::string> FakeUi::message_texts() const {
    std::vector<std::string> texts;
    for (const auto& m : messages())
        texts.push_back(m.text);
    return texts;
}

std::string FakeUi::last_message() const {
    auto all = messages();
    return all.empty() ? std::string() : all.back().text;
}

ui::Answer FakeUi::answer(const ui::Message& message) {
    std::lock_guard lock(script_mutex_);
    if (!answers_.empty()) {
        ui::Answer a = answers_.front();
        answers_.pop_front();
        return a;
    }
    return MemoryUi::answer(message);
}

std::string FakeUi::answer_folder(std::string_view, std::string_view) {
    std::lock_guard lock(script_mutex_);
    if (folders_.empty())
        return {};
    std::string f = folders_.front();
    folders_.pop_front();
    return f;
}

void FakeUi::unknown_control(std::string_view window, std::string_view control) {
    ADD_FAILURE() << "no control \"" << control << "\" in the form table of window \"" << window
                  << "\"";
}

}  // namespace xybox::test
