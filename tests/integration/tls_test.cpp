// SPDX-License-Identifier: GPL-3.0-or-later
// Certificates of https addresses, against a TLS server made on the spot (openssl s_server on
// loopback) with a certificate authority of the test's own: every request and download checks
// the peer and the host name; the box server's own authority is trusted through --cacert or
// "[Net] CAFile=" of config.ini, and through nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "net/web_request.h"
#include "net/winhttp_request.h"
#include "platform/http.h"
#include "plugins/pages/download.h"
#include "plugins/pages/install_request.h"
#include "support/run_process.h"
#include "support/temp_prefix.h"
#include "support/tls_server.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kPayload = "served over tls\n";
constexpr int kDownloadNumber = 7;

void write_host(const stdfs::path& path, const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class Tls : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok());
        root = prefix.root() + "/www";
        write_host(stdfs::path(root) / "data.bin", kPayload);
        prefix.make_dirs("C:\\box");
    }
    void TearDown() override { http::set_ca_file(""); }

    test::TempPrefix prefix;
    test::TestCertificates certs;
    std::string root;
};

TEST_F(Tls, EveryRequestAndDownloadChecksPeerAndHost) {
    const auto good = certs.issue("good", "IP:127.0.0.1");
    const auto wrong_host = certs.issue("wrong-host", "DNS:elsewhere.example");
    const auto self_signed = certs.issue("self-signed", "IP:127.0.0.1", true);
    struct Case {
        const char* what;
        const test::TestCertificates::Pair& pair;
        bool trust_test_authority;
        bool accepted;
    } cases[] = {
        {"signed by the trusted authority", good, true, true},
        {"an authority the system does not know", good, false, false},
        {"issued for another host", wrong_host, true, false},
        {"self-signed", self_signed, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        http::set_ca_file(c.trust_test_authority ? certs.ca_file() : "");
        test::TlsServer server(c.pair, root);
        ASSERT_TRUE(server.running());
        const std::string address = server.url("/data.bin");

        WebRequest web{.url = address};
        EXPECT_EQ(web_request(web), c.accepted ? kPayload : "");

        WinHttpRequest object{.url = address};
        EXPECT_EQ(winhttp_request(object), c.accepted ? kPayload : "");
        EXPECT_EQ(object.status_out, c.accepted ? 200 : 0);

        // Pictures are fetched into a file of their own, archives by the background download.
        const std::string picture = "C:\\box\\" + std::to_string(n) + ".png";
        EXPECT_EQ(download_to_file(address, picture), c.accepted);
        EXPECT_EQ(prefix.read(picture), c.accepted ? kPayload : "");

        const std::string archive = picture + ".7z";
        DownloadReport last;
        ASSERT_EQ(
            start_download(
                address, archive, [&](const DownloadReport& r) { last = r; }, kDownloadNumber),
            1);
        ASSERT_TRUE(wait_for_download(kDownloadNumber, 30000));
        EXPECT_EQ(last.kind, c.accepted ? kDownloadFinished : kDownloadFailed);
        EXPECT_EQ(prefix.read(archive), c.accepted ? kPayload : "");
    }
}

TEST_F(Tls, CliTrustsTheServersAuthorityOnlyWhenTold) {
    const auto good = certs.issue("box-server", "IP:127.0.0.1");
    test::TlsServer server(good, root);
    ASSERT_TRUE(server.running());
    const std::string site = server.url("");
    write_host(stdfs::path(root) / "api" / "index.php?id=box",
               R"({"data":{"app":{"url":")" + site + R"(","version":"v1.0","mod_version":"7"}}})");

    const std::string program_dir = prefix.root() + "/box";
    auto cli = [&](std::vector<std::string> options, const std::string& command) {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--server", site, "--program-dir",
                                      program_dir};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(command);
        return test::run_process(argv, prefix.environment());
    };

    // Unchecked is not on offer: without the authority the server's answer never counts.
    auto refused = cli({}, "config");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "information: 获取盒子参数信息失败，错误代码：0\n");

    // Nor is it what a file that cannot be read leads to: secure requests fail, and the user is
    // told why.
    auto unreadable = cli({"--cacert", certs.dir() + "/missing.pem"}, "config");
    EXPECT_EQ(unreadable.exit_code, 1);
    EXPECT_EQ(unreadable.out, "information: 获取盒子参数信息失败，错误代码：0\n");
    EXPECT_NE(unreadable.err.find("cannot read the certificate authority file"), std::string::npos)
        << unreadable.err;

    auto by_option = cli({"--cacert", certs.ca_file()}, "config");
    EXPECT_EQ(by_option.exit_code, 0) << by_option.out << by_option.err;
    EXPECT_NE(by_option.out.find("site_url=" + site + "\n"), std::string::npos) << by_option.out;

    // The setting lives in a section of its own beside the game folder's; each reader takes
    // its own.
    prefix.write("D:\\Games\\WOT\\version.xml",
                 "<?xml version=\"1.0\"?>\n<version.xml>\n"
                 "\t<version> v.1.10.0.4 #1234</version>\n</version.xml>\n");
    auto set = test::run_process(
        {XYBOX_CLI_BIN, "--program-dir", program_dir, "game-folder", "D:\\Games\\WOT"},
        prefix.environment());
    ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
    std::ofstream(program_dir + "/config.ini", std::ios::app)
        << "\r\n[Net]\r\nCAFile=" << certs.ca_file() << "\r\n";

    auto by_setting = cli({}, "config");
    EXPECT_EQ(by_setting.exit_code, 0) << by_setting.out << by_setting.err;
    EXPECT_NE(by_setting.out.find("mod_version=7\n"), std::string::npos) << by_setting.out;
    auto folder = cli({}, "game-folder");
    EXPECT_EQ(folder.exit_code, 0);
    EXPECT_EQ(folder.out, set.out);

    // The setting names one authority; a server certified by none the box trusts stays refused.
    const auto self_signed = certs.issue("stranger", "IP:127.0.0.1", true);
    test::TlsServer stranger(self_signed, root);
    ASSERT_TRUE(stranger.running());
    auto strange = test::run_process(
        {XYBOX_CLI_BIN, "--server", stranger.url(""), "--program-dir", program_dir, "config"},
        prefix.environment());
    EXPECT_EQ(strange.exit_code, 1);
    EXPECT_EQ(strange.out, "information: 获取盒子参数信息失败，错误代码：0\n");
}

}  // namespace
}  // namespace xybox
