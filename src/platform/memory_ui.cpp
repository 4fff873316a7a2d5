// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/memory_ui.h"

namespace xybox::ui {

// Seeds a property map for every control of every form: Text from the table, Visible and Enabled
// true, Checked false, page 0 for a tab control and a maximum of 100 for a progress bar, so get
// returns these before any set. A window's own "" entry is not seeded, so its caption reads as an
// empty Value until set.
MemoryUi::MemoryUi(std::vector<WindowForm> forms) : Ui(std::move(forms)) {
    for (const auto& f : this->forms()) {
        for (const auto& c : f.controls) {
            auto& p = props_[{f.id, c.name}];
            p[Prop::Text] = c.text;
            p[Prop::Visible] = true;
            p[Prop::Enabled] = true;
            p[Prop::Checked] = false;
            if (c.kind == Kind::TabControl)
                p[Prop::Page] = std::int64_t{0};
            if (c.kind == Kind::ProgressBar)
                p[Prop::ProgressMax] = std::int64_t{100};
        }
    }
}

// An empty control name asks about the window itself, so only the form must exist; otherwise the
// control must be in that form's table. A miss goes to unknown_control before returning false, so
// every call that checks it drops the request, silently by default.
bool MemoryUi::known(std::string_view window, std::string_view control) {
    if (control.empty() ? form(window) != nullptr : control_spec(window, control) != nullptr)
        return true;
    unknown_control(window, control);
    return false;
}

void MemoryUi::set(std::string_view window, std::string_view control, Prop prop,
                   const Value& value) {
    if (!known(window, control))
        return;
    const ControlSpec* row = control_spec(window, control);
    bool changed;
    {
        std::lock_guard lock(mutex_);
        // A missing slot is created empty, so the first set of an unseeded property compares
        // against an empty Value; comparing before overwriting lets TextChanged fire only on a
        // real change.
        Value& slot = props_[{std::string(window), std::string(control)}][prop];
        changed = slot != value;
        slot = value;
    }
    // A real toolkit reports these changes whoever made them; handlers rely on it.
    // The control "" is the window itself (its caption): no row, no event.
    if (row == nullptr)
        return;
    // Events go out after the lock is released, because std::mutex is not recursive and a handler
    // may call set or get on this store. Setting an edit box's Text to "abc" twice raises one
    // TextChanged, but setting a browser's Address raises LoadStarted every time, even when it is
    // unchanged.
    if (prop == Prop::Text && changed && row->kind == Kind::EditBox) {
        Event e{std::string(window), std::string(control), EventKind::TextChanged, to_text(value)};
        dispatch(e);
    }
    if (prop == Prop::Address && row->kind == Kind::Browser) {
        Event e{std::string(window), std::string(control), EventKind::LoadStarted, to_text(value)};
        dispatch(e);
    }
}

// An empty Value comes back for an unknown name, for a key with nothing stored, or for a property
// that was never seeded or set.
Value MemoryUi::get(std::string_view window, std::string_view control, Prop prop) {
    if (!known(window, control))
        return {};
    std::lock_guard lock(mutex_);
    auto it = props_.find({std::string(window), std::string(control)});
    if (it == props_.end())
        return {};
    auto p = it->second.find(prop);
    return p == it->second.end() ? Value{} : p->second;
}

// modal and owner are ignored. Opening clears a minimized mark, and WindowCreated is raised even
// when the window was already open.
void MemoryUi::open_window(std::string_view window, bool modal, std::string_view owner) {
    if (!known(window, {}))
        return;
    {
        std::lock_guard lock(mutex_);
        open_windows_.insert(std::string(window));
        minimized_.erase(std::string(window));
    }
    Event e{std::string(window), "", EventKind::WindowCreated};
    dispatch(e);
}

// Closing a window that is not open does nothing and raises no event. Otherwise its timers are
// disarmed (their arm counts stay) before WindowDestroyed goes out outside the lock. The name is
// not checked against the forms.
void MemoryUi::close_window(std::string_view window) {
    {
        std::lock_guard lock(mutex_);
        if (open_windows_.erase(std::string(window)) == 0)
            return;
        for (auto it = timers_.begin(); it != timers_.end();)
            it = it->first.first == window ? timers_.erase(it) : std::next(it);
    }
    Event e{std::string(window), "", EventKind::WindowDestroyed};
    dispatch(e);
}

bool MemoryUi::window_open(std::string_view window) {
    std::lock_guard lock(mutex_);
    return open_windows_.count(std::string(window)) != 0;
}

// Not checked against the forms; only open_window clears the mark.
void MemoryUi::minimize_window(std::string_view window) {
    std::lock_guard lock(mutex_);
    minimized_.insert(std::string(window));
}

void MemoryUi::set_window_opacity(std::string_view window, int alpha) {
    std::lock_guard lock(mutex_);
    opacity_[std::string(window)] = alpha;
}

void MemoryUi::cover_window(std::string_view, std::string_view) {}

// Focusing the control that already has focus raises nothing. An empty control clears the focus
// and raises only LostFocus for the old one. Example: focus on "a", then set_focus "b": LostFocus
// for "a", then GotFocus for "b", both after the lock is released.
void MemoryUi::set_focus(std::string_view window, std::string_view control) {
    if (!control.empty() && !known(window, control))
        return;
    std::string old;
    {
        std::lock_guard lock(mutex_);
        std::string& slot = focus_[std::string(window)];
        if (slot == control)
            return;
        old = slot;
        slot = std::string(control);
    }
    if (!old.empty()) {
        Event e{std::string(window), old, EventKind::LostFocus};
        dispatch(e);
    }
    if (!control.empty()) {
        Event e{std::string(window), std::string(control), EventKind::GotFocus};
        dispatch(e);
    }
}

std::string MemoryUi::focused_control(std::string_view window) {
    std::lock_guard lock(mutex_);
    auto it = focus_.find(std::string(window));
    return it == focus_.end() ? std::string() : it->second;
}

// Counts the reload, then raises LoadStarted with the current Address. get is called after the
// block because it takes mutex_ itself.
void MemoryUi::browser_reload(std::string_view window, std::string_view control) {
    if (!known(window, control))
        return;
    {
        std::lock_guard lock(mutex_);
        ++reloads_[{std::string(window), std::string(control)}];
    }
    Event e{std::string(window), std::string(control), EventKind::LoadStarted,
            to_text(get(window, control, Prop::Address))};
    dispatch(e);
}

// The message is recorded before answer is asked, so messages() lists it whatever an override
// returns.
Answer MemoryUi::message_box(const Message& message) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    return answer(message);
}

