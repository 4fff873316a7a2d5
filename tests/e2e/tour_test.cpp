// SPDX-License-Identifier: GPL-3.0-or-later
// A new player's tour of the real desktop box: an empty program folder, the reference server, and
// a click on every navigation button and every action a player has on each page. After each click
// the box must still run and its window must paint again what another window covered, within a
// second; at the end the close button ends it within two seconds. A window thread that blocks on
// a worker shows here as a window that no longer paints (and, with the box's thread check on, as
// an abort with both stacks in its log).
//
// 结束游戏 ends the game client by name, so the whole test runs in a PID namespace of its own
// (its main() re-runs it under `unshare`, as every test program's does): the only client it can
// meet is the one it started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/forms.h"
#include "e2e_support.h"
#include "formats/xml_tree.h"
#include "platform/files.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/registry/plugin_registry.h"
#include "support/run_process.h"
#include "tweaks/tools_forms.h"

#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using namespace xybox;
using namespace xybox::e2e;
namespace stdfs = std::filesystem;
namespace pf = plugin_forms;
namespace tf = tools_forms;

// The sample site: plugin 101's page shows its download link in this blue; the home page's
// links are the browser's own link blue.
constexpr QRgb kDownloadBlue = qRgb(0x2a, 0x7a, 0xe2);
constexpr QRgb kLinkBlue = qRgb(0, 0, 238);
constexpr QRgb kPluginGreen = qRgb(20, 120, 60);
// The strip below the pages (labels on a plain background), inside the main window.
const Rect kBottomStripInWindow{200, 612, 600, 56};
const Rect kPageArea{110, 56, 938, 543};

class Tour : public BoxFixture {
  protected:
    void TearDown() override {
        box_.reset();
        // Wine's own processes of this prefix (the game started from the box) go with it.
        test::run_process({"/usr/bin/wineserver", "-k"}, prefix_.environment());
    }

    std::string game_host(std::string_view sub = {}) const {
        std::string path = kGame;
        if (!sub.empty())
            path += "\\" + std::string(sub);
        return prefix_.host(path);
    }
    Rect strip() const {
        return {main_.x + kBottomStripInWindow.x, main_.y + kBottomStripInWindow.y,
                kBottomStripInWindow.w, kBottomStripInWindow.h};
    }
    Rect page_area() const {
        return {main_.x + kPageArea.x, main_.y + kPageArea.y, kPageArea.w, kPageArea.h};
    }

    // What every step ends with: the box still runs and its window paints.
    void check_alive(const std::string& step) {
        ASSERT_FALSE(box_->exit_code().has_value())
            << step << ": the box has ended; " << failure_note();
        ASSERT_TRUE(screen_->repaints(strip(), 1s))
            << step << ": the window did not paint again within 1 s; " << failure_note();
    }
    void click(const std::string& control, const std::string& step) {
        const Rect r = control_place(main_, control);
        screen_->click(r.cx(), r.cy());
        check_alive(step);
    }
    void click_at(const Rect& r, const std::string& step) {
        screen_->click(r.cx(), r.cy());
        check_alive(step);
    }

