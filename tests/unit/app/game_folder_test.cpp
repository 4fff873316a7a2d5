// SPDX-License-Identifier: GPL-3.0-or-later
// Applying a game folder: AppPaths fields, the box folders, the version, config.ini on disk.
#include "app/game_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/game_process.h"
#include "support/fake_ui.h"
#include "support/temp_prefix.h"
#include "support/wait.h"
#include "util/codepage.h"

namespace xybox {
namespace {

using test::FakeUi;
using test::TempPrefix;

class GameFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_app_paths_for_tests();
        prefix.make_dirs("C:\\Box");
        set_program_dir("C:\\Box");
    }
    void TearDown() override {
        set_archive_library_hook({});
        reset_app_paths_for_tests();
    }

    std::string error_log() const {
        return codepage::cp936_to_utf8(prefix.read("C:\\Box\\错误日志.log"));
    }

    TempPrefix prefix;
    FakeUi ui{forms::all()};
};

TEST_F(GameFolderTest, AppliedFolderSetsEveryFieldCreatesFoldersAndSavesConfig) {
    struct Case {
        const char* folder;
        const char* box_dir;
        std::string config_bytes;  // config.ini as it must stand on disk (code page 936)
    };
    const Case cases[] = {
        {"D:\\Games\\WOT", "D:\\Games\\WOT\\res_xyBox", "[Wot_CN]\r\nWotPath=D:\\Games\\WOT\r\n"},
        // A drive root keeps its backslash; the joins then double it.
        {"D:\\", "D:\\\\res_xyBox", "[Wot_CN]\r\nWotPath=D:\\\r\n"},
        {"D:\\游戏\\坦克世界", "D:\\游戏\\坦克世界\\res_xyBox",
         "[Wot_CN]\r\nWotPath=D:\\" + codepage::utf8_to_cp936("游戏\\坦克世界") + "\r\n"},
    };
    prefix.make_dirs("D:\\Games");  // only the parent exists: the chain is created
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        prefix.write("C:\\Box\\config.ini", "");
        int hook_calls = 0;
        set_archive_library_hook([&] { ++hook_calls; });

        set_game_folder(c.folder);

        AppPaths p = app_paths();
        const std::string box = c.box_dir;
        EXPECT_EQ(p.game_dir, c.folder);
        EXPECT_EQ(p.box_dir, box);
        EXPECT_EQ(p.box_pic_dir, box + "\\pic");
        EXPECT_EQ(p.box_temp_dir, box + "\\temp");
        EXPECT_EQ(p.plugin_list_file, box + "\\ModList.xml");
        EXPECT_EQ(p.res_mods_dir, std::string(c.folder) + "\\res_mods");
        EXPECT_EQ(p.program_dir, "C:\\Box");
        EXPECT_EQ(p.download_dir, "C:\\Box\\已下载目录");
        EXPECT_EQ(hook_calls, 1);
        for (const std::string& dir :
             {box, box + "\\pic", box + "\\temp", std::string("C:\\Box\\已下载目录")})
            EXPECT_TRUE(prefix.exists(dir)) << dir;
        EXPECT_EQ(prefix.read("C:\\Box\\config.ini"), c.config_bytes);
        EXPECT_EQ(read_saved_game_folder(), c.folder);
        EXPECT_EQ(ui.text(ui::kMain, forms::kGamePathEdit), c.folder);
    }
    EXPECT_EQ(error_log(), "");
}

