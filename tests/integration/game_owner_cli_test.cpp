// SPDX-License-Identifier: GPL-3.0-or-later
// The real xybox-cli in homes laid out by Steam, Lutris, Bottles and Heroic: `detect` finds the
// game with no configuration and remembers its prefix with the owner, `game-folder <host path>`
// selects a prefix with its owner, and `game launch` starts the game through the owner's program
// (stand-ins that record how they were called and then stand for the client). Each run gets its
// environment explicitly; the test never changes its own while a child starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/game_process.h"
#include "support/manager_layouts.h"
#include "support/run_process.h"
#include "support/temp_prefix.h"
#include "support/wait.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;
using test::Layout;

std::string read_host(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// "[Wine]" of config.ini as the box writes it for the layout's prefix and owner.
std::string wine_section(const std::string& prefix, Layout layout) {
    const test::LayoutInfo info = test::layout_info(layout);
    std::string s = "[Wine]\r\nPrefix=" + prefix +
                    "\r\nOwner=" + std::string(managers::owner_name(info.owner)) + "\r\n";
    if (info.owner == managers::Owner::Steam)
        s += std::string("AppId=") + info.id + "\r\n";
    if (info.owner == managers::Owner::Lutris)
        s += std::string("Slug=") + info.id + "\r\n";
    if (info.owner == managers::Owner::Bottles)
        s += std::string("Bottle=") + info.id + "\r\n";
    return s;
}

class OwnerCli : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test runs in a PID namespace of its own: a client seen here is one a case left.
        ASSERT_FALSE(GameProcess::is_running(kGameClient))
            << "a process named WorldOfTanks.exe already runs beside the test";
        for (const char* name : {"steam", "lutris", "bottles-cli", "flatpak", "wine"})
            test::write_standin(bin + "/" + name, log);
    }
    void TearDown() override { end_clients(); }

    test::ProcessResult cli(const test::TempHome& home, std::vector<std::string> args) {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--program-dir", home.root() + "/box"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, test::home_environment(home, bin));
    }

    // The calls recorded so far without their pids; the pids are kept to end the clients.
    std::vector<std::string> calls() {
        std::vector<std::string> out = lines_of(log);
        for (std::string& c : out) {
            const size_t bar = c.rfind('|');
            if (bar != std::string::npos) {
                pids.push_back(std::atoi(c.c_str() + bar + 1));
                c.resize(bar);
            }
        }
        return out;
    }

    // Ends the stand-ins the box started for this test, by their pids.
    void end_clients() {
        calls();
        for (int pid : pids)
            if (pid > 0)
                ::kill(pid, SIGKILL);
        pids.clear();
        test::wait_until([] { return !GameProcess::is_running(kGameClient); },
                         std::chrono::seconds(5));
        stdfs::remove(log);
    }

    test::TempDir tools;
    const std::string bin = tools.root().string() + "/bin";
    const std::string log = tools.root().string() + "/calls.log";
    std::vector<int> pids;
};

TEST_F(OwnerCli, DetectRemembersTheOwnerAndLaunchGoesThroughIt) {
    for (Layout layout : test::all_layouts()) {
        SCOPED_TRACE(test::layout_info(layout).name);
        test::TempHome home;
        const std::string prefix = test::lay_out(home, layout);
        for (bool flatpak : {false, true})
            test::write_standin(test::heroic_wine_path(home, flatpak), log);

        auto found = cli(home, {"detect"});
        ASSERT_EQ(found.exit_code, 0) << found.out << found.err;
        EXPECT_EQ(found.out, "game_dir=C:\\Games\\World_of_Tanks_CN\ngame_version=1.10.0.4\n");
        const std::string config = read_host(home.root() + "/box/config.ini");
        EXPECT_NE(config.find(wine_section(prefix, layout)), std::string::npos) << config;
        EXPECT_EQ(config.find("Flatpak=1") != std::string::npos, test::layout_info(layout).flatpak)
            << config;

        auto launched = cli(home, {"game", "launch"});
        EXPECT_EQ(launched.exit_code, 0) << launched.out << launched.err;
        EXPECT_EQ(launched.out, "running\n");
        EXPECT_EQ(calls(),
                  std::vector<std::string>{test::expected_launch(home, layout, bin, prefix)});
        end_clients();
    }
}

