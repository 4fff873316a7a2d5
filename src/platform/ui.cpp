// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ui.h"

#include <atomic>

#include "platform/memory_ui.h"

namespace xybox::ui {

// Takes the form table by value and keeps it for the object's lifetime; nothing in Ui changes it
// afterwards, so pointers returned by form() and control_spec() stay valid while the Ui lives.
Ui::Ui(std::vector<WindowForm> forms) : forms_(std::move(forms)) {}

// Linear scan: with duplicate ids the first form in table order wins, and an unknown id gives
// nullptr.
const WindowForm* Ui::form(std::string_view window) const {
    for (const auto& f : forms_)
        if (f.id == window)
            return &f;
    return nullptr;
}

// Null both for an unknown window and for an unknown control; the window-itself name "" finds a
// spec only if the table has a row with that name.
const ControlSpec* Ui::control_spec(std::string_view window, std::string_view control) const {
    const WindowForm* f = form(window);
    if (f == nullptr)
        return nullptr;
    for (const auto& c : f->controls)
        if (c.name == control)
            return &c;
    return nullptr;
}

// An empty `prefix` matches every control, and an unknown window yields an empty list rather than
// an error.
std::vector<std::string> Ui::controls_with_prefix(std::string_view window,
                                                  std::string_view prefix) const {
    std::vector<std::string> names;
    if (const WindowForm* f = form(window))
        for (const auto& c : f->controls)
            if (std::string_view(c.name).starts_with(prefix))
                names.push_back(c.name);
    return names;
}

// The views are copied into the key, so callers may pass temporaries; the key is the (window,
// control, kind) triple.
void Ui::on(std::string_view window, std::string_view control, EventKind kind, Handler handler) {
    std::lock_guard lock(handlers_mutex_);
    handlers_[{std::string(window), std::string(control), kind}] = std::move(handler);
}

// The lock is released before the handler runs, so a handler may call on(), has_handler() or
// dispatch() without deadlocking on the non-recursive mutex. An event with no registered handler
// is dropped silently.
void Ui::dispatch(Event& event) {
    Handler handler;
    {
        std::lock_guard lock(handlers_mutex_);
        auto it = handlers_.find({event.window, event.control, event.kind});
        if (it == handlers_.end())
            return;
        handler = it->second;  // copied: a handler may register others while it runs
    }
    handler(event);
}

bool Ui::has_handler(std::string_view window, std::string_view control, EventKind kind) const {
    std::lock_guard lock(handlers_mutex_);
    return handlers_.count({std::string(window), std::string(control), kind}) != 0;
}

void Ui::set_text(std::string_view w, std::string_view c, std::string_view text) {
    set(w, c, Prop::Text, std::string(text));
}
// Reads go through to_text, so an integer property reads as digits (5 → "5") and an unset value
// (monostate) as "".
std::string Ui::text(std::string_view w, std::string_view c) {
    return to_text(get(w, c, Prop::Text));
}
void Ui::set_visible(std::string_view w, std::string_view c, bool on) {
    set(w, c, Prop::Visible, on);
}
bool Ui::visible(std::string_view w, std::string_view c) {
    return to_bool(get(w, c, Prop::Visible));
}
void Ui::set_enabled(std::string_view w, std::string_view c, bool on) {
    set(w, c, Prop::Enabled, on);
}
bool Ui::enabled(std::string_view w, std::string_view c) {
    return to_bool(get(w, c, Prop::Enabled));
}
void Ui::set_checked(std::string_view w, std::string_view c, bool on) {
    set(w, c, Prop::Checked, on);
}
bool Ui::checked(std::string_view w, std::string_view c) {
    return to_bool(get(w, c, Prop::Checked));
}
void Ui::set_check_mode(std::string_view w, std::string_view c, bool on) {
    set(w, c, Prop::CheckMode, on);
}
void Ui::set_text_color(std::string_view w, std::string_view c, std::int64_t color) {
    set(w, c, Prop::TextColor, color);
}
void Ui::set_underline(std::string_view w, std::string_view c, bool on) {
    set(w, c, Prop::Underline, on);
}
void Ui::set_picture(std::string_view w, std::string_view c, std::string_view bytes) {
    set(w, c, Prop::Picture, std::string(bytes));
}
void Ui::set_progress_max(std::string_view w, std::string_view c, std::int64_t max) {
    set(w, c, Prop::ProgressMax, max);
}
void Ui::set_progress_pos(std::string_view w, std::string_view c, std::int64_t pos) {
    set(w, c, Prop::ProgressPos, pos);
}
void Ui::set_tag(std::string_view w, std::string_view c, std::string_view tag) {
    set(w, c, Prop::Tag, std::string(tag));
}
std::string Ui::tag(std::string_view w, std::string_view c) {
    return to_text(get(w, c, Prop::Tag));
}
void Ui::select_page(std::string_view w, std::string_view tab, int page) {
    set(w, tab, Prop::Page, std::int64_t{page});
}
// An unset page reads as 0, not -1, and the 64-bit value is narrowed to int.
int Ui::current_page(std::string_view w, std::string_view tab) {
    return static_cast<int>(to_int(get(w, tab, Prop::Page)));
}
void Ui::navigate(std::string_view w, std::string_view browser, std::string_view address) {
    set(w, browser, Prop::Address, std::string(address));
}
std::string Ui::address(std::string_view w, std::string_view browser) {
    return to_text(get(w, browser, Prop::Address));
}

// Uses Message's defaults (Ok button, owned by kMain), so under SilentUi this always answers Ok.
Answer Ui::inform(std::string_view text, Icon icon) {
    Message m;
    m.text = std::string(text);
    m.icon = icon;
    return message_box(m);
}

namespace {

// Used before a front end installs its port, and by code that runs without one.
class SilentUi : public MemoryUi {
  public:
    // Built with no forms, so every form() and control_spec() lookup on it returns nullptr.
    SilentUi() : MemoryUi({}) {}
    Answer message_box(const Message& m) override {
        return m.buttons == Buttons::Ok      ? Answer::Ok
               : m.buttons == Buttons::YesNo ? Answer::No
                                             : Answer::Cancel;
    }
};

// Atomic so install() and current() may run on different threads; the port is not owned here.
std::atomic<Ui*> g_ui{nullptr};

}  // namespace

// Ownership stays with the caller, who must keep the object alive while current() can hand it out.
void install(Ui* ui) {
    g_ui.store(ui);
}

// The fallback is a function-local static, created once on first use.
Ui& current() {
    if (Ui* ui = g_ui.load())
        return *ui;
    static SilentUi silent;
    return silent;
}

// Booleans read as "1"/"0", e.g. a set Checked reads "1".
std::string to_text(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v))
        return *s;
    if (auto* i = std::get_if<std::int64_t>(&v))
        return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&v))
        return *b ? "1" : "0";
    return {};
}

// Strings are not parsed: a Text of "42" gives 0.
std::int64_t to_int(const Value& v) {
    if (auto* i = std::get_if<std::int64_t>(&v))
        return *i;
    if (auto* b = std::get_if<bool>(&v))
        return *b ? 1 : 0;
    return 0;
}

// Any nonzero integer is true; every string, even "1", is false.
bool to_bool(const Value& v) {
    if (auto* b = std::get_if<bool>(&v))
        return *b;
    if (auto* i = std::get_if<std::int64_t>(&v))
        return *i != 0;
    return false;
}

}  // namespace xybox::ui
