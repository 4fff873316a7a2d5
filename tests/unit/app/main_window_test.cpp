// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's navigation, title strip and start-up completion.
#include "app/main_window.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/game_folder.h"
#include "app/game_process.h"
#include "app/startup.h"
#include "net/box_config.h"
#include "platform/instance_guard.h"
#include "plugins/pages/local_install.h"
#include "plugins/pages/plugin_forms.h"
#include "support/fake_ui.h"
#include "support/run_process.h"
#include "support/temp_prefix.h"
#include "support/wait.h"

namespace xybox {
namespace {

// Each navigation button paired with the index of the page it shows in forms::kPages; the loops
// click them in this order, which fixes the order of tags recorded in calls.
const std::vector<std::pair<std::string, int>> kNav = {
    {"超级按钮_导航_首页", 0}, {"超级按钮_导航_插件", 1}, {"超级按钮_导航_管理", 2},
    {"超级按钮_导航_工具", 3}, {"超级按钮_导航_设置", 4},
};

// The hooks capture this fixture, so TearDown clears them before the fixture is gone.
class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_app_paths_for_tests();
        reset_box_config_for_tests();
        prefix.make_dirs("C:\\Box");
        set_program_dir("C:\\Box");
        install_all_handlers(fake);
        // Hooks in order manage, tools, member, login, shutdown; each appends its tag, so a test
        // compares calls with the exact sequence of hooks that ran.
        set_main_window_hooks({[this] { calls += "manage;"; }, [this] { calls += "tools;"; },
                               [this] { calls += "member;"; }, [this] { calls += "login;"; },
                               [this] { calls += "shutdown;"; }});
    }
    void TearDown() override { set_main_window_hooks({}); }

    test::TempPrefix prefix;
    test::FakeUi fake{forms::all()};
    std::string calls;
};

TEST_F(MainWindowTest, NavigationChecksOnlyTheClickedButtonAndShowsItsPage) {
    for (const auto& [button, page] : kNav) {
        fake.click("main", button);
        EXPECT_EQ(fake.current_page("main", forms::kPages), page) << button;
        // After each click only the clicked button is checked and all the others are not.
        for (const auto& [other, unused] : kNav)
            EXPECT_EQ(fake.checked("main", other), other == button) << button << " / " << other;
    }
    // Pages that refresh themselves do so after they are shown.
    EXPECT_EQ(calls, "manage;tools;");
}

TEST_F(MainWindowTest, HomeButtonReturnsTheHomeBrowserToTheHomeAddress) {
    fake.click("main", "超级按钮_导航_首页");  // parameters not in yet: an empty address
    EXPECT_EQ(fake.address("main", forms::kHomeBrowser), "");

    // Once home_url is set, the home click brings the browser back even after it has moved
    // elsewhere.
    update_box_config([](BoxConfig& c) { c.home_url = "http://box.example/home"; });
    fake.navigate("main", forms::kHomeBrowser, "http://box.example/elsewhere");
    fake.click("main", "超级按钮_导航_首页");
    EXPECT_EQ(fake.address("main", forms::kHomeBrowser), "http://box.example/home");
}

TEST_F(MainWindowTest, TitleStripMinimisesAndCloseEndsTheProgram) {
    fake.open_window("main", false, "");
    fake.click("main", "图形按钮_最小化");
    EXPECT_TRUE(fake.minimized("main"));
    EXPECT_FALSE(fake.quit_requested());
    // Minimising runs no hook; closing closes the window, asks to quit and runs the shutdown hook
    // once.
    fake.click("main", "图形按钮_关闭");
    EXPECT_FALSE(fake.window_open("main"));
    EXPECT_TRUE(fake.quit_requested());
    EXPECT_EQ(calls, "shutdown;");
}

