// SPDX-License-Identifier: GPL-3.0-or-later
// xybox-server: the reference box server. Serves the parameters, catalogue, plugin archives,
// pictures and tools data of a content folder (or the built-in sample), on 127.0.0.1 unless
// told otherwise. Prints one line "listening on http://HOST:PORT" once it accepts connections.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

// Defaults that hold when a flag is not given.
struct Options {
    std::string host = "127.0.0.1";
    int port = 8930;
    // Empty means the sample content folder is served.
    std::string content;
    bool test_mode = false;
    // ":memory:" keeps the accounts in an in-memory SQLite database, which is gone when the
    // process ends.
    std::string member_db = ":memory:";
    // True only for a real file, so that the test switches can refuse to run with one.
    bool member_db_given = false;
    std::string captcha;
    int login_limit = 5;
    int check_limit = 20;
    int lock_seconds = 300;
    // Empty: nothing is published.
    std::string publish;
    bool trust_forwarded_for = false;
    int connections_per_client =
        static_cast<int>(xybox::server::BoxHttpServer::kMaxConnectionsPerClient);
};

void usage() {
    std::cerr
        << "usage: xybox-server [--host ADDR] [--port N] [--content DIR] [--member-db FILE]\n"
           "                    [--login-limit N] [--check-limit N] [--lock-seconds N]\n"
           "                    [--connections-per-client N]\n"
           "                    [--publish DIR] [--trust-forwarded-for]\n"
           "                    [--test-mode] [--captcha CODE] [--version]\n"
           "  --port 0 picks a free port; without --content the sample content is served.\n"
           "  --member-db keeps member accounts in that SQLite file (default: in memory).\n"
           "  --login-limit: failed logins a minute per client address before a lock, and per\n"
           "    account before its logins slow down (default 5); --check-limit: account and\n"
           "    e-mail checks a minute per client address (default 20); --lock-seconds: how\n"
           "    long a lock lasts (default 300);\n"
           "    0 switches a limit off.\n"
           "  --connections-per-client N: connections one client address may hold at once\n"
           "    (default 32, 0: no limit); behind a front every connection comes from it.\n"
           "  --publish DIR: also write the archives, pictures and tools data file to\n"
           "    DIR/uploads/, for a front that serves them itself.\n"
           "  --trust-forwarded-for: a connection from a loopback address is a front on this\n"
           "    machine; the guessing limits count the client its X-Forwarded-For names.\n"
           "  --test-mode and --captcha CODE (every captcha fixed to CODE, 1 to 8 letters or\n"
           "    digits) are for tests and demos: only on a loopback address, without "
           "--member-db.\n";
}

// Accepts a decimal from 0 to max. strtol stops at the first non-digit, so "5x" leaves end on 'x'
// and is refused. Empty text is refused even though strtol reads it as 0. A number too large for
// long comes back as LONG_MAX, which is over max and is refused.
bool parse_count(const std::string& text, int max, int& out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > max)
        return false;
    out = static_cast<int>(v);
    return true;
}

// True when every address the host names is a loopback address. Numeric addresses are read
// as they are; a name is resolved the way the listening socket will resolve it.
bool is_loopback_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // Service "0" asks only for addresses. An empty host or a failed lookup counts as not
    // loopback.
    if (host.empty() || ::getaddrinfo(host.c_str(), "0", &hints, &found) != 0)
        return false;
    // Starts true only when the lookup gave at least one address; each address can only turn it
    // false.
    bool loopback = found != nullptr;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        } else if (a->ai_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            const auto& b = in6->sin6_addr.s6_addr;
            // An IPv4-mapped address (::ffff:a.b.c.d) carries the IPv4 address in bytes 12 to 15,
            // so byte 12 is its top byte.
            bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && b[12] == 127;
            loopback = loopback && (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || mapped_loopback);
        } else {
            // Any other address family is not taken as loopback.
            loopback = false;
        }
    }
    ::freeaddrinfo(found);
    return loopback;
}

// Test mode shows every password and session cookie that passes, can create accounts and
// reset passwords, and scripts any answer; a fixed captcha defeats the captcha. Both are for
// a server that only this machine can reach and whose accounts vanish with it.
bool check_test_switches(const Options& opt) {
    if (!opt.test_mode && opt.captcha.empty())
        return true;
    // Names the switches actually given, for the messages below.
    std::string what = opt.test_mode && !opt.captcha.empty() ? "--test-mode and --captcha"
                       : opt.test_mode                       ? "--test-mode"
                                                             : "--captcha";
    if (!is_loopback_host(opt.host)) {
        std::cerr << "xybox-server: refusing " << what << " on " << opt.host
                  << ": the test switches hand out members' passwords and sessions, so they "
                     "run only on a loopback address (--host 127.0.0.1 or ::1)\n";
        return false;
    }
    if (opt.member_db_given) {
        std::cerr << "xybox-server: refusing " << what << " with --member-db " << opt.member_db
                  << ": the test switches run only with the in-memory member accounts\n";
        return false;
    }
    if (opt.test_mode) {
        std::cerr << "xybox-server: warning: test mode is on: every request is recorded with "
                     "its cookies, and any answer can be scripted; for tests only\n";
    }
    if (!opt.captcha.empty()) {
        std::cerr << "xybox-server: warning: every captcha is fixed to " << opt.captcha
                  << "; for tests and demos only\n";
    }
    return true;
}

