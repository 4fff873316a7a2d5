// SPDX-License-Identifier: GPL-3.0-or-later
// The plugin commands of xybox-cli as a user runs them: install from the catalogue, list,
// uninstall and clear everything, against xybox-server and a throw-away Wine prefix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "integration/cli_fixture.h"
#include "support/run_process.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "unit/plugins/plugin_test_support.h"

// Uninstalling first looks for a running WorldOfTanks.exe: these tests never run beside one that
// starts a stand-in client (the build gives such files one lock).
namespace xybox {
namespace {

class PluginCli : public test::CliTest {
  protected:
    test::ProcessResult install(const std::string& aid) {
        return cli({"install", server_->url("/plugin/view.php?aid=" + aid),
                    server_->url("/plugin/download.php?aid=" + aid)});
    }
    std::vector<std::string> entries(const std::string& sub) {
        return test::entries_of(prefix.host(std::string(kGame) + "\\" + sub));
    }
};

TEST_F(PluginCli, InstallListUninstallAndClearAll) {
    auto first = install("101");
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    // Progress lines as the window changes, then the box's message; nothing else.
    std::istringstream lines(first.out);
    std::string line;
    std::vector<std::string> other;
    bool progress = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("progress: "))
            progress = true;
        else
            other.push_back(line);
    }
    EXPECT_TRUE(progress) << first.out;
    EXPECT_EQ(other, std::vector<std::string>{"information: 安装完毕！"}) << first.out;

    EXPECT_EQ(install("102").exit_code, 0);
    auto listed = cli({"list"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out,
              "101\t精准准星\t1.2\t2024-05-20\t2\n"
              "102\t伤害统计面板\t3.0.1\t2024-04-02\t3\n");
    EXPECT_TRUE(prefix.exists(std::string(kGame) + "\\mods\\configs\\damage_panel\\说明.txt"));

    auto removed = cli({"uninstall", "101"});
    EXPECT_EQ(removed.exit_code, 0) << removed.out;
    EXPECT_FALSE(
        prefix.exists(std::string(kGame) + "\\res_mods\\1.0\\gui\\flash\\crosshair_panel.xml"));
    EXPECT_EQ(cli({"list"}).out, "102\t伤害统计面板\t3.0.1\t2024-04-02\t3\n");
    EXPECT_EQ(cli({"uninstall", "101"}).exit_code, 1) << "no longer installed";

    // Without --yes nobody consents to the question, and nothing is cleared.
    auto declined = cli({"clear-all"});
    EXPECT_EQ(declined.exit_code, 3) << "cancelled";
    EXPECT_EQ(cli({"list"}).out, "102\t伤害统计面板\t3.0.1\t2024-04-02\t3\n");

    auto cleared = cli({"--yes", "clear-all"});
    EXPECT_EQ(cleared.exit_code, 0) << cleared.out;
    EXPECT_NE(cleared.out.find("information: 全部插件清空完成！\n"), std::string::npos);
    EXPECT_EQ(cli({"list"}).out, "");
    EXPECT_EQ(entries("res_mods"), std::vector<std::string>{"1.10.0.4"});
    EXPECT_EQ(entries("mods"), std::vector<std::string>{"1.10.0.4"});
    EXPECT_TRUE(entries("mods\\1.10.0.4").empty());
    EXPECT_FALSE(prefix.exists(std::string(kGame) + "\\res_xyBox\\ModList.xml"));
}

// Scripts tell the outcomes apart by the exit status alone, as --help lists them.
TEST_F(PluginCli, EachExitStatusMeansOneOutcome) {
    ASSERT_EQ(install("101").exit_code, 0);
    const std::string lock = prefix.host(std::string(kGame) + "\\res_xyBox\\xybox.lock");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool folder_held;  // another process holds the game folder's lock meanwhile
        int status;
    };
    const Case cases[] = {
        {"bad usage", {"uninstall"}, false, 2},
        {"refused: no plugin has the ID", {"--yes", "uninstall", "999"}, false, 1},
        {"cancelled: nobody there to consent", {"clear-all"}, false, 3},
        {"busy: uninstall", {"--yes", "uninstall", "101"}, true, 4},
        {"busy: clear all", {"--yes", "clear-all"}, true, 4},
        {"done", {"--yes", "uninstall", "101"}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = -1;
        if (c.folder_held) {
            fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        }
        const test::ProcessResult r = cli(c.args);
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    }
    EXPECT_EQ(cli({"list"}).out, "");
}

TEST_F(PluginCli, AFailedInstallExitsWithOneAndSaysWhy) {
    ASSERT_TRUE(server_->behave({.path = "/uploads/plugins/crosshair_1.2.7z",
                                 .method = "GET",
                                 .status = 503,
                                 .body = "busy"}));
    auto failed = install("101");
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.out.find("information: 下载失败，请重试！\n"), std::string::npos)
        << failed.out;
    EXPECT_EQ(cli({"list"}).out, "");

    // A link off the box server's site is never downloaded.
    ASSERT_TRUE(server_->reset());
    auto off_site = cli({"install", server_->url("/plugin/view.php?aid=101"),
                         "http://example.invalid/plugin/download.php?aid=101"});
    EXPECT_EQ(off_site.exit_code, 1);
    EXPECT_NE(off_site.out.find("information: the page and the link must be on the box server's"),
              std::string::npos)
        << off_site.out;
    for (const auto& r : server_->requests())
        EXPECT_EQ(r.path().find("/plugin/"), std::string::npos) << r.target;
}

}  // namespace
}  // namespace xybox
