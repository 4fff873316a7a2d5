// SPDX-License-Identifier: GPL-3.0-or-later
// xybox-server against a plain loopback HTTP exchange: the parameters, the catalogue's
// download links and plugin information, archives (HEAD, Range, real 7z/zip content), the
// tools data file of a content folder, and the test-mode recording and scripted answers that
// the client tests depend on.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "support/run_process.h"
#include "support/sample_site.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"

namespace xybox::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Value of a string member "key":"..." of a flat JSON text (enough for the server's answers).
std::string json_string(const std::string& json, const std::string& key) {
    // Builds the exact text `"key":"` with no space around the colon, so a member spelled with
    // spaces, or one whose value is a number or object, is not found and yields "<missing>".
    std::string marker = "\"" + key + "\":\"";
    size_t pos = json.find(marker);
    if (pos == std::string::npos)
        return "<missing>";
    pos += marker.size();
    std::string out;
    while (pos < json.size() && json[pos] != '"') {
        if (json[pos] == '\\' && pos + 1 < json.size())
            ++pos;
        out += json[pos++];
    }
    return out;
}

// Entry names of an archive held in memory, folders included (with their trailing "/").
std::set<std::string> archive_entries(const std::string& bytes) {
    // Entry names are UTF-8 in both formats; libarchive hands them over through the locale.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::set<std::string> names;
    // archive_read_free is the deleter, so the reader is released on every return, including the
    // early one after a failed open.
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    // Only 7z and zip are enabled; any other format fails to open and gives an empty set, which
    // then fails the comparing test instead of crashing it.
    archive_read_support_format_7zip(a.get());
    archive_read_support_format_zip(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return names;
    archive_entry* entry = nullptr;
    // Reading the next header skips the previous entry's data, so no content is extracted; the
    // loop ends at end of archive or on the first header that is not ARCHIVE_OK.
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        // The UTF-8 form can be null when libarchive cannot convert the stored name, so the raw
        // pathname is used then.
        const char* utf8 = archive_entry_pathname_utf8(entry);
        names.insert(utf8 != nullptr ? utf8 : archive_entry_pathname(entry));
    }
    return names;
}

// Path part of an absolute address on this server.
std::string local_target(const ServerFixture& server, const std::string& address) {
    // `rfind(prefix, 0) == 0` is a starts-with test: base_url() + "/uploads/pic/a.png" becomes
    // "/uploads/pic/a.png", while a relative path or a foreign address comes back unchanged.
    return address.rfind(server.base_url(), 0) == 0 ? address.substr(server.base_url().size())
                                                    : address;
}

TEST(ServerTest, ParametersNameReachableAddressesOfThisServer) {
    ServerFixture server;
    ASSERT_TRUE(server.running());
    HttpReply reply = server.get("/api/index.php?id=box");
    ASSERT_EQ(reply.status, 200);
    // base_url() has no trailing "/", so the other tests can append paths that begin with "/"
    // without doubling it.
    EXPECT_EQ(json_string(reply.body, "url"), server.base_url());  // no trailing "/"
    EXPECT_EQ(json_string(reply.body, "version"), "v1.0");
    EXPECT_NE(json_string(reply.body, "mod_version"), "<missing>");
    EXPECT_NE(json_string(reply.body, "Qqun"), "<missing>");
    // Checked as raw text because json_string only reads string members; this pins integer values
    // and the exact member order with no spaces.
    EXPECT_NE(reply.body.find("\"currency\":{\"gold\":10,\"silver\":400}"), std::string::npos);
    // The sample's tools content is published under its numbered name.
    EXPECT_EQ(json_string(reply.body, "dat"), server.base_url() + "/uploads/dat/xyBox_1.dat");

    HttpReply logo = server.get(local_target(server, json_string(reply.body, "pic")));
    EXPECT_EQ(logo.status, 200);
    // Checked by the first four bytes of the PNG signature rather than by Content-Type.
    EXPECT_EQ(logo.body.substr(0, 4), "\x89PNG");
    for (const char* key : {"home", "update_box"}) {
        std::string address = json_string(reply.body, key);
        // ASSERT rather than EXPECT: a foreign address would pass through local_target unchanged
        // and be requested as a path of this server.
        ASSERT_EQ(address.rfind(server.base_url() + "/", 0), 0u) << key << ": " << address;
        HttpReply page = server.get(local_target(server, address));
        EXPECT_EQ(page.status, 200) << key;
        EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos) << key;
    }
    // Only id=box names the parameters; any other id is 404.
    EXPECT_EQ(server.get("/api/index.php?id=other").status, 404);
}

