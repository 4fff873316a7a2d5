// The box as a user meets it: `xybox` and `xybox-server` run as real processes on a private Xvfb
// display. The test moves the pointer and presses keys through the X test extension, watches the
// screen, finds the message boxes by their titles, and checks the game folder on disk. Screenshots
// go to the build tree (tests/e2e/artefacts).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "platform/instance_guard.h"
#include "support/run_process.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"

// Last: the X headers define names (Status, Bool, None) that Qt and GoogleTest use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using xybox::test::ServerFixture;
using xybox::test::TempPrefix;

const std::string kArtefacts = XYBOX_E2E_ARTEFACTS;
constexpr const char* kGame = "D:\\Games\\World_of_Tanks_CN";

// Polls `ready` until it holds or `limit` has passed.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit,
              std::chrono::milliseconds step = 200ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(step);
    }
}

// A child process with extra environment; killed and reaped when the object goes.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log_file, int keep_fd = -1) {
        pid_ = fork();
        if (pid_ == 0) {
            // Whatever ends the test (a crash, ctest's time-out), the box and its X server must
            // not outlive it: a box left behind would hold the single-instance marker.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setpgid(0, 0);
            for (const auto& e : env)
                putenv(const_cast<char*>(e.c_str()));
            const int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0)
                dup2(null, 0);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            if (keep_fd >= 0)
                fcntl(keep_fd, F_SETFD, 0);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0 && !exit_code_) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit code once the process has ended (-1 for a signal); nullopt while it runs.
    std::optional<int> exit_code() {
        if (!exit_code_ && pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exit_code_;
    }
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        wait_for([&] { return exit_code().has_value(); }, limit, 100ms);
        return exit_code();
    }
    void terminate() {
        if (pid_ > 0 && !exit_code())
            kill(pid_, SIGTERM);
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

// The private display and what the test does on it.
class Screen {
  public:
    explicit Screen(const std::string& log_file) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        xvfb_ = std::make_unique<Process>(
            std::vector<std::string>{XYBOX_XVFB_BIN, "-displayfd", std::to_string(fds[1]),
                                     "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
            std::vector<std::string>{}, log_file, fds[1]);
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
    ~Screen() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }

    bool ok() const { return display_ != nullptr; }
    const std::string& name() const { return name_; }

    // The first viewable top-level window whose title begins with `title` (and has that size,
    // when one is given), in root coordinates.
    std::optional<Rect> find_window(const std::string& title, int w = 0, int h = 0) {
        std::optional<Rect> found;
        walk(root_, [&](Window win) {
            if (found)
                return;
            XWindowAttributes a;
            if (!XGetWindowAttributes(display_, win, &a) || a.map_state != IsViewable)
                return;
            if ((w != 0 && a.width != w) || (h != 0 && a.height != h))
                return;
            if (title_of(win).rfind(title, 0) != 0)
                return;
            int x = 0, y = 0;
            Window child;
            XTranslateCoordinates(display_, win, root_, 0, 0, &x, &y, &child);
            found = Rect{x, y, a.width, a.height};
        });
        return found;
    }

    QImage grab(const Rect& r) {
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
    QImage grab_all() {
        return grab({0, 0, DisplayWidth(display_, 0), DisplayHeight(display_, 0)});
    }

    // The bounding box (in root coordinates) of the pixels of `rgb` inside `area`, when at
    // least `min_pixels` of them show.
    std::optional<Rect> find_colour(const Rect& area, QRgb rgb, int min_pixels) {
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

    void click(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, 0);
        XSync(display_, False);
        std::this_thread::sleep_for(100ms);
        XTestFakeButtonEvent(display_, 1, True, 0);
        XSync(display_, False);
        std::this_thread::sleep_for(50ms);
        XTestFakeButtonEvent(display_, 1, False, 0);
        XSync(display_, False);
    }
    void move_to(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, 0);
        XSync(display_, False);
    }
    // Lays a black window over `r` (as another program's window would), and takes it away.
    Window cover(const Rect& r) {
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
    void uncover(Window w) {
        XDestroyWindow(display_, w);
        XSync(display_, False);
    }
    // Pixels of `r` that are pure black.
    int black_pixels(const Rect& r) {
        const QImage img = grab(r);
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                n += (img.pixel(x, y) & 0xFFFFFF) == 0;
        return n;
    }

    void key(KeySym sym, KeySym modifier = NoSymbol) {
        const unsigned code = XKeysymToKeycode(display_, sym);
        const unsigned mod = modifier == NoSymbol ? 0 : XKeysymToKeycode(display_, modifier);
        if (mod != 0)
            XTestFakeKeyEvent(display_, mod, True, 0);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        if (mod != 0)
            XTestFakeKeyEvent(display_, mod, False, 0);
        XSync(display_, False);
    }

  private:
    void walk(Window w, const std::function<void(Window)>& visit) {
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, w, &root, &parent, &children, &n))
            return;
        std::vector<Window> list(children, children + n);
        if (children != nullptr)
            XFree(children);
        for (Window c : list) {
            visit(c);
            walk(c, visit);
        }
    }
    std::string title_of(Window w) {
        const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom type;
        int format;
        unsigned long items, rest;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(display_, w, net_name, 0, 1024, False, utf8, &type, &format, &items,
                               &rest, &data) == Success &&
            data != nullptr) {
            title.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
        }
        return title;
    }

    std::unique_ptr<Process> xvfb_;
    std::string name_;
    Display* display_ = nullptr;
    Window root_ = 0;
};

