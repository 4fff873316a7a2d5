// SPDX-License-Identifier: GPL-3.0-or-later
// Plugins following a game patch: P plugins of F files in all, installed by the box into the
// old version's folders (res_mods\<old>, mods\<old>) of a throw-away Wine-style prefix, are moved
// to the new version's folders. Timed, next to what a player does by hand:
//   migrate       migrate_plugins (journaled, every file by rename, backups with their files,
//                 the registry rewritten), on a console ui that answers Yes
//   mv            `mv` of the old version folders' contents into the new ones, one command per
//                 folder as a player types it
//   cp -r + rm -r `cp -r` of the same into the new folders, then `rm -r` of the old contents
// Some plugin files lie over the player's own files and some over another plugin's, so that
// backups move too and stacks of three versions (player, plugin, plugin) are taken apart and
// put together again. Every run starts from the same installed state (copied back and synced
// untimed), the three take turns in a rotating order, and each figure is the median of the
// runs. After every migration the whole game folder (the game's folders and the box's backups)
// and the registry are compared with what they must hold; after mv and cp the file counts are
// checked. Goals (why these, at the constants below):
//   migrate <= 15 x mv
//   migrate <= 1 x (cp -r + rm -r)
// On a file system mounted with `discard`, rm waits for the disk to trim what every unlink
// frees, which makes cp -r + rm -r slow beside anything that renames; migrate / cp -r alone is
// printed too, without a goal.
//
//   migrate_bench [FILES] [PLUGINS] [RUNS]     (default 2000 files, 20 plugins, 9 runs)
// Exit status 1 when a step failed, a check found a file out of place, or a goal was missed.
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
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_runner.h"
#include "platform/memory_ui.h"
#include "plugins/archive/archive_extraction.h"
#include "plugins/pages/package_install.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"
#include "plugins/transaction/migration.h"
#include "plugins/transaction/transaction_files.h"
#include "support/run_process.h"
#include "support/temp_prefix.h"

namespace stdfs = std::filesystem;
using namespace xybox;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOld = "1.10.0.4";
constexpr const char* kNew = "1.10.1.0";

// mv renames one folder per top-level entry of the old version folders, whatever the number of
// files: 9 ms for the two commands at 2000 files on the idle development machine. Renaming every
// file twice (to a holding folder and on) with four durable writes (a journal and a registry,
// each fsynced with its folder) took 0.08 s there, eight to nine times mv: the least a
// journaled migration file by file can cost. Fifteen times mv leaves about as much again for
// reading the registry and checking each path once. Against cp -r + rm -r, which write and free
// every byte, a migration by rename must win outright.
constexpr double kGoalMv = 15.0;
constexpr double kGoalCp = 1.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A file of a plugin: <top>\<version>\<tail>, the version being the old or the new one.
struct Entry {
    std::string top;   // "res_mods" or "mods"
    std::string tail;  // '/'-separated, below the version folder
    std::string key() const { return top + "/" + tail; }
    std::string at(std::string_view version) const {
        return top + "/" + std::string(version) + "/" + tail;
    }
};

struct Layout {
    std::vector<std::string> ids;
    std::vector<std::vector<Entry>> files;      // per plugin, in install order
    std::map<std::string, std::string> player;  // key -> the player's own file in the old folder
    std::map<std::string, Entry> entry_of;      // key -> entry (plugins' and player's)
};

// What plugin k writes at an entry: a few hundred bytes to 8 KiB, different for every plugin,
// so that a version that ends up in the wrong place of a stack is seen.
std::string content(size_t k, const Entry& e) {
    std::string s = "plugin " + std::to_string(k) + " " + e.key() + "\n";
    const size_t size = 200 + (std::hash<std::string>{}(s) % 8000);
    s.resize(size, static_cast<char>('a' + k % 26));
    return s;
}

