// SPDX-License-Identifier: GPL-3.0-or-later
// The start-up's parameter fetch against the real server: what reaches the window, when the box
// refuses to run, and what `xybox-cli config` prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "app/box_startup.h"
#include "app/forms.h"
#include "net/box_config.h"
#include "support/fake_ui.h"
#include "support/run_process.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "support/wait.h"
#include "util/shutdown.h"

namespace xybox {
namespace {

// A text as a JSON string's content: backslashes and quotes escaped.
std::string json_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Only backslash and double quote are escaped, so a Windows path such as C:\x becomes
        // C:\\x and reads back as the same text; control characters pass through unchanged.
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// Builds a body for /api/index.php with code 0. The site, home and update addresses go through
// json_text, but version and qq are inserted raw. The picture and data fields are left empty. The
// empty default update address is what leads the version tests to expect "更新地址为空！".
std::string parameters(const std::string& version, const std::string& qq,
                       const std::string& update = "",
                       const std::string& site = "http://site.example",
                       const std::string& home = "http://home.example") {
    return R"({"code":0,"data":{"app":{"url":")" + json_text(site) + R"(","version":")" + version +
           R"(","mod_version":"2024.1","pic":"","dat":"","home":")" + json_text(home) +
           R"(","update_box":")" + json_text(update) + R"(","Qqun":")" + qq +
           R"("},"currency":{}}})";
}

// Each test gets its own prefix, server and fake UI, and the fetch is pointed at that server. Fake
// xdg-open and wine scripts are put first on PATH, so anything the box opens or runs is noted in
// opened.log and never reaches the desktop.
class BoxConfigFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        reset_box_config_for_tests();
        set_box_server(server.base_url());
        // The desktop's browser stands in as a script that notes what it was asked to open.
        bin = std::filesystem::path(prefix.root()) / "bin";
        std::filesystem::create_directories(bin);
        // The script appends all of its arguments as one line, so the log can be compared as a
        // string of newline-ended lines in the order they were opened.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >> \"" << opened_log() << "\"\n";
        // owner_all includes the execute bit; without it the PATH lookup could not run the script.
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        // Wine too, for a program path that would be run instead of opened.
        std::ofstream(bin / "wine")
            << "#!/bin/sh\necho \"wine $@\" >> \"" << opened_log() << "\"\n";
        std::filesystem::permissions(bin / "wine", std::filesystem::perms::owner_all);
        old_path = std::getenv("PATH");
        // The fake bin folder is prepended so its xdg-open wins over any real one later on PATH.
        setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        // WINE is remembered only when it was set, so TearDown can tell restoring a value apart
        // from unsetting it.
        if (const char* wine = std::getenv("WINE"))
            old_wine = wine;
        setenv("WINE", (bin / "wine").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        if (old_wine)
            setenv("WINE", old_wine->c_str(), 1);
        else
            unsetenv("WINE");
    }

    std::string opened_log() const { return prefix.root() + "/opened.log"; }
    // If nothing has been opened yet the log does not exist, the stream fails, and this returns an
    // empty string.
    std::string opened() const {
        std::ifstream in(opened_log());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces the server's behaviour with a single answer for the parameter address, so each case
    // of a loop sees only its own body.
    void answer_parameters(const std::string& body) {
        ASSERT_TRUE(server.reset());
        test::Behaviour b;
        b.path = "/api/index.php";
        b.body = body;
        ASSERT_TRUE(server.behave(b));
    }
    bool fetch() {
        // The callback runs when start-up finishes, so finished stays 0 whenever the box refuses
        // to run.
        return fetch_box_config([this] { ++finished; });
    }

    test::TempPrefix prefix;
    test::ServerFixture server;
    test::FakeUi fake{forms::all()};
    std::filesystem::path bin;
    std::string old_path;
    std::optional<std::string> old_wine;
    int finished = 0;
};

// No behaviour is set here, so the values checked below are those of the server's own parameter
// answer.
TEST_F(BoxConfigFetch, AcceptedParametersFillTheWindowAndFinishStartup) {
    ASSERT_TRUE(fetch());
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(fake.quit_requested());
    EXPECT_TRUE(fake.messages().empty());

    BoxConfig c = box_config();
    EXPECT_EQ(c.site_url, server.base_url());
    EXPECT_EQ(c.mod_version, "2024.06.01");
    EXPECT_EQ(c.home_url, server.base_url() + "/home.html");
    EXPECT_EQ(fake.address("main", forms::kCatalogueBrowser), c.site_url);
    EXPECT_EQ(fake.address("main", forms::kHomeBrowser), c.home_url);
    EXPECT_EQ(fake.text("main", "透明标签_插件版本号"), "插件版本号：2024.06.01");

    // logo_url is an absolute address on the server; removing the base URL's length leaves the
    // path to fetch the logo directly and compare it with the picture the window got.
    auto logo = server.get(c.logo_url.substr(server.base_url().size()));
    ASSERT_EQ(logo.status, 200);
    EXPECT_EQ(ui::to_text(fake.get("main", "图片框1", ui::Prop::Picture)), logo.body);

    // One GET of the parameter address, then the logo.
    auto seen = server.requests();
    // Only the first two requests are checked; the parameter request must come first and carry
    // id=box.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/index.php?id=box");
}

