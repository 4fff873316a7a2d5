// SPDX-License-Identifier: GPL-3.0-or-later
// Takes the README's pictures of the real desktop box: scripts/screenshots.sh starts the server
// (in test mode, so that answers can be slowed down and changed) and makes the demo prefix; this
// program starts its own Xvfb, runs `xybox` on it against that server, clicks through the box as
// a player does, and saves each window cropped to itself:
//
//   main-window.png       the main window on its home page, just started
//   plugins-page.png      the "插件" page with the sample catalogue
//   install-progress.png  the progress window while a plugin downloads (the archive is sent
//                         slowly so that the picture catches it in the middle)
//   manage-update.png     the "管理" page, the installed plugin marked "可更新至 …" (the server
//                         now names another version than the one installed)
//
// Usage: xybox_screenshots --server URL --prefix DIR --program-dir DIR --out DIR --work DIR
// Every wait is for something seen on the screen (a window, a colour, a page that stands still);
// a wait that runs out ends the program with status 1, a full-screen picture and the box's log
// in the work folder.
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "plugins/pages/plugin_forms.h"
#include "support/server_fixture.h"

#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using namespace xybox;
using namespace xybox::e2e;
namespace pf = plugin_forms;
namespace stdfs = std::filesystem;

// The sample site: the home page's links are the browser's link blue, plugin 101's picture on
// the catalogue is mostly this green, and its page shows the download link in this blue.
constexpr QRgb kLinkBlue = qRgb(0, 0, 238);
constexpr QRgb kPluginGreen = qRgb(20, 120, 60);
constexpr QRgb kDownloadBlue = qRgb(0x2a, 0x7a, 0xe2);
// The colour of a version label that offers an update.
constexpr QRgb kUpdateRed = qRgb(255, 0, 0);
// Plugin 101 of the sample catalogue: its title names its progress window; its archive is the one
// slowed down; after the install the server offers it in this version.
constexpr const char* kPluginTitle = "精准准星";
constexpr const char* kArchivePath = "/uploads/plugins/crosshair_1.2.7z";
constexpr const char* kNewVersion = "1.3";
// Places inside the main window: the page area, the close button.
const Rect kPageArea{110, 56, 938, 543};
constexpr int kCloseX = 1020 + 12, kCloseY = 8 + 12;

struct Options {
    std::string server, prefix, program_dir, out, work;
};

class Shooter {
  public:
    explicit Shooter(Options o) : o_(std::move(o)) {
        const std::string url = o_.server;
        port_ = std::atoi(url.substr(url.rfind(':') + 1).c_str());
        log_ = o_.work + "/xybox.log";
    }

    int run() {
        screen_ = std::make_unique<Screen>(o_.work + "/xvfb.log");
        if (!screen_->ok())
            return fail("Xvfb did not start (see " + o_.work + "/xvfb.log)");

        // First start: the home page, then the catalogue, then an install from it.
        start_box();
        std::optional<Rect> main = wait_main();
        if (!main)
            return fail("the main window did not show");
        if (!wait_colour(page(*main), kLinkBlue, 30, 90s))
            return fail("the home page did not show its links");
        stand_still(page(*main));
        shoot(screen_->grab(*main), "main-window.png");

        click_nav(*main, "超级按钮_导航_插件");
        std::optional<Rect> plugin = wait_colour(page(*main), kPluginGreen, 200, 90s);
        if (!plugin)
            return fail("the catalogue did not show");
        stand_still(page(*main));
        shoot(screen_->grab(*main), "plugins-page.png");

        if (!slow_down_archive())
            return fail("the server did not take the slow archive (is it in test mode?)");
        screen_->click(plugin->cx(), plugin->cy());
        if (!wait_colour(page(*main), kDownloadBlue, 100, 60s))
            return fail("the plugin's page did not show");
        std::optional<Rect> progress = click_download_link(*main);
        if (!progress)
            return fail("the download link started no install");
        if (!wait_progress(*progress))
            return fail("the progress window showed no progress");
        shoot(screen_->grab(*progress), "install-progress.png");
        std::optional<Rect> done;
        if (!wait_for([&] { return (done = screen_->find_window("信息：")).has_value(); }, 120s))
            return fail("the install did not end with a message");
        if (!answer_message_box(*done))
            return fail("the message after the install did not close");
        if (!close_box(*main))
            return fail("the box did not end by its close button");

        // The server now offers the plugin in another version; the box, started again, marks it.
        if (!offer_new_version())
            return fail("the server did not take the new version");
        start_box();
        main = wait_main();
        if (!main)
            return fail("the main window did not show the second time");
        // The sample plugin lies in res_mods\1.0 of a 1.10.0.4 game: the start-up asks once
        // whether to move it to the game's version folder; Yes moves it and says so.
        std::optional<Rect> asked;
        if (!wait_for([&] { return (asked = screen_->find_window("信息：")).has_value(); }, 90s))
            return fail("the start-up did not offer to move the plugin to the game's version");
        screen_->move_to(asked->cx(), asked->y + 10);
        if (!wait_for([&] { return screen_->has_focus_in(*asked); }, 10s, 20ms))
            return fail("the question did not take the keyboard's focus");
        screen_->key(XK_Return);
        const std::string moved =
            o_.prefix +
            "/drive_d/Games/World_of_Tanks_CN/res_mods/1.10.0.4/gui/flash/crosshair_panel.xml";
        if (!wait_for([&] { return std::filesystem::exists(moved); }, 30s))
            return fail("Yes moved no file of the plugin");
        std::optional<Rect> told;
        if (!wait_for([&] { return (told = screen_->find_window("信息：")).has_value(); }, 30s))
            return fail("the move ended without a message");
        if (!answer_message_box(*told))
            return fail("the message after the move did not close");
        // The list is read when the page opens: only once the start-up has applied the game
        // folder (the home page then shows) does it hold the plugin.
        if (!wait_colour(page(*main), kLinkBlue, 30, 90s))
            return fail("the home page did not show its links the second time");
        stand_still(page(*main));
        click_nav(*main, "超级按钮_导航_管理");
        if (!wait_colour(control_place(*main, pf::row_version(1)), kUpdateRed, 10, 60s))
            return fail("the 管理 page marked no update");
        stand_still(page(*main));
        shoot(screen_->grab(*main), "manage-update.png");
        if (!close_box(*main))
            return fail("the box did not end by its close button the second time");
        return 0;
    }