TEST_F(GameFolderTest, VersionComesFromVersionXml) {
    struct Case {
        const char* name;
        std::string bytes;  // "" with missing = true: no file at all
        const char* version;
        bool missing = false;
    };
    const Case cases[] = {
        {"plain", "<root>\n  <version> v.1.10.0.4 #1234</version>\n</root>", "1.10.0.4"},
        {"left marker in capitals", "<VERSION> V.1.9.1 #77</VERSION>", "1.9.1"},
        {"no blank-hash after the version", "<version> v.1.10.0.4</version>", ""},
        {"no file", "", "", true},
        {"utf-16 file", std::string("<\0v\0e\0r\0", 8), ""},
        // Bytes that are not UTF-8 never reach a label or a path; nor does anything else that
        // is no plain version name: the version names folders the box writes into.
        {"non-UTF-8 bytes", "<version> v.1.\xB0\xE6 #1</version>", ""},
        {"climbs out", "<version> v.1.10.1.0\\..\\..\\..\\autostart #1</version>", ""},
        {"a slash", "<version> v.1.10/1.0 #1</version>", ""},
        {"a dot alone", "<version> v.. #1</version>", ""},
        {"doubled dots", "<version> v.1..10 #1</version>", ""},
        {"a trailing dot", "<version> v.1.10. #1</version>", ""},
        {"letters", "<version> v.1.10a #1</version>", ""},
        {"one number", "<version> v.110 #1</version>", "110"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prefix.make_dirs("D:\\WOT");
        if (c.missing)
            std::remove(prefix.host("D:\\WOT\\version.xml").c_str());
        else
            prefix.write("D:\\WOT\\version.xml", c.bytes);

        EXPECT_EQ(read_version_xml("D:\\WOT"), c.version);
        set_game_folder("D:\\WOT");
        EXPECT_EQ(app_paths().game_version, c.version);
        EXPECT_EQ(ui.text(ui::kMain, forms::kGameVersionLabel),
                  std::string("游戏版本号：") + c.version);
    }
}

TEST_F(GameFolderTest, ReapplyRecreatesMissingFoldersAndKeepsFiles) {
    set_game_folder("D:\\WOT");
    prefix.write("D:\\WOT\\res_xyBox\\ModList.xml", "<list/>");
    prefix.write("D:\\WOT\\res_xyBox\\pic\\1.png", "png");
    std::filesystem::remove_all(prefix.host("D:\\WOT\\res_xyBox\\temp"));

    set_game_folder(app_paths().game_dir);

    EXPECT_TRUE(prefix.exists("D:\\WOT\\res_xyBox\\temp"));
    EXPECT_EQ(prefix.read("D:\\WOT\\res_xyBox\\ModList.xml"), "<list/>");
    EXPECT_EQ(prefix.read("D:\\WOT\\res_xyBox\\pic\\1.png"), "png");
    EXPECT_EQ(app_paths().game_dir, "D:\\WOT");
}

TEST_F(GameFolderTest, FolderThatCannotBeCreatedIsLoggedAndStillApplied) {
    set_game_folder("Q:\\Games\\WOT");  // a drive the prefix does not have

    EXPECT_EQ(app_paths().game_dir, "Q:\\Games\\WOT");
    const std::string log = error_log();
    for (const char* sub : {"\\res_xyBox", "\\res_xyBox\\pic", "\\res_xyBox\\temp"})
        EXPECT_NE(
            log.find(std::string("   创建游戏里的目录【Q:\\Games\\WOT") + sub + "】失败！\r\n"),
            std::string::npos)
            << sub;
    EXPECT_EQ(read_saved_game_folder(), "Q:\\Games\\WOT");
    EXPECT_TRUE(ui.messages().empty());
}

TEST_F(GameFolderTest, SavedFolderIsEmptyWithoutConfig) {
    EXPECT_EQ(read_saved_game_folder(), "");
    EXPECT_FALSE(prefix.exists("C:\\Box\\config.ini"));
}

// Two threads applying folders while a third reads: every copy a reader takes must belong to
// one folder, never a mix of two.
TEST_F(GameFolderTest, ReadersNeverSeeAHalfAppliedFolder) {
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::jthread reader([&] {
        while (!done) {
            AppPaths p = app_paths();
            if (!p.game_dir.empty() && (p.box_dir != p.game_dir + "\\res_xyBox" ||
                                        p.res_mods_dir != p.game_dir + "\\res_mods"))
                ++torn;
        }
    });
    {
        std::jthread a([] {
            for (int i = 0; i < 30; ++i)
                set_game_folder("D:\\A");
        });
        std::jthread b([] {
            for (int i = 0; i < 30; ++i)
                set_game_folder("D:\\B");
        });
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    // The saved setting and the paths agree on who applied last.
    EXPECT_EQ(read_saved_game_folder(), app_paths().game_dir);
}

// The desktop front end hands every ui call made off the GUI thread to the GUI thread and makes
// the caller wait until it has run there; the GUI thread runs such calls only between its own
// work (its event loop). This memory ui does the same. A caller that has waited kGiveUp without
// being served is counted as deadlocked and goes on unserved, so that a deadlock fails the test
// instead of hanging it.
class MarshallingUi : public FakeUi {
  public:
    static constexpr auto kGiveUp = std::chrono::seconds(5);

    MarshallingUi() : FakeUi(forms::all()), gui_thread_(std::this_thread::get_id()) {}

    void set(std::string_view window, std::string_view control, ui::Prop prop,
             const ui::Value& value) override {
        on_gui([&] { FakeUi::set(window, control, prop, value); });
    }
    ui::Value get(std::string_view window, std::string_view control, ui::Prop prop) override {
        ui::Value value;
        on_gui([&] { value = FakeUi::get(window, control, prop); });
        return value;
    }

    // The GUI thread's event loop, one turn: runs the calls waiting for it.
    void pump() {
        std::unique_lock lock(mutex_);
        while (!queue_.empty()) {
            auto call = queue_.front();
            queue_.pop_front();
            lock.unlock();
            call->run();
            lock.lock();
            call->done = true;
            served_.notify_all();
        }
    }
    // Waits until a call of another thread waits for the GUI thread.
    bool wait_for_caller() {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, kGiveUp, [&] { return !queue_.empty(); });
    }
    int deadlocks() const {
        std::lock_guard lock(mutex_);
        return deadlocks_;
    }

  private:
    struct Call {
        std::function<void()> run;
        bool done = false;
    };

    void on_gui(const std::function<void()>& run) {
        if (std::this_thread::get_id() == gui_thread_) {
            run();
            return;
        }
        auto call = std::make_shared<Call>(Call{run});
        std::unique_lock lock(mutex_);
        queue_.push_back(call);
        arrived_.notify_all();
        if (!served_.wait_for(lock, kGiveUp, [&] { return call->done; })) {
            std::erase(queue_, call);
            ++deadlocks_;
        }
    }

    const std::thread::id gui_thread_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_, served_;
    std::deque<std::shared_ptr<Call>> queue_;
    int deadlocks_ = 0;
};

// The start-up worker applies the saved folder while the user applies another with "选择": the
// worker's ui calls wait for the GUI thread, and the GUI thread must never wait for the worker
// meanwhile.
TEST(GameFolderThreadsTest, StartupWorkerAndChoiceNeverWaitForEachOther) {
    TempPrefix prefix;
    reset_app_paths_for_tests();
    prefix.make_dirs("C:\\Box");
    set_program_dir("C:\\Box");
    prefix.write("D:\\Saved\\version.xml", "<version> v.1.9.0 #1</version>");
    prefix.write("D:\\Chosen\\version.xml", "<version> v.1.10.0.4 #1</version>");
    MarshallingUi ui;
    install_app_handlers(ui);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> done{false};
        std::jthread worker([&] {
            set_game_folder("D:\\Saved");
            done = true;
        });
        // The worker is now in a ui call, waiting for the GUI thread; the user clicks meanwhile.
        ASSERT_TRUE(ui.wait_for_caller());
        ui.script_folder("D:\\Chosen");
        ui.click(ui::kMain, "超级按钮_游戏路径选择");
        // The worker's ui calls are answered here, as the window's thread would.
        EXPECT_TRUE(test::wait_until(
            [&] {
                ui.pump();
                return done.load();
            },
            std::chrono::seconds(30), std::chrono::milliseconds(1)));
        worker.join();

        ASSERT_EQ(ui.deadlocks(), 0);
        // Both applied, the user's last: and the settings page shows that one, not the worker's.
        EXPECT_EQ(app_paths().game_dir, "D:\\Chosen");
        EXPECT_EQ(read_saved_game_folder(), "D:\\Chosen");
        EXPECT_EQ(ui.text(ui::kMain, forms::kGamePathEdit), "D:\\Chosen");
        EXPECT_EQ(ui.text(ui::kMain, forms::kGameVersionLabel), "游戏版本号：1.10.0.4");
    }
    reset_app_paths_for_tests();
}

}  // namespace
}  // namespace xybox