TEST(ServerTest, CataloguePluginPagesLinkToDownloadsAnsweredWithLocation) {
    ServerFixture server;
    ASSERT_TRUE(server.running());
    HttpReply catalogue = server.get("/");
    ASSERT_EQ(catalogue.status, 200);
    EXPECT_NE(catalogue.body.find("/plugin/view.php?aid=101"), std::string::npos);

    // absolute_location picks whether the redirect's Location carries base_url() (aid 101) or is
    // the bare path (aid 102); both forms must be accepted by clients.
    struct Case {
        const char* aid;
        bool absolute_location;
        const char* file;
        const char* title;
        const char* version;
    };
    const Case cases[] = {
        {"101", true, "crosshair_1.2.7z", "精准准星", "1.2"},
        {"102", false, "damage_panel_3.0.1.zip", "伤害统计面板", "3.0.1"},
    };
    for (const auto& c : cases) {
        // Labels every failure inside the loop with the aid it came from.
        SCOPED_TRACE(c.aid);
        HttpReply page = server.get(std::string("/plugin/view.php?aid=") + c.aid);
        ASSERT_EQ(page.status, 200);
        std::string link =
            std::string("href=\"/plugin/download.php?aid=") + c.aid + "\" target=\"_blank\"";
        EXPECT_NE(page.body.find(link), std::string::npos);

        HttpReply link_reply = server.get(std::string("/plugin/download.php?aid=") + c.aid);
        // The redirect must not be followed: the 302 and its Location are the point of the check.
        EXPECT_EQ(link_reply.status, 302);
        std::string location = link_reply.header("Location");
        std::string expected_path = std::string("/uploads/plugins/") + c.file;
        EXPECT_EQ(location,
                  c.absolute_location ? server.base_url() + expected_path : expected_path);
        // HEAD on the redirect target shows the archive is really published, without fetching it.
        EXPECT_EQ(server.request("HEAD", expected_path).status, 200);

        HttpReply info = server.get(std::string("/api/?id=") + c.aid);
        ASSERT_EQ(info.status, 200);
        EXPECT_EQ(json_string(info.body, "title"), c.title);
        EXPECT_EQ(json_string(info.body, "version"), c.version);
        EXPECT_NE(json_string(info.body, "date"), "<missing>");
        HttpReply picture = server.get(local_target(server, json_string(info.body, "pic")));
        EXPECT_EQ(picture.status, 200);
        EXPECT_EQ(picture.body.substr(0, 4), "\x89PNG");
    }
    // Unknown aids give 404 from both the download link and the information endpoint.
    EXPECT_EQ(server.get("/plugin/download.php?aid=999").status, 404);
    EXPECT_EQ(server.get("/api/?id=999").status, 404);
}

