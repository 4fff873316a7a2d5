// SPDX-License-Identifier: GPL-3.0-or-later
#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/forms.h"
#include "app/startup.h"
#include "platform/instance_guard.h"
#include "support/run_process.h"
#include "support/wait.h"

// Last: the X headers define names (Status, Bool, None) that Qt and GoogleTest use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace xybox::e2e {

namespace stdfs = std::filesystem;

// Built from the build's artefact folder once, on first call, and returned by reference, so every
// caller shares the same string.
const std::string& artefacts() {
    static const std::string dir = XYBOX_E2E_ARTEFACTS;
    return dir;
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit,
              std::chrono::milliseconds step) {
    return test::wait_until(ready, limit, step);
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string rather
// than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- Process ---------------------------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& log_file, int keep_fd) {
    // Its whole environment: the test's basics and `env`, nothing of the player's.
    const test::Envp envp(test::child_environment(env));
    // Argument and environment arrays are built before fork, so the child only makes plain system
    // calls before execve; the `c_str()` pointers stay valid because `argv` outlives the exec.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // On a failed fork `pid_` is -1, and the destructor, `exit_code` and `terminate` then do
    // nothing because they all check `pid_ > 0`.
    pid_ = fork();
    if (pid_ == 0) {
        // Whatever ends the test (a crash, ctest's time-out), the box and its X server must
        // not outlive it: a box left behind would hold the single-instance marker.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A process group of its own lets the destructor's `kill(-pid_)` also reach whatever the
        // child starts, such as Wine's helper processes.
        setpgid(0, 0);
        // Opened for appending: the log of `BoxFixture` is shared by every box a test starts, so a
        // second box's output follows the first's instead of replacing it.
        const int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        // Pipes here are made with O_CLOEXEC; clearing that flag on this one descriptor lets it
        // survive execve, as Xvfb's `-displayfd` write end must.
        if (keep_fd >= 0)
            fcntl(keep_fd, F_SETFD, 0);
        // execve does no PATH search, so `argv[0]` must be a full path; if it fails, `_exit(127)`
        // ends the child without running the test process's atexit handlers or static destructors.
        execve(args[0], args.data(), envp.get());
        _exit(127);
    }
}

// Only a child whose exit has not been seen is killed. The group kill may find no group if the
// child has not yet reached setpgid, so the child itself is killed too, then reaped.
Process::~Process() {
    if (pid_ > 0 && !exit_code_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Polls without blocking. A child can be reaped only once, so the first result is cached and
// returned on every later call; death by a signal is recorded as -1.
std::optional<int> Process::exit_code() {
    if (!exit_code_ && pid_ > 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exit_code_;
}

// Polls every 50 ms; nullopt means the process was still running when `limit` ran out.
std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
    wait_for([&] { return exit_code().has_value(); }, limit, 50ms);
    return exit_code();
}

// SIGTERM goes to the process alone, not its group, and the call does not wait for it to end.
void Process::terminate() {
    if (pid_ > 0 && !exit_code())
        kill(pid_, SIGTERM);
}

// --- Screen ----------------------------------------------------------------------------------

namespace {

// Depth-first, each window before its descendants. The child list is copied and freed before
// recursing, and a window that vanished mid-walk just ends that branch.
void walk(Display* display, Window w, const std::function<void(Window)>& visit) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &n))
        return;
    std::vector<Window> list(children, children + n);
    if (children != nullptr)
        XFree(children);
    for (Window c : list) {
        visit(c);
        walk(display, c, visit);
    }
}

// Reads `_NET_WM_NAME` as UTF-8, at most 1024 32-bit units (4096 bytes); a window without that
// property gives "".
std::string title_of(Display* display, Window w) {
    const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long items, rest;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, w, net_name, 0, 1024, False, utf8, &type, &format, &items,
                           &rest, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
    }
    return title;
}

// Only viewable windows count, so a mapped child of an unmapped parent is skipped. A width or
// height of 0 means any size, and `title` is a prefix: "drag-source" matches "drag-source:
// accepted".
bool matches(Display* display, Window win, const std::string& title, int w, int h) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, win, &a) || a.map_state != IsViewable)
        return false;
    if ((w != 0 && a.width != w) || (h != 0 && a.height != h))
        return false;
    return title_of(display, win).rfind(title, 0) == 0;
}

}  // namespace

