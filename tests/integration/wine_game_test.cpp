// SPDX-License-Identifier: GPL-3.0-or-later
// The game through real Wine: a prefix made by wineboot (scripts/make-demo-prefix.sh), the game
// center's record written by Wine's own reg.exe, and the game's stand-ins (a client whose window
// is titled "示例游戏客户端", built as WorldOfTanks.exe, and the launcher wgc_api.exe) built with
// mingw-w64. Detection reads the record, "启动游戏" starts the client through the launcher under
// Wine, the caption follows it with the window's two timers, "结束游戏" ends it, and a plugin and
// an effect pack land inside the prefix's drive_c.
//
// Ending the game ends every process named WorldOfTanks.exe, so the test runs in a PID namespace
// of its own (unshare), where the only such process is its own, with a virtual X server of its
// own (xvfb-run) for the client's window. Every Wine process it starts is ended with `wineserver
// -k` on its own prefix, and the namespace's end takes whatever might be left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/game_detect.h"
#include "app/game_process.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/fake_ui.h"
#include "support/run_process.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "support/wait.h"

#ifndef XYBOX_STANDINS_DIR
#define XYBOX_STANDINS_DIR ""  // no mingw-w64 at configure time: the stand-ins were not built
#endif

namespace xybox {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kGame = "C:\\Games\\World_of_Tanks_CN";
constexpr const char* kInside = "XYBOX_WINE_TEST_OUTER_PID_NS";

std::string read_host(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::string pid_namespace() {
    std::error_code ec;
    return stdfs::read_symlink("/proc/self/ns/pid", ec).string();
}

// What this machine lacks for the test; "" when nothing.
std::string missing_tools() {
    std::string missing;
    for (const char* tool : {"wine", "wineboot", "wineserver", "unshare", "xvfb-run"})
        if (on_path(tool).empty())
            missing += std::string(" ") + tool;
    for (const char* program : {"WorldOfTanks.exe", "wgc_api.exe"})
        if (!stdfs::is_regular_file(stdfs::path(XYBOX_STANDINS_DIR) / program))
            missing += std::string(" the stand-in ") + program;
    return missing;
}

// The pid of the process named like the game client, 0 when there is none.
int client_pid() {
    if (auto procs = process::list())
        for (const auto& p : *procs)
            if (p.name == kGameClient)
                return p.pid;
    return 0;
}

// Waits until the condition holds; a Wine process takes a moment to start and to go.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
    return test::wait_until(condition, limit, std::chrono::milliseconds(50));
}

// Ends every process of the prefix's Wine server (the client, the launcher, the server itself)
// when the test ends, whatever way it ends.
class WineProcessesOf {
  public:
    explicit WineProcessesOf(std::string prefix) : prefix_(std::move(prefix)) {}
    ~WineProcessesOf() {
        const std::string server = on_path("wineserver");
        if (server.empty())
            return;
        const auto env = test::child_environment({"WINEPREFIX=" + prefix_});
        test::run_process({server, "-k"}, env);
        test::run_process({server, "-w"}, env);
    }

