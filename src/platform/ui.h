// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The ui port: the only way feature code reaches the screen. Windows and controls are addressed by
// the names of the form tables (window id + control name); properties are set and read through
// one small property model so that the Qt front end, the console front end and the tests' fake ui
// implement the same few calls. Events flow back through handlers registered by control name.
//
// Any thread may call the port. Front ends that own a single-threaded toolkit hand calls made off
// their GUI thread over in order and block the caller where an answer is needed (message boxes).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace xybox::ui {

// Window ids.
inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kProgress = "progress";
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kRegistration = "registration";
inline constexpr std::string_view kUserInfo = "user_info";

enum class Kind {
    SuperButton,
    TransparentLabel,
    Label,
    EditBox,
    CheckBox,
    PictureButton,
    PictureBox,
    Shape,
    ProgressBar,
    TabControl,
    Browser,
};

enum ControlFlags : unsigned {
    kNoFlags = 0,
    kPassword = 1u << 0,   // edit box shows bullets
    kMultiline = 1u << 1,  // edit box or label wraps
    kReadOnly = 1u << 2,
};

// One row of a form table.
struct ControlSpec {
    std::string name;
    Kind kind;
    int x, y, w, h;
    std::string text;  // initial text ("" for none)
    int page = -1;     // page of the window's tab control, -1 when placed on the window itself
    unsigned flags = kNoFlags;
};

struct WindowForm {
    std::string id;     // kMain, kProgress, ...
    std::string title;  // window caption (the box draws its own title strip)
    int x, y, w, h;
    std::vector<ControlSpec> controls;
    std::vector<std::string> pages;  // captions of the tab control's pages, in order
};

// Control properties. Values: bool, integer, or text/bytes.
enum class Prop {
    Text,         // text
    Visible,      // bool
    Enabled,      // bool
    Checked,      // bool
    CheckMode,    // bool: a super button that toggles
    TextColor,    // integer 0xRRGGBB
    Underline,    // bool
    Picture,      // bytes of an image (PNG, JPEG, BMP, GIF); empty clears it
    ProgressMax,  // integer
    ProgressPos,  // integer
    Tag,          // text kept with the control for the program's own use
    Page,         // integer: selected page of a tab control
    Address,      // text: a browser's address; setting it navigates
    StatusText,   // text: a browser's status-bar text (the link under the pointer)
};
using Value = std::variant<std::monostate, bool, std::int64_t, std::string>;

constexpr std::int64_t rgb(int r, int g, int b) {
    return (r << 16) | (g << 8) | b;
}

enum class Icon { None, Information, Exclamation, Question, Error };
enum class Buttons { Ok, OkCancel, YesNo };
enum class Answer { Ok, Cancel, Yes, No };

struct Message {
    std::string text;
    std::string title = "信息：";
    Icon icon = Icon::Information;
    Buttons buttons = Buttons::Ok;
    std::string owner = std::string(kMain);  // "" for no owner window
};

enum class EventKind {
    Clicked,      // button released, label clicked, check box toggled by the user
    TextChanged,  // edit box text changed (also when the program sets it)
    GotFocus,
    LostFocus,
    LoadStarted,      // browser began loading `text`
    NewWindow,        // browser asks for a new window for `text`; set `forbid` to refuse it
    WindowCreated,    // control is empty
    WindowDestroyed,  // control is empty
    Timer,            // control is empty; `timer_id` says which
    MouseMove,        // over the window background (control empty) or a control
    Submitted,        // Enter pressed in a one-line edit box; `text` is its text
    // Files dropped onto the window (control empty): `text` holds their host paths (absolute,
    // as the system names them, not program paths), one a line. Only local files count; a drop
    // that brings none raises nothing.
    FilesDropped,
};

struct Event {
    std::string window;
    std::string control;
    EventKind kind;
    std::string text;
    int timer_id = 0;
    bool forbid = false;  // out: NewWindow refused
};
using Handler = std::function<void(Event&)>;

// The control name "" addresses the window itself: its Text is the window's caption (the box
// draws it in the window's title strip).
class Ui {
  public:
    explicit Ui(std::vector<WindowForm> forms);
    virtual ~Ui() = default;
    Ui(const Ui&) = delete;
    Ui& operator=(const Ui&) = delete;

    // --- the port proper -------------------------------------------------------------------
    virtual void set(std::string_view window, std::string_view control, Prop prop,
                     const Value& value) = 0;
    virtual Value get(std::string_view window, std::string_view control, Prop prop) = 0;