// P plugins, F entries in all. Most files are a plugin's own, one in ten in mods. Entries 3 and
// 23 of every 40 (from the second plugin on) are the previous plugin's files: entry 3 one of its
// own (a stack of two plugins), entry 23 the one that already lies over a player's file (player,
// plugin, plugin); entry 7 of every 40 lies over a player's file. Eight more player files no
// plugin touches stay where they are.
Layout make_layout(int files, int plugins) {
    Layout l;
    char buf[160];
    for (int k = 0; k < plugins; ++k) {
        l.ids.push_back(std::to_string(9001 + k));
        const int n = files / plugins + (k < files % plugins ? 1 : 0);
        std::vector<Entry> mine;
        for (int j = 0; j < n; ++j) {
            const std::vector<Entry>* previous = k > 0 ? &l.files[size_t(k) - 1] : nullptr;
            if (previous && j % 40 == 3 && size_t(j) + 1 < previous->size()) {
                mine.push_back((*previous)[size_t(j) + 1]);
                continue;
            }
            if (previous && j % 40 == 23 && size_t(j) - 16 < previous->size()) {
                mine.push_back((*previous)[size_t(j) - 16]);
                continue;
            }
            Entry e;
            if (j % 10 == 9) {
                std::snprintf(buf, sizeof buf, "p%02d/m%04d.wotmod", k, j);
                e = {"mods", buf};
            } else {
                std::snprintf(buf, sizeof buf, "gui/p%02d/d%02d/f%04d.xml", k, j / 25, j);
                e = {"res_mods", buf};
            }
            if (j % 40 == 7)
                l.player[e.key()] = "the player's own " + e.key() + "\n";
            l.entry_of[e.key()] = e;
            mine.push_back(e);
        }
        l.files.push_back(std::move(mine));
    }
    for (int i = 0; i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "player/notes%d.xml", i);
        Entry e{"res_mods", buf};
        l.player[e.key()] = "the player's notes " + std::to_string(i) + "\n";
        l.entry_of[e.key()] = e;
    }
    return l;
}

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Every file the game folder must hold below res_mods, mods and the box's backup folders, by
// '/'-separated path relative to the game folder: before the migration (all in the old version's
// folders) or after it.
std::map<std::string, std::string> expected_files(const Layout& l, bool migrated) {
    const std::string version = migrated ? kNew : kOld;
    std::map<std::string, std::vector<size_t>> listers;
    for (size_t k = 0; k < l.files.size(); ++k)
        for (const Entry& e : l.files[k])
            listers[e.key()].push_back(k);
    std::map<std::string, std::string> out;
    auto backup = [&](size_t k, const std::string& rel) {
        return "res_xyBox/" + slashes(txn::backup_folder(l.ids[k])) + "/" + rel;
    };
    for (const auto& [key, ks] : listers) {
        const Entry& e = l.entry_of.at(key);
        out[e.at(version)] = content(ks.back(), e);
        for (size_t i = 1; i < ks.size(); ++i)
            out[backup(ks[i], e.at(version))] = content(ks[i - 1], e);
        auto own = l.player.find(key);
        if (own == l.player.end())
            continue;
        // What lay below the first plugin: in its backup, or after the migration back in the
        // old folder, where the player put it.
        if (migrated)
            out[e.at(kOld)] = own->second;
        else
            out[backup(ks.front(), e.at(kOld))] = own->second;
    }
    for (const auto& [key, text] : l.player)
        if (!listers.count(key))
            out[l.entry_of.at(key).at(kOld)] = text;
    return out;
}

std::string read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> actual_files(const stdfs::path& game) {
    std::map<std::string, std::string> out;
    for (const char* top : {"res_mods", "mods", "res_xyBox/backup"}) {
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(game / top, ec);
             it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            if (it->is_regular_file())
                out[stdfs::relative(it->path(), game).string()] = read_file(it->path());
        }
    }
    return out;
}

// "" when the folder holds exactly what it must; otherwise the first differences.
std::string compare(const std::map<std::string, std::string>& want,
                    const std::map<std::string, std::string>& have) {
    std::ostringstream out;
    int shown = 0;
    for (const auto& [path, text] : want) {
        auto it = have.find(path);
        if (it == have.end())
            out << "  missing " << path << "\n";
        else if (it->second != text)
            out << "  wrong content " << path << "\n";
        else
            continue;
        if (++shown == 5)
            return out.str();
    }
    for (const auto& [path, text] : have)
        if (!want.count(path)) {
            out << "  unexpected " << path << "\n";
            if (++shown == 5)
                break;
        }
    return out.str();
}

