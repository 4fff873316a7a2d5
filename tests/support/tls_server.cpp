#include "support/tls_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/run_process.h"

namespace xybox::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TestCertificates::TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "xybox-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "test certificates: cannot make a temp folder";
        return;
    }
    dir_ = pattern;
    // P-256 keys: made in an instant, and every TLS library takes them.
    ok_ = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", dir_ + "/ca.key", "-out", ca_file(), "-days", "2", "-subj",
                   "/CN=xybox test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCertificates::~TestCertificates() {
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool TestCertificates::openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv);
    if (r.exit_code != 0) {
        ADD_FAILURE() << "openssl " << args.front() << " failed (" << r.exit_code << "): " << r.err;
        return false;
    }
    return true;
}

TestCertificates::Pair TestCertificates::issue(const std::string& name, const std::string& san,
                                               bool self_signed) {
    const std::string stem = dir_ + "/" + name;
    Pair pair{stem + ".pem", stem + ".key"};
    const std::vector<std::string> key{
        "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", pair.key};
    bool made = false;
    if (self_signed) {
        std::vector<std::string> args{"req", "-x509"};
        args.insert(args.end(), key.begin(), key.end());
        args.insert(args.end(), {"-out", pair.cert, "-days", "2", "-subj", "/CN=" + name, "-addext",
                                 "subjectAltName=" + san});
        made = openssl(args);
    } else {
        std::vector<std::string> args{"req", "-new"};
        args.insert(args.end(), key.begin(), key.end());
        args.insert(args.end(), {"-out", stem + ".csr", "-subj", "/CN=" + name});
        std::ofstream(stem + ".ext") << "subjectAltName=" << san
                                     << "\nbasicConstraints=CA:FALSE\n"
                                        "keyUsage=critical,digitalSignature\n"
                                        "extendedKeyUsage=serverAuth\n";
        made = openssl(args) &&
               openssl({"x509", "-req", "-in", stem + ".csr", "-CA", ca_file(), "-CAkey",
                        dir_ + "/ca.key", "-set_serial", std::to_string(++serial_), "-days", "2",
                        "-extfile", stem + ".ext", "-out", pair.cert});
    }
    return made ? pair : Pair{};
}

TlsServer::TlsServer(const TestCertificates::Pair& pair, const std::string& root, Serving serving) {
    // The server's output goes to a file beside the served folder, not to a pipe: s_server
    // writes now and then while it serves, and a pipe nobody reads would stop it.
    log_ = root + ".s_server.log";
    std::vector<std::string> args{"/usr/bin/openssl",
                                  "s_server",
                                  "-accept",
                                  "127.0.0.1:0",
                                  "-cert",
                                  pair.cert,
                                  "-key",
                                  pair.key,
                                  serving == Serving::Files ? "-WWW" : "-HTTP"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        ADD_FAILURE() << "tls server: cannot open " << log_;
        if (out >= 0)
            ::close(out);
        if (in >= 0)
            ::close(in);
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec; the server goes down with the
        // test process even when the test dies without running destructors.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent || ::chdir(root.c_str()) != 0)
            ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    if (pid < 0) {
        ADD_FAILURE() << "tls server: fork failed";
        return;
    }
    pid_ = pid;

    // "ACCEPT 127.0.0.1:<port>" once it listens.
    const std::string mark = "ACCEPT 127.0.0.1:";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        const std::string text = read_text(log_);
        const size_t at = text.find(mark);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            port_ = std::atoi(text.c_str() + at + mark.size());
            break;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!running()) {
        ADD_FAILURE() << "tls server: openssl s_server did not come up: " << read_text(log_);
        stop();
    }
}

TlsServer::~TlsServer() {
    stop();
    if (!log_.empty())
        ::unlink(log_.c_str());
}

std::string TlsServer::url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void TlsServer::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

}  // namespace xybox::test