// The main window's controls, from its form (place inside the window).
constexpr int kNavPluginsX = 52, kNavPluginsY = 256 + 16;
constexpr int kNavSettingsX = 52, kNavSettingsY = 376 + 16;
// The strip below the pages (labels on a plain background).
const Rect kBottomStripInWindow{200, 612, 600, 56};
constexpr int kCloseX = 1020 + 12, kCloseY = 8 + 12;
const Rect kCatalogueInWindow{110 + 3, 56 + 1, 935, 543};
// The sample site: plugin 101's picture is mostly this green; the download link this blue.
constexpr QRgb kPluginGreen = qRgb(20, 120, 60);
constexpr QRgb kDownloadBlue = qRgb(0x2a, 0x7a, 0xe2);

// The player's own box, open on the same account: it holds the default single-instance claim
// for the whole test, which the tests' boxes (with a claim name of their own) never meet.
class PlayersBox {
  public:
    PlayersBox() {
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            close(hold[1]);
            const char held = xybox::claim_single_instance(xybox::kInstanceName) ? '1' : '0';
            (void)!write(ready[1], &held, 1);
            char c;
            while (read(hold[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        // Whether it got the claim or a real box holds it already, the claim is held.
        char held = '0';
        (void)!read(ready[0], &held, 1);
        close(ready[0]);
    }
    ~PlayersBox() {
        if (hold_ >= 0)
            close(hold_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

class CatalogueInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        stdfs::create_directories(kArtefacts);
        log_ = kArtefacts + "/xybox.log";
        std::ofstream(log_, std::ios::trunc);
        // The demo's own prefix builder makes the game folder and the game center's record.
        auto made =
            xybox::test::run_process({"/bin/bash", XYBOX_DEMO_PREFIX_SCRIPT, prefix_.root()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        ASSERT_TRUE(server_.running());
        screen_ = std::make_unique<Screen>(kArtefacts + "/xvfb.log");
        ASSERT_TRUE(screen_->ok()) << "Xvfb did not start";
        program_dir_ = prefix_.root() + "/drive_c/xybox";
    }

    std::unique_ptr<Process> start_box() {
        return std::make_unique<Process>(
            std::vector<std::string>{XYBOX_GUI_BIN, "--server", server_.base_url(), "--program-dir",
                                     program_dir_},
            std::vector<std::string>{
                "DISPLAY=" + screen_->name(), "QT_QPA_PLATFORM=xcb", "WINEPREFIX=" + prefix_.root(),
                "QTWEBENGINE_DISABLE_SANDBOX=1",
                "QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox --disable-gpu --disable-gpu-compositing",
                "XDG_RUNTIME_DIR=" + prefix_.root(), "HOME=" + prefix_.root(),
                "XYBOX_INSTANCE_NAME=xybox-e2e-" + std::to_string(getpid())},
            log_);
    }

    void save(const QImage& img, const std::string& name) {
        img.save(QString::fromStdString(kArtefacts + "/" + name));
    }
    std::string failure_note() {
        save(screen_->grab_all(), "failure-screen.png");
        return "screen saved in " + kArtefacts + "/failure-screen.png; box log:\n" +
               read_file(log_);
    }

    // The box's main window once it shows.
    std::optional<Rect> wait_for_main_window() {
        std::optional<Rect> main;
        wait_for([&] { return (main = screen_->find_window("星垣盒子", 1059, 680)).has_value(); },
                 60s);
        return main;
    }
    static Rect catalogue_of(const Rect& main) {
        return {main.x + kCatalogueInWindow.x, main.y + kCatalogueInWindow.y, kCatalogueInWindow.w,
                kCatalogueInWindow.h};
    }
    // The user opens the catalogue page, waits for it, and opens the sample plugin's page: the
    // place of its download link (nullopt, with the failure told, when a page did not show).
    std::optional<Rect> open_plugin_page(const Rect& main) {
        screen_->click(main.x + kNavPluginsX, main.y + kNavPluginsY);
        const Rect catalogue = catalogue_of(main);
        const std::optional<Rect> plugin = wait_for_colour(catalogue, kPluginGreen, 200, 90s);
        if (!plugin) {
            ADD_FAILURE() << "the catalogue did not show; " << failure_note();
            return std::nullopt;
        }
        save(screen_->grab(main), "catalogue.png");
        screen_->click(plugin->cx(), plugin->cy());
        const std::optional<Rect> link = wait_for_colour(catalogue, kDownloadBlue, 100, 60s);
        if (!link)
            ADD_FAILURE() << "the plugin page did not show; " << failure_note();
        return link;
    }
    // Where at least `min_pixels` of the colour show in the area, once they do within `limit`.
    std::optional<Rect> wait_for_colour(const Rect& area, QRgb rgb, int min_pixels,
                                        std::chrono::milliseconds limit) {
        std::optional<Rect> found;
        wait_for([&] { return (found = screen_->find_colour(area, rgb, min_pixels)).has_value(); },
                 limit);
        return found;
    }

    // Answers a message box as a user does: with Enter on its default button. (Its text is not
    // readable from outside the process; the screenshots taken before show it.)
    void answer_message_box(const Rect& box) {
        screen_->move_to(box.cx(), box.y + 10);
        std::this_thread::sleep_for(300ms);
        screen_->key(XK_Return);
    }

    PlayersBox players_box_;
    TempPrefix prefix_;
    ServerFixture server_;
    std::unique_ptr<Screen> screen_;
    std::string program_dir_;
    std::string log_;
};

TEST_F(CatalogueInstall, ClickingAPluginsDownloadLinkInstallsIt) {
    auto box = start_box();
    ASSERT_TRUE(box->started());
    std::optional<Rect> main = wait_for_main_window();
    ASSERT_TRUE(main) << failure_note();

    // The catalogue, the plugin's page, then its download link (it asks for a new window).
    std::optional<Rect> link = open_plugin_page(*main);
    ASSERT_TRUE(link);
    screen_->click(link->cx(), link->cy());

    std::optional<Rect> message;
    ASSERT_TRUE(
        wait_for([&] { return (message = screen_->find_window("信息：")).has_value(); }, 120s))
        << "no message after the click; " << failure_note();
    save(screen_->grab_all(), "install-message.png");
    // The box's message titled "信息：" at the end of the installation is "安装完毕！" (every
    // failure on the way has its own message and leaves no files behind, checked below).
    answer_message_box(*message);
    EXPECT_TRUE(wait_for([&] { return !screen_->find_window("信息："); }, 10s));

    // The plugin's files are in the game folder, byte for byte, and the box lists it.
    const std::string sample = std::string(XYBOX_SAMPLE_DIR) + "/plugins/101/files/";
    for (const char* file : {"res_mods/1.0/gui/flash/crosshair_panel.xml",
                             "res_mods/1.0/gui/maps/icons/crosshair/center.png"}) {
        const std::string windows_path = std::string(kGame) + "\\" + [&] {
            std::string p = file;
            for (char& c : p)
                if (c == '/')
                    c = '\\';
            return p;
        }();
        EXPECT_TRUE(prefix_.exists(windows_path)) << windows_path;
        EXPECT_EQ(prefix_.read(windows_path), read_file(sample + file)) << file;
    }
    const std::string registry = prefix_.read(std::string(kGame) + "\\res_xyBox\\ModList.xml");
    EXPECT_NE(registry.find("101"), std::string::npos) << registry;

    // The screenshot a reviewer looks at: the main window after the installation.
    std::this_thread::sleep_for(500ms);
    save(screen_->grab(*main), "main-window.png");

    // A second box started meanwhile says so and ends by itself; the first one stays.
    {
        auto second = start_box();
        std::optional<Rect> told;
        ASSERT_TRUE(
            wait_for([&] { return (told = screen_->find_window("友情提醒:")).has_value(); }, 60s))
            << failure_note();
        save(screen_->grab_all(), "second-instance.png");
        answer_message_box(*told);
        EXPECT_EQ(second->wait_exit(20s), std::optional<int>(0));
        EXPECT_FALSE(box->exit_code().has_value());
    }

    // The close button ends the box with code 0.
    screen_->click(main->x + kCloseX, main->y + kCloseY);
    auto code = box->wait_exit(30s);
    if (!code)
        box->terminate();
    EXPECT_EQ(code, std::optional<int>(0)) << failure_note();
}

// The box waits for a slow server on its window's thread (the download link's redirect answers
// after seconds): meanwhile the window repaints what another window uncovered, and a click on a
// navigation button does not reach it until the wait is over.
TEST_F(CatalogueInstall, TheWindowPaintsButTakesNoClickWhileTheServerIsSlow) {
    auto box = start_box();
    ASSERT_TRUE(box->started());
    std::optional<Rect> main = wait_for_main_window();
    ASSERT_TRUE(main) << failure_note();
    std::optional<Rect> link = open_plugin_page(*main);
    ASSERT_TRUE(link);
    const Rect catalogue = catalogue_of(*main);

    ASSERT_TRUE(server_.behave({.path = "/plugin/download.php", .delay_ms = 6000, .times = 1}));
    const auto clicked = std::chrono::steady_clock::now();
    screen_->click(link->cx(), link->cy());
    std::this_thread::sleep_for(800ms);

    const Rect strip{main->x + kBottomStripInWindow.x, main->y + kBottomStripInWindow.y,
                     kBottomStripInWindow.w, kBottomStripInWindow.h};
    const Window other = screen_->cover(strip);
    std::this_thread::sleep_for(300ms);
    screen_->uncover(other);
    screen_->click(main->x + kNavSettingsX, main->y + kNavSettingsY);
    std::this_thread::sleep_for(1200ms);
    const int black = screen_->black_pixels(strip);
    const bool page_kept = screen_->find_colour(catalogue, kDownloadBlue, 100).has_value();
    save(screen_->grab(*main), "while-waiting.png");
    // Still inside the server's wait: what is seen now was painted during it.
    ASSERT_LT(std::chrono::steady_clock::now() - clicked, 5s);
    EXPECT_LT(black, strip.w * strip.h / 20) << "the uncovered strip was not repainted";
    EXPECT_TRUE(page_kept) << "a click reached the navigation during the wait";

    // The wait ends; the click made meanwhile is taken now, and the install goes on.
    std::optional<Rect> message;
    ASSERT_TRUE(
        wait_for([&] { return (message = screen_->find_window("信息：")).has_value(); }, 120s))
        << failure_note();
    answer_message_box(*message);
    screen_->click(main->x + kCloseX, main->y + kCloseY);
    auto code = box->wait_exit(30s);
    if (!code)
        box->terminate();
}

// The close button ends the box at once, even while its start-up waits on a server that does not
// answer: no invisible process lingers, holding the single-instance claim.
TEST_F(CatalogueInstall, ClosingTheWindowEndsTheBoxWhileTheServerIsSilent) {
    ASSERT_TRUE(server_.behave({.path = "/api/index.php", .delay_ms = 120000}));
    auto box = start_box();
    ASSERT_TRUE(box->started());
    std::optional<Rect> main = wait_for_main_window();
    ASSERT_TRUE(main) << failure_note();
    std::this_thread::sleep_for(1s);  // the start-up worker is now waiting on the server
    const auto closed = std::chrono::steady_clock::now();
    screen_->click(main->x + kCloseX, main->y + kCloseY);
    auto code = box->wait_exit(20s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
    std::cout << "the box ended " << seconds << " s after the close button\n";
    if (!code)
        box->terminate();
    EXPECT_TRUE(code.has_value()) << "still running 20 s after the close button; "
                                  << failure_note();
    EXPECT_LT(seconds, 5.0);
}

}  // namespace