  private:
    std::string prefix_;
};

// Runs this test again inside a PID namespace and a virtual X server of its own, and reports
// what it said. True when the caller is that inner run and should do the work.
bool run_inside_own_namespace() {
    if (const char* outer = std::getenv(kInside); outer != nullptr) {
        // Never end a game by its name in the machine's own namespace.
        if (pid_namespace() == outer) {
            ADD_FAILURE() << "the inner run is not in a PID namespace of its own";
            return false;
        }
        return true;
    }
    std::error_code ec;
    const std::string self = stdfs::read_symlink("/proc/self/exe", ec).string();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    // The X server outside the namespace (xvfb-run waits for a signal that the first process of
    // a namespace would not get), the test inside it as that first process.
    std::vector<std::string> argv{on_path("xvfb-run"), "-a", "-s",
                                  "-screen 0 1024x768x24 -nolisten tcp", on_path("unshare")};
    if (::geteuid() != 0) {
        // Without root a user namespace gives the rights to make the PID namespace.
        argv.push_back("--user");
        argv.push_back("--map-root-user");
    }
    for (const std::string& a :
         {std::string("--pid"), std::string("--fork"), std::string("--mount-proc"),
          std::string("--kill-child"), on_path("env"), std::string(kInside) + "=" + pid_namespace(),
          std::string("WINEDEBUG=-all"),
          // No offer to download Mono or Gecko, no menu entries written into the home folder.
          std::string("WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"), self, filter})
        argv.push_back(a);
    auto inner = test::run_process(argv);
    EXPECT_EQ(inner.exit_code, 0) << "the run inside its own namespace failed:\n"
                                  << inner.out << inner.err;
    if (inner.out.find("[  PASSED  ] 1 test") == std::string::npos)
        ADD_FAILURE() << "the inner run passed no test:\n" << inner.out << inner.err;
    return false;
}

TEST(WineGame, DetectLaunchEndAndChangeTheGameInARealPrefix) {
    // scripts/install-deps.sh installs all of it: a skip here would hide a broken set-up.
    if (std::string missing = missing_tools(); !missing.empty())
        FAIL() << "this machine lacks:" << missing << " (scripts/install-deps.sh installs them)";
    if (!run_inside_own_namespace())
        return;
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "xvfb-run gave no display";
    ASSERT_EQ(client_pid(), 0) << "a client runs already in a fresh namespace";

    // A real prefix, made as the demo makes its own, with the game on its C: drive.
    test::TempPrefix prefix;
    WineProcessesOf wine(prefix.root());
    auto made = test::run_process({"/bin/bash", XYBOX_DEMO_PREFIX_SCRIPT, "--standins",
                                   XYBOX_STANDINS_DIR, "--game-dir", kGame, prefix.root()},
                                  prefix.environment());
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    ASSERT_TRUE(stdfs::exists(prefix.root() + "/system.reg")) << "wineboot made no prefix";
    // The record as reg.exe wrote it (Wine's own escaping and time stamps), not a hand-made one.
    const std::string user_reg = read_host(prefix.root() + "/user.reg");
    ASSERT_NE(user_reg.find("\"DisplayIcon\"=\"\\\"C:\\\\Program Files\\\\WGC\\\\wgc.exe\\\",0\""),
              std::string::npos)
        << user_reg.substr(0, 2000);
    fs::set_wine_prefix(prefix.root());  // wineboot added drives: read them again

    reset_app_paths_for_tests();
    const std::string box = prefix.root() + "/drive_c/xybox";
    ASSERT_EQ(init_program_dir(box), "C:\\xybox");
    test::FakeUi ui(forms::all());
    install_app_handlers(ui);
    auto caption = [&] { return ui.text(ui::kMain, forms::kStartGame); };

    // Detection from the record reg.exe wrote.
    detect_game_folder();
    EXPECT_TRUE(ui.messages().empty()) << ui.last_message();
    ASSERT_EQ(app_paths().game_dir, kGame);
    EXPECT_EQ(app_paths().game_version, "1.10.0.4");

    // "启动游戏" runs the launcher through Wine; the launcher starts the client and exits.
    ASSERT_EQ(caption(), "启动游戏");
    ui.click(ui::kMain, forms::kStartGame);
    EXPECT_EQ(caption(), "启动游戏");  // the click itself leaves the caption
    EXPECT_TRUE(ui.timer_armed(ui::kMain, 1));
    ASSERT_TRUE(eventually([] { return client_pid() != 0; })) << "the client never appeared";
    const int first = client_pid();
    // Under Wine the client shows its Windows path as argv[0]; its name is the last part.
    const std::string cmdline = read_host("/proc/" + std::to_string(first) + "/cmdline");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')),
              std::string(kGame) + "\\" + std::string(kGameClient));
    EXPECT_TRUE(GameProcess::is_running("worldoftanks.EXE"));