TEST(ServerTest, ArchivesAnswerHeadAndRangeAndHoldThePluginFiles) {
    ServerFixture server;
    ASSERT_TRUE(server.running());
    struct Case {
        const char* path;
        std::set<std::string> files;
    };
    const Case cases[] = {
        {"/uploads/plugins/crosshair_1.2.7z",
         {"res_mods/1.0/gui/flash/crosshair_panel.xml",
          "res_mods/1.0/gui/maps/icons/crosshair/center.png"}},
        {"/uploads/plugins/damage_panel_3.0.1.zip",
         {"mods/1.0/xybox/damage_panel.wotmod", "mods/configs/damage_panel/config.json",
          "mods/configs/damage_panel/说明.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpReply head = server.request("HEAD", c.path);
        ASSERT_EQ(head.status, 200);
        // std::stoul throws on a missing or non-numeric header, which gtest reports as a failure
        // of this test.
        size_t size = std::stoul(head.header("Content-Length"));
        ASSERT_GT(size, 0u);
        EXPECT_TRUE(head.body.empty());

        // "bytes=0-" asks for everything from the start, so a 206 partial answer and a plain 200
        // both have to deliver exactly the HEAD size.
        HttpReply ranged = server.request("GET", c.path, {{"Range", "bytes=0-"}});
        EXPECT_TRUE(ranged.status == 200 || ranged.status == 206) << ranged.status;
        EXPECT_EQ(ranged.header("Content-Length"), std::to_string(size));
        EXPECT_EQ(ranged.body.size(), size);
        EXPECT_EQ(ranged.body, server.get(c.path).body);

        std::set<std::string> entries = archive_entries(ranged.body);
        // Only the listed files must be present; extra entries, such as folders, are allowed.
        for (const auto& file : c.files)
            EXPECT_TRUE(entries.count(file)) << file;
    }
    // Packing does not depend on when the server started: a second server publishes the
    // same bytes.
    ServerFixture other;
    ASSERT_TRUE(other.running());
    // Compares full bodies of the first archive across two separately started servers.
    EXPECT_EQ(other.get(cases[0].path).body, server.get(cases[0].path).body);
}

TEST(ServerTest, ContentFolderSetsParametersPluginsAndToolsData) {
    test::TempDir content;
    // Lines are `key = value`; tools_version 7 names the tools file xyBox_7.dat, and tools_format
    // selects 7z packing for it.
    content.write("site.conf",
                  "site_name = test site\nversion = v2.0\nqq_group = group\n"
                  "currency_gold = 2.5\ncurrency_silver = 400\ntools_version = 7\n"
                  "tools_format = 7z\n");
    // Plugin aid 5 with zip format and a relative location, so its Location is the bare
    // "/uploads/plugins/5.zip".
    test::write_sample_plugin(content.root(), "5",
                              {{"title", "A & B"}, {"format", "zip"}, {"location", "relative"}},
                              {{"mods/x.dat", "x"}});
    content.write("tools/engine_config.xml", "<engine_config/>");
    // Everything under tools/packs/yun is packed into one yun.dat, while engine_config.xml stays a
    // top-level entry; hence the two-name set below.
    content.write("tools/packs/yun/a/b.xml", "<b/>");
    content.write("tools/packs/yun/c.dds", "dds");

    ServerFixture server({.content_dir = content.root().string()});
    ASSERT_TRUE(server.running());
    HttpReply params = server.get("/api/index.php?id=box");
    EXPECT_EQ(json_string(params.body, "version"), "v2.0");
    // currency_gold 2.5 is published as the JSON string "2.5", unlike the integers of the default
    // site.
    EXPECT_NE(params.body.find("\"gold\":\"2.5\""), std::string::npos);  // not a plain integer
    std::string dat = json_string(params.body, "dat");
    EXPECT_EQ(dat, server.base_url() + "/uploads/dat/xyBox_7.dat");

    HttpReply tools = server.get(local_target(server, dat));
    ASSERT_EQ(tools.status, 200);
    EXPECT_EQ((archive_entries(tools.body)),
              (std::set<std::string>{"engine_config.xml", "yun.dat"}));

    HttpReply link = server.get("/plugin/download.php?aid=5");
    EXPECT_EQ(link.header("Location"), "/uploads/plugins/5.zip");
    // The zip carries an entry for the "mods/" folder as well as its file, so the set has exactly
    // two names.
    EXPECT_EQ(archive_entries(server.get("/uploads/plugins/5.zip").body),
              (std::set<std::string>{"mods/", "mods/x.dat"}));
    // The JSON title keeps "&" as it is, with no HTML escaping.
    EXPECT_EQ(json_string(server.get("/api/?id=5").body, "title"), "A & B");
    // A plugin without a picture gets an empty pic string, not a missing member.
    EXPECT_EQ(json_string(server.get("/api/?id=5").body, "pic"), "");
}

TEST(ServerTest, PublishingLeavesTheModeOfTheFolderItIsGiven) {
    test::TempDir dir;
    // The operator's folder keeps who may enter it (a 0750 folder of the front's group keeps
    // everyone else out); what the server makes inside is open to the front's reading.
    for (mode_t mode : {0700, 0750}) {
        SCOPED_TRACE(mode);
        const fs::path given = dir / ("given-" + std::to_string(mode));
        ASSERT_EQ(::mkdir(given.c_str(), mode), 0);
        // chmod after mkdir because the umask may have cleared bits of the requested mode, e.g.
        // umask 077 turns 0750 into 0700.
        ASSERT_EQ(::chmod(given.c_str(), mode), 0);
        ServerFixture server({.extra_args = {"--publish", given.string()}});
        ASSERT_TRUE(server.running());
        struct stat st {};
        ASSERT_EQ(::stat(given.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, mode);
        for (const char* made : {"uploads", "uploads/plugins", "uploads/pic", "uploads/dat"}) {
            ASSERT_EQ(::stat((given / made).c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
        }
        // The server has written plugin archives into the folder it was given.
        EXPECT_FALSE(fs::is_empty(given / "uploads/plugins"));
    }
    // A folder it makes itself is its own: open to the front like the rest.
    const fs::path made = dir / "made/here";
    ServerFixture server({.extra_args = {"--publish", made.string()}});
    ASSERT_TRUE(server.running());
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ServerTest, RecordsEachRequestAsItWasSent) {
    ServerFixture server;
    ASSERT_TRUE(server.running());
    // Lower, mixed and upper case names plus an empty value, to show names, case, order and empty
    // values survive recording.
    const HeaderList sent = {{"zeta", "1"}, {"Alpha", "two words"}, {"X-Mixed-CASE", ""}};
    // A percent-encoded query and a body with the bytes 0x01 and 0xff must be recorded byte for
    // byte.
    HttpReply echo = server.request("POST", "/__test/echo?q=%E4%B8%AD&x=1", sent, "a=1&b=\x01\xff");
    ASSERT_EQ(echo.status, 200);
    server.get("/api/index.php?id=box");

    auto log = server.requests();
    // Two entries: the echo request itself is logged, in arrival order before the parameters
    // request.
    ASSERT_EQ(log.size(), 2u);
    const auto& post = log[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/__test/echo?q=%E4%B8%AD&x=1");
    EXPECT_EQ(post.body, "a=1&b=\x01\xff");
    // The client's Host and Connection come first and Content-Length last, so the log keeps the
    // order the headers were sent in.
    EXPECT_EQ(post.header_names(), (std::vector<std::string>{"Host", "Connection", "zeta", "Alpha",
                                                             "X-Mixed-CASE", "Content-Length"}));
    // Lookup by name ignores case: "alpha" finds "Alpha".
    EXPECT_EQ(post.header("alpha"), "two words");
    // Forty characters are "POST " (5), the 28-character target and " HTTP/1" (7), stopping before
    // the minor version so either HTTP/1.0 or HTTP/1.1 passes.
    EXPECT_EQ(post.raw_head.substr(0, 40), "POST /__test/echo?q=%E4%B8%AD&x=1 HTTP/1");
    EXPECT_EQ(echo.body, post.raw_head + post.body);  // echo answers what arrived
    EXPECT_EQ(log[1].path(), "/api/index.php");
    EXPECT_EQ(log[1].query(), "id=box");

    // reset() empties the log, so later assertions see only their own requests.
    ASSERT_TRUE(server.reset());
    EXPECT_TRUE(server.requests().empty());
}

TEST(ServerTest, BehavioursScriptStatusBodyDelayAndTimes) {
    ServerFixture server;
    ASSERT_TRUE(server.running());
    // times 1 scripts just the next matching request; the following one gets the normal answer. A
    // path without a query also matched "?id=box".
    ASSERT_TRUE(server.behave({.path = "/api/index.php", .status = 404, .times = 1}));
    EXPECT_EQ(server.get("/api/index.php?id=box").status, 404);
    EXPECT_EQ(server.get("/api/index.php?id=box").status, 200);  // only the next one

    ASSERT_TRUE(server.behave({.path = "/api/index.php?id=box",
                               .body = std::string("{\"data\":{\"app\":{\"version\":\"V1.0\"}}}"),
                               .headers = {{"X-Scripted", "yes"}}}));
    for (int i = 0; i < 2; ++i) {  // times 0: every request
        HttpReply r = server.get("/api/index.php?id=box");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"data\":{\"app\":{\"version\":\"V1.0\"}}}");
        EXPECT_EQ(r.header("X-Scripted"), "yes");
    }
    // A scripted answer to a POST still records its body and leaves the connection usable.
    ASSERT_TRUE(server.behave({.path = "/member/login.php", .status = 500, .body = ""}));
    EXPECT_EQ(server.request("POST", "/member/login.php", {}, "user=a").status, 500);
    EXPECT_EQ(server.requests().back().body, "user=a");

    // Only a delay is scripted, so status and body stay the normal ones.
    ASSERT_TRUE(server.behave({.path = "/home.html", .delay_ms = 400}));
    auto start = Clock::now();
    EXPECT_EQ(server.get("/home.html").status, 200);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
}

TEST(ServerTest, ThrottledBodyTricklesAndSurvivesAClientThatHangsUp) {
    ServerFixture server;
    ASSERT_TRUE(server.running());
    const std::string path = "/uploads/plugins/damage_panel_3.0.1.zip";
    std::string whole = server.get(path).body;
    // More than 4000 bytes at 4000 bytes a second means the full throttled body takes over a
    // second.
    ASSERT_GT(whole.size(), 4000u);
    ASSERT_TRUE(server.behave({.path = path, .throttle_bytes_per_sec = 4000}));

    // A client that reads a little and leaves, as a cancelled download does.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(sock, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[256];
    auto start = Clock::now();
    ASSERT_GT(::recv(sock, buf, sizeof buf, 0), 0);
    // The throttle must trickle bytes out, not hold the reply until the whole body could be sent.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));  // first bytes come early
    ::close(sock);

    start = Clock::now();
    HttpReply slow = server.get(path);
    // After the hang-up the server still sends the whole, unchanged body to the next client and
    // keeps answering other paths.
    EXPECT_EQ(slow.body, whole);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));  // > 4000 bytes at 4000/s
    EXPECT_EQ(server.get("/api/?id=101").status, 200);
}

TEST(ServerTest, TestHelpersForCookiesRedirectsAndLongHeaderBlocks) {
    ServerFixture server;
    ASSERT_TRUE(server.running());
    EXPECT_EQ(server.get("/__test/cookie?name=a&value=b").header("Set-Cookie"), "a=b; Path=/");

    HttpReply redirect = server.get("/__test/redirect?to=/home.html&status=301");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Location"), "/home.html");
    EXPECT_FALSE(redirect.body.empty());

    HttpReply longer = server.get("/__test/headers?size=6000");
    // Counts the status line, and each header as name, ": ", value and CRLF; the closing blank
    // line is left out. Asking for 6000 must give between 6000 and 6600 bytes.
    size_t block = longer.status_line.size() + 2;
    for (const auto& [n, v] : longer.headers)
        block += n.size() + 2 + v.size() + 2;
    EXPECT_GE(block, 6000u);
    EXPECT_LT(block, 6600u);
}

TEST(ServerTest, RefusesTraversalAndBadRequestsAndStopsCleanly) {
    test::TempDir content;
    content.write("site.conf", "site_name = s\n");
    content.write("static/site.css", "body{}");
    // test_mode false makes the server behave as in production, without the __test endpoints.
    ServerFixture server({.content_dir = content.root().string(), .test_mode = false});
    ASSERT_TRUE(server.running());
    EXPECT_EQ(server.get("/static/site.css").body, "body{}");
    // Plain and percent-encoded "..", an encoded "/", a doubled slash and an escape from the root
    // must all fail to reach site.conf.
    for (const char* target :
         {"/static/../site.conf", "/static/%2E%2E/site.conf", "/static/.%2e/site.conf",
          "/uploads/pic/..%2Fsite.conf", "/uploads/plugins/../../site.conf", "/static//etc/passwd",
          "/../site.conf"}) {
        HttpReply r = server.get(target);
        EXPECT_TRUE(r.status == 404 || r.status == 400) << target << " " << r.status;
        // Whatever the status, site.conf's text must never appear in the answer.
        EXPECT_EQ(r.body.find("site_name"), std::string::npos) << target;
    }
    // A method of control bytes and a target of 0xff: any status but 200 passes.
    HttpReply garbage = server.request("\x01\x02 not http", "\xff");
    EXPECT_NE(garbage.status, 200);
    // Test endpoints exist only in test mode.
    EXPECT_EQ(server.get("/__test/requests").status, 404);
    EXPECT_EQ(server.get("/api/index.php?id=box").status, 200);
    // stop() shows the server shut down when asked, after all the bad requests above.
    EXPECT_TRUE(server.stop());
}

// A second server on a port that one already serves is refused, instead of sharing it and
// answering half the requests with another site.
TEST(ServerTest, ASecondServerCannotTakeAServedPort) {
    ServerFixture first;
    ASSERT_TRUE(first.running());
    // Same host and port as the running fixture; the second process must exit with 1 and report
    // "cannot bind" on stderr, while the first keeps answering.
    auto second = run_process(
        {XYBOX_SERVER_BIN, "--host", "127.0.0.1", "--port", std::to_string(first.port())});
    EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("cannot bind"), std::string::npos) << second.err;
    EXPECT_EQ(first.get("/api/index.php?id=box").status, 200);
}

}  // namespace
}  // namespace xybox::test
