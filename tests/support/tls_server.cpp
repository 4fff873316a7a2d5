// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "support/run_process.h"
#include "support/wait.h"

namespace xybox::test {
namespace {

// A missing file gives "". This is how the server's log reads before s_server has written
// anything.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// On mkdtemp failure dir_ stays empty and ok_ false. The destructor then removes nothing, and
// issue() has no CA to sign with.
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

// Runs the openssl binary at a fixed path. args.front() names the subcommand in the failure
// message, so `args` must not be empty.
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
        // The extension file carries the SAN and the server-only usage into the CA signing step. A
        // plain "req -new" request would not hold them.
        std::ofstream(stem + ".ext") << "subjectAltName=" << san
                                     << "\nbasicConstraints=CA:FALSE\n"
                                        "keyUsage=critical,digitalSignature\n"
                                        "extendedKeyUsage=serverAuth\n";
        // && runs the signing only when the request was made. ++serial_ gives every CA-signed
        // certificate a new serial.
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
    // Port 0 lets the kernel choose a free port, which s_server then prints. Serving::Files
    // selects -WWW; any other value selects -HTTP.
    std::vector<std::string> args{"/usr/bin/openssl",
                                  "s_server",
                                  "-accept",
                                  "127.0.0.1:0",
                                  "-cert",
                                  pair.cert,
                                  "-key",
                                  pair.key,
                                  serving == Serving::Files ? "-WWW" : "-HTTP"};
    // argv and the environment are built before fork, so the child allocates nothing.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const Envp envp(child_environment());

    // O_CLOEXEC keeps these descriptors out of the server. dup2 clears the flag on the copies at
    // 0, 1 and 2, so only those survive the exec.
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
    // The parent's pid is taken before fork. If the test died before prctl took effect, the child
    // sees a different parent and exits.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec; the server goes down with the
        // test process even when the test dies without running destructors.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The served files are looked up relative to the server's working folder, so it must be
        // `root`.
        if (::getppid() != parent || ::chdir(root.c_str()) != 0)
            ::_exit(127);
        // The signal mask survives fork and exec. It is cleared so that the SIGTERM from stop() or
        // from the parent's death is not blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.get());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    // The parent closes its copies of the two descriptors whether or not fork succeeded.
    if (pid < 0) {
        ADD_FAILURE() << "tls server: fork failed";
        return;
    }
    pid_ = pid;