// Without the owner's program the launch says which one is missing and starts nothing, at once.
TEST_F(OwnerCli, AMissingOwnerIsNamedAndNothingStarts) {
    test::TempHome home;
    const std::string prefix = test::lay_out(home, Layout::BottlesFlatpak);
    ASSERT_EQ(cli(home, {"detect"}).exit_code, 0);
    const std::string empty = tools.root().string() + "/empty";
    stdfs::create_directories(empty);
    auto missing =
        test::run_process({XYBOX_CLI_BIN, "--program-dir", home.root() + "/box", "game", "launch"},
                          test::home_environment(home, empty));
    EXPECT_EQ(missing.exit_code, 1) << missing.out << missing.err;
    EXPECT_EQ(missing.out, "information: 未找到启动游戏所需的程序：flatpak\nnot running\n");

    // With flatpak there, the one call that arrives is this launch's.
    auto launched = cli(home, {"game", "launch"});
    EXPECT_EQ(launched.out, "running\n") << launched.err;
    EXPECT_EQ(calls(), std::vector<std::string>{
                           test::expected_launch(home, Layout::BottlesFlatpak, bin, prefix)});
}

// A program of the system, looked up on the test's own PATH (the box's children get another).
std::string system_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find(':', start);
        if (end == std::string::npos)
            end = rest.size();
        const std::string candidate = rest.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// When the system cannot make the launcher's process, the launch says so and the button never
// claims a start. The fork fails for real: xybox-cli runs in a PID namespace whose
// first process has already ended, where the kernel refuses every new process (ENOMEM).
TEST_F(OwnerCli, AFailedForkOfTheLauncherIsReported) {
    test::TempHome home;
    test::lay_out(home, Layout::PlainWine);
    ASSERT_EQ(cli(home, {"detect"}).exit_code, 0);
    const std::string unshare = system_program("unshare");
    const std::string sh = system_program("sh");
    const std::string no_op = system_program("true");
    ASSERT_FALSE(unshare.empty() || sh.empty() || no_op.empty()) << "unshare, sh and true";

    // In such a namespace no thread can be made either, and LeakSanitizer needs one for its
    // check at exit: under the sanitizers it would end the program before its output is written.
    const std::vector<std::string> env =
        home.environment({"PATH=" + bin, "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
    auto launched =
        test::run_process({unshare, "--pid", sh, "-c", no_op + "; exec \"$0\" \"$@\"",
                           XYBOX_CLI_BIN, "--program-dir", home.root() + "/box", "game", "launch"},
                          env);
    EXPECT_EQ(launched.exit_code, 1) << launched.out << launched.err;
    EXPECT_EQ(launched.out,
              "error: 启动游戏失败，无法运行：C:\\Games\\World_of_Tanks_CN\\wgc_api.exe（" +
                  std::string(std::strerror(ENOMEM)) + "）\nnot running\n")
        << launched.err;
    EXPECT_TRUE(calls().empty());
}

TEST_F(OwnerCli, AHostPathInsideEachPrefixSelectsItWithItsOwner) {
    for (Layout layout : test::all_layouts()) {
        SCOPED_TRACE(test::layout_info(layout).name);
        test::TempHome home;
        const std::string prefix = test::lay_out(home, layout);

        auto set = cli(home, {"game-folder", prefix + "/drive_c/Games/World_of_Tanks_CN"});
        ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
        EXPECT_EQ(set.out, "game_dir=C:\\Games\\World_of_Tanks_CN\ngame_version=1.10.0.4\n");
        EXPECT_NE(set.err.find("Wine prefix " + prefix + "\n"), std::string::npos) << set.err;
        const std::string config = read_host(home.root() + "/box/config.ini");
        EXPECT_NE(config.find(wine_section(prefix, layout)), std::string::npos) << config;
    }
}

}  // namespace
}  // namespace xybox
