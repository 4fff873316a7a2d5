// SPDX-License-Identifier: GPL-3.0-or-later
// The game in the prefixes Steam, Lutris, Bottles and Heroic keep, through the app's handlers on
// the fake ui: found from the managers' own records with no configuration, remembered with its
// owner, selected by a host path picked inside it, and started through the program that owns the
// prefix (stand-ins that record how they were called), never through the system's Wine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/game_detect.h"
#include "app/game_folder.h"
#include "app/game_process.h"
#include "app/ini_file.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "support/fake_ui.h"
#include "support/manager_layouts.h"
#include "support/temp_prefix.h"
#include "support/wait.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;
using test::Layout;

// Sets a variable for the test's lifetime. Only the test thread runs here, and it is the thread
// that starts the children: nothing reads the environment while it changes.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old, had_ = true;
        ::setenv(name, value.c_str(), 1);
    }
    ScopedEnv(const char* name, std::nullptr_t) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old, had_ = true;
        ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// One home per case, laid out by a manager, with the box's folder in it and its own stand-ins.
class OwnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test runs in a PID namespace of its own: a client seen here is one a case left.
        ASSERT_FALSE(GameProcess::is_running(kGameClient))
            << "a process named WorldOfTanks.exe already runs beside the test";
        reset_app_paths_for_tests();
        install_app_handlers(ui);
    }
    void TearDown() override {
        end_clients();
        reset_app_paths_for_tests();
    }

    // A fresh home holding `layout` and nothing else; the box started in it.
    std::string fresh(Layout layout) {
        end_clients();
        for (const auto& entry : stdfs::directory_iterator(home.root()))
            stdfs::remove_all(entry.path());
        fs::clear_wine_prefix();
        reset_app_paths_for_tests();
        const std::string prefix = test::lay_out(home, layout);
        fs::clear_wine_prefix();  // ~/.wine may exist now: its drives, as at a start of the box
        EXPECT_FALSE(init_program_dir(home.root() + "/box").empty());
        return prefix;
    }

    // Every stand-in in `bin`, the Lutris runners and Heroic's Wine programs.
    void install_standins() {
        for (const char* name : {"steam", "lutris", "bottles-cli", "flatpak", "wine"})
            test::write_standin(bin + "/" + name, log);
        for (bool flatpak : {false, true}) {
            test::write_standin(test::lutris_runner_path(home, flatpak), log);
            test::write_standin(test::heroic_wine_path(home, flatpak), log);
        }
    }

    std::string config(const char* key) {
        return IniFile{}.read_string(app_paths().program_dir + "\\config.ini", "Wine", key, "", 0);
    }

    // The call the stand-ins recorded, without its pid; the client it became is ended later.
    std::vector<std::string> wait_for_calls(size_t count) {
        std::vector<std::string> calls;
        test::wait_until(
            [&] {
                calls = lines_of(log);
                return calls.size() >= count;
            },
            std::chrono::seconds(10));
        for (std::string& c : calls) {
            const size_t bar = c.rfind('|');
            if (bar != std::string::npos) {
                pids.push_back(std::atoi(c.c_str() + bar + 1));
                c.resize(bar);
            }
        }
        return calls;
    }

    // Ends the stand-ins this test started, by their pids, and waits until no client is seen.
    void end_clients() {
        for (int pid : pids)
            if (pid > 0)
                ::kill(pid, SIGKILL);
        pids.clear();
        test::wait_until([] { return !GameProcess::is_running(kGameClient); },
                         std::chrono::seconds(5));
        stdfs::remove(log);
    }

    std::string caption() { return ui.text(ui::kMain, forms::kStartGame); }

    test::TempHome home;
    test::TempDir tools;  // stand-ins and their log, outside the home that is wiped per case
    const std::string bin = tools.root().string() + "/bin";
    const std::string empty_bin = tools.root().string() + "/empty";
    const std::string log = tools.root().string() + "/calls.log";
    std::vector<int> pids;
    ScopedEnv config_home{"XDG_CONFIG_HOME", home.root() + "/.config"};
    ScopedEnv data_home{"XDG_DATA_HOME", home.root() + "/.local/share"};
    ScopedEnv no_wine{"WINE", nullptr};
    test::FakeUi ui{forms::all()};
};