// Returns false on an unknown flag, a flag missing its value, or a value out of range; main then
// prints the usage and exits with 2. A flag given twice keeps its last value.
bool parse_args(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as this flag's value, advancing i so that the value is not read
        // as a flag itself.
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
            // An empty value or one with trailing text is refused. Port 0 is allowed and means any
            // free port.
            if (end == v.c_str() || *end != '\0' || p < 0 || p > 65535)
                return false;
            opt.port = static_cast<int>(p);
        } else if (a == "--content") {
            if (!value(opt.content))
                return false;
        } else if (a == "--member-db") {
            if (!value(opt.member_db) || opt.member_db.empty())
                return false;
            // Passing ":memory:" explicitly is the same as the default, so the test switches stay
            // allowed.
            opt.member_db_given = opt.member_db != ":memory:";
        } else if (a == "--login-limit") {
            if (!value(v) || !parse_count(v, 1000000, opt.login_limit))
                return false;
        } else if (a == "--check-limit") {
            if (!value(v) || !parse_count(v, 1000000, opt.check_limit))
                return false;
        } else if (a == "--connections-per-client") {
            if (!value(v) || !parse_count(v, 1000000, opt.connections_per_client))
                return false;
        } else if (a == "--publish") {
            if (!value(opt.publish) || opt.publish.empty())
                return false;
        } else if (a == "--trust-forwarded-for") {
            opt.trust_forwarded_for = true;
        } else if (a == "--lock-seconds") {
            // A lock lasts at most one day (86400 seconds).
            if (!value(v) || !parse_count(v, 86400, opt.lock_seconds))
                return false;
        } else if (a == "--captcha") {
            if (!value(opt.captcha) || opt.captcha.empty() || opt.captcha.size() > 8)
                return false;
            for (char c : opt.captcha) {
                // Cast to unsigned char because isalnum is undefined for negative values other
                // than EOF.
                if (!std::isalnum(static_cast<unsigned char>(c)))
                    return false;
            }
        } else if (a == "--test-mode") {
            opt.test_mode = true;
        } else if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        } else if (a == "--version") {
            std::cout << "xybox-server " XYBOX_VERSION "\n";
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
    // Exit code 2 is for bad arguments, 1 for failures at run time.
    if (!parse_args(argc, argv, opt)) {
        usage();
        return 2;
    }
    if (!check_test_switches(opt))
        return 2;

    // Signals are taken by one waiting thread; every other thread keeps them blocked, so a
    // stop never interrupts a handler half-way.
    sigset_t stop_signals;
    // New threads inherit the mask of the thread that creates them, so the set is blocked here,
    // before this function starts the waiter thread.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a socket the client has closed then fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    std::string content_dir =
        opt.content.empty() ? xybox::server::sample_content_dir() : opt.content;
    // sample_content_dir gives an empty path when the sample is not there.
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
    // Publishing needs the loaded site, so it runs only after the load succeeded.
    if (!opt.publish.empty() && !site->publish(opt.publish, error)) {
        std::cerr << "xybox-server: publishing to " << opt.publish << ": " << error << "\n";
        return 1;
    }

    xybox::server::MemberAreaOptions member_options;
    member_options.database = opt.member_db;
    member_options.fixed_captcha = opt.captcha;
    member_options.test_mode = opt.test_mode;
    member_options.login_limit = opt.login_limit;
    member_options.check_limit = opt.check_limit;
    member_options.lock_time = std::chrono::seconds(opt.lock_seconds);
    member_options.trust_front = opt.trust_forwarded_for;
    auto members = xybox::server::MemberArea::open(member_options, error);
    if (!members) {
        std::cerr << "xybox-server: " << error << "\n";
        return 1;
    }

    xybox::server::BoxHttpServer server;
    // A value of 0 from the command line means no limit.
    server.set_max_connections_per_client(static_cast<size_t>(opt.connections_per_client));
    xybox::server::TestMode test_mode;
    if (opt.test_mode)
        test_mode.install(server);
    site->install(server);
    members->install(server);

    // With port 0, bind_to_any_port returns the port it got; 0 or less means binding failed.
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
    // The site gets the port actually bound, which differs from opt.port when that was 0.
    site->set_bound_address(host_text, port);

    // Waits for one of the blocked stop signals and then ends listening. The jthread joins when
    // main returns, so the waiter must have left sigwait by then.
    std::jthread signal_waiter([&server, stop_signals](std::stop_token) {
        int sig = 0;
        // If sigwait fails, sig stays 0 and the server is not shut down from here.
        sigwait(&stop_signals, &sig);
        if (sig != 0)
            server.shut_down();
    });

    // std::endl flushes the line, so a process reading this output sees the port as soon as the
    // socket is bound.
    std::cout << "listening on http://" << host_text << ":" << port << std::endl;
    // Blocks until shut_down is called or listening fails.
    bool ok = server.listen_after_bind();
    // When listening ended for another reason the waiter still sits in sigwait: wake it.
    if (!ok)
        pthread_kill(signal_waiter.native_handle(), SIGTERM);
    // 0 after a stop by signal, 1 when listening failed.
    return ok ? 0 : 1;
}
