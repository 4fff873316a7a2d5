// SPDX-License-Identifier: GPL-3.0-or-later
// Installs a plugin of many small files from a real archive, as the box does at the end of a
// download (unpack into a staging folder, record every file, place them by rename), then
// uninstalls it file by file. Each step is timed next to what a player would otherwise use: the
// same archive unpacked straight into the game folder with the box's own extractor alone and
// with bsdtar, `cp -r` and `rm -rf` of the same tree. The package is a zip and a 7z (LZMA2, as
// plugin packs are published); every figure is the median of several runs, and the ratios are
// checked against the goals:
//   install   <= 1.15 x unpack-only of the same archive
//   uninstall <= 1.2  x rm -rf of the same files
//   install from the archive as a player's own file ("从文件安装") <= 1.0 x bsdtar -xf of it
// With --qt (install_bench_qt) the same steps also run through the Qt front end: the install on
// a worker thread while the window's event loop runs, as a download thread does in the box. The
// two front ends take turns within each run, so both meet the disk in the same moods.
//
//   install_bench [FILES] [RUNS]     (default 20000 files, 15 runs)
// Runs in a throw-away Wine-style prefix under $TMPDIR and removes it at the end. Exit status 1
// when a step failed or a goal was missed. On a shared virtual disk a single run can be off by a
// third, and even the medians of nine runs of one and the same unpacking differed by up to a
// quarter; fifteen runs narrow that.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_runner.h"
#include "platform/fs.h"
#include "plugins/archive/archive_extraction.h"
#include "plugins/pages/installed_list.h"
#include "plugins/pages/local_install.h"
#include "plugins/pages/package_install.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/pages/unpacking.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"

namespace stdfs = std::filesystem;
using namespace xybox;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::string quoted(const stdfs::path& p) {
    return "'" + p.string() + "'";
}

// The package as a folder tree (for cp -r and rm -rf) and as archives of the same entries.
void make_package(const stdfs::path& tree, const std::vector<std::pair<stdfs::path, bool>>& out,
                  int files) {
    constexpr int kPerFolder = 100;
    std::vector<archive*> writers;
    for (const auto& [path, seven_zip] : out) {
        archive* a = archive_write_new();
        if (seven_zip) {
            archive_write_set_format_7zip(a);
            archive_write_set_options(a, "compression=lzma2");
        } else {
            archive_write_set_format_zip(a);
        }
        archive_write_open_filename(a, path.c_str());
        writers.push_back(a);
    }
    for (int i = 0; i < files; ++i) {
        char rel[128];
        std::snprintf(rel, sizeof rel, "res_mods/1.0/gui/set%03d/item%05d.xml", i / kPerFolder, i);
        const std::string data =
            "<item id=\"" + std::to_string(i) + "\">" + std::string(40 + i % 60, 'x') + "</item>\n";
        stdfs::create_directories((tree / rel).parent_path());
        std::ofstream(tree / rel, std::ios::binary) << data;
        for (archive* a : writers) {
            archive_entry* e = archive_entry_new();
            archive_entry_set_pathname(e, rel);
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
            archive_write_header(a, e);
            archive_write_data(a, data.data(), data.size());
            archive_entry_free(e);
        }
    }
    for (archive* a : writers) {
        archive_write_close(a);
        archive_write_free(a);
    }
}

size_t files_below(const stdfs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(dir, ec);
         it != stdfs::recursive_directory_iterator(); ++it)
        n += it->is_regular_file();
    return n;
}

struct Figures {
    std::vector<double> unpack, bsdtar, install, uninstall, cp, rm, local;
};

struct Context {
    stdfs::path root, game, tree, zip, seven;
    PluginPaths paths;
    int files = 0, runs = 0;
    bool have_bsdtar = false;
};

struct Medians {
    double install = 0, uninstall = 0;
};

struct FrontEnd {
    const char* name;
    bench::Runner* runner;
};

