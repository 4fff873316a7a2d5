// SPDX-License-Identifier: GPL-3.0-or-later
// A big plugin archive over a line that breaks: xybox-server (test mode, loopback) publishes an
// archive of about 200 MB, the box's download is cut off twice on the way and goes on each time
// from where its part file ends. Printed: the bytes that crossed the network divided by the
// archive's size (goal: at most 1.1), and the time, next to a plain `curl` of the same file over
// an unbroken line.
//
//   resume_bench [MB] [CUTS]     (default 200 MB, 2 cuts)
// The box waits its own pauses before each retry (1 s, then 2 s, ...); they are printed apart.
// Runs in a throw-away folder under $TMPDIR and removes it at the end. Exit status 1 when the
// download failed, its file differs from the server's, or the goal was missed.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "plugins/pages/download.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"

namespace stdfs = std::filesystem;
using namespace xybox;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Incompressible bytes, so that the archive is as big as the file in it.
bool write_random_file(const stdfs::path& path, std::uint64_t bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(200);
    std::vector<std::uint64_t> block(1 << 16);
    while (bytes > 0 && out) {
        for (auto& word : block)
            word = random();
        const std::uint64_t n = std::min<std::uint64_t>(bytes, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        bytes -= n;
    }
    return static_cast<bool>(out);
}

bool same_files(const stdfs::path& a, const stdfs::path& b) {
    std::error_code ec;
    if (stdfs::file_size(a, ec) != stdfs::file_size(b, ec) || ec)
        return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
    }
    return fa.eof() && fb.eof();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const int cuts = argc > 2 ? std::atoi(argv[2]) : 2;
    if (megabytes == 0 || cuts < 0 || cuts > 3) {
        std::cerr << "usage: resume_bench [MB] [CUTS (0-3)]\n";
        return 2;
    }

    test::TempPrefix prefix;
    const stdfs::path content = stdfs::path(prefix.root()) / "content";
    stdfs::create_directories(content / "plugins" / "900");
    std::ofstream(content / "site.conf") << "site_name = bench\n";
    std::ofstream(content / "plugins" / "900" / "plugin.conf")
        << "title = big\nversion = 1\nformat = zip\narchive = big.zip\n";
    std::cout << "writing " << megabytes << " MB of plugin files and packing them ...\n"
              << std::flush;
    if (!write_random_file(content / "plugins" / "900" / "files" / "res_mods" / "big.bin",
                           megabytes << 20)) {
        std::cerr << "cannot write the plugin's files\n";
        return 1;
    }
    test::ServerFixture server({.content_dir = content.string()});
    if (!server.running()) {
        std::cerr << "xybox-server did not start\n";
        return 1;
    }
    const std::string address = server.url("/uploads/plugins/big.zip");

    // A plain curl of the same file over an unbroken line.
    const stdfs::path plain = stdfs::path(prefix.root()) / "plain.zip";
    const std::string command =
        "curl -s -o '" + plain.string() + "' -w '%{size_download}' '" + address + "'";
    auto start = Clock::now();
    std::string curl_bytes;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[64];
        while (std::fgets(buf, sizeof buf, p))
            curl_bytes += buf;
        ::pclose(p);
    }
    const double curl_seconds = seconds_since(start);
    std::error_code ec;
    const std::uint64_t size = stdfs::file_size(plain, ec);
    if (ec || size == 0 || curl_bytes != std::to_string(size)) {
        std::cerr << "curl could not fetch " << address << "\n";
        return 1;
    }

    // The box's download, cut `cuts` times: after 40 % of the archive, then after 30 % of the
    // rest, ...
    server.reset();
    std::uint64_t left = size;
    double share = 0.4;
    for (int i = 0; i < cuts; ++i) {
        const auto cut = static_cast<long long>(static_cast<double>(left) * share);
        server.behave({.path = "/uploads/plugins/big.zip",
                       .method = "GET",
                       .times = 1,
                       .cut_after_bytes = cut});
        left -= static_cast<std::uint64_t>(cut);
        share = 0.3;
    }
    prefix.make_dirs("C:\\box");
    const std::string target = "C:\\box\\big.zip";
    std::mutex m;
    DownloadReport last;
    int retries = 0;
    // Each retry waits the pause of its number (a retry after progress is number 1 again).
    const DownloadTiming timing = download_timing();
    double paused = 0;
    start = Clock::now();
    start_download(
        address, target,
        [&](const DownloadReport& r) {
            std::lock_guard lock(m);
            last = r;
            if (r.kind == kDownloadRetrying && r.retry >= 1 &&
                r.retry <= static_cast<int>(timing.retry_pauses.size())) {
                ++retries;
                paused += std::chrono::duration<double>(
                              timing.retry_pauses[static_cast<size_t>(r.retry - 1)])
                              .count();
            }
        },
        9);
    wait_for_download(9);
    const double box_seconds = seconds_since(start);

    const bool complete = last.kind == kDownloadFinished && last.complete;
    const bool same = complete && same_files(prefix.host(target), plain);
    const double ratio = static_cast<double>(last.transferred) / static_cast<double>(size);
    std::printf("archive            %.1f MB\n", static_cast<double>(size) / (1 << 20));
    std::printf("plain curl         %.1f MB in %.2f s, unbroken\n",
                static_cast<double>(size) / (1 << 20), curl_seconds);
    std::printf(
        "box download       %.1f MB in %.2f s (%.2f s of it retry pauses), cut %d times,"
        " %d retries\n",
        static_cast<double>(last.transferred) / (1 << 20), box_seconds, paused, cuts, retries);
    std::printf("transferred / size %.4f (goal <= 1.1)%s\n", ratio, ratio <= 1.1 ? "" : "  MISSED");
    if (!complete)
        std::printf("the download did not complete\n");
    else if (!same)
        std::printf("the downloaded file differs from the server's\n");
    return complete && same && ratio <= 1.1 && retries == cuts ? 0 : 1;
}