// With `-displayfd` Xvfb chooses a free display number itself and writes it, ended by a newline,
// to that descriptor.
Screen::Screen(const std::string& log_file) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    xvfb_ = std::make_unique<Process>(
        std::vector<std::string>{XYBOX_XVFB_BIN, "-displayfd", std::to_string(fds[1]), "-screen",
                                 "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
        std::vector<std::string>{}, log_file, fds[1]);
    // The parent's copy of the write end must be closed, so the read below ends at EOF if Xvfb
    // dies before writing; `number` then stays empty and `display_` stays null.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty())
        return;
    name_ = ":" + number;
    // Windows come and go while the tree is walked (a menu, a tooltip, the engine's helpers):
    // asking about one that has just gone is no fault of the box. Xlib's own handler would
    // end the test process; the calls' results already tell a missing window.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(name_.c_str());
    if (display_ != nullptr)
        root_ = DefaultRootWindow(display_);
}

Screen::~Screen() {
    if (display_ != nullptr)
        XCloseDisplay(display_);
}

// The first match in walk order wins. Its place is translated to root coordinates, because a match
// may be a nested child window.
std::optional<Rect> Screen::find_window(const std::string& title, int w, int h) {
    std::optional<Rect> found;
    walk(display_, root_, [&](Window win) {
        if (found || !matches(display_, win, title, w, h))
            return;
        XWindowAttributes a;
        XGetWindowAttributes(display_, win, &a);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display_, win, root_, 0, 0, &x, &y, &child);
        found = Rect{x, y, a.width, a.height};
    });
    return found;
}

// XQueryTree lists the root's children bottom first, so a larger result means higher in the stack;
// -1 when no top-level window holds a match.
int Screen::stacking_place(const std::string& title, int w, int h) {
    // Top-level windows are the root's children (no window manager runs), bottom first; the
    // titled window may be one of their descendants.
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display_, root_, &root, &parent, &children, &n))
        return -1;
    std::vector<Window> list(children, children + n);
    if (children != nullptr)
        XFree(children);
    for (size_t i = 0; i < list.size(); ++i) {
        bool hit = matches(display_, list[i], title, w, h);
        if (!hit)
            walk(display_, list[i],
                 [&](Window win) { hit = hit || matches(display_, win, title, w, h); });
        if (hit)
            return static_cast<int>(i);
    }
    return -1;
}

// The low 24 bits of each pixel are read as 0xRRGGBB, the layout of the 24-bit screen started
// above and of QRgb, with alpha forced opaque. A rectangle off the screen makes XGetImage fail and
// gives an empty image.
QImage Screen::grab(const Rect& r) {
    QImage out(r.w, r.h, QImage::Format_RGB32);
    XImage* img = XGetImage(display_, root_, r.x, r.y, r.w, r.h, AllPlanes, ZPixmap);
    if (img == nullptr)
        return {};
    for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            out.setPixel(x, y, 0xFF000000u | static_cast<unsigned>(p & 0xFFFFFF));
        }
    XDestroyImage(img);
    return out;
}

QImage Screen::grab_all() {
    return grab({0, 0, DisplayWidth(display_, 0), DisplayHeight(display_, 0)});
}

// Each channel may differ by up to 8. The result is the bounding box of all matches, e.g. matches
// in columns 10 to 19 give a width of 19 − 10 + 1 = 10; fewer than `min_pixels` matches give
// nullopt.
std::optional<Rect> Screen::find_colour(const Rect& area, unsigned rgb, int min_pixels) {
    const QImage img = grab(area);
    int n = 0, x0 = area.w, y0 = area.h, x1 = -1, y1 = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (std::abs(qRed(p) - qRed(rgb)) > 8 || std::abs(qGreen(p) - qGreen(rgb)) > 8 ||
                std::abs(qBlue(p) - qBlue(rgb)) > 8)
                continue;
            ++n;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    if (n < min_pixels)
        return std::nullopt;
    return Rect{area.x + x0, area.y + y0, x1 - x0 + 1, y1 - y0 + 1};
}

// True only when the whole focused window, in root coordinates, lies inside `r`, so a focused
// child of a message box counts as focus in it.
bool Screen::has_focus_in(const Rect& r) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // None and PointerRoot name no window.
    if (focus == None || focus == PointerRoot)
        return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, focus, &a) || a.map_state != IsViewable)
        return false;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, focus, root_, 0, 0, &x, &y, &child);
    return x >= r.x && y >= r.y && x + a.width <= r.x + r.w && y + a.height <= r.y + r.h;
}

// XSync after each fake event makes the server take it before the pause. The 100 ms after the move
// lets the application see the pointer arrive before the press.
void Screen::click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XSync(display_, False);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XSync(display_, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
}

// 30 ms held and 60 ms between the two presses keep both clicks well inside a double-click
// interval.
void Screen::double_click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XSync(display_, False);
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 2; ++i) {
        XTestFakeButtonEvent(display_, 1, True, 0);
        XSync(display_, False);
        std::this_thread::sleep_for(30ms);
        XTestFakeButtonEvent(display_, 1, False, 0);
        XSync(display_, False);
        std::this_thread::sleep_for(60ms);
    }
}