  private:
    static Rect page(const Rect& main) {
        return {main.x + kPageArea.x, main.y + kPageArea.y, kPageArea.w, kPageArea.h};
    }

    void start_box() {
        box_ = std::make_unique<Process>(
            std::vector<std::string>{XYBOX_GUI_BIN, "--server", o_.server, "--program-dir",
                                     o_.program_dir},
            std::vector<std::string>{
                "DISPLAY=" + screen_->name(), "QT_QPA_PLATFORM=xcb", "WINEPREFIX=" + o_.prefix,
                "WINEDEBUG=-all", "QTWEBENGINE_DISABLE_SANDBOX=1",
                "QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox --disable-gpu --disable-gpu-compositing",
                "XDG_RUNTIME_DIR=" + o_.work, "HOME=" + o_.work,
                // A claim of its own: a box the user has open elsewhere is not disturbed.
                "XYBOX_INSTANCE_NAME=xybox-screenshots-" + std::to_string(getpid())},
            log_);
    }

    std::optional<Rect> wait_main() {
        std::optional<Rect> main;
        wait_for(
            [&] {
                if (box_->exit_code())
                    return true;
                return (main = screen_->find_window("星垣盒子", kMainWidth, kMainHeight))
                    .has_value();
            },
            60s);
        return main;
    }

    std::optional<Rect> wait_colour(const Rect& area, QRgb rgb, int min_pixels,
                                    std::chrono::milliseconds limit) {
        std::optional<Rect> found;
        wait_for([&] { return (found = screen_->find_colour(area, rgb, min_pixels)).has_value(); },
                 limit);
        return found;
    }

    // Until two grabs of the area in a row are the same: the page has been laid out and its
    // pictures have arrived.
    void stand_still(const Rect& area) {
        QImage before = screen_->grab(area);
        wait_for(
            [&] {
                const QImage now = screen_->grab(area);
                const bool same = now == before;
                before = now;
                return same;
            },
            15s, 400ms);
    }

    void click_nav(const Rect& main, const std::string& button) {
        const Rect r = control_place(main, button);
        screen_->click(r.cx(), r.cy());
    }

    // A page that has just shown its link may still be laid out and take no click yet: the click
    // comes once the page stands still, and again (as a player would click again) when no
    // progress window opened.
    std::optional<Rect> click_download_link(const Rect& main) {
        std::optional<Rect> progress;
        for (int attempt = 0; attempt < 3 && !progress; ++attempt) {
            stand_still(page(main));
            std::optional<Rect> link = wait_colour(page(main), kDownloadBlue, 100, 10s);
            if (!link)
                return std::nullopt;
            screen_->click(link->cx(), link->cy());
            wait_for(
                [&] {
                    progress = screen_->find_window(kPluginTitle);
                    return progress.has_value();
                },
                20s, 100ms);
        }
        return progress;
    }