// The entry as it reads after the migration: its version folder (the second component) the new
// one, the rest as it was spelt.
std::string moved(const std::string& entry) {
    const size_t first = entry.find('\\');
    const size_t second = entry.find('\\', first + 1);
    if (first == std::string::npos || second == std::string::npos ||
        entry.compare(first + 1, second - first - 1, kOld) != 0)
        return entry;
    return entry.substr(0, first + 1) + kNew + entry.substr(second);
}

// "" when the registry holds the records of `installed`, in the same order, each entry in the
// new version's folders and nothing else changed.
std::string check_records(const std::vector<PluginRecord>& installed, const PluginPaths& paths) {
    const std::vector<PluginRecord> records = load_plugin_records(paths.plugin_list_file);
    if (records.size() != installed.size())
        return "  the registry holds " + std::to_string(records.size()) + " records\n";
    for (size_t k = 0; k < records.size(); ++k) {
        const PluginRecord& was = installed[k];
        const PluginRecord& is = records[k];
        if (is.id != was.id || is.name != was.name || is.version != was.version ||
            is.files.size() != was.files.size())
            return "  record " + std::to_string(k + 1) + " is not plugin " + was.id + "\n";
        for (size_t j = 0; j < was.files.size(); ++j)
            if (is.files[j] != moved(was.files[j]) || is.files[j] == was.files[j])
                return "  record " + was.id + " lists " + is.files[j] + "\n";
    }
    return {};
}

size_t files_below(const stdfs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(dir, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        n += it->is_regular_file();
    }
    return n;
}

// A plugin's package as a real zip archive, made by libarchive.
bool write_zip(const stdfs::path& file, size_t k, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    bool ok = archive_write_set_format_zip(a) == ARCHIVE_OK &&
              archive_write_open_filename(a, file.c_str()) == ARCHIVE_OK;
    for (size_t j = 0; ok && j < entries.size(); ++j) {
        const std::string rel = entries[j].at(kOld);
        const std::string data = content(k, entries[j]);
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, rel.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        ok = archive_write_header(a, e) == ARCHIVE_OK &&
             archive_write_data(a, data.data(), data.size()) == la_ssize_t(data.size());
        archive_entry_free(e);
    }
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

// The console's ui, answering Yes to a question (a player who wants the plugins to follow).
class YesUi : public ui::MemoryUi {
  public:
    YesUi() : MemoryUi(bench::bench_forms()) {}

  protected:
    ui::Answer answer(const ui::Message& m) override {
        return m.buttons == ui::Buttons::YesNo ? ui::Answer::Yes : ui::Answer::Ok;
    }
};

// The program's full path, as the shell would find it; "" when it is not on $PATH.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return {};
}

// The entries of a folder as the shell's `*` gives them, full host paths.
std::vector<std::string> glob(const stdfs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir, ec))
        out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs the program to its end; false (and says why) unless it exited with 0.
bool run(std::vector<std::string> argv) {
    const test::ProcessResult r = test::run_process(argv);
    if (r.exit_code != 0)
        std::printf("  %s exited with %d: %s", argv[0].c_str(), r.exit_code, r.err.c_str());
    return r.exit_code == 0;
}

struct Tools {
    std::string mv, cp, rm, sync;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int plugins = argc > 2 ? std::atoi(argv[2]) : 20;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
    if (files < 1 || plugins < 1 || plugins > 99 || plugins > files || runs < 1) {
        std::fprintf(stderr, "usage: migrate_bench [FILES] [PLUGINS (1-99)] [RUNS]\n");
        return 2;
    }
    const Tools tools{find_program("mv"), find_program("cp"), find_program("rm"),
                      find_program("sync")};
    if (tools.mv.empty() || tools.cp.empty() || tools.rm.empty() || tools.sync.empty()) {
        std::fprintf(stderr, "mv, cp, rm and sync must be on $PATH\n");
        return 1;
    }

