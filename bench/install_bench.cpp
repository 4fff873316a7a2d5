// Installs a plugin of many small files from a real zip archive, as the box does at the end of a
// download (unpack into the package folder, record every file in the registry, merge into the
// game folder, delete the package folder), then uninstalls it file by file; prints files per
// second of each step next to a plain `cp -r` of the same tree. Runs in a throw-away Wine-style
// prefix under $TMPDIR and removes it at the end.
//
//   install_bench [FILES]     (default 20000)
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs.h"
#include "platform/memory_ui.h"
#include "plugins/archive_extraction.h"
#include "plugins/installed_list.h"
#include "plugins/package_install.h"
#include "plugins/plugin_context.h"
#include "plugins/plugin_forms.h"
#include "plugins/plugin_registry.h"

namespace stdfs = std::filesystem;
using namespace xybox;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void row(const char* what, int files, double seconds) {
    std::printf("%-44s %8.3f s %12.0f files/s\n", what, seconds, files / seconds);
}

// The package as a folder tree (for cp -r) and as a zip archive of the same entries.
void make_package(const stdfs::path& tree, const stdfs::path& zip, int files) {
    constexpr int kPerFolder = 100;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, zip.c_str());
    for (int i = 0; i < files; ++i) {
        char rel[128];
        std::snprintf(rel, sizeof rel, "res_mods/1.0/gui/set%03d/item%05d.xml", i / kPerFolder, i);
        const std::string data =
            "<item id=\"" + std::to_string(i) + "\">" + std::string(40 + i % 60, 'x') + "</item>\n";
        stdfs::create_directories((tree / rel).parent_path());
        std::ofstream(tree / rel, std::ios::binary) << data;

        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, rel);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

ui::WindowForm main_form() {
    ui::WindowForm main{std::string(ui::kMain), "bench", 0, 0, 1059, 680, {}, {}};
    main.pages = {"首页", "插件", "管理", "工具", "设置"};
    main.controls.push_back({"选择夹1", ui::Kind::TabControl, 110, 56, 944, 544, ""});
    for (auto& c : plugin_forms::manage_page())
        main.controls.push_back(c);
    return main;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    const char* tmp = std::getenv("TMPDIR");
    std::string root_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/xybox-bench-XXXXXX";
    if (!mkdtemp(root_template.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const stdfs::path root = root_template;
    stdfs::create_directories(root / "drive_c/Games/WOT/res_mods");
    stdfs::create_directories(root / "drive_c/Games/WOT/mods");
    stdfs::create_directories(root / "drive_c/Games/WOT/res_xyBox/pic");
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
    ui::MemoryUi ui({main_form(), plugin_forms::progress_window()});
    ui::install(&ui);

    std::printf("making a package of %d files...\n", files);
    const stdfs::path tree = root / "package";
    const stdfs::path zip = root / "drive_c/bench.zip";
    make_package(tree, zip, files);
    std::printf("archive: %.1f KiB\n\n", stdfs::file_size(zip) / 1024.0);

    int status = 0;
    auto start = Clock::now();
    const std::string cp = "cp -r '" + tree.string() + "' '" + (root / "cp-copy").string() + "'";
    if (std::system(cp.c_str()) != 0)
        status = 1;
    row("cp -r of the same tree", files, seconds_since(start));

    start = Clock::now();
    const int unpacked = extract_archive(false, "C:\\bench.zip", "C:\\unpacked");
    row("unpack only (extract_archive)", files, seconds_since(start));

    set_pending_record(
        {"bench", "bench", paths.box_pic_dir + "\\bench.png", "1", "2024-01-01", {}});
    with_registry([&](XmlTree& t) { open_registry(t, paths.plugin_list_file); });
    start = Clock::now();
    const int installed = extract_archive(true, "C:\\bench.zip", "");
    row("install (unpack, record, merge, clean up)", files, seconds_since(start));
    const auto records = load_plugin_records(paths.plugin_list_file);
    const bool recorded = records.size() == 1 && records[0].files.size() == size_t(files);

    refresh_plugin_list();
    start = Clock::now();
    const int removed = uninstall_plugin("bench", false);
    row("uninstall (file by file)", files, seconds_since(start));

    size_t left = 0;
    for (auto it = stdfs::recursive_directory_iterator(root / "drive_c/Games/WOT/res_mods");
         it != stdfs::recursive_directory_iterator(); ++it)
        left += it->is_regular_file();
    if (unpacked != kExtractOk || installed != kExtractOk || !recorded || removed != 1 || left) {
        std::printf("\nFAILED: unpack %d, install %d, recorded %d, removed %d, files left %zu\n",
                    unpacked, installed, recorded, removed, left);
        status = 1;
    }

    ui::install(nullptr);
    set_plugin_context({});
    std::error_code ec;
    stdfs::remove_all(root, ec);
    return status;
}
