// SPDX-License-Identifier: GPL-3.0-or-later
// The game client's process (real child processes named like it) and the start-game button.
#include "app/game_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "app/app_paths.h"
#include "app/forms.h"
#include "platform/process.h"
#include "support/fake_ui.h"
#include "support/own_pid_namespace.h"
#include "support/run_process.h"
#include "support/temp_prefix.h"
#include "support/wait.h"

namespace xybox {
namespace {

using test::ChildProcess;
using test::FakeUi;
using test::TempPrefix;

std::unique_ptr<ChildProcess> spawn(const std::string& argv0) {
    auto child =
        std::make_unique<ChildProcess>("/bin/sleep", argv0, std::vector<std::string>{"60"});
    EXPECT_GT(child->pid(), 0) << argv0;
    // Right after exec the kernel shows an empty command line for a moment; wait until the
    // process carries its name, as a client that has started would.
    const std::string name = argv0.substr(argv0.find_last_of("\\/") + 1);
    const bool named = test::wait_until(
        [&] {
            if (auto procs = process::list())
                for (const auto& p : *procs)
                    if (p.pid == child->pid() && p.name == name)
                        return true;
            return false;
        },
        std::chrono::seconds(1), std::chrono::milliseconds(5));
    if (!named)
        ADD_FAILURE() << argv0 << " never showed its name";
    return child;
}

// A hard kill is immediate but the process lingers until its parent reaps it.
bool wait_ended(ChildProcess& child) {
    return test::wait_until([&] { return child.ended(); }, std::chrono::seconds(5));
}

bool alive(ChildProcess& child) {
    return !child.ended();
}

TEST(ProcessNameTest, LastComponentOfArgv0ElseComm) {
    struct Case {
        std::string cmdline, comm, name;
    };
    const Case cases[] = {
        {std::string("/bin/sleep\0"
                     "60\0",
                     14),
         "sleep\n", "sleep"},
        {std::string("C:\\Games\\WOT\\WorldOfTanks.exe\0-x\0", 33), "WorldOfTanks.ex\n",
         "WorldOfTanks.exe"},
        {"Z:/mixed\\sep/wgc.exe", "", "wgc.exe"},
        {"", "kthreadd\n", "kthreadd"},  // kernel threads and zombies have no command line
        {"/opt/dir/", "tool\n", "tool"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(process::executable_name(c.cmdline, c.comm), c.name) << c.name;
}

class GameProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The checks look at every process they can see and end clients by name, as the box does:
        // only in a PID namespace of this program's own, where every client is one it started.
        ASSERT_TRUE(test::in_own_pid_namespace()) << "not in a PID namespace of its own";
        ASSERT_FALSE(GameProcess::is_running(kGameClient)) << "a client runs in a fresh namespace";
    }
};

TEST_F(GameProcessTest, NamesMatchIgnoringCaseButTerminateAllIsExact) {
    auto plain = spawn("WorldOfTanks.exe");
    auto windows_path = spawn("C:\\Games\\WOT\\WorldOfTanks.exe");
    auto lower = spawn("worldoftanks.exe");

    auto procs = process::list();
    ASSERT_TRUE(procs);
    int seen = 0;
    for (const auto& p : *procs)
        if (p.pid == plain->pid() || p.pid == windows_path->pid() || p.pid == lower->pid()) {
            ++seen;
            EXPECT_TRUE(p.name == "WorldOfTanks.exe" || p.name == "worldoftanks.exe") << p.name;
        }
    EXPECT_EQ(seen, 3);

    EXPECT_TRUE(GameProcess::is_running("WORLDOFTANKS.EXE"));
    EXPECT_FALSE(GameProcess::is_running("WorldOfTanks"));
    EXPECT_TRUE(GameProcess::terminate_all("WorldOfTanks.exe"));
    EXPECT_TRUE(wait_ended(*plain));
    EXPECT_TRUE(wait_ended(*windows_path));
    EXPECT_TRUE(alive(*lower));
    EXPECT_TRUE(GameProcess::is_running(kGameClient));  // the lower-case one still counts

    EXPECT_TRUE(GameProcess::terminate_first("WorldOfTanks.EXE"));
    EXPECT_TRUE(wait_ended(*lower));
    EXPECT_FALSE(GameProcess::is_running(kGameClient));
    EXPECT_FALSE(GameProcess::terminate_first(kGameClient));
    EXPECT_TRUE(GameProcess::terminate_all(kGameClient));  // nothing to end is still success
}

TEST_F(GameProcessTest, TerminateFirstEndsOnlyTheLowestPid) {
    auto a = spawn("WorldOfTanks.exe");
    auto b = spawn("WorldOfTanks.exe");
    ChildProcess& first = a->pid() < b->pid() ? *a : *b;
    ChildProcess& second = a->pid() < b->pid() ? *b : *a;

    EXPECT_TRUE(GameProcess::terminate_first(kGameClient));
    EXPECT_TRUE(wait_ended(first));
    EXPECT_TRUE(alive(second));
}

class GameUiTest : public GameProcessTest {
  protected:
    void SetUp() override {
        GameProcessTest::SetUp();
        if (HasFatalFailure())
            return;
        reset_app_paths_for_tests();
        install_app_handlers(ui);
    }
    void TearDown() override { reset_app_paths_for_tests(); }

