// SPDX-License-Identifier: GPL-3.0-or-later
// Plugins from the player's own files in the real box on a private Xvfb display, from an empty
// program folder: "从文件安装" with a path typed into the file dialog, and files dragged from
// another program (a stand-in file manager, xybox_drag_source) and dropped onto the window. While
// a 100 MB archive unpacks, the window must keep painting.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "e2e_support.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/registry/plugin_registry.h"
#include "unit/plugins/plugin_test_support.h"

#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using namespace xybox;
using namespace xybox::e2e;
namespace pf = plugin_forms;
namespace stdfs = std::filesystem;

constexpr const char* kGame = "D:\\Games\\World_of_Tanks_CN";

class LocalInstall : public BoxFixture {
  protected:
    std::string game_host(const std::string& rel) const {
        return prefix_.host(std::string(kGame) + "\\" + rel);
    }
    void click(const Rect& main, const std::string& control) {
        const Rect r = control_place(main, control);
        screen_->click(r.cx(), r.cy());
    }
    std::optional<Rect> wait_window(const std::string& title, std::chrono::milliseconds limit) {
        std::optional<Rect> found;
        wait_for([&] { return (found = screen_->find_window(title)).has_value(); }, limit, 100ms);
        return found;
    }
    std::vector<PluginRecord> records() const {
        return load_plugin_records(std::string(kGame) + "\\res_xyBox\\ModList.xml");
    }
};

TEST_F(LocalInstall, FromTheFileDialogAndFromADropWhileTheWindowKeepsPainting) {
    ASSERT_TRUE(stdfs::is_empty(program_dir_));
    // The player's downloads (HOME is the prefix's folder for the box).
    const stdfs::path downloads = stdfs::path(prefix_.root()) / "Downloads";
    const std::string small = (downloads / "forum_mod.7z").string();
    test::write_test_archive(small, test::ArchiveFormat::SevenZip,
                             {{"Forum Mod/res_mods/1.10.0.4/gui/e2e.xml", "from the dialog"}});
    // 100 MB that does not compress, in 2,000 files.
    std::vector<test::TestEntry> many;
    std::mt19937 gen(7);
    for (int i = 0; i < 2000; ++i) {
        std::string data(50 * 1024, '\0');
        for (char& c : data)
            c = static_cast<char>(gen());
        many.push_back({"res_mods/1.10.0.4/big/f" + std::to_string(i) + ".bin", std::move(data)});
    }
    const std::string big = (downloads / "big.zip").string();
    test::write_test_archive(big, test::ArchiveFormat::Zip, many);
    const std::string wotmod = (downloads / "dropped.wotmod").string();
    {
        std::ofstream out(wotmod, std::ios::binary);
        out << "a wotmod";
    }

    auto box = start_box();
    ASSERT_TRUE(box->started());
    std::optional<Rect> main = wait_for_main_window();
    ASSERT_TRUE(main) << failure_note();

    // 管理, 从文件安装: the file dialog; the path typed, Enter.
    // A window that has just shown may take no click yet (a busy machine): the player clicks
    // again when nothing opened.
    std::optional<Rect> dialog;
    for (int attempt = 0; attempt < 6 && !dialog; ++attempt) {
        click(*main, "超级按钮_导航_管理");
        click(*main, pf::kInstallFromFileButton);
        dialog = wait_window("选择插件文件", 10s);
    }
    ASSERT_TRUE(dialog) << "从文件安装 opened no file dialog; " << failure_note();
    // The dialog's picture once it is painted and stands still (the README shows it).
    QImage last;
    wait_for(
        [&] {
            const QImage now = screen_->grab(*dialog);
            const bool settled =
                now == last && now.pixel(10, 10) != now.pixel(now.width() / 2, now.height() / 2);
            last = now;
            return settled;
        },
        10s, 300ms);
    const int left = std::min(main->x, dialog->x), top = std::min(main->y, dialog->y);
    const Rect both{left, top, std::max(main->x + main->w, dialog->x + dialog->w) - left,
                    std::max(main->y + main->h, dialog->y + dialog->h) - top};
    save(screen_->grab(both), "install-from-file.png");
    screen_->type(small);
    screen_->key(XK_Return);
    std::optional<Rect> done = wait_window("信息：", 60s);
    ASSERT_TRUE(done) << "no message after the file was chosen; " << failure_note();
    save(screen_->grab_all(), "install-from-file-done.png");
    answer_message_box(*done);
    ASSERT_TRUE(wait_for([&] { return !screen_->find_window("信息："); }, 10s));
    EXPECT_EQ(read_file(game_host("res_mods\\1.10.0.4\\gui\\e2e.xml")), "from the dialog");

    // Two files dragged from a file manager and dropped onto the window.
    Process source({XYBOX_DRAG_SOURCE_BIN, big, wotmod},
                   {"DISPLAY=" + screen_->name(), "QT_QPA_PLATFORM=xcb", "HOME=" + prefix_.root(),
                    "XDG_RUNTIME_DIR=" + prefix_.root()},
                   artefacts() + "/drag-source.log");
    ASSERT_TRUE(source.started());
    std::optional<Rect> from = wait_window("drag-source", 30s);
    ASSERT_TRUE(from) << failure_note();
    screen_->move_to(from->cx(), from->cy());
    screen_->press();
    const int tx = main->x + 500, ty = main->y + 300;
    // The pointer travels to the window; the drag is let go once the window has taken it.
    bool accepted = false;
    for (int step = 1; step <= 200 && !accepted; ++step) {
        const int k = std::min(step, 20);
        screen_->move_to(from->cx() + (tx - from->cx()) * k / 20 + (step % 2),
                         from->cy() + (ty - from->cy()) * k / 20);
        accepted = wait_for(
            [&] { return screen_->find_window("drag-source: accepted").has_value(); }, 100ms, 20ms);
    }
    screen_->release();
    ASSERT_TRUE(accepted) << "the window did not take the dragged files; " << failure_note();

    // While the big archive unpacks, the progress window (named after it) repaints what another
    // window laid over it hid, every time.
    int checks = 0;
    std::optional<Rect> summary;
    ASSERT_TRUE(wait_for(
        [&] {
            if ((summary = screen_->find_window("信息：")))
                return true;
            if (std::optional<Rect> progress = screen_->find_window("big.zip")) {
                const Rect part{progress->x + 200, progress->y + 200, 300, 200};
                const unsigned long cover = screen_->cover(part);
                screen_->uncover(cover);
                EXPECT_TRUE(screen_->repaints(part, 1s)) << "check " << checks;
                ++checks;
            }
            return false;
        },
        120s, 50ms))
        << "no message after the drop; " << failure_note();
    save(screen_->grab_all(), "drop-done.png");
    answer_message_box(*summary);
    EXPECT_GE(checks, 1) << "the unpacking was never seen";
    EXPECT_EQ(read_file(game_host("mods\\1.10.0.4\\dropped.wotmod")), "a wotmod");
    EXPECT_TRUE(stdfs::exists(game_host("res_mods\\1.10.0.4\\big\\f1999.bin")));
    std::vector<std::string> ids;
    for (const PluginRecord& r : records())
        ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"local:forum_mod.7z", "local:big.zip",
                                             "local:dropped.wotmod"}));
    EXPECT_TRUE(box->exit_code() == std::nullopt) << "the box ended; " << failure_note();
}

}  // namespace