    // The window's one-second timer sees it: the caption turns and timer 2 watches for its end.
    ASSERT_TRUE(ui.fire_timer(ui::kMain, 1));
    EXPECT_EQ(caption(), "结束游戏");
    ASSERT_TRUE(ui.fire_timer(ui::kMain, 2));  // still running: nothing changes
    EXPECT_EQ(caption(), "结束游戏");
    EXPECT_TRUE(ui.timer_armed(ui::kMain, 2));
    // A window stays until it is closed: a while later the client still runs.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(client_pid(), first);

    // "结束游戏" ends it at once; the start watch goes on.
    ui.click(ui::kMain, forms::kStartGame);
    EXPECT_EQ(caption(), "启动游戏");
    EXPECT_FALSE(ui.timer_armed(ui::kMain, 2));
    EXPECT_TRUE(ui.timer_armed(ui::kMain, 1));
    EXPECT_TRUE(eventually([] { return !GameProcess::is_running(kGameClient); }));
    ASSERT_TRUE(ui.fire_timer(ui::kMain, 1));
    EXPECT_EQ(caption(), "启动游戏");

    // Started again and then closed by the player: timer 2 turns the caption back.
    ui.click(ui::kMain, forms::kStartGame);
    ASSERT_TRUE(eventually([] { return client_pid() != 0; })) << "the client never appeared";
    ASSERT_TRUE(ui.fire_timer(ui::kMain, 1));
    EXPECT_EQ(caption(), "结束游戏");
    EXPECT_TRUE(process::terminate(client_pid()));
    EXPECT_TRUE(eventually([] { return !GameProcess::is_running(kGameClient); }));
    ASSERT_TRUE(ui.fire_timer(ui::kMain, 2));
    EXPECT_EQ(caption(), "启动游戏");
    EXPECT_FALSE(ui.timer_armed(ui::kMain, 2));
    EXPECT_TRUE(ui.timer_armed(ui::kMain, 1));

    // A plugin and an effect pack, through xybox-cli and the box server, inside drive_c.
    test::ServerFixture server;
    ASSERT_TRUE(server.running());
    auto cli = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--server", server.base_url(), "--program-dir",
                                      box};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, prefix.environment());
    };
    const std::string game = prefix.root() + "/drive_c/Games/World_of_Tanks_CN";
    auto installed = cli({"install", server.url("/plugin/view.php?aid=101"),
                          server.url("/plugin/download.php?aid=101")});
    EXPECT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    EXPECT_NE(installed.out.find("information: 安装完毕！"), std::string::npos) << installed.out;
    auto listed = cli({"list"});
    EXPECT_EQ(listed.out.substr(0, listed.out.find('\t')), "101") << listed.out;
    EXPECT_NE(read_host(game + "/res_xyBox/ModList.xml").find("101"), std::string::npos);

    auto tools = cli({"tools"});
    EXPECT_EQ(tools.exit_code, 0) << tools.out << tools.err;
    auto effect = cli({"effect", "yun", "on"});
    EXPECT_EQ(effect.exit_code, 0) << effect.out << effect.err;
    EXPECT_EQ(effect.out, "yun on\n");
    EXPECT_TRUE(stdfs::is_regular_file(game + "/res_xyBox/impact/yun.info"));
    EXPECT_FALSE(read_host(game + "/res_xyBox/impact/yun.info").empty());
    reset_app_paths_for_tests();
}

}  // namespace
}  // namespace xybox

int main(int argc, char** argv) {
    // The outer run takes an environment of its own (nothing of the player's WINEPREFIX, DISPLAY,
    // ...); the inner run keeps the one the outer run gave it, with xvfb-run's display.
    std::optional<xybox::test::OwnEnvironment> own_environment;
    if (std::getenv(xybox::kInside) == nullptr && !own_environment.emplace().ok())
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
