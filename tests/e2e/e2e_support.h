// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What every end-to-end test of the desktop box needs: child processes that cannot outlive the
// test, a private Xvfb display driven through the X test extension and watched through
// screenshots and window titles, and a fixture that runs the real `xybox` against the real
// `xybox-server` in a throw-away prefix made by the demo's own prefix builder.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <QImage>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/server_fixture.h"
#include "support/temp_prefix.h"

struct _XDisplay;

namespace xybox::e2e {

using namespace std::chrono_literals;

// Where screenshots and logs go (the build tree's tests/e2e/artefacts).
const std::string& artefacts();
// The sample game's folder in the demo prefix.
inline constexpr const char* kGame = "D:\\Games\\World_of_Tanks_CN";

// Polls `ready` until it holds or `limit` has passed.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit,
              std::chrono::milliseconds step = 200ms);

std::string read_file(const std::string& path);

// A child process whose environment is child_environment(env) (support/test_environment.h);
// killed and reaped when the object goes.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log_file, int keep_fd = -1);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit code once the process has ended (-1 for a signal); nullopt while it runs.
    std::optional<int> exit_code();
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    void terminate();

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

// The private display and what the test does on it.
class Screen {
  public:
    explicit Screen(const std::string& log_file);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool ok() const { return display_ != nullptr; }
    const std::string& name() const { return name_; }

    // The first viewable top-level window whose title begins with `title` (and has that size,
    // when one is given), in root coordinates.
    std::optional<Rect> find_window(const std::string& title, int w = 0, int h = 0);
    // Stacking place among the root's children (higher is nearer the viewer) of the first
    // viewable window found as find_window finds it; -1 when none.
    int stacking_place(const std::string& title, int w = 0, int h = 0);

    QImage grab(const Rect& r);
    QImage grab_all();
    // The bounding box (in root coordinates) of the pixels of `rgb` inside `area`, when at
    // least `min_pixels` of them show.
    std::optional<Rect> find_colour(const Rect& area, unsigned rgb, int min_pixels);

    void click(int x, int y);
    void double_click(int x, int y);
    void move_to(int x, int y);
    // The first button pressed or released where the pointer is (a drag in between moves it).
    void press();
    void release();
    // Lays a black window over `r` (as another program's window would), and takes it away.
    unsigned long cover(const Rect& r);
    void uncover(unsigned long window);
    // Pixels of `r` that are pure black.
    int black_pixels(const Rect& r);
    // Whether `r` shows no trace of a window laid over it and taken away, within `limit`: the
    // owner of the pixels painted them again.
    bool repaints(const Rect& r, std::chrono::milliseconds limit);

    // Whether the keyboard's focus is on a window that lies inside `r` (the program gives it to
    // a window it activates: no window manager runs here).
    bool has_focus_in(const Rect& r);

    void key(unsigned long keysym, unsigned long modifier = 0);
    // Types printable ASCII text as key presses (Shift where the character needs it).
    void type(const std::string& text);

  private:
    std::unique_ptr<Process> xvfb_;
    std::string name_;
    _XDisplay* display_ = nullptr;
    unsigned long root_ = 0;
};

// The player's own box, open on the same account: it holds the default single-instance claim
// for the whole test, which the tests' boxes (with a claim name of their own) never meet.
class PlayersBox {
  public:
    PlayersBox();
    ~PlayersBox();
    PlayersBox(const PlayersBox&) = delete;
    PlayersBox& operator=(const PlayersBox&) = delete;

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

// The main window's size, and the place of a control of its form in root coordinates (controls
// of a page sit on the page area of the tab control).
inline constexpr int kMainWidth = 1059, kMainHeight = 680;
Rect control_place(const Rect& main, const std::string& control);
// A control of another window's form, inside that window found at `window`.
Rect control_place_in(const Rect& window, std::string_view window_id, const std::string& control);

class BoxFixture : public ::testing::Test {
  protected:
    void SetUp() override;

    std::unique_ptr<Process> start_box();
    void save(const QImage& img, const std::string& name);
    // A screenshot of the whole screen and the box's log, for a failure message.
    std::string failure_note();
    // The box's main window once it shows.
    std::optional<Rect> wait_for_main_window();
    // Where at least `min_pixels` of the colour show in the area, once they do within `limit`.
    std::optional<Rect> wait_for_colour(const Rect& area, unsigned rgb, int min_pixels,
                                        std::chrono::milliseconds limit);
    // Answers a message box as a user does: with Enter on its default button.
    void answer_message_box(const Rect& box);

    PlayersBox players_box_;
    test::TempPrefix prefix_;
    test::ServerFixture server_;
    std::unique_ptr<Screen> screen_;
    std::string program_dir_;  // host folder; made empty by SetUp
    std::string log_;
};

}  // namespace xybox::e2e