TEST_F(MainWindowTest, FinishStartupAppliesTheSavedFolderAsItStands) {
    // The saved folder does not exist, yet finish_startup applies it unchecked, creates
    // res_xyBox\temp beneath it and shows no message.
    save_game_folder("D:\\Gone\\WOT");  // never created
    finish_startup();
    EXPECT_EQ(app_paths().game_dir, "D:\\Gone\\WOT");
    EXPECT_TRUE(prefix.exists("D:\\Gone\\WOT\\res_xyBox\\temp"));
    EXPECT_TRUE(fake.messages().empty());
    for (const auto& [button, page] : kNav)
        EXPECT_TRUE(ui::to_bool(fake.get("main", button, ui::Prop::CheckMode))) << button;
    EXPECT_EQ(fake.text("main", forms::kStartGame), "启动游戏");
    // Of all hooks, only member ran during start-up.
    EXPECT_EQ(calls, "member;");
}

TEST_F(MainWindowTest, FinishStartupDetectsWhenNothingIsSavedAndFollowsARunningClient) {
    test::ChildProcess client("/bin/sleep", "WorldOfTanks.exe", {"30"});
    // A process shows its argv[0] only once exec has finished.
    test::wait_until([] { return GameProcess::is_running("WorldOfTanks.exe"); },
                     std::chrono::seconds(1));
    // With nothing saved, detection fails: one message asks for a manual choice and the settings
    // page is shown, while the running client turns the caption to "结束游戏".
    finish_startup();
    EXPECT_EQ(fake.message_texts(),
              std::vector<std::string>{"自动获取游戏目录失败，请手动选择游戏目录！"});
    EXPECT_EQ(fake.current_page("main", forms::kPages), forms::kSettingsPage);
    EXPECT_EQ(fake.text("main", forms::kStartGame), "结束游戏");
}

TEST(InstanceGuard, ASecondProcessIsRefusedUntilTheFirstEnds) {
    // Not the pid alone: every test program is pid 2 of a PID namespace of its own.
    const std::string name =
        "xybox-test-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
    // Claims in a forked child and reports success through its exit status; the second call shows
    // that a child's claim ends with it.
    auto claim_in_child = [&] {
        pid_t pid = fork();
        if (pid == 0)
            _exit(claim_single_instance(name) ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_TRUE(claim_in_child()) << "free while nobody holds it";
    EXPECT_TRUE(claim_in_child()) << "a holder that ended releases it";
    // Once this process holds the name, a child is refused.
    ASSERT_TRUE(claim_single_instance(name));
    EXPECT_TRUE(claim_single_instance(name)) << "the holder itself may ask again";
    EXPECT_FALSE(claim_in_child());
}

// "从文件安装" opens the file dialog where the player chose a file last time, which config.ini
// keeps for the next start.
TEST_F(MainWindowTest, TheFileDialogOpensWhereTheLastFileWasChosen) {
    // A host path under the prefix root, not a Windows-style one; the saved LastFileFolder holds
    // it in this form.
    const std::string folder = prefix.root() + "/Downloads/mods";
    prefix.make_dirs("C:\\Box");
    std::filesystem::create_directories(folder);
    fake.script_files({folder + "/a.7z"});
    fake.click(ui::kMain, plugin_forms::kInstallFromFileButton);
    // Called after each click, before the results it left are checked.
    join_local_install();  // no game folder: refused, but the folder is kept
    const std::string settings = prefix.read("C:\\Box\\config.ini");
    EXPECT_NE(settings.find("LastFileFolder=" + folder), std::string::npos) << settings;

    fake.click(ui::kMain, plugin_forms::kInstallFromFileButton);  // nothing chosen this time
    join_local_install();
    const std::vector<test::FakeUi::FilePick> picks = fake.file_picks();
    ASSERT_EQ(picks.size(), 2u);
    // The second dialog, with no file picked this time, opens at the folder saved by the first.
    EXPECT_EQ(picks[1].initial_host_dir, folder);
}

}  // namespace
}  // namespace xybox