    virtual void open_window(std::string_view window, bool modal, std::string_view owner) = 0;
    virtual void close_window(std::string_view window) = 0;
    virtual bool window_open(std::string_view window) = 0;
    virtual void minimize_window(std::string_view window) = 0;
    virtual void set_window_opacity(std::string_view window, int alpha) = 0;
    // Places `window` exactly over `other` (position, size and window state).
    virtual void cover_window(std::string_view window, std::string_view other) = 0;

    virtual void set_focus(std::string_view window, std::string_view control) = 0;
    virtual std::string focused_control(std::string_view window) = 0;  // "" when none
    virtual void browser_reload(std::string_view window, std::string_view control) = 0;

    virtual Answer message_box(const Message& message) = 0;
    virtual void start_timer(std::string_view window, int id, int period_ms) = 0;
    virtual void stop_timer(std::string_view window, int id) = 0;
    // Folder picker; returns a program path, "" when cancelled.
    virtual std::string pick_folder(std::string_view title, std::string_view initial,
                                    std::string_view owner) = 0;
    // File picker for existing files, several at once. `filter` is a name filter such as
    // "压缩包 (*.7z *.zip)"; the dialog starts in `initial_host_dir` (a host folder), or in the
    // home folder when that is empty or missing. Returns host paths: the files need not lie on a
    // drive of the prefix. Empty when cancelled.
    virtual std::vector<std::string> pick_files(std::string_view title, std::string_view filter,
                                                std::string_view initial_host_dir,
                                                std::string_view owner) = 0;
    // Lets the toolkit handle pending input and painting (long loops on the GUI thread).
    virtual void process_events() = 0;
    // Ends the program's event loop (used when start-up refuses to go on).
    virtual void quit(int exit_code) = 0;

    // --- forms ------------------------------------------------------------------------------
    const std::vector<WindowForm>& forms() const { return forms_; }
    const WindowForm* form(std::string_view window) const;
    const ControlSpec* control_spec(std::string_view window, std::string_view control) const;
    // Names of the window's controls that begin with `prefix`, in table order.
    std::vector<std::string> controls_with_prefix(std::string_view window,
                                                  std::string_view prefix) const;

    // --- events -----------------------------------------------------------------------------
    // Registers a handler; a later registration for the same key replaces the earlier one.
    void on(std::string_view window, std::string_view control, EventKind kind, Handler handler);
    // Runs the handler registered for the event, if any, on the calling thread.
    void dispatch(Event& event);
    bool has_handler(std::string_view window, std::string_view control, EventKind kind) const;

    // --- typed conveniences -----------------------------------------------------------------
    void set_text(std::string_view w, std::string_view c, std::string_view text);
    std::string text(std::string_view w, std::string_view c);
    void set_visible(std::string_view w, std::string_view c, bool on);
    bool visible(std::string_view w, std::string_view c);
    void set_enabled(std::string_view w, std::string_view c, bool on);
    bool enabled(std::string_view w, std::string_view c);
    void set_checked(std::string_view w, std::string_view c, bool on);
    bool checked(std::string_view w, std::string_view c);
    void set_check_mode(std::string_view w, std::string_view c, bool on);
    void set_text_color(std::string_view w, std::string_view c, std::int64_t color);
    void set_underline(std::string_view w, std::string_view c, bool on);
    void set_picture(std::string_view w, std::string_view c, std::string_view bytes);
    void set_progress_max(std::string_view w, std::string_view c, std::int64_t max);
    void set_progress_pos(std::string_view w, std::string_view c, std::int64_t pos);
    void set_tag(std::string_view w, std::string_view c, std::string_view tag);
    std::string tag(std::string_view w, std::string_view c);
    void select_page(std::string_view w, std::string_view tab, int page);
    int current_page(std::string_view w, std::string_view tab);
    void navigate(std::string_view w, std::string_view browser, std::string_view address);
    std::string address(std::string_view w, std::string_view browser);

    Answer inform(std::string_view text, Icon icon = Icon::Information);

  private:
    std::vector<WindowForm> forms_;
    mutable std::mutex handlers_mutex_;
    std::map<std::tuple<std::string, std::string, EventKind>, Handler> handlers_;
};

// The process-wide port that feature code talks to. Front ends install theirs at start; until
// then (and in code that runs without a front end) a silent ui answers No/Cancel to everything.
void install(Ui* ui);
Ui& current();

std::string to_text(const Value& v);
std::int64_t to_int(const Value& v);
bool to_bool(const Value& v);

}  // namespace xybox::ui