    test::TempPrefix prefix;
    const stdfs::path game = prefix.host("C:\\Games\\WOT");
    const stdfs::path pristine = stdfs::path(prefix.root()) / "installed";
    PluginPaths paths;
    paths.game_dir = "C:\\Games\\WOT";
    paths.box_dir = paths.game_dir + "\\res_xyBox";
    paths.box_pic_dir = paths.box_dir + "\\pic";
    paths.box_temp_dir = paths.box_dir + "\\temp";
    paths.plugin_list_file = paths.box_dir + "\\ModList.xml";
    paths.res_mods_dir = paths.game_dir + "\\res_mods";
    paths.game_version = kOld;
    for (const char* dir : {"res_mods", "mods", "res_xyBox/pic"})
        stdfs::create_directories(game / dir);

    PluginPaths current = paths;
    PluginContext context;
    context.paths = [&current] { return current; };
    context.log_error = [](std::string_view line) {
        std::printf("  error log: %.*s\n", int(line.size()), line.data());
    };
    set_plugin_context(context);
    YesUi yes;
    ui::install(&yes);

    int status = 0;
    auto finish = [&](int code) {
        ui::install(nullptr);
        set_plugin_context({});
        return code;
    };

    // The installed state: the player's files, then every plugin installed by the box from its
    // archive, the new version's folders made empty as the patch leaves them.
    const Layout layout = make_layout(files, plugins);
    std::printf("installing %d plugins of %d files in all into %s ...\n", plugins, files, kOld);
    for (const auto& [key, text] : layout.player) {
        const stdfs::path p = game / layout.entry_of.at(key).at(kOld);
        stdfs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        if (!(out << text).flush()) {
            std::printf("cannot write %s\n", p.c_str());
            return finish(1);
        }
    }
    for (size_t k = 0; k < layout.ids.size(); ++k) {
        const std::string archive = "C:\\dl\\" + layout.ids[k] + ".zip";
        stdfs::create_directories(stdfs::path(prefix.host(archive)).parent_path());
        if (!write_zip(prefix.host(archive), k, layout.files[k])) {
            std::printf("cannot write %s\n", prefix.host(archive).c_str());
            return finish(1);
        }
        set_pending_record({layout.ids[k], "插件" + layout.ids[k], "", "1.0", "2024-01-01", {}});
        Outcome result = Outcome::failed(Why::Internal);
        std::thread([&] { result = unpack_and_install(archive); }).join();
        if (!result.ok()) {
            std::printf("installing plugin %s failed (%s)\n", layout.ids[k].c_str(),
                        describe(result).c_str());
            return finish(1);
        }
    }
    stdfs::create_directories(game / "res_mods" / kNew);
    stdfs::create_directories(game / "mods" / kNew);
    const std::map<std::string, std::string> before = expected_files(layout, false);
    const std::map<std::string, std::string> after = expected_files(layout, true);
    if (const std::string diff = compare(before, actual_files(game)); !diff.empty()) {
        std::printf("the installed state is not what the bench expects:\n%s", diff.c_str());
        return finish(1);
    }
    const std::vector<PluginRecord> installed = load_plugin_records(paths.plugin_list_file);
    if (installed.size() != layout.ids.size()) {
        std::printf("the registry holds %zu records after the installs\n", installed.size());
        return finish(1);
    }
    size_t backups = 0;
    for (const auto& [path, text] : before)
        backups += path.rfind("res_xyBox/", 0) == 0;
    const size_t in_old = files_below(game / "res_mods" / kOld) + files_below(game / "mods" / kOld);
    if (!run({tools.cp, "-a", game.string(), pristine.string()}))
        return finish(1);
    std::printf("%zu files in the old folders, %zu in backups; %d runs, medians\n", in_old, backups,
                runs);

    auto restore = [&] {
        std::error_code ec;
        stdfs::remove_all(game, ec);
        // Written back and on the disk before the clock starts, so that no step pays for the
        // copy's write-back.
        return !ec && run({tools.cp, "-a", pristine.string(), game.string()}) && run({tools.sync});
    };

