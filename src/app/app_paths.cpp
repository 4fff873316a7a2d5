// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/app_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/ini_file.h"
#include "net/box_config.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "plugins/pages/install_request.h"

#include "platform/error_log.h"
#include "platform/files.h"

namespace xybox {
namespace {

std::mutex g_mutex;
AppPaths g_paths;

// Creates the folder and whatever is missing above it, each owner-only: the program folder holds
// the member login, the settings and the downloads. Folders that exist keep their mode.
void create_private_folders(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p, ec);
         p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return;
}

}  // namespace

AppPaths app_paths() {
    std::lock_guard lock(g_mutex);
    return g_paths;
}

void set_program_dir(std::string program_dir) {
    std::string download_dir = program_dir + "\\已下载目录";
    {
        std::lock_guard lock(g_mutex);
        g_paths.download_dir = download_dir;
        g_paths.program_dir = std::move(program_dir);
    }
    // The plugin code cannot see AppPaths; it keeps its own copy of where downloads go.
    set_download_dir(std::move(download_dir));
}

void reset_app_paths_for_tests() {
    std::lock_guard lock(g_mutex);
    g_paths = AppPaths{};
}

void commit_game_paths(const AppPaths& paths) {
    std::lock_guard lock(g_mutex);
    g_paths.game_dir = paths.game_dir;
    g_paths.box_dir = paths.box_dir;
    g_paths.box_pic_dir = paths.box_pic_dir;
    g_paths.box_temp_dir = paths.box_temp_dir;
    g_paths.plugin_list_file = paths.plugin_list_file;
    g_paths.res_mods_dir = paths.res_mods_dir;
    g_paths.game_version = paths.game_version;
}

void ensure_directory_in(int kind, std::string_view base, std::string_view sub_path) {
    if (kind != 1 && kind != 2)
        return;
    std::string full = std::string(base) + std::string(sub_path);
    if (directory_exists(full))
        return;
    if (create_directory_chain(full))
        return;
    append_error_log((kind == 1 ? "创建运行目录【" : "创建游戏里的目录【") + full + "】失败！");
}

void ensure_directory(int kind, std::string_view sub_path) {
    AppPaths p = app_paths();
    ensure_directory_in(kind, kind == 1 ? p.program_dir : p.game_dir, sub_path);
}

void append_error_log(std::string_view message) {
    append_error_log_at(app_paths().program_dir, message);
}

std::string default_program_dir_host() {
    // A copy unpacked somewhere with a "portable" marker beside the binary keeps everything in
    // its own folder. Without it the folder of the binary is never written, not even when it is
    // writable: run as root, an installed box would leave its files in /usr/bin.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && std::filesystem::is_regular_file(exe.parent_path() / "portable", ec))
        return exe.parent_path().string();

    // $XDG_DATA_HOME counts only as an absolute path (a relative one is to be ignored); the home
    // folder comes from the account when $HOME is unset.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/xybox";
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/')
        home = env;
    else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr)
        home = pw->pw_dir;
    if (home.empty() || home[0] != '/')
        return {};
    return home + "/.local/share/xybox";
}

std::string init_program_dir(const std::string& host_dir) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(host_dir, ec);
    create_private_folders(absolute.lexically_normal());
    std::string dir = fs::to_program(absolute.string());
    if (dir.empty())
        return {};
    // "Z:" keeps its backslash; any other folder is stored without one.
    while (dir.size() > 3 && dir.back() == '\\')
        dir.pop_back();
    set_program_dir(dir);
    return dir;
}

namespace {

std::string settings_file_of(const std::string& program_dir) {
    return program_dir + "\\config.ini";
}

}  // namespace

std::string settings_file() {
    return settings_file_of(app_paths().program_dir);
}

std::string ca_file_setting() {
    const std::string program_dir = app_paths().program_dir;
    if (program_dir.empty())
        return {};
    const std::string value = IniFile{}.read_path(settings_file_of(program_dir), "Net", "CAFile");
    if (value.empty() || value.front() == '/')
        return value;
    return fs::to_host(value);
}

std::string server_setting() {
    const std::string program_dir = app_paths().program_dir;
    if (program_dir.empty())
        return {};
    return IniFile{}.read_path(settings_file_of(program_dir), "Net", "Server");
}

std::string use_box_server(const std::string& option) {
    std::string server = option;
    if (server.empty())
        server = server_setting();
    if (server.empty())
        server = XYBOX_DEFAULT_SERVER;
    set_box_server(server);
    return box_server();
}

std::string use_ca_file(const std::string& option, bool& readable) {
    std::string file = option.empty() ? ca_file_setting() : option;
    readable = true;
    if (!file.empty()) {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
        if (!ec)
            file = absolute.string();
        readable = ::access(file.c_str(), R_OK) == 0;
    }
    http::set_ca_file(file);
    return file;
}

}  // namespace xybox
