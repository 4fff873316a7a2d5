// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// TLS on loopback for tests of certificate checks: a certificate authority and server
// certificates made on the spot with the openssl tool, and `openssl s_server` serving the files
// of a folder over https on 127.0.0.1 (a free port). The server is started by the test and
// ended by its process id when the object goes; the certificates' folder is removed likewise.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace xybox::test {

class TestCertificates {
  public:
    struct Pair {
        std::string cert;  // PEM certificate
        std::string key;   // PEM private key
    };

    // Makes the folder and the authority; ok() tells whether openssl did its part.
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }
    // The authority's certificate (PEM), the file a box is told to trust.
    std::string ca_file() const { return dir_ + "/ca.pem"; }

    // A server certificate whose subject alternative names are `san` ("IP:127.0.0.1",
    // "DNS:elsewhere.example"), signed by the authority or by its own key. Empty paths (and a
    // test failure) when openssl refused.
    Pair issue(const std::string& name, const std::string& san, bool self_signed = false);

  private:
    bool openssl(const std::vector<std::string>& args);

    std::string dir_;
    bool ok_ = false;
    int serial_ = 1;
};

class TlsServer {
  public:
    enum class Serving {
        Files,    // a file's bytes, as the body of a 200 answer
        Answers,  // a file holds a whole answer, status line and headers included (a redirect)
    };
    // Serves the files below `root` ("GET /a/b?c" reads the file "a/b?c"), with the
    // certificate and key given.
    TlsServer(const TestCertificates::Pair& pair, const std::string& root,
              Serving serving = Serving::Files);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    bool running() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }
    // "https://127.0.0.1:PORT" + target.
    std::string url(std::string_view target) const;

  private:
    void stop();

    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_;
};

// One request as a ScriptedTlsServer received it.
struct TlsRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::string head;    // request line and header lines, as sent
    std::string body;    // as many bytes as Content-Length said
};

// An https server of the test's own on 127.0.0.1 (a free port) whose answers the test writes:
// for each request, `answer` gives the whole response, status line, header lines and body as they
// go on the wire. One request per connection; the server closes it after answering. Every
// request is recorded. Served on a thread of the test process, ended when the object goes.
class ScriptedTlsServer {
  public:
    using Answer = std::function<std::string(const TlsRequest&)>;

    ScriptedTlsServer(const TestCertificates::Pair& pair, Answer answer);
    ~ScriptedTlsServer();
    ScriptedTlsServer(const ScriptedTlsServer&) = delete;
    ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    // "https://127.0.0.1:PORT" + target.
    std::string url(std::string_view target) const;
    std::vector<TlsRequest> requests() const;

  private:
    void serve(void* context);

    Answer answer_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<TlsRequest> requests_;
    std::thread thread_;
};

// A whole HTTP/1.1 response for ScriptedTlsServer: the status line, the header lines given,
// Content-Length and "Connection: close", then the body.
std::string http_response(int status, const std::vector<std::string>& header_lines,
                          std::string_view body = {});

}  // namespace xybox::test