    // A player's commands: one per version folder, with the shell's `*`.
    auto by_hand = [&](bool copy, double& first, double& second) {
        bool ok = true;
        auto start = Clock::now();
        for (const char* top : {"res_mods", "mods"}) {
            std::vector<std::string> args{copy ? tools.cp : tools.mv};
            if (copy)
                args.push_back("-r");
            for (std::string& e : glob(game / top / kOld))
                args.push_back(std::move(e));
            args.push_back((game / top / kNew).string());
            ok = run(args) && ok;
        }
        first = seconds_since(start);
        second = 0;
        if (copy) {
            start = Clock::now();
            for (const char* top : {"res_mods", "mods"}) {
                std::vector<std::string> args{tools.rm, "-r"};
                for (std::string& e : glob(game / top / kOld))
                    args.push_back(std::move(e));
                ok = run(args) && ok;
            }
            second = seconds_since(start);
        }
        const size_t moved =
            files_below(game / "res_mods" / kNew) + files_below(game / "mods" / kNew);
        const size_t left =
            files_below(game / "res_mods" / kOld) + files_below(game / "mods" / kOld);
        if (moved != in_old || left != 0) {
            std::printf("  %s: %zu files in the new folders, %zu left in the old\n",
                        copy ? "cp -r + rm -r" : "mv", moved, left);
            ok = false;
        }
        return ok;
    };

    std::vector<double> migrate, mv, cp, rm, cp_rm;
    PluginPaths patched = paths;
    patched.game_version = kNew;
    for (int r = 0; r < runs; ++r) {
        for (int i = 0; i < 3; ++i) {
            if (!restore()) {
                std::printf("cannot copy the installed state back\n");
                return finish(1);
            }
            const int which = (r + i) % 3;
            if (which == 0) {
                current = patched;
                const size_t told = yes.messages().size();
                const auto start = Clock::now();
                const Result<int> migrated = migrate_plugins(patched);
                const int moved = migrated ? *migrated : -1;
                migrate.push_back(seconds_since(start));
                current = paths;
                const std::vector<ui::Message> messages = yes.messages();
                std::string wrong = compare(after, actual_files(game));
                wrong += check_records(installed, patched);
                if (moved != plugins || messages.size() != told + 1 ||
                    messages.back().text.rfind(kMigrationDoneMessage, 0) != 0)
                    wrong += "  migrate_plugins gave " + std::to_string(moved) + ", told \"" +
                             (messages.size() > told ? messages.back().text : "") + "\"\n";
                if (!wrong.empty()) {
                    std::printf("FAILED migration (run %d):\n%s", r, wrong.c_str());
                    status = 1;
                }
            } else {
                double first = 0, second = 0;
                const bool copy = which == 2;
                if (!by_hand(copy, first, second)) {
                    std::printf("FAILED %s (run %d)\n", copy ? "cp -r + rm -r" : "mv", r);
                    status = 1;
                }
                if (copy) {
                    cp.push_back(first);
                    rm.push_back(second);
                    cp_rm.push_back(first + second);
                } else {
                    mv.push_back(first);
                }
            }
        }
    }
    std::error_code ec;
    stdfs::remove_all(pristine, ec);

    auto line = [&](const char* what, const std::vector<double>& v) {
        std::printf("  %-36s %8.4f s %10.0f files/s\n", what, median(v), in_old / median(v));
    };
    std::printf("\n%d plugins, %d registry entries, %zu files in the old folders\n", plugins, files,
                in_old);
    line("migrate_plugins", migrate);
    line("mv (2 commands)", mv);
    line("cp -r (2 commands)", cp);
    line("rm -r (2 commands)", rm);
    line("cp -r + rm -r", cp_rm);
    const double to_mv = median(migrate) / median(mv);
    const double to_cp = median(migrate) / median(cp_rm);
    std::printf("  migrate / mv              %6.2f  (goal <= %.0f) %s\n", to_mv, kGoalMv,
                to_mv <= kGoalMv ? "met" : "MISSED");
    std::printf("  migrate / (cp -r + rm -r) %6.2f  (goal <= %.2f) %s\n", to_cp, kGoalCp,
                to_cp <= kGoalCp ? "met" : "MISSED");
    std::printf("  migrate / cp -r           %6.2f\n", median(migrate) / median(cp));
    if (to_mv > kGoalMv || to_cp > kGoalCp)
        status = 1;
    return finish(status);
}