    std::string caption() { return ui.text(ui::kMain, forms::kStartGame); }

    TempPrefix prefix;
    FakeUi ui{forms::all()};
};

TEST_F(GameUiTest, ConfirmGameClosed) {
    EXPECT_TRUE(confirm_game_closed());  // no client: no question
    EXPECT_TRUE(ui.messages().empty());

    auto a = spawn("WorldOfTanks.exe");
    auto b = spawn("C:\\WOT\\worldoftanks.exe");
    ChildProcess& first = a->pid() < b->pid() ? *a : *b;
    ChildProcess& second = a->pid() < b->pid() ? *b : *a;

    ui.script_answers({ui::Answer::No});
    EXPECT_FALSE(confirm_game_closed());
    ASSERT_EQ(ui.messages().size(), 1u);
    const ui::Message q = ui.messages()[0];
    EXPECT_EQ(q.text, "游戏未关闭，需要关闭游戏再操作！是否关闭游戏？");
    EXPECT_EQ(q.title, "信息：");
    EXPECT_EQ(q.icon, ui::Icon::Question);
    EXPECT_EQ(q.buttons, ui::Buttons::YesNo);
    EXPECT_TRUE(alive(*a));
    EXPECT_TRUE(alive(*b));

    // Yes ends the first client only and lets the caller go on at once.
    ui.script_answers({ui::Answer::Yes});
    EXPECT_TRUE(confirm_game_closed());
    EXPECT_TRUE(wait_ended(first));
    EXPECT_TRUE(alive(second));
}

TEST_F(GameUiTest, StartButtonFollowsTheClientWithTwoTimers) {
    // Both launchers present: wgc_api.exe is the one opened. $WINE stands in for Wine and notes
    // what it was asked to run.
    prefix.write("D:\\WOT\\wgc360_api.exe", "MZ");
    prefix.write("D:\\WOT\\wgc_api.exe", "MZ");
    const std::string note = prefix.root() + "/launched.txt";
    const std::string fake_wine = prefix.root() + "/fake-wine";
    {
        std::ofstream script(fake_wine);
        script << "#!/bin/sh\necho \"$@\" > '" << note << ".tmp' && mv '" << note << ".tmp' '"
               << note << "'\n";
    }
    ::chmod(fake_wine.c_str(), 0755);
    const char* old_wine = std::getenv("WINE");
    const std::string saved_wine = old_wine ? old_wine : "";
    ::setenv("WINE", fake_wine.c_str(), 1);
    prefix.make_dirs("C:\\Box");
    set_program_dir("C:\\Box");
    commit_game_paths(AppPaths{.game_dir = "D:\\WOT"});

    ui.click(ui::kMain, forms::kStartGame);
    EXPECT_EQ(caption(), "启动游戏");  // the click itself does not change it
    EXPECT_TRUE(ui.timer_armed(ui::kMain, 1));
    std::string launched;
    test::wait_until(
        [&] {
            std::ifstream in(note);
            std::getline(in, launched);
            return !launched.empty();
        },
        std::chrono::seconds(5));
    if (old_wine)
        ::setenv("WINE", saved_wine.c_str(), 1);
    else
        ::unsetenv("WINE");
    EXPECT_NE(launched.find("wgc_api.exe"), std::string::npos) << launched;
    EXPECT_EQ(launched.find("wgc360_api.exe"), std::string::npos) << launched;

    // Waiting: ticks without the client change nothing.
    EXPECT_TRUE(ui.fire_timer(ui::kMain, 1));
    EXPECT_EQ(caption(), "启动游戏");
    EXPECT_FALSE(ui.timer_armed(ui::kMain, 2));

    // The client appears.
    auto client = spawn("C:\\WOT\\WorldOfTanks.exe");
    EXPECT_TRUE(ui.fire_timer(ui::kMain, 1));
    EXPECT_EQ(caption(), "结束游戏");
    EXPECT_TRUE(ui.timer_armed(ui::kMain, 2));
    EXPECT_TRUE(ui.fire_timer(ui::kMain, 2));  // still running: the exit watch stays quiet
    EXPECT_EQ(caption(), "结束游戏");
    const int arms = ui.timer_arm_count(ui::kMain, 2);
    EXPECT_TRUE(ui.fire_timer(ui::kMain, 1));  // every tick re-arms the exit watch
    EXPECT_EQ(ui.timer_arm_count(ui::kMain, 2), arms + 1);

    // The user quits the game: the exit watch puts the caption back and hands over to timer 1.
    ::kill(client->pid(), SIGKILL);
    EXPECT_TRUE(wait_ended(*client));
    const int start_arms = ui.timer_arm_count(ui::kMain, 1);
    EXPECT_TRUE(ui.fire_timer(ui::kMain, 2));
    EXPECT_EQ(caption(), "启动游戏");
    EXPECT_FALSE(ui.timer_armed(ui::kMain, 2));
    EXPECT_EQ(ui.timer_arm_count(ui::kMain, 1), start_arms + 1);

    // Running again, then the "结束游戏" click ends every client; timer 1 keeps watching.
    auto again = spawn("WorldOfTanks.exe");
    EXPECT_TRUE(ui.fire_timer(ui::kMain, 1));
    ui.click(ui::kMain, forms::kStartGame);
    EXPECT_TRUE(wait_ended(*again));
    EXPECT_EQ(caption(), "启动游戏");
    EXPECT_FALSE(ui.timer_armed(ui::kMain, 2));
    EXPECT_TRUE(ui.timer_armed(ui::kMain, 1));
}

TEST_F(GameUiTest, LaunchWithoutLauncherStillArmsTheWatchOnEveryClick) {
    ui.click(ui::kMain, forms::kStartGame);  // no game folder at all
    ui.click(ui::kMain, forms::kStartGame);
    EXPECT_EQ(ui.timer_arm_count(ui::kMain, 1), 2);
    EXPECT_EQ(caption(), "启动游戏");
    EXPECT_TRUE(ui.messages().empty());
}

TEST_F(GameUiTest, ClientFoundRunningAtStart) {
    // Start-up set the caption without any timer. The client has gone: the click does nothing.
    ui.set_text(ui::kMain, forms::kStartGame, "结束游戏");
    ui.click(ui::kMain, forms::kStartGame);
    EXPECT_EQ(caption(), "结束游戏");
    EXPECT_FALSE(ui.timer_armed(ui::kMain, 1));

    // A client in other letter case counts as running but is not ended by the exact-name end.
    auto other_case = spawn("worldoftanks.exe");
    auto client = spawn("WorldOfTanks.exe");
    ui.click(ui::kMain, forms::kStartGame);
    EXPECT_TRUE(wait_ended(*client));
    EXPECT_TRUE(alive(*other_case));
    EXPECT_EQ(caption(), "启动游戏");
    EXPECT_FALSE(ui.timer_armed(ui::kMain, 1));
    EXPECT_FALSE(ui.timer_armed(ui::kMain, 2));
}

}  // namespace
}  // namespace xybox
