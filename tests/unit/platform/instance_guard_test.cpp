// SPDX-License-Identifier: GPL-3.0-or-later
// The single-instance claim: one box per user, and only that user can make or block the claim.
// Another user of the machine (a forked child that has become "nobody") does what it can to
// take the claim first; the tests run as root, which is what lets them become another user.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/instance_guard.h"
#include "support/temp_prefix.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

// Sets an environment variable for the scope, or unsets it (nullopt).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs `work` in a child process and tells whether it returned true.
bool in_child(const std::function<bool()>& work) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(work() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process of another user, holding on to whatever it managed to take until the object goes.
class OtherUser {
  public:
    explicit OtherUser(std::function<void()> take) {
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
                _exit(1);
            take();
            (void)!write(ready[1], "1", 1);
            char c;
            while (read(hold[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char c = 0;
        ready_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~OtherUser() {
        if (hold_ >= 0)
            close(hold_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool ready_ = false;
};

// What another user would do to keep `uid`'s box from starting under the name `name`: bind the
// name an instance marker could have in the abstract socket namespace, which anyone may.
void bind_abstract_marker(uid_t uid, const std::string& name) {
    const std::string key = "xybox-instance:" + std::to_string(uid) + ":" + name;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = std::min(key.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, key.data(), len);
    (void)!bind(fd, reinterpret_cast<sockaddr*>(&addr),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len));
}

// ... and take every path the claim could use in a folder it may write to: a folder of its own
// there, with a held lock file of each name inside, and a link in place of each name beside.
void take_paths_in(const std::string& dir, const std::string& name) {
    mkdir((dir + "/xybox").c_str(), 0777);
    chmod((dir + "/xybox").c_str(), 0777);
    for (const std::string& file : {"instance-" + name + ".lock", name + ".lock", name}) {
        const int fd = open((dir + "/xybox/" + file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0)
            (void)!flock(fd, LOCK_EX | LOCK_NB);  // kept open: held while the process lives
        (void)!symlink("/tmp", (dir + "/" + file).c_str());
    }
}

class InstanceGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(getuid(), 0u) << "becoming another user takes root";
        home = prefix.root() + "/home";
        runtime = prefix.root() + "/run";
        for (const auto& dir : {home, runtime}) {
            stdfs::create_directories(dir);
            chmod(dir.c_str(), 0700);
        }
        // Another user may pass through the test's folders, not write in them.
        chmod(prefix.root().c_str(), 0755);
    }

    // Two claims of this user exclude each other: one held in this process, another process
    // refused; before that, a process that ended gave its claim back.
    void expect_one_box_per_user(const std::string& name) {
        EXPECT_TRUE(in_child([&] { return claim_single_instance(name); })) << "free at first";
        EXPECT_TRUE(in_child([&] { return claim_single_instance(name); }))
            << "a holder that ended releases it";
        ASSERT_TRUE(claim_single_instance(name));
        EXPECT_TRUE(claim_single_instance(name)) << "the holder itself may ask again";
        EXPECT_FALSE(in_child([&] { return claim_single_instance(name); }));
    }

    test::TempPrefix prefix;
    std::string home, runtime;
    const std::string name = "xybox-guard-" + std::to_string(getpid());
};

TEST_F(InstanceGuard, TheClaimIsAPrivateFileOfTheRuntimeFolder) {
    ScopedEnv run("XDG_RUNTIME_DIR", runtime);
    ScopedEnv at_home("HOME", home);
    expect_one_box_per_user(name + "-runtime");
    struct stat st {};
    ASSERT_EQ(stat((runtime + "/xybox").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(stdfs::is_regular_file(runtime + "/xybox/instance-" + name + "-runtime.lock"));
    EXPECT_FALSE(stdfs::exists(home + "/.cache")) << "the runtime folder was good enough";
}

TEST_F(InstanceGuard, AnotherUserCannotTakeTheClaimFirst) {
    // A runtime folder like a session's own; a runtime folder everyone may write to (so not
    // used); no runtime folder at all.
    const std::string shared = prefix.root() + "/shared-tmp";
    stdfs::create_directories(shared);
    chmod(shared.c_str(), 01777);
    struct Case {
        const char* what;
        std::optional<std::string> runtime_dir;
        std::string claim_dir;  // where the claim then lives
    } cases[] = {
        {"the session's runtime folder", runtime, runtime + "/xybox"},
        {"a runtime folder anyone may write to", shared, home + "/.cache/xybox"},
        {"no runtime folder", std::nullopt, home + "/.cache/xybox"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string claim = name + "-" + std::to_string(++n);
        ScopedEnv run("XDG_RUNTIME_DIR", c.runtime_dir);
        ScopedEnv at_home("HOME", home);
        OtherUser other([&] {
            bind_abstract_marker(0, claim);
            for (const std::string& dir : {runtime, shared, home, home + "/.cache"})
                take_paths_in(dir, claim);
            // And the other user's own box, with the same environment.
            (void)claim_single_instance(claim);
        });
        ASSERT_TRUE(other.ready());
        expect_one_box_per_user(claim);
        struct stat st {};
        ASSERT_EQ(stat(c.claim_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

}  // namespace
}  // namespace xybox