// format -> front end -> medians. The front ends take turns within every run (and which goes
// first alternates), so that both meet the same moods of the disk.
std::map<std::string, std::map<std::string, Medians>> run_suite(const std::vector<FrontEnd>& fronts,
                                                                const Context& ctx, int& status) {
    const stdfs::path& root = ctx.root;
    const stdfs::path& game = ctx.game;
    const stdfs::path& tree = ctx.tree;
    const PluginPaths& paths = ctx.paths;
    const int files = ctx.files, runs = ctx.runs;
    const bool have_bsdtar = ctx.have_bsdtar;
    std::map<std::string, std::map<std::string, Medians>> out;
    for (const auto& [archive_host, program, name] :
         {std::tuple{ctx.zip, std::string("C:\\bench.zip"), "zip"},
          std::tuple{ctx.seven, std::string("C:\\bench.7z"), "7z"}}) {
        Figures shared;
        std::vector<Figures> per_front(fronts.size());
        for (int run = 0; run < runs; ++run) {
            const stdfs::path scratch = root / "scratch";
            stdfs::remove_all(scratch);
            stdfs::create_directories(scratch);

            auto start = Clock::now();
            if (!shell("cp -r " + quoted(tree) + " " + quoted(scratch / "copy")))
                status = 1;
            shared.cp.push_back(seconds_since(start));
            start = Clock::now();
            if (!shell("rm -rf " + quoted(scratch / "copy")))
                status = 1;
            shared.rm.push_back(seconds_since(start));

            // bsdtar and the box's extractor unpack straight into the game folder, as a player
            // without the box would; what they wrote goes before the next step.
            if (have_bsdtar) {
                start = Clock::now();
                if (!shell("bsdtar -xf " + quoted(archive_host) + " -C " + quoted(game)))
                    status = 1;
                shared.bsdtar.push_back(seconds_since(start));
                stdfs::remove_all(game / "res_mods/1.0");
            }

            for (size_t k = 0; k < fronts.size(); ++k) {
                const size_t which = (k + static_cast<size_t>(run)) % fronts.size();
                bench::Runner& runner = *fronts[which].runner;
                Figures& f = per_front[which];
                runner.activate();

                bool unpacked = false;
                size_t unpacked_files = 0;
                auto unpack_only = [&] {
                    const auto begin = Clock::now();
                    runner.run_worker(
                        [&] { unpacked = unpack_data_file(program, ctx.paths.game_dir).ok(); });
                    f.unpack.push_back(seconds_since(begin));
                    unpacked_files = files_below(game / "res_mods");
                    stdfs::remove_all(game / "res_mods/1.0");
                };

                bool installed = false, local_installed = false;
                int removed = 0;
                bool recorded = false;
                size_t placed = 0, left = 0;
                auto install_and_uninstall = [&] {
                    set_pending_record({"bench", "bench", "", "1", "2024-01-01", {}});
                    auto begin = Clock::now();
                    runner.run_worker([&] { installed = unpack_and_install(program).ok(); });
                    f.install.push_back(seconds_since(begin));
                    const auto records = load_plugin_records(paths.plugin_list_file);
                    recorded = records.size() == 1 && records[0].files.size() == size_t(files);
                    placed = files_below(game / "res_mods");

                    begin = Clock::now();
                    runner.run_gui([&] {
                        const Result<int> r = uninstall_plugin("bench", false);
                        removed = r ? *r : -1;
                    });
                    f.uninstall.push_back(seconds_since(begin));
                    left = files_below(game / "res_mods");
                    // The uninstall leaves the plugin's folders, empty; an unpacking that came
                    // next would find them made already.
                    stdfs::remove_all(game / "res_mods/1.0");

                    // The same archive as a file the player brings ("从文件安装"): its own
                    // transaction, and its fingerprint taken beside the unpacking.
                    begin = Clock::now();
                    runner.run_worker(
                        [&] { local_installed = install_local_files({archive_host}).ok(); });
                    f.local.push_back(seconds_since(begin));
                    const std::string local_id =
                        local_plugin_id(stdfs::path(archive_host).filename().string());
                    const auto local_records = load_plugin_records(paths.plugin_list_file);
                    local_installed = local_installed && local_records.size() == 1 &&
                                      local_records[0].files.size() == size_t(files);
                    runner.run_gui([&] {
                        const Result<int> r = uninstall_plugin(local_id, false);
                        local_installed = local_installed && r && *r == 1;
                    });
                    stdfs::remove_all(game / "res_mods/1.0");
                };

                // Which goes first alternates too, so that neither is always the one that runs
                // while the disk is still busy with the step before.
                if (run % 2 == 0) {
                    unpack_only();
                    install_and_uninstall();
                } else {
                    install_and_uninstall();
                    unpack_only();
                }

                if (!unpacked || unpacked_files != size_t(files) || !installed || !recorded ||
                    placed != size_t(files) || removed != 1 || left != 0 || !local_installed) {
                    std::printf(
                        "FAILED (%s, %s, run %d): unpack %d (%zu files), install %d, "
                        "recorded %d, placed %zu, removed %d, left %zu, from a file %d\n",
                        name, fronts[which].name, run, unpacked, unpacked_files, installed,
                        recorded, placed, removed, left, local_installed);
                    status = 1;
                }
                stdfs::remove_all(game / "res_mods/1.0");
            }
            stdfs::remove_all(scratch);
        }

        auto line = [&](const char* what, const std::vector<double>& v) {
            if (!v.empty())
                std::printf("  %-34s %8.3f s %10.0f files/s\n", what, median(v), files / median(v));
        };
        std::printf("\n%s, %d files\n", name, files);
        line("cp -r of the same tree", shared.cp);
        line("rm -rf of the same tree", shared.rm);
        line("bsdtar -xf", shared.bsdtar);
        for (size_t k = 0; k < fronts.size(); ++k) {
            const Figures& f = per_front[k];
            std::printf(" %s front end\n", fronts[k].name);
            line("unpack only (box extractor)", f.unpack);
            line("install (unpack, record, place)", f.install);
            line("uninstall (file by file)", f.uninstall);
            line("install from a file", f.local);
            const double install_ratio = median(f.install) / median(f.unpack);
            const double uninstall_ratio = median(f.uninstall) / median(shared.rm);
            std::printf("  install / unpack only   %5.2f  (goal <= 1.15) %s\n", install_ratio,
                        install_ratio <= 1.15 ? "met" : "MISSED");
            std::printf("  uninstall / rm -rf      %5.2f  (goal <= 1.20) %s\n", uninstall_ratio,
                        uninstall_ratio <= 1.2 ? "met" : "MISSED");
            if (!shared.bsdtar.empty()) {
                std::printf("  unpack only / bsdtar    %5.2f\n",
                            median(f.unpack) / median(shared.bsdtar));
                // A player's own archive goes in no slower than bsdtar unpacks it.
                const double local_ratio = median(f.local) / median(shared.bsdtar);
                std::printf("  from a file / bsdtar    %5.2f  (goal <= 1.00) %s\n", local_ratio,
                            local_ratio <= 1.0 ? "met" : "MISSED");
                if (local_ratio > 1.0)
                    status = 1;
            }
            if (install_ratio > 1.15 || uninstall_ratio > 1.2)
                status = 1;
            out[name][fronts[k].name] = {median(f.install), median(f.uninstall)};
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool qt = bench::wants_qt(args);
    const int files = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : 20000;
    const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 15;
    const char* tmp = std::getenv("TMPDIR");
    std::string root_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/xybox-bench-XXXXXX";
    if (!mkdtemp(root_template.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const stdfs::path root = root_template;
    const stdfs::path game = root / "drive_c/Games/WOT";
    stdfs::create_directories(game / "res_mods");
    stdfs::create_directories(game / "mods");
    stdfs::create_directories(game / "res_xyBox/pic");
    stdfs::create_directories(root / "dosdevices");
    stdfs::create_directory_symlink("../drive_c", root / "dosdevices/c:");
    setenv("WINEPREFIX", root.c_str(), 1);
    fs::set_wine_prefix(root.string());

    PluginPaths paths;
    paths.game_dir = "C:\\Games\\WOT";
    paths.box_dir = paths.game_dir + "\\res_xyBox";
    paths.box_pic_dir = paths.box_dir + "\\pic";
    paths.box_temp_dir = paths.box_dir + "\\temp";
    paths.plugin_list_file = paths.box_dir + "\\ModList.xml";
    paths.res_mods_dir = paths.game_dir + "\\res_mods";
    paths.game_version = "1.0";
    PluginContext context;
    context.paths = [paths] { return paths; };
    set_plugin_context(context);

    std::printf("making a package of %d files...\n", files);
    const stdfs::path tree = root / "package";
    const stdfs::path zip = root / "drive_c/bench.zip";
    const stdfs::path seven = root / "drive_c/bench.7z";
    make_package(tree, {{zip, false}, {seven, true}}, files);
    std::printf("archives: zip %.1f KiB, 7z %.1f KiB; %d runs each, medians%s\n",
                stdfs::file_size(zip) / 1024.0, stdfs::file_size(seven) / 1024.0, runs,
                qt ? ", console and Qt front ends in turn" : "");
    const bool have_bsdtar = shell("command -v bsdtar >/dev/null 2>&1");
    if (!have_bsdtar)
        std::printf("(bsdtar not found: install libarchive-tools for that comparison)\n");
    const Context ctx{root, game, tree, zip, seven, paths, files, runs, have_bsdtar};

    int status = 0;
    // The console's front end, and with --qt the Qt one in the same runs, the two compared
    // (goal: each step through Qt within 1.2 x the console's).
    bench::Runner console(argc, argv, false);
    std::unique_ptr<bench::Runner> through_qt;
    std::vector<FrontEnd> fronts{{"console", &console}};
    if (qt) {
        through_qt = std::make_unique<bench::Runner>(argc, argv, true);
        fronts.push_back({"Qt", through_qt.get()});
    }
    const auto medians = run_suite(fronts, ctx, status);
    if (qt) {
        std::printf("\nQt / console\n");
        for (const auto& [name, by_front] : medians) {
            const Medians& c = by_front.at("console");
            const Medians& q = by_front.at("Qt");
            const double install = q.install / c.install, uninstall = q.uninstall / c.uninstall;
            std::printf("  %-4s install %5.2f  uninstall %5.2f  (goal <= 1.20) %s\n", name.c_str(),
                        install, uninstall, install <= 1.2 && uninstall <= 1.2 ? "met" : "MISSED");
            if (install > 1.2 || uninstall > 1.2)
                status = 1;
        }
    }
    through_qt.reset();

    set_plugin_context({});
    std::error_code ec;
    stdfs::remove_all(root, ec);
    return status;
}