// The return after the switch covers a Buttons value outside the three cases.
Answer MemoryUi::answer(const Message& m) {
    switch (m.buttons) {
        case Buttons::Ok:
            return Answer::Ok;
        case Buttons::YesNo:
            return Answer::No;
        case Buttons::OkCancel:
            return Answer::Cancel;
    }
    return Answer::Cancel;
}

std::string MemoryUi::answer_folder(std::string_view, std::string_view) {
    return {};
}

std::vector<std::string> MemoryUi::answer_files(std::string_view, std::string_view,
                                                std::string_view) {
    return {};
}

// Re-arming an armed timer replaces its period and still bumps the arm count. timer_arm_count thus
// counts starts, while timer_armed tells whether the timer is armed now.
void MemoryUi::start_timer(std::string_view window, int id, int period_ms) {
    std::lock_guard lock(mutex_);
    timers_[{std::string(window), id}] = period_ms;
    ++timer_arms_[{std::string(window), id}];
}

void MemoryUi::stop_timer(std::string_view window, int id) {
    std::lock_guard lock(mutex_);
    timers_.erase({std::string(window), id});
}

std::string MemoryUi::pick_folder(std::string_view title, std::string_view initial,
                                  std::string_view) {
    return answer_folder(title, initial);
}

std::vector<std::string> MemoryUi::pick_files(std::string_view title, std::string_view filter,
                                              std::string_view initial_host_dir, std::string_view) {
    return answer_files(title, filter, initial_host_dir);
}

// Only recorded for quit_requested and exit_code; nothing here stops the caller.
void MemoryUi::quit(int exit_code) {
    std::lock_guard lock(mutex_);
    quit_ = true;
    exit_code_ = exit_code;
}

std::vector<Message> MemoryUi::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

bool MemoryUi::timer_armed(std::string_view window, int id) const {
    std::lock_guard lock(mutex_);
    return timers_.count({std::string(window), id}) != 0;
}

int MemoryUi::timer_arm_count(std::string_view window, int id) const {
    std::lock_guard lock(mutex_);
    auto it = timer_arms_.find({std::string(window), id});
    return it == timer_arms_.end() ? 0 : it->second;
}

int MemoryUi::opacity(std::string_view window) const {
    std::lock_guard lock(mutex_);
    auto it = opacity_.find(std::string(window));
    // 255 when no opacity was ever set for the window.
    return it == opacity_.end() ? 255 : it->second;
}

bool MemoryUi::minimized(std::string_view window) const {
    std::lock_guard lock(mutex_);
    return minimized_.count(std::string(window)) != 0;
}

int MemoryUi::reload_count(std::string_view window, std::string_view control) const {
    std::lock_guard lock(mutex_);
    auto it = reloads_.find({std::string(window), std::string(control)});
    return it == reloads_.end() ? 0 : it->second;
}

bool MemoryUi::quit_requested() const {
    std::lock_guard lock(mutex_);
    return quit_;
}

int MemoryUi::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace xybox::ui