TEST_F(OwnerTest, EachLayoutIsFoundRememberedWithItsOwnerAndStartedThroughIt) {
    stdfs::create_directories(empty_bin);
    for (Layout layout : test::all_layouts()) {
        const test::LayoutInfo info = test::layout_info(layout);
        SCOPED_TRACE(info.name);
        const std::string prefix = fresh(layout);
        const size_t before = ui.messages().size();

        detect_game_folder();
        EXPECT_EQ(ui.messages().size(), before) << ui.last_message();
        EXPECT_EQ(app_paths().game_dir, test::kLayoutGame);
        EXPECT_EQ(fs::wine_prefix(), prefix);
        EXPECT_EQ(config("Prefix"), prefix);
        EXPECT_EQ(config("Owner"), managers::owner_name(info.owner));
        EXPECT_EQ(config("AppId"), info.owner == managers::Owner::Steam ? info.id : "");
        EXPECT_EQ(config("Slug"), info.owner == managers::Owner::Lutris ? info.id : "");
        EXPECT_EQ(config("Bottle"), info.owner == managers::Owner::Bottles ? info.id : "");
        EXPECT_EQ(config("Flatpak"), info.flatpak ? "1" : "");

        // The owner's program is not installed: the box says which and starts nothing.
        {
            ScopedEnv path("PATH", empty_bin);
            ui.click(ui::kMain, forms::kStartGame);
        }
        ASSERT_EQ(ui.messages().size(), before + 1);
        EXPECT_EQ(ui.messages().back().text,
                  "未找到启动游戏所需的程序：" + test::owner_program(home, layout));
        EXPECT_EQ(ui.messages().back().icon, ui::Icon::Information);
        EXPECT_TRUE(ui.timer_armed(ui::kMain, 1));

        // Installed: the one call that arrives is the owner's, and the watch sees the client.
        install_standins();
        {
            ScopedEnv path("PATH", bin);
            ui.click(ui::kMain, forms::kStartGame);
        }
        const auto calls = wait_for_calls(1);
        EXPECT_EQ(calls,
                  std::vector<std::string>{test::expected_launch(home, layout, bin, prefix)});
        EXPECT_EQ(ui.messages().size(), before + 1) << ui.last_message();
        test::wait_until([] { return GameProcess::is_running(kGameClient); },
                         std::chrono::seconds(5));
        EXPECT_TRUE(ui.fire_timer(ui::kMain, 1));
        EXPECT_EQ(caption(), "结束游戏");
        // The player quits: the exit watch turns the caption back. (Ending by name is left to
        // the tests in a PID namespace of their own.)
        end_clients();
        EXPECT_TRUE(ui.fire_timer(ui::kMain, 2));
        EXPECT_EQ(caption(), "启动游戏");
        EXPECT_FALSE(GameProcess::is_running(kGameClient));
    }
}

TEST_F(OwnerTest, AHostPathPickedInsideAManagedPrefixSelectsItWithItsOwner) {
    for (Layout layout : test::all_layouts()) {
        const test::LayoutInfo info = test::layout_info(layout);
        SCOPED_TRACE(info.name);
        const std::string prefix = fresh(layout);
        const std::string picked = fs::to_program(prefix + "/drive_c/Games/World_of_Tanks_CN");
        ASSERT_FALSE(picked.empty());
        ui.script_folder(picked);
        const size_t before = ui.messages().size();

        ui.click(ui::kMain, "超级按钮_游戏路径选择");

        EXPECT_EQ(ui.messages().size(), before) << ui.last_message();
        EXPECT_EQ(app_paths().game_dir, test::kLayoutGame);
        EXPECT_EQ(fs::wine_prefix(), prefix);
        EXPECT_EQ(config("Prefix"), prefix);
        EXPECT_EQ(config("Owner"), managers::owner_name(info.owner));
        EXPECT_EQ(prefix_owner_in_use().owner, info.owner);
        EXPECT_EQ(prefix_owner_in_use().id, info.id);
    }
}

