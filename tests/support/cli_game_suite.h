// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A suite that drives the real xybox-cli against one xybox-server serving `SiteT`'s plugins, in a
// throw-away prefix whose game folder is D:\Games\WOT: the crash and migration tests' common
// ground.
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/run_process.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "util/codepage.h"

namespace xybox::test {

inline constexpr const char* kSuiteGame = "D:\\Games\\WOT";

inline void write_host(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

inline std::string read_host(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A read-only view of a folder (a bind mount, as root), gone with the object. A test that needs
// one fails when error() is not empty.
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(std::filesystem::path at) : at_(std::move(at)) {
        if (::mount(at_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error_ = std::string("bind mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            error_ = std::string("read-only remount: ") + std::strerror(errno);
    }
    ~ReadOnlyFolder() { release(); }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    const std::string& error() const { return error_; }
    // Writable again before the object goes.
    void release() {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string error_;
};

template <class SiteT>
class CliGameSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        site_ = std::make_unique<SiteT>();
        server_ = std::make_unique<ServerFixture>(
            ServerFixture::Options{.content_dir = site_->dir(), .extra_args = {}});
    }
    static void TearDownTestSuite() {
        server_.reset();
        site_.reset();
    }

    // Each child gets its environment passed to it: two threads of a test may start processes at
    // once, and setenv beside a spawn that reads the environment is a race. `crash_after` > 0
    // kills the program at that step that changes the game folder.
    ProcessResult cli(std::vector<std::string> args, long crash_after = 0) {
        std::vector<std::string> argv{XYBOX_CLI_BIN, "--program-dir", program_dir, "--server",
                                      server_->base_url()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> extra;
        if (crash_after > 0)
            extra.push_back("XYBOX_TEST_CRASH_AFTER=" + std::to_string(crash_after));
        return run_process(argv, prefix.environment(extra));
    }

    std::filesystem::path game_host() const { return prefix.host(kSuiteGame); }
    std::string registry_file() const {
        return std::string(kSuiteGame) + "\\res_xyBox\\ModList.xml";
    }
    std::string error_log() const {
        return codepage::gb18030_to_utf8(
            read_host(std::filesystem::path(program_dir) / "错误日志.log"));
    }

    // Every file below res_mods and mods with its content, by relative host path.
    std::map<std::string, std::string> mod_files() const {
        std::map<std::string, std::string> out;
        for (const char* top : {"res_mods", "mods"}) {
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(game_host() / top, ec);
                 it != std::filesystem::recursive_directory_iterator(); ++it)
                if (it->is_regular_file())
                    out[std::filesystem::relative(it->path(), game_host()).string()] =
                        read_host(it->path());
        }
        return out;
    }

    // The end was the SIGKILL of the crash point: an abort or a clean exit never passes for it.
    static void expect_killed(const ProcessResult& r) {
        EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == SIGKILL)
            << "wait status " << r.wait_status << "\n"
            << r.out << r.err;
    }

    TempPrefix prefix;
    std::string program_dir = prefix.root() + "/box";
    static inline std::unique_ptr<SiteT> site_;
    static inline std::unique_ptr<ServerFixture> server_;
};

}  // namespace xybox::test
