// xybox-server: the reference box server. Serves the parameters, catalogue, plugin archives,
// pictures and tools data of a content folder (or the built-in sample), on 127.0.0.1 unless
// told otherwise. Prints one line "listening on http://HOST:PORT" once it accepts connections.
#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "box_http_server.h"
#include "member_area.h"
#include "site.h"
#include "test_mode.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8930;
    std::string content;
    bool test_mode = false;
    std::string member_db = ":memory:";
    std::string captcha;
};

void usage() {
    std::cerr << "usage: xybox-server [--host ADDR] [--port N] [--content DIR] [--test-mode]\n"
                 "                    [--member-db FILE] [--captcha CODE]\n"
                 "  --port 0 picks a free port; without --content the sample content is served.\n"
                 "  --member-db keeps member accounts in that SQLite file (default: in memory).\n"
                 "  --captcha fixes every captcha to CODE (1 to 8 letters or digits).\n";
}

bool parse_args(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--host") {
            if (!value(opt.host))
                return false;
        } else if (a == "--port") {
            if (!value(v))
                return false;
            char* end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != '\0' || p < 0 || p > 65535)
                return false;
            opt.port = static_cast<int>(p);
        } else if (a == "--content") {
            if (!value(opt.content))
                return false;
        } else if (a == "--member-db") {
            if (!value(opt.member_db) || opt.member_db.empty())
                return false;
        } else if (a == "--captcha") {
            if (!value(opt.captcha) || opt.captcha.empty() || opt.captcha.size() > 8)
                return false;
            for (char c : opt.captcha) {
                if (!std::isalnum(static_cast<unsigned char>(c)))
                    return false;
            }
        } else if (a == "--test-mode") {
            opt.test_mode = true;
        } else if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Names inside archives are written as UTF-8; libarchive converts through the locale.
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
        std::setlocale(LC_ALL, "");
    Options opt;
    if (!parse_args(argc, argv, opt)) {
        usage();
        return 2;
    }

    // Signals are taken by one waiting thread; every other thread keeps them blocked, so a
    // stop never interrupts a handler half-way.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string content_dir =
        opt.content.empty() ? xybox::server::sample_content_dir() : opt.content;
    if (content_dir.empty()) {
        std::cerr << "xybox-server: no content folder given and the sample content is missing\n";
        return 1;
    }
    std::string error;
    auto site = xybox::server::Site::load(content_dir, error);
    if (!site) {
        std::cerr << "xybox-server: " << error << "\n";
        return 1;
    }

    auto members =
        xybox::server::MemberArea::open({opt.member_db, opt.captcha, opt.test_mode}, error);
    if (!members) {
        std::cerr << "xybox-server: " << error << "\n";
        return 1;
    }

    xybox::server::BoxHttpServer server;
    xybox::server::TestMode test_mode;
    if (opt.test_mode)
        test_mode.install(server);
    site->install(server);
    members->install(server);

    int port = opt.port;
    if (port == 0) {
        port = server.bind_to_any_port(opt.host);
        if (port <= 0) {
            std::cerr << "xybox-server: cannot bind " << opt.host << "\n";
            return 1;
        }
    } else if (!server.bind_to_port(opt.host, port)) {
        std::cerr << "xybox-server: cannot bind " << opt.host << ":" << port << "\n";
        return 1;
    }
    std::string host_text =
        opt.host.find(':') != std::string::npos ? "[" + opt.host + "]" : opt.host;
    site->set_bound_address(host_text, port);

    std::jthread signal_waiter([&server, stop_signals](std::stop_token) {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (sig != 0)
            server.shut_down();
    });

    std::cout << "listening on http://" << host_text << ":" << port << std::endl;
    bool ok = server.listen_after_bind();
    // When listening ended for another reason the waiter still sits in sigwait: wake it.
    if (!ok)
        pthread_kill(signal_waiter.native_handle(), SIGTERM);
    return ok ? 0 : 1;
}