// Lutris is not installed, but the runner the game's record names is: the launcher runs with
// that runner's Wine in the prefix. Neither there: the box names Lutris.
TEST_F(OwnerTest, WithoutLutrisItsRunnerStartsTheLauncher) {
    for (bool flatpak : {false, true}) {
        SCOPED_TRACE(flatpak ? "Flatpak" : "native");
        const std::string prefix = fresh(flatpak ? Layout::LutrisFlatpak : Layout::LutrisNative);
        detect_game_folder();
        ASSERT_EQ(fs::wine_prefix(), prefix);
        const std::string runner = test::lutris_runner_path(home, flatpak);
        test::write_standin(bin + "/wine", log);  // the system's Wine must not be taken
        ScopedEnv path("PATH", bin);
        const size_t before = ui.messages().size();

        ui.click(ui::kMain, forms::kStartGame);
        ASSERT_EQ(ui.messages().size(), before + 1);
        EXPECT_EQ(ui.messages().back().text,
                  std::string("未找到启动游戏所需的程序：") + (flatpak ? "flatpak" : "lutris"));

        test::write_standin(runner, log);
        ui.click(ui::kMain, forms::kStartGame);
        EXPECT_EQ(wait_for_calls(1), std::vector<std::string>{
                                         runner + "|start /unix " + prefix +
                                         "/drive_c/Games/World_of_Tanks_CN/wgc_api.exe|" + prefix});
        EXPECT_EQ(ui.messages().size(), before + 1);
        stdfs::remove(runner);
    }
}

// Other programs of the game's prefix (the box opens the game's tools and scripts the same way)
// run with the owner's Wine too; where the owner offers none the box may use, nothing runs.
TEST_F(OwnerTest, ProgramsOfTheGamesPrefixRunWithTheOwnersWine) {
    using Strings = std::vector<std::string>;
    for (Layout layout : test::all_layouts()) {
        const test::LayoutInfo info = test::layout_info(layout);
        SCOPED_TRACE(info.name);
        const std::string prefix = fresh(layout);
        install_standins();
        detect_game_folder();
        ASSERT_EQ(fs::wine_prefix(), prefix);
        const std::string tool = std::string(test::kLayoutGame) + "\\wgc_api.exe";
        const std::string host = prefix + "/drive_c/Games/World_of_Tanks_CN/wgc_api.exe";
        Strings expected;
        switch (info.owner) {
            case managers::Owner::Steam:  // Proton's Wine is Steam's to run
                break;
            case managers::Owner::Lutris:
                expected = {test::lutris_runner_path(home, info.flatpak), "start", "/unix", host,
                            "-x"};
                break;
            case managers::Owner::Bottles:
                expected = info.flatpak ? Strings{"flatpak", "run", "--command=bottles-cli",
                                                  "com.usebottles.bottles", "run"}
                                        : Strings{"bottles-cli", "run"};
                for (const std::string& a :
                     {std::string("-b"), std::string("WoT CN"), std::string("-e"), host,
                      std::string("--"), std::string("-x")})
                    expected.push_back(a);
                break;
            case managers::Owner::Heroic:
                expected = {test::heroic_wine_path(home, info.flatpak), "start", "/unix", host,
                            "-x"};
                break;
            case managers::Owner::Wine:
                expected = {"wine", "start", "/unix", host, "-x"};
                break;
        }
        EXPECT_EQ(shell::command_for(tool, "-x", 0), expected);
    }
}

// A prefix remembered by a box that did not know owners yet (no "Owner" key) is looked up in the
// records at launch: a bottle is never started with the system's Wine.
TEST_F(OwnerTest, APrefixRememberedWithoutOwnerIsLookedUpAtLaunch) {
    const std::string prefix = fresh(Layout::BottlesNative);
    test::write_host_file(home.root() + "/box/config.ini",
                          "[Wot_CN]\r\nWotPath=C:\\Games\\World_of_Tanks_CN\r\n\r\n[Wine]\r\n"
                          "Prefix=" +
                              prefix + "\r\n");
    set_game_folder(read_saved_game_folder());
    ASSERT_EQ(fs::wine_prefix(), prefix);
    install_standins();
    ScopedEnv path("PATH", bin);

    ui.click(ui::kMain, forms::kStartGame);

    EXPECT_EQ(wait_for_calls(1), std::vector<std::string>{test::expected_launch(
                                     home, Layout::BottlesNative, bin, prefix)});
}

