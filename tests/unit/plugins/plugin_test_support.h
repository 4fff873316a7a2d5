// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Shared pieces of the plugin tests: archives written with libarchive's writer, a game folder in a
// throw-away Wine prefix wired into the plugin context, and a fake user built from the plugin
// form tables.
#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"
#include "support/fake_ui.h"
#include "support/temp_prefix.h"

namespace xybox::test {

enum class ArchiveFormat { SevenZip, Zip, ZipCp936, Tar };

struct TestEntry {
    std::string name;  // UTF-8
    std::string data;
    unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
    std::string link;          // symlink target, or hard-link target when `hardlink`
    bool hardlink = false;
};

// Writes an archive at a host path; names are given in UTF-8 and stored as the format stores
// them (UTF-16 in 7z, UTF-8 flagged zip, or code page 936 without the flag).
inline void write_test_archive(const std::string& host_path, ArchiveFormat format,
                               const std::vector<TestEntry>& entries) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    ASSERT_NE(utf8, locale_t{});
    locale_t old = uselocale(utf8);
    std::filesystem::create_directories(std::filesystem::path(host_path).parent_path());
    archive* a = archive_write_new();
    switch (format) {
        case ArchiveFormat::SevenZip:
            archive_write_set_format_7zip(a);
            break;
        case ArchiveFormat::Zip:
            archive_write_set_format_zip(a);
            break;
        case ArchiveFormat::ZipCp936:
            archive_write_set_format_zip(a);
            archive_write_set_options(a, "hdrcharset=CP936");
            break;
        case ArchiveFormat::Tar:
            archive_write_set_format_pax_restricted(a);
            break;
    }
    EXPECT_EQ(archive_write_open_filename(a, host_path.c_str()), ARCHIVE_OK);
    for (const TestEntry& t : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, t.name.c_str());
        archive_entry_set_filetype(e, t.type);
        archive_entry_set_perm(e, t.type == AE_IFDIR ? 0755 : 0644);
        archive_entry_set_mtime(e, 1700000000, 0);
        if (t.hardlink)
            archive_entry_set_hardlink(e, t.link.c_str());
        if (t.type == AE_IFLNK)
            archive_entry_set_symlink(e, t.link.c_str());
        if (t.type == AE_IFCHR)
            archive_entry_set_rdev(e, makedev(1, 3));
        archive_entry_set_size(
            e, t.type == AE_IFREG && !t.hardlink ? static_cast<la_int64_t>(t.data.size()) : 0);
        EXPECT_GE(archive_write_header(a, e), ARCHIVE_WARN)
            << t.name << ": " << archive_error_string(a);
        if (t.type == AE_IFREG && !t.hardlink && !t.data.empty())
            archive_write_data(a, t.data.data(), t.data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    uselocale(old);
    freelocale(utf8);
}

// Main window with the plugin controls, and the progress window.
inline std::vector<ui::WindowForm> plugin_test_forms() {
    ui::WindowForm main{std::string(ui::kMain), "星垣盒子", 0, 0, 1059, 680, {}, {}};
    main.pages = {"首页", "插件", "管理", "工具", "设置"};
    main.controls.push_back({"选择夹1", ui::Kind::TabControl, 110, 56, 944, 544, ""});
    for (auto& c : plugin_forms::manage_page())
        main.controls.push_back(c);
    for (auto& c : plugin_forms::clearing_controls())
        main.controls.push_back(c);
    return {main, plugin_forms::progress_window()};
}

// A game folder "C:\Games\WOT" with its box folders, wired into the plugin context.
class GameFolder {
  public:
    static constexpr const char* kGame = "C:\\Games\\WOT";
    static constexpr const char* kVersion = "1.10.0.4";

    GameFolder() {
        paths_.game_dir = kGame;
        paths_.box_dir = paths_.game_dir + "\\res_xyBox";
        paths_.box_pic_dir = paths_.box_dir + "\\pic";
        paths_.box_temp_dir = paths_.box_dir + "\\temp";
        paths_.plugin_list_file = paths_.box_dir + "\\ModList.xml";
        paths_.res_mods_dir = paths_.game_dir + "\\res_mods";
        paths_.game_version = kVersion;
        for (const std::string& d : {paths_.res_mods_dir, paths_.game_dir + "\\mods",
                                     paths_.box_pic_dir, paths_.box_temp_dir})
            prefix.make_dirs(d);
        PluginContext c;
        c.paths = [p = paths_] { return p; };
        c.game_running = [this] { return running.load(); };
        c.confirm_game_closed = [this] { return !running.load(); };
        c.set_game_folder = [this](std::string_view dir) {
            ++folder_applied;
            for (const char* sub : {"\\res_xyBox", "\\res_xyBox\\pic", "\\res_xyBox\\temp"})
                prefix.make_dirs(std::string(dir) + sub);
        };
        set_plugin_context(std::move(c));
        with_registry([](XmlTree& t) { t.xml_discard(); });
    }
    ~GameFolder() {
        set_plugin_context({});
        with_registry([](XmlTree& t) { t.xml_discard(); });
    }

    const PluginPaths& paths() const { return paths_; }
    std::string in_game(std::string_view rel) const {
        return paths_.game_dir + "\\" + std::string(rel);
    }
    std::string host(std::string_view program_path) const { return prefix.host(program_path); }

    TempPrefix prefix;
    std::atomic<bool> running{false};
    std::atomic<int> folder_applied{0};

  private:
    PluginPaths paths_;
};

// Names of a host folder's entries, sorted.
inline std::vector<std::string> entries_of(const std::string& host_dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(host_dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace xybox::test
