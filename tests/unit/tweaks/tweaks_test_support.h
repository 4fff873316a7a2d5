// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Shared pieces of the tools-page tests: a game folder and a program folder in a throw-away Wine
// prefix wired into the plugin and tweaks contexts, a fake user built from the tools page's form
// table, and tools data files (archives of effect packs) written with libarchive.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/box_config.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/registry/plugin_context.h"
#include "support/fake_ui.h"
#include "support/temp_prefix.h"
#include "tweaks/tools_data.h"
#include "tweaks/tools_forms.h"
#include "tweaks/tools_page.h"
#include "tweaks/tweaks_context.h"
#include "unit/plugins/plugin_test_support.h"

namespace xybox::test {

// Main window with the tools page (and its clearing buttons), and the progress window.
inline std::vector<ui::WindowForm> tools_test_forms() {
    ui::WindowForm main{std::string(ui::kMain), "星垣盒子", 0, 0, 1059, 680, {}, {}};
    main.pages = {"首页", "插件", "管理", "工具", "设置"};
    main.controls.push_back({tools_forms::kPages, ui::Kind::TabControl, 110, 56, 944, 544, ""});
    for (auto& c : tools_forms::tools_page())
        main.controls.push_back(c);
    for (auto& c : plugin_forms::clearing_controls())
        main.controls.push_back(c);
    return {main, plugin_forms::progress_window()};
}

// Relative path (with "/") -> content.
using FileTree = std::map<std::string, std::string>;

// Bytes of a zip archive holding the tree.
inline std::string zip_bytes(const std::string& scratch_host, const FileTree& tree) {
    std::vector<TestEntry> entries;
    for (const auto& [name, data] : tree)
        entries.push_back({name, data});
    write_test_archive(scratch_host, ArchiveFormat::Zip, entries);
    std::ifstream in(scratch_host, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::filesystem::remove(scratch_host);
    return s.str();
}

// Regular files below a host folder, as "a/b.xml" -> content.
inline FileTree files_below(const std::string& host_dir) {
    FileTree out;
    std::error_code ec;
    if (!std::filesystem::is_directory(host_dir, ec))
        return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(host_dir, ec)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        out[std::filesystem::relative(e.path(), host_dir).generic_string()] = s.str();
    }
    return out;
}

// A game folder "C:\Games\WOT" (version 1.10.0.4) and the program folder "C:\xybox".
class ToolsWorld {
  public:
    static constexpr const char* kGame = "C:\\Games\\WOT";
    static constexpr const char* kProgram = "C:\\xybox";
    static constexpr const char* kOverride = "C:\\Games\\WOT\\res_mods\\1.10.0.4";

    ToolsWorld() {
        set_version("1.10.0.4");
        prefix.make_dirs(kOverride);
        prefix.make_dirs(std::string(kGame) + "\\res_xyBox\\temp");
        prefix.make_dirs(kProgram);
        PluginContext c;
        c.paths = [this] { return paths; };
        c.game_running = [this] { return running; };
        c.confirm_game_closed = [this] { return !running; };
        set_plugin_context(std::move(c));
        set_tweaks_context({.program_dir = [] { return std::string(kProgram); }});
        register_tools_handlers(ui);
    }
    ~ToolsWorld() {
        set_plugin_context({});
        set_tweaks_context({});
        set_tools_data_file("");
        reset_box_config_for_tests();
    }

    void set_version(const std::string& version) {
        paths.game_dir = kGame;
        paths.box_dir = paths.game_dir + "\\res_xyBox";
        paths.box_pic_dir = paths.box_dir + "\\pic";
        paths.box_temp_dir = paths.box_dir + "\\temp";
        paths.plugin_list_file = paths.box_dir + "\\ModList.xml";
        paths.res_mods_dir = paths.game_dir + "\\res_mods";
        paths.game_version = version;
    }

    // Writes a tools data file (zip) with one pack per code and, when given, the engine
    // configuration template, and makes it the tools data file in use.
    void make_tools_data(const std::map<std::string, FileTree>& packs,
                         const std::string& engine_config = {}) {
        const std::string file = std::string(kProgram) + "\\data\\xyBox_1.dat";
        FileTree top;
        for (const auto& [code, tree] : packs)
            top[code + ".dat"] = zip_bytes(prefix.root() + "/scratch.zip", tree);
        if (!engine_config.empty())
            top["engine_config.xml"] = engine_config;
        prefix.make_dirs(std::string(kProgram) + "\\data");
        std::vector<TestEntry> entries;
        for (const auto& [name, data] : top)
            entries.push_back({name, data});
        write_test_archive(prefix.host(file), ArchiveFormat::Zip, entries);
        set_tools_data_file(file);
    }

    std::string host(std::string_view program_path) const { return prefix.host(program_path); }
    FileTree override_files() const { return files_below(host(kOverride)); }
    std::string marker(const std::string& code) const {
        return prefix.read(std::string(kGame) + "\\res_xyBox\\impact\\" + code + ".info");
    }
    bool marker_exists(const std::string& code) const {
        return prefix.exists(std::string(kGame) + "\\res_xyBox\\impact\\" + code + ".info");
    }
    std::string error_log() const {
        return prefix.read(std::string(kProgram) + "\\" + "错误日志.log");
    }

    TempPrefix prefix;
    FakeUi ui{tools_test_forms()};
    PluginPaths paths;
    bool running = false;
};

}  // namespace xybox::test