// A libraryfolders.vdf naming thousands of libraries (some twice, through a link; some gone) is
// read with one look at each: detection takes them in the file's order, each library once, and
// finds the game in the last one. Comparing each library with every one before it took minutes
// here; the bound only tells that apart, the figure belongs to a benchmark.
TEST_F(OwnerTest, ThousandsOfSteamLibrariesAreEachLookedIntoOnce) {
    const std::string game_prefix = fresh(Layout::SteamLibrary);
    const std::string root = home.root();
    const std::string steam = root + "/.local/share/Steam";
    constexpr int kLibraries = 6000;
    stdfs::create_directories(root + "/libs");
    stdfs::create_directory_symlink(root + "/libs", root + "/alias");
    std::string vdf = "\"libraryfolders\"\n{\n";
    int key = 0;
    auto entry = [&](const std::string& path) {
        vdf += "\t\"" + std::to_string(key++) + "\" { \"path\" \"" + path + "\" }\n";
    };
    entry(steam);
    for (int i = 0; i < kLibraries; ++i) {
        const std::string name = "/libs/L" + std::to_string(i);
        ASSERT_TRUE(stdfs::create_directory(root + name));
        entry(root + name);
        if (i % 10 == 0)
            entry(root + "/alias/L" + std::to_string(i));  // the same library by a link
        if (i % 100 == 0)
            entry(root + "/libs/gone" + std::to_string(i));
    }
    entry(root + "/mnt/disk2/SteamLibrary");
    vdf += "}\n";
    test::write_host_file(steam + "/steamapps/libraryfolders.vdf", vdf);
    // A prefix without the game in a library the file names twice.
    const std::string other = home.add_prefix("libs/L3000/steamapps/compatdata/100/pfx");

    const auto start = std::chrono::steady_clock::now();
    const std::vector<managers::ManagedPrefix> found = managed_prefixes();
    detect_game_folder();
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].prefix, other);
    EXPECT_EQ(found[0].id, "100");
    EXPECT_EQ(found[1].prefix, game_prefix);
    EXPECT_EQ(found[1].id, test::layout_info(Layout::SteamLibrary).id);
    for (const managers::ManagedPrefix& m : found)
        EXPECT_EQ(m.owner, managers::Owner::Steam);
    EXPECT_EQ(app_paths().game_dir, test::kLayoutGame);
    EXPECT_EQ(fs::wine_prefix(), game_prefix);
    EXPECT_EQ(config("Owner"), "steam");
    EXPECT_LT(took, std::chrono::seconds(20));
}

// A record that is a named pipe (or any file that is not a regular one) is skipped without
// waiting for a writer: the owners' other records are read as usual. Should a reader wait all the
// same, the case fails and the pipe gets a writer, so that the test itself ends.
TEST_F(OwnerTest, ARecordThatIsAPipeIsSkippedWithoutWaiting) {
    const struct {
        Layout layout;
        const char* pipe;          // below the home
        const char* stray_prefix;  // a prefix made beside it, or nullptr
        const char* unversioned;   // the layout's record, written again without a Wine version
    } cases[] = {
        {Layout::SteamNative, ".local/share/Steam/steamapps/libraryfolders.vdf", nullptr, nullptr},
        {Layout::LutrisNative, ".config/lutris/games/stuck-1700000002.yml", nullptr, nullptr},
        // A record without a Wine version has Lutris' default runner looked up.
        {Layout::LutrisNative, ".config/lutris/runners/wine.yml", nullptr,
         ".config/lutris/games/world-of-tanks-1700000000.yml"},
        {Layout::BottlesNative, ".local/share/bottles/bottles/Stuck/bottle.yml",
         ".local/share/bottles/bottles/Stuck", nullptr},
        {Layout::HeroicNative, ".config/heroic/GamesConfig/stuck.json", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const test::LayoutInfo info = test::layout_info(c.layout);
        SCOPED_TRACE(c.pipe);
        const std::string prefix = fresh(c.layout);
        if (c.stray_prefix)
            home.add_prefix(c.stray_prefix);
        if (c.unversioned)
            test::write_host_file(home.root() + "/" + c.unversioned,
                                  "game:\n  prefix: " + prefix + "\ngame_slug: world-of-tanks\n");
        const std::string pipe = home.root() + "/" + c.pipe;
        stdfs::remove(pipe);
        stdfs::create_directories(stdfs::path(pipe).parent_path());
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);

        std::atomic<bool> done{false};
        std::vector<managers::ManagedPrefix> found;
        std::thread reader([&] {
            found = managed_prefixes();
            done = true;
        });
        const bool in_time =
            test::wait_until([&] { return done.load(); }, std::chrono::seconds(10));
        if (!in_time) {
            ADD_FAILURE() << "the records' reader waits on the pipe";
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
        reader.join();

        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].prefix, prefix);
        EXPECT_EQ(found[0].owner, info.owner);
        EXPECT_EQ(found[0].flatpak, info.flatpak);
    }
}

}  // namespace
}  // namespace xybox
