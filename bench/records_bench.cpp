// SPDX-License-Identifier: GPL-3.0-or-later
// Reading Steam's records when its libraryfolders.vdf names thousands of libraries: N library
// folders in a throw-away home, every tenth named a second time through a link and one in a
// hundred gone, the last holding a Proton prefix. Timed: steam_prefixes, the whole read detection
// starts with (the file, each library looked into once). The figure is the median of the runs;
// the result is checked after each (one prefix, in the last library).
// Goal: 6,000 libraries within 1 s (a player's machine took minutes once).
//
//   records_bench [LIBRARIES] [RUNS]     (default 6000 libraries, 7 runs)
// Exit status 1 when the result is wrong or the goal was missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "managers/managed_prefix.h"
#include "managers/steam_library.h"
#include "support/temp_prefix.h"

namespace stdfs = std::filesystem;
using namespace xybox;

int main(int argc, char** argv) {
    const int libraries = argc > 1 ? std::atoi(argv[1]) : 6000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (libraries < 1 || runs < 1) {
        std::fprintf(stderr, "usage: records_bench [LIBRARIES] [RUNS]\n");
        return 2;
    }
    test::TempHome home;
    const std::string root = home.root();
    const std::string steam = root + "/.local/share/Steam";
    std::error_code ec;
    stdfs::create_directories(root + "/libs", ec);
    if (ec || (stdfs::create_directory_symlink(root + "/libs", root + "/alias", ec), ec)) {
        std::fprintf(stderr, "cannot lay out the libraries: %s\n", ec.message().c_str());
        return 1;
    }
    std::string vdf = "\"libraryfolders\"\n{\n";
    int key = 0;
    auto entry = [&](const std::string& path) {
        vdf += "\t\"" + std::to_string(key++) + "\" { \"path\" \"" + path + "\" }\n";
    };
    for (int i = 0; i < libraries; ++i) {
        const std::string name = "/libs/L" + std::to_string(i);
        if (!stdfs::create_directory(root + name, ec) || ec) {
            std::fprintf(stderr, "cannot make %s\n", name.c_str());
            return 1;
        }
        entry(root + name);
        if (i % 10 == 0)
            entry(root + "/alias/L" + std::to_string(i));
        if (i % 100 == 0)
            entry(root + "/libs/gone" + std::to_string(i));
    }
    vdf += "}\n";
    test::write_host_file(steam + "/steamapps/libraryfolders.vdf", vdf);
    const std::string prefix =
        home.add_prefix("libs/L" + std::to_string(libraries - 1) + "/steamapps/compatdata/7/pfx");

    const managers::HomeDirs dirs = managers::HomeDirs::under(root);
    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<managers::ManagedPrefix> found = managers::steam_prefixes(dirs);
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (found.size() != 1 || found[0].prefix != prefix || found[0].id != "7") {
            std::fprintf(stderr, "run %d: %zu prefixes found, expected only %s\n", run,
                         found.size(), prefix.c_str());
            return 1;
        }
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    const bool met = libraries > 6000 || median <= 1.0;
    std::printf("steam_prefixes, %d libraries (%d names): median %.3f s over %d runs%s\n",
                libraries, key, median, runs, libraries <= 6000 ? " (goal <= 1 s)" : "");
    return met ? 0 : 1;
}