    std::optional<Rect> wait_window(const std::string& title, std::chrono::milliseconds limit,
                                    int w = 0, int h = 0) {
        std::optional<Rect> found;
        wait_for([&] { return (found = screen_->find_window(title, w, h)).has_value(); }, limit,
                 100ms);
        return found;
    }
    bool window_gone(const std::string& title, std::chrono::milliseconds limit) {
        return wait_for([&] { return !screen_->find_window(title); }, limit, 100ms);
    }
    // Answers the message box that shows (the box's messages are titled "信息："), with its
    // picture saved first; false when none shows within `limit`.
    bool answer_message(const std::string& picture, std::chrono::milliseconds limit = 30s) {
        const std::optional<Rect> box = wait_window("信息：", limit);
        if (!box)
            return false;
        save(screen_->grab_all(), picture);
        answer_message_box(*box);
        return window_gone("信息：", 10s);
    }
    // Waits for `done`, answering every message box that shows meanwhile.
    bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit,
                const std::string& picture) {
        int answered = 0;
        return wait_for(
            [&] {
                if (done())
                    return true;
                if (std::optional<Rect> box = screen_->find_window("信息：")) {
                    save(screen_->grab_all(), picture + "-" + std::to_string(++answered) + ".png");
                    answer_message_box(*box);
                    window_gone("信息：", 10s);
                }
                return done();
            },
            limit, 200ms);
    }

    // Six plugins another run of the box installed: with the one the tour installs, two pages.
    void seed_installed_plugins() {
        XmlTree tree;
        tree.xml_new(kRegistryRoot);
        for (int n = 1; n <= 6; ++n) {
            const std::string id = std::to_string(200 + n);
            const std::string file = "res_mods\\1.10.0.4\\tour\\" + id + ".txt";
            prefix_.write(std::string(kGame) + "\\" + file, "plugin " + id);
            ASSERT_TRUE(append_record(
                tree, {id, "示例插件" + id, "", "1.0", "2024-01-0" + std::to_string(n), {file}}));
        }
        prefix_.make_dirs(std::string(kGame) + "\\res_xyBox");
        ASSERT_TRUE(save_xml_file(tree, std::string(kGame) + "\\res_xyBox\\ModList.xml"));
    }

    std::vector<std::string> files_named(const std::string& host_dir, const std::string& prefix,
                                         const std::string& suffix) {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : stdfs::recursive_directory_iterator(host_dir, ec)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(prefix) && name.ends_with(suffix))
                found.push_back(e.path().string());
        }
        return found;
    }

    std::unique_ptr<Process> box_;
    Rect main_;
};