TEST_F(BoxConfigFetch, ServerErrorsEndTheProgramWithTheStatus) {
    test::Behaviour b;
    b.path = "/api/index.php";
    b.status = 404;
    ASSERT_TRUE(server.behave(b));
    EXPECT_FALSE(fetch());
    EXPECT_EQ(fake.message_texts(),
              std::vector<std::string>{"获取盒子参数信息失败，错误代码：404"});
    EXPECT_TRUE(fake.quit_requested());
    EXPECT_EQ(finished, 0);

    // Nobody listens on the port any more: no answer reads as status 0.
    test::FakeUi again{forms::all()};
    // With the server stopped there is no HTTP answer at all, which the message reports as code 0.
    server.stop();
    EXPECT_FALSE(fetch());
    EXPECT_EQ(again.message_texts(), std::vector<std::string>{"获取盒子参数信息失败，错误代码：0"});
}

TEST_F(BoxConfigFetch, AnyOtherVersionTextSendsTheUserToTheDownloadPage) {
    struct Case {
        std::string body;
        std::vector<std::string> messages;
        std::string opened;
    } cases[] = {
        {parameters("v1.0 ", "", "http://example.invalid/new"),
         {"检测到新的版本，点击跳转下载地址！"},
         "http://example.invalid/new\n"},
        {parameters("V1.0", ""), {"检测到新的版本，点击跳转下载地址！", "更新地址为空！"}, ""},
        {"not json", {"检测到新的版本，点击跳转下载地址！", "更新地址为空！"}, ""},
    };
    // The browser is started detached, so "nothing opened" cannot be seen at once: each case is
    // followed by one that opens a known address, and the notes must hold the case's address (if
    // any) and then that one, nothing else.
    const std::string marker = "http://example.invalid/after";
    std::string expected;
    // This waits until the log is at least as long as the expected text and then returns it. An
    // extra or wrong note makes the equality fail, and a timeout after 10 seconds returns whatever
    // was noted.
    auto wait_for_note = [&](const std::string& note) {
        test::wait_until([&] { return opened().size() >= note.size(); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(100));
        return opened();
    };
    for (const auto& c : cases) {
        test::FakeUi ui{forms::all()};
        answer_parameters(c.body);
        EXPECT_FALSE(fetch()) << c.body;
        EXPECT_EQ(ui.message_texts(), c.messages) << c.body;
        EXPECT_TRUE(ui.quit_requested());
        // The log is never cleared, so expected accumulates across cases in the same order as the
        // notes.
        expected += c.opened;
        EXPECT_EQ(wait_for_note(expected), expected) << c.body;

        test::FakeUi after{forms::all()};
        // v9.9 with a web address always opens marker, which proves that everything started before
        // it has had time to note itself.
        answer_parameters(parameters("v9.9", "", marker));
        EXPECT_FALSE(fetch());
        expected += marker + "\n";
        EXPECT_EQ(wait_for_note(expected), expected) << "after " << c.body;
    }
    EXPECT_EQ(finished, 0);
}

TEST_F(BoxConfigFetch, OnlyAWebAddressIsOpenedAsTheUpdatePage) {
    // The files really exist under the prefix, so refusing these paths cannot come from a missing
    // file. The wine script would note any attempt to run them.
    prefix.write("C:\\Games\\x\\update.exe", "MZ");
    prefix.write("C:\\Games\\x\\update.cmd", "@echo off");
    struct Case {
        std::string update;
        bool opened;
    } cases[] = {
        {"C:\\Games\\x\\update.exe", false},
        {"c:\\games\\x\\UPDATE.CMD", false},
        {prefix.host("C:\\Games\\x\\update.exe"), false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://files.example/share/update.exe", false},
        {"ftp://files.example/update.zip", false},
        {"https://", false},
        {"https://box.example/new", true},
        {"HTTP://box.example/new?v=2#top", true},
    };
    std::string expected;
    for (const auto& c : cases) {
        test::FakeUi ui{forms::all()};
        answer_parameters(parameters("v2.0", "", c.update));
        EXPECT_FALSE(fetch()) << c.update;
        std::vector<std::string> messages{"检测到新的版本，点击跳转下载地址！"};
        if (!c.opened)
            messages.push_back("更新地址为空！");
        EXPECT_EQ(ui.message_texts(), messages) << c.update;
        EXPECT_TRUE(ui.quit_requested());
        // Only the addresses that were opened are expected in the log, each noted once and in
        // order.
        if (c.opened)
            expected += c.update + "\n";
    }
    // The openers run detached: wait for the notes of the addresses that were opened. Anything
    // else started on the way would have noted itself as well.
    test::wait_until([&] { return opened() == expected; }, std::chrono::seconds(5),
                     std::chrono::milliseconds(100));
    EXPECT_EQ(opened(), expected);
}

TEST_F(BoxConfigFetch, BrowsersAreOnlySentToWebPages) {
    struct Case {
        std::string site, home;
        std::string catalogue_shown, home_shown;
    } cases[] = {
        {"http://site.example", "https://home.example/a", "http://site.example",
         "https://home.example/a"},
        {"file:///etc", "file:///etc/passwd", "", ""},
        {"javascript:alert(1)", "C:\\Games\\x\\page.html", "", ""},
    };
    for (const auto& c : cases) {
        test::FakeUi ui{forms::all()};
        answer_parameters(parameters("v1.0", "", "", c.site, c.home));
        ASSERT_TRUE(fetch()) << c.site;
        EXPECT_EQ(ui.address("main", forms::kCatalogueBrowser), c.catalogue_shown);
        EXPECT_EQ(ui.address("main", forms::kHomeBrowser), c.home_shown);
        // The home button shows the same address again; the site stays the requests' base.
        EXPECT_EQ(box_config().home_url, c.home_shown);
        EXPECT_EQ(box_config().site_url, c.site);
    }
}

TEST_F(BoxConfigFetch, ChatGroupLabelFollowsItsParts) {
    struct Case {
        std::string qq;
        bool visible;
        std::string text;
        bool underlined;
    } cases[] = {
        {"群号 736182945", true, "群号 736182945", false},
        {"交流群|http://q.example", true, "交流群", true},
        {"a|b|c", true, "QQ交流群", false},
        {"", false, "QQ交流群", false},
    };
    for (const auto& c : cases) {
        test::FakeUi ui{forms::all()};
        answer_parameters(parameters("v1.0", c.qq));
        ASSERT_TRUE(fetch()) << c.qq;
        EXPECT_EQ(ui.visible("main", "透明标签_下方QQ群"), c.visible) << c.qq;
        EXPECT_EQ(ui.text("main", "透明标签_下方QQ群"), c.text) << c.qq;
        EXPECT_EQ(ui::to_bool(ui.get("main", "透明标签_下方QQ群", ui::Prop::Underline)),
                  c.underlined)
            << c.qq;
    }
}

TEST_F(BoxConfigFetch, CliPrintsTheFieldsOrTheRefusal) {
    std::string program_dir = prefix.root() + "/box";
    auto run = [&] {
        // The CLI runs in its own process with the prefix's environment, against the same server
        // and its default parameter answer.
        return test::run_process(
            {XYBOX_CLI_BIN, "--server", server.base_url(), "--program-dir", program_dir, "config"},
            prefix.environment());
    };
    auto ok = run();
    EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
    // Fields are printed as key=value lines; the chat group value keeps its "|" form unsplit.
    EXPECT_NE(ok.out.find("site_url=" + server.base_url() + "\n"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("mod_version=2024.06.01\n"), std::string::npos);
    EXPECT_NE(ok.out.find("qq_group_parts=QQ交流群：736182945|https://example.invalid/qqun\n"),
              std::string::npos);

    test::Behaviour b;
    b.path = "/api/index.php";
    b.status = 404;
    ASSERT_TRUE(server.behave(b));
    auto refused = run();
    EXPECT_EQ(refused.exit_code, 1);
    // The refusal goes to stdout with an "information: " prefix and exit code 1.
    EXPECT_EQ(refused.out, "information: 获取盒子参数信息失败，错误代码：404\n");
}

// Closing the window stops the request that waits on a silent server; the fetch then says
// nothing: a failure message would be a modal box that keeps the closing program alive. (Last in
// this file: a shutdown cannot be taken back in a process.)
TEST_F(BoxConfigFetch, AFetchStoppedByClosingTheWindowShowsNoMessage) {
    test::Behaviour b;
    b.path = "/api/index.php";
    // A 120-second delay keeps the request pending long after the shutdown below.
    b.delay_ms = 120000;
    ASSERT_TRUE(server.behave(b));
    auto fetching = std::async(std::launch::async, [this] { return fetch(); });
    // The shutdown is requested only once the server has recorded the request, so it stops a
    // request already in flight rather than one not yet sent.
    ASSERT_TRUE(test::wait_until(
        [&] {
            for (const auto& r : server.requests())
                if (r.path() == "/api/index.php")
                    return true;
            return false;
        },
        std::chrono::seconds(30)));
    request_shutdown();
    // A 10-second bound, far below the server's delay, shows that the request was cut off and did
    // not run to its end.
    ASSERT_EQ(fetching.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(fetching.get());
    // The streamed front() is evaluated only when the check fails, which means the list is not
    // empty and front() is valid.
    EXPECT_TRUE(fake.message_texts().empty()) << fake.message_texts().front();
    EXPECT_EQ(finished, 0);
}

}  // namespace
}  // namespace xybox