    // "ACCEPT 127.0.0.1:<port>" once it listens.
    const std::string mark = "ACCEPT 127.0.0.1:";
    // Up when it names its port, or gone.
    wait_until(
        [&] {
            const std::string text = read_text(log_);
            const size_t at = text.find(mark);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port_ = std::atoi(text.c_str() + at + mark.size());
                return true;
            }
            // A server that exited is reaped here, and pid_ becomes -1 so it is not signalled
            // later.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    // stop() also ends a server that is still alive but never named its port.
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

// SIGTERM first, then up to five seconds for it to end. waitpid returns the pid once reaped, or -1
// on error, and either ends the wait. Otherwise SIGKILL and a blocking reap follow. Setting pid_
// to -1 makes later calls do nothing.
void TlsServer::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; },
                    std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

namespace {

// Let unique_ptr free OpenSSL objects with their own free functions.
struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// Reads one request: the head up to the blank line, then Content-Length bytes of body.
bool read_request(SSL* ssl, TlsRequest& request) {
    std::string data;
    char buffer[4096];
    size_t head_end = std::string::npos;
    // Reads until the blank line that ends the head. More than 1 MiB already buffered without one
    // makes the request fail.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0 || data.size() > (1u << 20))
            return false;
        data.append(buffer, static_cast<size_t>(n));
    }
    // The head keeps its closing blank line.
    request.head = data.substr(0, head_end + 4);
    // The request line "GET /path HTTP/1.1" gives the method before the first space and the target
    // between the first and second.
    const size_t space = request.head.find(' ');
    const size_t second = request.head.find(' ', space + 1);
    if (space == std::string::npos || second == std::string::npos)
        return false;
    request.method = request.head.substr(0, space);
    request.target = request.head.substr(space + 1, second - space - 1);
    size_t length = 0;
    // A lowercased copy finds the header whatever its case. It has the same offsets as head, so
    // 17, the length of "\r\ncontent-length:", indexes the original. strtoul skips the spaces
    // before the number.
    std::string lower = request.head;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(request.head.c_str() + at + 17, nullptr, 10);
    // Bytes read past the head are the start of the body. Reading continues until Content-Length
    // is reached.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        request.body.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// Example: 200, no headers, body "ok" gives "HTTP/1.1 200 Scripted\r\nContent-Length:
// 2\r\nConnection: close\r\n\r\nok". Content-Length is always derived from the body.
std::string http_response(int status, const std::vector<std::string>& header_lines,
                          std::string_view body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    for (const std::string& line : header_lines)
        text += line + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    text += body;
    return text;
}

ScriptedTlsServer::ScriptedTlsServer(const TestCertificates::Pair& pair, Answer answer)
    : answer_(std::move(answer)) {
    // A client that hangs up before the answer is written must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    // The context stays owned by this unique_ptr until the thread starts. Every early return frees
    // it.
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), pair.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), pair.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ADD_FAILURE() << "scripted tls server: cannot load " << pair.cert << " and its key";
        return;
    }
    // Binding port 0 on loopback lets the kernel choose the port; getsockname reads it back into
    // addr.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // If any step fails, no thread starts, and the destructor closes whatever descriptors are
    // non-negative.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "scripted tls server: cannot listen on 127.0.0.1";
        return;
    }
    port_ = ntohs(addr.sin_port);
    // release() hands ownership of the context to serve(), which adopts it in its own unique_ptr.
    thread_ = std::thread([this, c = ctx.release()] { serve(c); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
    if (thread_.joinable()) {
        // One byte on the stop pipe wakes the thread's poll, and the thread then returns. The
        // thread is joined before the descriptors it polls are closed.
        const char stop = 1;
        (void)!::write(stop_pipe_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {listener_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            ::close(fd);
}

// Handles one connection at a time, in arrival order, until the stop pipe becomes readable or poll
// fails with anything but EINTR.
void ScriptedTlsServer::serve(void* context) {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(static_cast<SSL_CTX*>(context));
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stopping is checked before accepting, so connections still queued at that point are not
        // served.
        if (fds[1].revents != 0)
            return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // A client that goes silent must not keep the test's server from ending.
        const timeval limit{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
        TlsRequest request;
        // A failed handshake or unreadable request closes the connection without an answer, and
        // nothing is recorded.
        if (ssl && SSL_set_fd(ssl.get(), client) == 1 && SSL_accept(ssl.get()) == 1 &&
            read_request(ssl.get(), request)) {
            {
                // The request is recorded before answer_ runs, and the lock is released first.
                // answer_ may therefore call requests() without deadlocking.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            const std::string reply = answer_(request);
            size_t sent = 0;
            // Writes in pieces of at most 16384 bytes and continues after partial writes. Any
            // error or timeout abandons the rest of the reply.
            while (sent < reply.size()) {
                const int n =
                    SSL_write(ssl.get(), reply.data() + sent,
                              static_cast<int>(std::min<size_t>(reply.size() - sent, 16384)));
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            SSL_shutdown(ssl.get());
        }
        // Clears OpenSSL's error queue so the failures of one connection do not show up in the
        // next one's calls.
        ERR_clear_error();
        ssl.reset();
        ::close(client);
    }
}

std::string ScriptedTlsServer::url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

// Returns a copy taken under the lock, because the serving thread appends to the list
// concurrently.
std::vector<TlsRequest> ScriptedTlsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace xybox::test