    // Until the download has filled between a quarter and three quarters of the bar (blue from
    // the left, the rest light). The bar is blue all over before the first report too (a busy
    // bar), so a bar full of blue does not count. False when the window went first.
    bool wait_progress(const Rect& window) {
        const Rect bar = control_place_in(window, ui::kProgress, pf::kProgressBar);
        bool partly = false;
        wait_for(
            [&] {
                if (!screen_->find_window(kPluginTitle))
                    return true;
                const QImage now = screen_->grab(bar);
                int blue = 0;
                for (int x = 0; x < now.width(); ++x) {
                    const QRgb p = now.pixel(x, now.height() / 2);
                    blue += qBlue(p) > qRed(p) + 60;
                }
                partly = blue * 4 >= now.width() && blue * 4 <= now.width() * 3;
                return partly;
            },
            90s, 100ms);
        return partly;
    }

    // Enter on the message box's default button, again if the first press came before the box
    // took the keyboard; true once it has gone.
    bool answer_message_box(const Rect& box) {
        screen_->move_to(box.cx(), box.y + 10);
        for (int attempt = 0; attempt < 3; ++attempt) {
            screen_->key(XK_Return);
            if (wait_for([&] { return !screen_->find_window("信息："); }, 3s, 100ms))
                return true;
        }
        return false;
    }

    bool close_box(const Rect& main) {
        screen_->click(main.x + kCloseX, main.y + kCloseY);
        if (box_->wait_exit(30s))
            return true;
        box_->terminate();
        box_->wait_exit(10s);
        return false;
    }

    // The server's test mode: the archive goes out at about a twentieth of its size a second.
    bool slow_down_archive() {
        const test::HttpReply head = test::http_exchange(port_, "HEAD", kArchivePath);
        const long long size = std::atoll(head.header("Content-Length").c_str());
        if (!head.ok || head.status != 200 || size <= 0)
            return false;
        return behave("path=" + test::percent_encode(kArchivePath) +
                      "&method=GET&times=1&throttle_bytes_per_sec=" +
                      std::to_string(std::max(1LL, size / 20)));
    }

    // The server's test mode: the plugin information names another version from now on.
    bool offer_new_version() {
        const std::string info = std::string("/api/?id=101");
        const test::HttpReply now = test::http_exchange(port_, "GET", info);
        const std::string old_version = "\"version\":\"1.2\"";
        const size_t at = now.body.find(old_version);
        if (!now.ok || now.status != 200 || at == std::string::npos)
            return false;
        std::string body = now.body;
        body.replace(at, old_version.size(), std::string("\"version\":\"") + kNewVersion + "\"");
        return behave("path=" + test::percent_encode(info) + "&body=" + test::percent_encode(body));
    }

    bool behave(const std::string& form) {
        const test::HttpReply r =
            test::http_exchange(port_, "POST", "/__test/behave",
                                {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
        if (!r.ok || r.status != 200)
            std::cerr << "screenshots: the server refused " << form << ": " << r.status_line << " "
                      << r.body << "\n";
        return r.ok && r.status == 200;
    }

    void shoot(const QImage& img, const std::string& name) {
        const std::string path = o_.out + "/" + name;
        if (img.isNull() || !img.save(QString::fromStdString(path), "PNG", 9)) {
            std::cerr << "screenshots: could not write " << path << "\n";
            failed_ = true;
            return;
        }
        std::cout << "screenshots: " << path << " (" << img.width() << "x" << img.height() << ")\n";
    }

    int fail(const std::string& why) {
        const std::string screen = o_.work + "/failure-screen.png";
        if (screen_ && screen_->ok())
            screen_->grab_all().save(QString::fromStdString(screen));
        std::cerr << "screenshots: " << why << "; the screen is in " << screen
                  << ", the box's log in " << log_ << ":\n"
                  << read_file(log_) << "\n";
        return 1;
    }

    Options o_;
    int port_ = 0;
    std::string log_;
    bool failed_ = false;
    std::unique_ptr<Screen> screen_;
    std::unique_ptr<Process> box_;

  public:
    bool failed() const { return failed_; }
};

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string*> flags;
    Options o;
    flags["--server"] = &o.server;
    flags["--prefix"] = &o.prefix;
    flags["--program-dir"] = &o.program_dir;
    flags["--out"] = &o.out;
    flags["--work"] = &o.work;
    for (int i = 1; i + 1 < argc; i += 2) {
        auto f = flags.find(argv[i]);
        if (f == flags.end()) {
            std::cerr << "xybox_screenshots: unknown option " << argv[i] << "\n";
            return 2;
        }
        *f->second = argv[i + 1];
    }
    for (const auto& [name, value] : flags)
        if (value->empty()) {
            std::cerr << "usage: xybox_screenshots --server URL --prefix DIR --program-dir DIR "
                         "--out DIR --work DIR (missing "
                      << name << ")\n";
            return 2;
        }
    Shooter shooter(o);
    const int code = shooter.run();
    return code != 0 ? code : shooter.failed() ? 1 : 0;
}
