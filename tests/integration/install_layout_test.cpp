// SPDX-License-Identifier: GPL-3.0-or-later
// Where the installed programs take their data from and where they write: the server's sample
// content only from a folder nobody else can change, the box's files never beside the binary
// (not even as root) unless the copy is portable, and the box server from the command line or
// config.ini.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;

// A folder under the system's temp folder, owner-only, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (stdfs::temp_directory_path() / "xybox-layout-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            stdfs::remove_all(path_, ec);
    }
    const stdfs::path& path() const { return path_; }

  private:
    stdfs::path path_;
};

// A copy of a program of the build in <root>/bin, as a package or an unpacked copy has it.
stdfs::path install_copy(const stdfs::path& root, const char* program) {
    stdfs::create_directories(root / "bin");
    const stdfs::path target = root / "bin" / stdfs::path(program).filename();
    stdfs::copy_file(program, target, stdfs::copy_options::overwrite_existing);
    return target;
}

std::set<std::string> names_in(const stdfs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(dir, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// A listening socket on a loopback port: a server told to bind it fails after loading its site.
struct TakenPort {
    int fd = -1;
    int port = 0;
    TakenPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~TakenPort() {
        if (fd >= 0)
            ::close(fd);
    }
};

// --- the server's sample content -------------------------------------------------------------

TEST(InstalledServer, ServesTheSampleBesideItOnlyWhenNobodyElseCanChangeIt) {
    // The build tree's own layout: build/server/xybox-server, build/share/xybox/server-sample.
    const stdfs::path build_sample =
        stdfs::path(XYBOX_SERVER_BIN).parent_path().parent_path() / "share/xybox/server-sample";
    ASSERT_TRUE(stdfs::is_regular_file(build_sample / "site.conf")) << build_sample;

    struct Case {
        const char* name;
        const char* changed;  // folder below the copy's root whose mode or owner changes
        mode_t mode;          // 0: unchanged
        bool other_owner;
        bool served;
        const char* why;  // in the refusal
    };
    const Case cases[] = {
        {"owner-only folders", "", 0, false, true, ""},
        {"sample writable by others", "share/xybox/server-sample", 0777, false, false,
         "may be changed by other users"},
        {"folder above writable by others", "share", 0777, false, false,
         "may be changed by other users"},
        {"folder above writable by others but sticky, as /tmp", "share", 01777, false, true, ""},
        {"sample folder writable by a foreign group", "share/xybox/server-sample", 0775, false,
         false, "may be changed by other users"},
        {"folder above owned by another user", "share/xybox", 0, true, false,
         "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        ASSERT_FALSE(root.path().empty());
        const stdfs::path server = install_copy(root.path(), XYBOX_SERVER_BIN);
        const stdfs::path sample = root.path() / "share/xybox/server-sample";
        stdfs::create_directories(sample.parent_path());
        stdfs::copy(build_sample, sample, stdfs::copy_options::recursive);
        for (const char* dir : {"share", "share/xybox", "share/xybox/server-sample"}) {
            ASSERT_EQ(::chmod((root.path() / dir).c_str(), 0755), 0);
        }
        const stdfs::path changed = root.path() / c.changed;
        if (c.mode != 0) {
            ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
        }
        if (c.mode == 0775) {  // a group that is neither root's nor ours
            ASSERT_EQ(::chown(changed.c_str(), -1, 65534), 0);
        }
        if (c.other_owner) {
            ASSERT_EQ(::chown(changed.c_str(), 65534, 65534), 0);
        }

        TakenPort taken;
        ASSERT_GT(taken.port, 0);
        auto r = test::run_process({server.string(), "--port", std::to_string(taken.port)});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        if (c.served) {
            // The site loaded; only the port was in the way.
            EXPECT_NE(r.err.find("cannot bind"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("not serving"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find("not serving the sample content in " + sample.string()),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("the sample content is missing"), std::string::npos) << r.err;
        }
    }
}

TEST(InstalledServer, KeepsNoPathOfTheBuildTree) {
    // A package built from a clone must not look into that clone once it is gone.
    std::ifstream in(XYBOX_SERVER_BIN, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    const stdfs::path source_sample = stdfs::canonical(
        stdfs::path(XYBOX_SERVER_BIN).parent_path().parent_path() / "share/xybox/server-sample");
    EXPECT_EQ(bytes.find(source_sample.string()), std::string::npos) << source_sample;
}

// --- the box's program folder ----------------------------------------------------------------

TEST(InstalledCli, KeepsItsFilesInTheDataHomeAndBesideItselfOnlyWhenPortable) {
    struct Case {
        const char* name;
        bool portable;
        bool xdg_data_home;
    };
    const Case cases[] = {
        {"installed, $HOME only", false, false},
        {"installed, $XDG_DATA_HOME set", false, true},
        {"portable copy", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempPrefix prefix;
        TempDir root;
        ASSERT_FALSE(root.path().empty());
        // Run as root (as the tests are) the binary's folder is writable: exactly the case
        // in which the box must still leave it alone.
        const stdfs::path cli = install_copy(root.path(), XYBOX_CLI_BIN);
        if (c.portable)
            std::ofstream(cli.parent_path() / "portable") << "";
        const std::set<std::string> bin_before = names_in(cli.parent_path());
        const stdfs::path home = root.path() / "home";
        const stdfs::path data_home = root.path() / "data";
        // A bare name leaves the variable out of the child's environment.
        auto r = test::run_process(
            {cli.string(), "game-folder"},
            prefix.environment({"HOME=" + home.string(), c.xdg_data_home
                                                             ? "XDG_DATA_HOME=" + data_home.string()
                                                             : std::string("XDG_DATA_HOME")}));
        EXPECT_NE(r.exit_code, -1) << r.err;

        const stdfs::path expected =
            c.portable ? cli.parent_path()
                       : (c.xdg_data_home ? data_home : home / ".local/share") / "xybox";
        if (c.portable) {
            EXPECT_GT(names_in(cli.parent_path()).size(), bin_before.size());
            EXPECT_FALSE(stdfs::exists(home / ".local/share/xybox"));
            EXPECT_FALSE(stdfs::exists(data_home / "xybox"));
        } else {
            EXPECT_EQ(names_in(cli.parent_path()), bin_before);
            ASSERT_TRUE(stdfs::is_directory(expected));
            EXPECT_FALSE(names_in(expected).empty());
            struct stat st {};
            ASSERT_EQ(::stat(expected.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
}

// --- the box server as a setting -------------------------------------------------------------

TEST(BoxServerSetting, ConfigIniNamesTheServerAndTheCommandLineOverridesIt) {
    test::TempPrefix prefix;
    test::ServerFixture server;
    ASSERT_TRUE(server.running());
    const std::string program_dir = prefix.root() + "/box";
    stdfs::create_directories(program_dir);
    std::ofstream(program_dir + "/config.ini")
        << "[Net]\r\nServer=" << server.base_url() << "/\r\n";

    auto from_setting = test::run_process({XYBOX_CLI_BIN, "--program-dir", program_dir, "config"},
                                          prefix.environment());
    EXPECT_EQ(from_setting.exit_code, 0) << from_setting.out << from_setting.err;
    EXPECT_NE(from_setting.out.find("site_url=" + server.base_url() + "\n"), std::string::npos)
        << from_setting.out;

    // Port 9 of 127.0.0.1 (discard) has nobody listening here; the flag wins over the file.
    auto from_flag = test::run_process(
        {XYBOX_CLI_BIN, "--server", "http://127.0.0.1:9", "--program-dir", program_dir, "config"},
        prefix.environment());
    EXPECT_EQ(from_flag.exit_code, 1) << from_flag.out;
    EXPECT_EQ(from_flag.out.find("site_url="), std::string::npos) << from_flag.out;
}

// --- every program names its version ---------------------------------------------------------

TEST(Programs, AnswerVersionWithTheProjectVersion) {
    // Without a display (run_process gives a program none): a window the desktop box opened
    // would end it with an error.
    std::vector<std::string> programs{XYBOX_CLI_BIN, XYBOX_SERVER_BIN};
#ifdef XYBOX_TEST_GUI_BIN
    programs.push_back(XYBOX_TEST_GUI_BIN);
#endif
    for (const std::string& program : programs) {
        auto r = test::run_process({program, "--version"});
        EXPECT_EQ(r.exit_code, 0) << program << r.err;
        EXPECT_EQ(r.out,
                  stdfs::path(program).filename().string() + " " XYBOX_TEST_PROJECT_VERSION "\n");
    }
}

}  // namespace
}  // namespace xybox
