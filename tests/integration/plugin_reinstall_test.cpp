// SPDX-License-Identifier: GPL-3.0-or-later
// Installing plugins again from the catalogue link they came from, as a user runs it:
// `xybox-cli reinstall ID` and `xybox-cli update` against xybox-server, whose plugin information
// is scripted to offer another version than the one installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "integration/cli_fixture.h"
#include "support/run_process.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"

namespace xybox {
namespace {

constexpr const char* kNoSource =
    "information: 无法重装：未记录该插件的下载地址，请从插件页重新安装。\n";
constexpr const char* kQuestion = "question: 这个插件您已经安装过了！您是否重复安装？\n";

class PluginReinstall : public test::CliTest {
  protected:
    void SetUp() override {
        test::CliTest::SetUp();
        // The sample plugins lie in res_mods\1.0 of a 1.10.0.4 game: the player has answered the
        // question about moving them to the game's version folder, so a command answered with
        // --yes does the reinstall and nothing else.
        std::ofstream(program_dir + "/config.ini", std::ios::app)
            << "[Plugins]\r\nMigratedVersion=1.10.0.4\r\n";
    }

    // Installs the sample plugin while the server's information names `version` for it, so
    // that afterwards the sample's own version is another one.
    void install_as(const std::string& aid, const std::string& version) {
        ASSERT_TRUE(
            server_->behave({.path = "/api/?id=" + aid,
                             .body = R"({"title":"t)" + aid +
                                     R"(","pic":"","date":"d","version":")" + version + R"("})"}));
        auto run = cli({"install", server_->url("/plugin/view.php?aid=" + aid),
                        server_->url("/plugin/download.php?aid=" + aid)});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        ASSERT_TRUE(server_->reset());
    }
    std::string game(std::string_view rel) const {
        return std::string(kGame) + "\\" + std::string(rel);
    }
    std::string sources() const { return prefix.read(game("res_xyBox\\sources.ini")); }

    // Every file of the plugin folders, the registry and the backups, with its bytes.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const char* sub : {"res_mods", "mods", "res_xyBox\\backup"}) {
            const std::filesystem::path root = prefix.host(game(sub));
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
                 it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_regular_file())
                    continue;
                std::ifstream in(it->path(), std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                out[it->path().lexically_relative(root.parent_path()).string()] = bytes.str();
            }
        }
        out["ModList.xml"] = prefix.read(game("res_xyBox\\ModList.xml"));
        return out;
    }
    size_t archive_requests() const {
        size_t n = 0;
        for (const auto& r : server_->requests())
            n += r.path().starts_with("/uploads/plugins/") && r.method == "GET";
        return n;
    }
};

TEST_F(PluginReinstall, UpdateInstallsTheCatalogueVersionOfEveryOutOfDatePlugin) {
    ASSERT_NO_FATAL_FAILURE(install_as("101", "1.1"));
    ASSERT_NO_FATAL_FAILURE(install_as("102", "3.0.1"));  // the sample's own: up to date
    ASSERT_NO_FATAL_FAILURE(install_as("103", "0.8"));
    // 103 was installed by a box that did not remember where from.
    std::string kept = sources();
    const size_t at = kept.find("[103]");
    ASSERT_NE(at, std::string::npos) << kept;
    kept.erase(at);
    prefix.write(game("res_xyBox\\sources.ini"), kept);
    ASSERT_EQ(cli({"updates"}).out, "101\t1.1\t1.2\n103\t0.8\t0.9\n");

    auto run = cli({"--yes", "update"});
    // One plugin could not be updated: the run says so and fails, after doing the others.
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(kQuestion), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("information: 安装完毕！\nupdated\t101\t1.1\t1.2\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(std::string(kNoSource) + "failed\t103\t0.8\t0.9\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("\t102\t"), std::string::npos) << run.out;

    // 101 is the catalogue's now, its files in place; nothing else changed.
    EXPECT_EQ(cli({"updates"}).out, "103\t0.8\t0.9\n");
    const std::string listed = cli({"list"}).out;
    EXPECT_NE(listed.find("101\t精准准星\t1.2\t2024-05-20\t2\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("102\tt102\t3.0.1\td\t3\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("103\tt103\t0.8\td\t"), std::string::npos) << listed;
    EXPECT_TRUE(prefix.exists(game("res_mods\\1.0\\gui\\flash\\crosshair_panel.xml")));

    // With everything current there is nothing to do, and that is no failure.
    ASSERT_EQ(cli({"--yes", "uninstall", "103"}).exit_code, 0);
    ASSERT_TRUE(server_->reset());
    auto current = cli({"--yes", "update"});
    EXPECT_EQ(current.exit_code, 0) << current.out << current.err;
    EXPECT_EQ(current.out, "every plugin is up to date\n");
    EXPECT_EQ(archive_requests(), 0u);
}

TEST_F(PluginReinstall, AFailedDownloadLeavesTheOldCopyAndItsFilesUntouched) {
    // An install that never committed leaves no source behind.
    ASSERT_TRUE(server_->behave({.path = "/uploads/plugins/crosshair_1.2.7z",
                                 .method = "GET",
                                 .status = 503,
                                 .body = "busy"}));
    ASSERT_EQ(cli({"install", server_->url("/plugin/view.php?aid=101"),
                   server_->url("/plugin/download.php?aid=101")})
                  .exit_code,
              1);
    EXPECT_EQ(sources().find("[101]"), std::string::npos) << sources();
    ASSERT_TRUE(server_->reset());

    // A player's file that the plugin replaces, kept in the backup stack.
    prefix.write(game("res_mods\\1.0\\gui\\flash\\crosshair_panel.xml"), "player's own");
    ASSERT_NO_FATAL_FAILURE(install_as("101", "1.1"));
    const std::map<std::string, std::string> before = snapshot();
    ASSERT_EQ(before.count("backup/101/res_mods/1.0/gui/flash/crosshair_panel.xml"), 1u);

    // Nobody answers the question: nothing is downloaded.
    auto declined = cli({"reinstall", "101"});
    EXPECT_EQ(declined.exit_code, 3);
    EXPECT_EQ(declined.out, kQuestion);
    EXPECT_EQ(archive_requests(), 0u);

    ASSERT_TRUE(server_->behave({.path = "/uploads/plugins/crosshair_1.2.7z",
                                 .method = "GET",
                                 .status = 503,
                                 .body = "busy"}));
    auto failed = cli({"--yes", "reinstall", "101"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.out.find("information: 下载失败，请重试！\n"), std::string::npos)
        << failed.out;
    EXPECT_GE(archive_requests(), 1u);
    EXPECT_EQ(snapshot(), before);

    // The same command once the server delivers.
    ASSERT_TRUE(server_->reset());
    auto done = cli({"--yes", "reinstall", "101"});
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    EXPECT_EQ(cli({"list"}).out, "101\t精准准星\t1.2\t2024-05-20\t2\n");
    EXPECT_NE(sources().find("[101]"), std::string::npos) << sources();

    // Uninstalling puts the player's file back and forgets where the plugin came from.
    ASSERT_EQ(cli({"--yes", "uninstall", "101"}).exit_code, 0);
    EXPECT_EQ(prefix.read(game("res_mods\\1.0\\gui\\flash\\crosshair_panel.xml")), "player's own");
    EXPECT_EQ(sources().find("[101]"), std::string::npos) << sources();
    auto gone = cli({"--yes", "reinstall", "101"});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.out, "information: no installed plugin has the ID 101\n");
}

}  // namespace
}  // namespace xybox
