// SPDX-License-Identifier: GPL-3.0-or-later
// xybox-server under load and under a slow-loris attack, on loopback only. Starts the server like
// the tests do (test mode, a free port on 127.0.0.1) and prints:
//
//   1. load: 50 clients, each from its own loopback address (127.0.1.N), fetch the box parameters
//      over and over for a few seconds, one connection per request; answers a second.
//   2. slow loris: 1,000 connections from 127.0.0.1 each hold a request head that never ends
//      (one more header byte a second); then another client (127.0.0.2) fetches the box
//      parameters a few times. Goal: every one answered within 1 s.
//   3. the load of 1. again while the unfinished heads are held.
//
//   server_load_bench [HELD] [SECONDS]     (default 1000 held heads, 5 s of load)
// Every loop is bounded in time; the server and every connection end with the program. Exit
// status 1 when a probe of 2. went unanswered for more than 1 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/server_fixture.h"

using namespace xybox::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "/api/index.php?id=box";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Requests answered 200 a second by `clients` clients for `seconds`, each from its own address.
double load(int port, int clients, double seconds, long& failures) {
    std::atomic<long> answered{0}, failed{0};
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    auto start = Clock::now();
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                const std::string ip = "127.0.1." + std::to_string(i + 1);
                while (Clock::now() < until) {
                    HttpReply r = http_exchange_from(ip, port, "GET", kTarget, {}, {},
                                                     std::chrono::seconds(10));
                    (r.ok && r.status == 200 ? answered : failed)++;
                }
            });
        }
    }
    failures = failed.load();
    return static_cast<double>(answered.load()) / seconds_since(start);
}

int connect_from(const char* ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &source.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections that each hold an unfinished request head and add one byte to it a second.
class Loris {
  public:
    Loris(int port, int count) {
        for (int i = 0; i < count; ++i) {
            int fd = connect_from("127.0.0.1", port);
            if (fd < 0)
                break;
            const std::string start =
                "GET " + std::string(kTarget) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: ";
            ::send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            fds_.push_back(fd);
        }
        trickle_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                for (int fd : fds_)
                    ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (int i = 0; i < 10 && !stop.stop_requested(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Loris() {
        trickle_ = {};
        for (int fd : fds_)
            ::close(fd);
    }
    size_t opened() const { return fds_.size(); }
    // Connections the server has closed (or answered and closed) by now.
    size_t closed_by_server() const {
        size_t n = 0;
        for (int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)))
                ++n;
        }
        return n;
    }

  private:
    std::vector<int> fds_;
    std::jthread trickle_;
};

}  // namespace

int main(int argc, char** argv) {
    const int held = argc > 1 ? std::atoi(argv[1]) : 1000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    // Each held head is a descriptor here.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ServerFixture server;
    if (!server.running()) {
        std::fprintf(stderr, "server_load_bench: the server did not start\n");
        return 1;
    }
    const int port = server.port();
    constexpr int kClients = 50;

    long failures = 0;
    double rate = load(port, kClients, seconds, failures);
    std::printf("load, %d clients:                 %8.0f answers/s (%ld failed)\n", kClients, rate,
                failures);

    bool goal = true;
    {
        auto opening = Clock::now();
        Loris loris(port, held);
        std::printf("slow loris: %zu unfinished heads held from 127.0.0.1 (opened in %.1f s)\n",
                    loris.opened(), seconds_since(opening));
        std::vector<double> waits;
        for (int i = 0; i < 5; ++i) {
            auto start = Clock::now();
            HttpReply r = http_exchange_from("127.0.0.2", port, "GET", kTarget, {}, {},
                                             std::chrono::seconds(10));
            double wait = seconds_since(start);
            waits.push_back(r.ok && r.status == 200 ? wait : 1e9);
            std::printf("  probe from 127.0.0.2: %s after %.3f s\n",
                        r.ok ? r.status_line.c_str() : "no answer", wait);
        }
        double worst = *std::max_element(waits.begin(), waits.end());
        goal = worst <= 1.0;
        std::printf("  server closed %zu of the held connections\n", loris.closed_by_server());
        rate = load(port, kClients, seconds, failures);
        std::printf("load, %d clients, heads held:     %8.0f answers/s (%ld failed)\n", kClients,
                    rate, failures);
    }
    std::printf("goal (every probe answered within 1 s): %s\n", goal ? "met" : "MISSED");
    std::fflush(stdout);
    return goal ? 0 : 1;
}