TEST_F(Tour, EveryPageAndEveryActionKeepsTheWindowPainting) {
    ASSERT_TRUE(stdfs::is_empty(program_dir_));
    seed_installed_plugins();
    box_ = start_box();
    ASSERT_TRUE(box_->started());
    std::optional<Rect> main = wait_for_main_window();
    ASSERT_TRUE(main) << failure_note();
    main_ = *main;
    check_alive("start");

    // 首页: the monthly tip's link leads to a plugin page in the home browser, whose download
    // link installs the plugin as the catalogue's does.
    click("超级按钮_导航_首页", "首页");
    std::optional<Rect> tip = wait_for_colour(page_area(), kLinkBlue, 30, 90s);
    ASSERT_TRUE(tip) << "the home page did not show its links; " << failure_note();
    save(screen_->grab(main_), "tour-home.png");
    click_at({tip->x, tip->y, 20, tip->h}, "首页: 本月推荐");
    std::optional<Rect> link = wait_for_colour(page_area(), kDownloadBlue, 100, 60s);
    ASSERT_TRUE(link) << "the plugin page did not show in the home browser; " << failure_note();
    // A page that has just shown its link may still be laid out and take no click yet: the
    // click comes once the page stands still, and again (as a player would click again) when
    // no install began.
    auto page_settled = [&] {
        QImage before = screen_->grab(page_area());
        wait_for(
            [&] {
                const QImage now = screen_->grab(page_area());
                const bool same = now == before;
                before = now;
                return same;
            },
            10s, 300ms);
    };
    bool began = false;
    for (int attempt = 0; attempt < 3 && !began; ++attempt) {
        page_settled();
        link = wait_for_colour(page_area(), kDownloadBlue, 100, 10s);
        ASSERT_TRUE(link) << failure_note();
        click_at(*link, "首页: 下载安装");
        began = wait_for(
            [&] { return screen_->find_window("精准准星") || screen_->find_window("信息："); }, 20s,
            100ms);
    }
    ASSERT_TRUE(began) << "下载安装 on the home page started no install; " << failure_note();
    // While "安装完毕！" asks for its 确定, the progress window (named after the plugin) is still
    // over the main window.
    std::optional<Rect> done = wait_window("信息：", 120s);
    ASSERT_TRUE(done) << "no message after 下载安装 on the home page; " << failure_note();
    save(screen_->grab_all(), "tour-home-install.png");
    const int progress_place = screen_->stacking_place("精准准星");
    const int main_place = screen_->stacking_place("星垣盒子", kMainWidth, kMainHeight);
    EXPECT_GE(progress_place, 0) << "no progress window titled after the plugin";
    EXPECT_GT(progress_place, main_place) << "the progress window is behind the main window";
    answer_message_box(*done);
    ASSERT_TRUE(window_gone("信息：", 10s));
    check_alive("首页: 安装完毕");
    EXPECT_TRUE(
        prefix_.exists(std::string(kGame) + "\\res_mods\\1.0\\gui\\flash\\crosshair_panel.xml"));
    EXPECT_NE(prefix_.read(std::string(kGame) + "\\res_xyBox\\ModList.xml").find("101"),
              std::string::npos);

    // 插件: the catalogue.
    click("超级按钮_导航_插件", "插件");
    EXPECT_TRUE(wait_for_colour(page_area(), kPluginGreen, 200, 90s)) << failure_note();

    // 管理: seven plugins on two pages; one uninstalled.
    click("超级按钮_导航_管理", "管理");
    save(screen_->grab(main_), "tour-manage.png");
    click(pf::kNextPage, "管理: 下一页");
    save(screen_->grab(main_), "tour-manage-2.png");
    // 重装 on the plugin the tour installed (page 2, row 2): the box remembered the link it came
    // from, asks, fetches it again and says so, the progress window over the main window.
    const auto downloads = [&] {
        int n = 0;
        for (const auto& r : server_.requests())
            n += r.path() == "/plugin/download.php";
        return n;
    };
    const int downloads_before = downloads();
    click(pf::row_reinstall(2), "管理: 重装");
    std::optional<Rect> asked = wait_window("信息：", 30s);
    ASSERT_TRUE(asked) << "重装 asked nothing; " << failure_note();
    answer_message_box(*asked);  // Yes, the default button
    // The progress window maps after the question went: a message box from now on is the next.
    ASSERT_TRUE(wait_for([&] { return screen_->find_window("精准准星").has_value(); }, 30s, 50ms))
        << "重装 started no install; " << failure_note();
    std::optional<Rect> reinstalled = wait_window("信息：", 120s);
    ASSERT_TRUE(reinstalled) << "no message after 重装; " << failure_note();
    save(screen_->grab_all(), "tour-reinstall.png");
    answer_message_box(*reinstalled);
    ASSERT_TRUE(window_gone("信息：", 10s));
    check_alive("管理: 重装之后");
    EXPECT_EQ(downloads(), downloads_before + 1) << "重装 did not fetch the plugin's link again";
    EXPECT_TRUE(
        prefix_.exists(std::string(kGame) + "\\res_mods\\1.0\\gui\\flash\\crosshair_panel.xml"));
    click(pf::kPreviousPage, "管理: 上一页");
    const std::string first_file = game_host("res_mods\\1.10.0.4\\tour\\201.txt");
    ASSERT_TRUE(stdfs::exists(first_file));
    click(pf::row_uninstall(1), "管理: 卸载");
    EXPECT_TRUE(settle([&] { return !stdfs::exists(first_file); }, 60s, "tour-uninstall"))
        << "row 1's plugin was not uninstalled; " << failure_note();
    check_alive("管理: 卸载之后");

    // 工具: the tools data arrives (the first visit with an empty program folder), then an
    // effect switch, the frame-rate limit set and restored, and the converter.
    click("超级按钮_导航_工具", "工具");
    const std::string data_dir = program_dir_ + "/data";
    ASSERT_TRUE(settle([&] { return !files_named(data_dir, "xyBox_", ".dat").empty(); }, 90s,
                       "tour-tools-data"))
        << "the tools data did not arrive; " << failure_note();
    check_alive("工具: 数据");
    save(screen_->grab(main_), "tour-tools.png");

    const std::string marker = game_host("res_xyBox\\impact\\xj.info");
    click("选择框_减少高清细节", "工具: 减少高清细节");
    EXPECT_TRUE(settle([&] { return stdfs::exists(marker); }, 60s, "tour-effect"))
        << "the effect was not switched on; " << failure_note();
    click("选择框_减少高清细节", "工具: 减少高清细节 off");
    EXPECT_TRUE(settle([&] { return !stdfs::exists(marker); }, 60s, "tour-effect-off"));

    const Rect fps = control_place(main_, tf::kFpsEdit);
    click_at(fps, "工具: FPS");
    screen_->key(XK_a, XK_Control_L);
    screen_->type("60");
    click(tf::kFpsSet, "工具: FPS 确定");
    auto overrides = [&] { return files_named(game_host("res_mods"), "engine_config", ".xml"); };
    EXPECT_TRUE(settle([&] { return !overrides().empty(); }, 60s, "tour-fps"))
        << "no frame-rate limit was written; " << failure_note();
    click(tf::kFpsRestore, "工具: FPS 还原");
    EXPECT_TRUE(settle([&] { return overrides().empty(); }, 60s, "tour-fps-restore"));

    click(tf::kYuanEdit, "工具: 换算");
    screen_->type("100");
    check_alive("工具: 换算输入");
    save(screen_->grab(main_), "tour-converter.png");

    // 设置: the folder picker opens in the game folder (Enter chooses it, which the box takes
    // without a word), and a path typed into the field is checked on Enter.
    click("超级按钮_导航_设置", "设置");
    const QImage before_picker = screen_->grab_all();
    click("超级按钮_游戏路径选择", "设置: 选择");
    std::optional<Rect> picker = wait_window("选择坦克世界游戏目录", 30s);
    ASSERT_TRUE(picker) << "the folder picker did not open; " << failure_note();
    // A window just mapped shows what lay below it until it paints: the picture is taken once
    // the dialog's place looks different from the screen before it opened.
    EXPECT_TRUE(wait_for(
        [&] {
            return screen_->grab(*picker) !=
                   before_picker.copy(picker->x, picker->y, picker->w, picker->h);
        },
        10s));
    save(screen_->grab_all(), "tour-folder-picker.png");
    screen_->move_to(picker->cx(), picker->cy());
    ASSERT_TRUE(wait_for([&] { return screen_->has_focus_in(*picker); }, 10s, 20ms))
        << "the folder picker did not take the keyboard's focus; " << failure_note();
    screen_->key(XK_Return);
    ASSERT_TRUE(window_gone("选择坦克世界游戏目录", 10s)) << failure_note();
    check_alive("设置: 选择之后");
    // The positive action after it: a path that is no game folder, typed and confirmed, is
    // refused with a message; the picked folder before it was not.
    click(forms::kGamePathEdit, "设置: 游戏路径");
    screen_->key(XK_a, XK_Control_L);
    screen_->type("C:\\nowhere");
    screen_->key(XK_Return);
    std::optional<Rect> refused = wait_window("信息：", 20s);
    ASSERT_TRUE(refused) << "a typed path was not checked; " << failure_note();
    save(screen_->grab_all(), "tour-typed-path.png");
    answer_message_box(*refused);
    ASSERT_TRUE(window_gone("信息：", 10s));
    EXPECT_FALSE(screen_->find_window("信息：")) << "more than one message";
    check_alive("设置: 游戏路径之后");
    const std::string config = read_file(program_dir_ + "/config.ini");
    EXPECT_NE(config.find("World_of_Tanks_CN"), std::string::npos) << config;

    // The member windows: login opened and closed, registration opened and closed.
    click("透明标签_登录", "登录");
    std::optional<Rect> login = wait_window("用户登录", 30s);
    ASSERT_TRUE(login) << failure_note();
    save(screen_->grab_all(), "tour-login.png");
    click_at(control_place_in(*login, ui::kLogin, "透明标签_注册"), "登录: 注册");
    std::optional<Rect> registration = wait_window("用户注册", 30s);
    ASSERT_TRUE(registration) << failure_note();
    save(screen_->grab_all(), "tour-registration.png");
    click_at(control_place_in(*registration, ui::kRegistration, "图形按钮_关闭"), "注册: 关闭");
    EXPECT_TRUE(window_gone("用户注册", 10s));
    if (std::optional<Rect> still = screen_->find_window("用户登录"))
        click_at(control_place_in(*still, ui::kLogin, "图形按钮_关闭"), "登录: 关闭");
    EXPECT_TRUE(window_gone("用户登录", 10s));

    // 启动游戏 starts the stand-in client through the prefix's Wine; 结束游戏 ends it.
    const Rect start = control_place(main_, forms::kStartGame);
    // The caption's strokes: the dark pixels in the middle of the button, where its text is.
    // Hover, press and focus looks change its background and the frames near its edges.
    auto caption_strokes = [&] {
        const QImage img =
            screen_->grab({start.x + start.w / 4, start.y + start.h / 4, start.w / 2, start.h / 2});
        std::vector<bool> mask;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                mask.push_back(qRed(p) < 90 && qGreen(p) < 90 && qBlue(p) < 90);
            }
        return mask;
    };
    // Every look is taken with the pointer resting on the button, so that its hover look is the
    // same in all of them, and only once two looks in a row agree (no half-painted button).
    screen_->move_to(start.cx(), start.cy());
    auto steady_caption = [&](std::vector<bool>& seen) {
        std::vector<bool> before;
        return wait_for(
            [&] {
                seen = caption_strokes();
                const bool steady = !before.empty() && seen == before;
                before = seen;
                return steady;
            },
            30s);
    };
    std::vector<bool> start_caption;
    ASSERT_TRUE(steady_caption(start_caption)) << failure_note();
    // "启动游戏" and "结束游戏" differ in two whole characters: a quarter of the strokes at least.
    const auto strokes = std::count(start_caption.begin(), start_caption.end(), true);
    auto another_caption = [&] {
        std::vector<bool> now;
        if (!steady_caption(now) || now.size() != start_caption.size())
            return false;
        long differ = 0;
        for (size_t i = 0; i < now.size(); ++i)
            differ += now[i] != start_caption[i];
        return differ * 4 > strokes;
    };
    click(forms::kStartGame, "启动游戏");
    std::optional<Rect> client = wait_window("示例游戏客户端", 120s);
    ASSERT_TRUE(client) << "the game client did not start; " << failure_note();
    save(screen_->grab_all(), "tour-game.png");
    check_alive("启动游戏之后");
    // The box notices the client and offers to end it: the button's caption changes.
    ASSERT_TRUE(wait_for(another_caption, 60s))
        << "the start button did not turn into 结束游戏; " << failure_note();
    click(forms::kStartGame, "结束游戏");
    EXPECT_TRUE(
        settle([&] { return !screen_->find_window("示例游戏客户端"); }, 60s, "tour-end-game"))
        << "the game client was not ended; processes:\n"
        << test::run_process({"/bin/ps", "-eo", "pid,stat,args"}).out << failure_note();
    check_alive("结束游戏之后");

    // The close button ends the box within two seconds.
    const Rect close = control_place(main_, "图形按钮_关闭");
    const auto clicked = std::chrono::steady_clock::now();
    screen_->click(close.cx(), close.cy());
    const std::optional<int> code = box_->wait_exit(5s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
    ASSERT_TRUE(code.has_value()) << "the box still runs after the close button; "
                                  << failure_note();
    EXPECT_EQ(*code, 0) << failure_note();
    EXPECT_LT(seconds, 2.0 + 0.2 /* the click's own pointer moves */);
}

}  // namespace
