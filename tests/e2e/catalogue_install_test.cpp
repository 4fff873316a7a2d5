// SPDX-License-Identifier: GPL-3.0-or-later
// The box as a user meets it: `xybox` and `xybox-server` run as real processes on a private Xvfb
// display. The test moves the pointer and presses keys through the X test extension, watches the
// screen, finds the message boxes by their titles, and checks the game folder on disk. Screenshots
// go to the build tree (tests/e2e/artefacts).
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "e2e_support.h"

#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using namespace xybox::e2e;

const std::string kArtefacts = artefacts();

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

class CatalogueInstall : public BoxFixture {
  protected:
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

    auto download_links_asked = [&] {
        int n = 0;
        for (const auto& r : server_.requests())
            n += r.path() == "/plugin/download.php";
        return n;
    };
    const int asked_before = download_links_asked();
    ASSERT_TRUE(server_.behave({.path = "/plugin/download.php", .delay_ms = 6000, .times = 1}));
    const auto clicked = std::chrono::steady_clock::now();
    screen_->click(link->cx(), link->cy());
    // The box now waits for the server's answer on its window's thread.
    ASSERT_TRUE(wait_for([&] { return download_links_asked() > asked_before; }, 5s, 20ms))
        << "the download link was not asked for; " << failure_note();

    // A click on a navigation button, then another window laid over the strip and taken away.
    // The window's events come in order: once the strip is painted again, the click before it
    // would have been taken too, had the wait let it through.
    screen_->click(main->x + kNavSettingsX, main->y + kNavSettingsY);
    const Rect strip{main->x + kBottomStripInWindow.x, main->y + kBottomStripInWindow.y,
                     kBottomStripInWindow.w, kBottomStripInWindow.h};
    const bool repainted = screen_->repaints(strip, 3s);
    const bool page_kept = screen_->find_colour(catalogue, kDownloadBlue, 100).has_value();
    save(screen_->grab(*main), "while-waiting.png");
    // Still inside the server's wait: what is seen now was painted during it.
    ASSERT_LT(std::chrono::steady_clock::now() - clicked, 5s);
    EXPECT_TRUE(repainted) << "the uncovered strip was not repainted";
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
    // The start-up worker now waits on the server.
    ASSERT_TRUE(wait_for(
        [&] {
            for (const auto& r : server_.requests())
                if (r.path() == "/api/index.php")
                    return true;
            return false;
        },
        30s, 20ms))
        << "the box did not ask for its parameters; " << failure_note();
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