// Moving, pressing and releasing are separate so a test can drag: press, move in steps, release.
void Screen::move_to(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XSync(display_, False);
}

void Screen::press() {
    XTestFakeButtonEvent(display_, 1, True, 0);
    XSync(display_, False);
}

void Screen::release() {
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
}

// Override-redirect keeps the black window out of any window manager's hands; mapped raised, it
// lies over every other window. The X window id is returned as `unsigned long`.
unsigned long Screen::cover(const Rect& r) {
    XSetWindowAttributes a;
    a.override_redirect = True;
    a.background_pixel = BlackPixel(display_, 0);
    Window w = XCreateWindow(display_, root_, r.x, r.y, static_cast<unsigned>(r.w),
                             static_cast<unsigned>(r.h), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(display_, w);
    XSync(display_, False);
    return w;
}

void Screen::uncover(unsigned long w) {
    XDestroyWindow(display_, w);
    XSync(display_, False);
}

// Only pixels of exactly 0 in all three channels count.
int Screen::black_pixels(const Rect& r) {
    const QImage img = grab(r);
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += (img.pixel(x, y) & 0xFFFFFF) == 0;
    return n;
}

// Example: a 600 × 56 strip has 33600 pixels; the cover must show as more than 30240 black within
// 2 s, then the strip must drop below 1680 black pixels within `limit`.
bool Screen::repaints(const Rect& r, std::chrono::milliseconds limit) {
    const Window other = cover(r);
    // The cover must be seen on the screen before it goes, or nothing was hidden.
    const bool shown = wait_for([&] { return black_pixels(r) > r.w * r.h * 9 / 10; }, 2s, 20ms);
    uncover(other);
    if (!shown)
        return false;
    return wait_for([&] { return black_pixels(r) < r.w * r.h / 20; }, limit, 50ms);
}

// The modifier is held around both the press and the release of the key, then let go; 0 means no
// modifier.
void Screen::key(unsigned long sym, unsigned long modifier) {
    const unsigned code = XKeysymToKeycode(display_, sym);
    const unsigned mod = modifier == 0 ? 0 : XKeysymToKeycode(display_, modifier);
    if (mod != 0)
        XTestFakeKeyEvent(display_, mod, True, 0);
    XTestFakeKeyEvent(display_, code, True, 0);
    XTestFakeKeyEvent(display_, code, False, 0);
    if (mod != 0)
        XTestFakeKeyEvent(display_, mod, False, 0);
    XSync(display_, False);
}

// Characters are mapped to keys of a US layout: a colon is Shift plus semicolon, an underscore
// Shift plus minus, and an upper-case letter Shift plus its lower case. A character with no keysym
// is skipped without notice.
void Screen::type(const std::string& text) {
    for (char c : text) {
        KeySym sym = NoSymbol;
        bool shift = std::isupper(static_cast<unsigned char>(c)) != 0;
        switch (c) {
            case '\\':
                sym = XK_backslash;
                break;
            case ':':
                sym = XK_semicolon;
                shift = true;
                break;
            case '_':
                sym = XK_minus;
                shift = true;
                break;
            case ' ':
                sym = XK_space;
                break;
            case '.':
                sym = XK_period;
                break;
            case '/':
                sym = XK_slash;
                break;
            case '-':
                sym = XK_minus;
                break;
            default: {
                const char s[2] = {static_cast<char>(std::tolower(static_cast<unsigned char>(c))),
                                   0};
                sym = XStringToKeysym(s);
            }
        }
        if (sym != NoSymbol)
            key(sym, shift ? XK_Shift_L : 0);
        std::this_thread::sleep_for(15ms);
    }
}

// --- PlayersBox ------------------------------------------------------------------------------

PlayersBox::PlayersBox() {
    // A forked child takes the single-instance claim and keeps it. `ready` reports that the
    // attempt is over; `hold` keeps the child waiting until this object closes its write end.
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Each side closes the ends it does not use: were the child to keep `hold[1]` open, its
        // read below would never see EOF and it would never exit.
        close(ready[0]);
        close(hold[1]);
        const char held = xybox::claim_single_instance(xybox::kInstanceName) ? '1' : '0';
        (void)!write(ready[1], &held, 1);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    // Reading one byte blocks until the child has tried the claim, so the claim is settled when
    // the constructor returns.
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    // Whether it got the claim or a real box holds it already, the claim is held.
    char held = '0';
    (void)!read(ready[0], &held, 1);
    close(ready[0]);
}

// Closing the write end gives the child EOF, so it exits and releases the claim; waitpid then
// reaps it.
PlayersBox::~PlayersBox() {
    if (hold_ >= 0)
        close(hold_);
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
}

// --- places of controls ----------------------------------------------------------------------

Rect control_place_in(const Rect& window, std::string_view window_id, const std::string& control) {
    // Controls on a tab page have places relative to the form's tab control (the last one listed
    // wins). Example: tab at (110, 56) and a page control at (10, 20) give window.x + 120,
    // window.y + 76.
    for (const ui::WindowForm& f : forms::all()) {
        if (f.id != window_id)
            continue;
        Rect pages{};
        for (const ui::ControlSpec& c : f.controls)
            if (c.kind == ui::Kind::TabControl)
                pages = {c.x, c.y, c.w, c.h};
        for (const ui::ControlSpec& c : f.controls)
            if (c.name == control) {
                const int dx = c.page >= 0 ? pages.x : 0, dy = c.page >= 0 ? pages.y : 0;
                return {window.x + dx + c.x, window.y + dy + c.y, c.w, c.h};
            }
    }
    // An unknown control fails the test but returns the whole window, so the caller can go on.
    ADD_FAILURE() << "no control " << control << " in window " << window_id;
    return window;
}

Rect control_place(const Rect& main, const std::string& control) {
    return control_place_in(main, ui::kMain, control);
}

// --- BoxFixture ------------------------------------------------------------------------------

void BoxFixture::SetUp() {
    // The log is emptied for each test, so a failure note carries only this test's output.
    stdfs::create_directories(artefacts());
    log_ = artefacts() + "/xybox.log";
    std::ofstream(log_, std::ios::trunc);
    // The demo's own prefix builder makes the game folder and the game center's record.
    auto made = test::run_process(
        {"/bin/bash", XYBOX_DEMO_PREFIX_SCRIPT, "--standins", XYBOX_STANDINS_DIR, prefix_.root()},
        prefix_.environment());
    // ASSERT in SetUp ends the test before its body when the prefix could not be made.
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_TRUE(server_.running());
    screen_ = std::make_unique<Screen>(artefacts() + "/xvfb.log");
    ASSERT_TRUE(screen_->ok()) << "Xvfb did not start";
    program_dir_ = prefix_.root() + "/drive_c/xybox";
    stdfs::create_directories(program_dir_);
}

// Each box gets the per-process instance name, so parallel test runs do not meet each other's
// claim.
std::unique_ptr<Process> BoxFixture::start_box() {
    return std::make_unique<Process>(
        std::vector<std::string>{XYBOX_GUI_BIN, "--server", server_.base_url(), "--program-dir",
                                 program_dir_},
        std::vector<std::string>{
            "DISPLAY=" + screen_->name(), "QT_QPA_PLATFORM=xcb", "WINEPREFIX=" + prefix_.root(),
            "QTWEBENGINE_DISABLE_SANDBOX=1",
            "QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox --disable-gpu --disable-gpu-compositing",
            "XDG_RUNTIME_DIR=" + prefix_.root(), "HOME=" + prefix_.root(),
            // A window thread that blocks on a waiting worker ends the box with both stacks.
            "XYBOX_CHECK_THREADS=1", "XYBOX_INSTANCE_NAME=xybox-e2e-" + std::to_string(getpid())},
        log_);
}

void BoxFixture::save(const QImage& img, const std::string& name) {
    img.save(QString::fromStdString(artefacts() + "/" + name));
}

// Each call overwrites the same screenshot file and attaches the box's whole log.
std::string BoxFixture::failure_note() {
    save(screen_->grab_all(), "failure-screen.png");
    return "screen saved in " + artefacts() + "/failure-screen.png; box log:\n" + read_file(log_);
}

// The main window is told from other windows by its title prefix and its exact size; nullopt after
// 60 s.
std::optional<Rect> BoxFixture::wait_for_main_window() {
    std::optional<Rect> main;
    wait_for(
        [&] {
            return (main = screen_->find_window("星垣盒子", kMainWidth, kMainHeight)).has_value();
        },
        60s);
    return main;
}

std::optional<Rect> BoxFixture::wait_for_colour(const Rect& area, unsigned rgb, int min_pixels,
                                                std::chrono::milliseconds limit) {
    std::optional<Rect> found;
    wait_for([&] { return (found = screen_->find_colour(area, rgb, min_pixels)).has_value(); },
             limit);
    return found;
}

// The pointer is placed 10 pixels below the box's top edge, centred.
void BoxFixture::answer_message_box(const Rect& box) {
    // Its text is not readable from outside the process; the screenshots taken before show it.
    screen_->move_to(box.cx(), box.y + 10);
    // Enter goes where the keyboard's focus is: wait until the box has taken it.
    EXPECT_TRUE(wait_for([&] { return screen_->has_focus_in(box); }, 10s, 20ms))
        << "the message box did not take the keyboard's focus";
    // Return is sent even when focus never came, since the check above is EXPECT and not ASSERT.
    screen_->key(XK_Return);
}

}  // namespace xybox::e2e
