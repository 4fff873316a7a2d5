// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/registry/plugin_context.h"

#include <mutex>

#include "platform/fs.h"

namespace xybox {
namespace {

std::mutex& context_mutex() {
    static std::mutex m;
    return m;
}

// Starts with every hook empty, so until set_plugin_context runs the wrappers below give their
// fallback answers.
PluginContext& context_slot() {
    static PluginContext c;
    return c;
}

}  // namespace

void set_plugin_context(PluginContext context) {
    std::lock_guard lock(context_mutex());
    context_slot() = std::move(context);
}

// Returns a copy made under the lock. The wrappers call its hooks after the lock is released, so a
// hook may itself call set_plugin_context.
PluginContext plugin_context() {
    std::lock_guard lock(context_mutex());
    return context_slot();
}

bool is_plain_version_name(std::string_view version) {
    if (version.empty() || version.size() > 64)
        return false;
    bool after_digit = false;
    for (char c : version) {
        if (c >= '0' && c <= '9') {
            after_digit = true;
        } else if (c == '.' && after_digit) {
            after_digit = false;
        } else {
            return false;
        }
    }
    return after_digit;  // no trailing dot
}

// With game_dir "C:\G", top "res_mods" and version "1.10", rel is "res_mods\1.10" and the result
// is "C:\G\res_mods\1.10". If either check fails, the result is "" instead.
std::string version_folder_in_game(const PluginPaths& paths, std::string_view top) {
    if (paths.game_dir.empty() || !is_plain_version_name(paths.game_version))
        return {};
    const std::string rel = std::string(top) + "\\" + paths.game_version;
    if (!fs::is_contained_relative_path(rel))
        return {};
    return paths.game_dir + "\\" + rel;
}

PluginPaths plugin_paths() {
    PluginContext c = plugin_context();
    return c.paths ? c.paths() : PluginPaths{};
}

bool plugin_game_running() {
    PluginContext c = plugin_context();
    return c.game_running ? c.game_running() : false;
}

bool plugin_confirm_game_closed() {
    PluginContext c = plugin_context();
    return c.confirm_game_closed ? c.confirm_game_closed() : true;
}

void plugin_set_game_folder(std::string_view path) {
    PluginContext c = plugin_context();
    if (c.set_game_folder)
        c.set_game_folder(path);
}

void plugin_log_error(std::string_view message) {
    PluginContext c = plugin_context();
    if (c.log_error)
        c.log_error(message);
}

namespace {

// This store is used only when the context lacks the matching hook. The two functions below check
// their own hooks independently of each other.
std::mutex g_folder_mutex;
std::string g_folder;

}  // namespace

std::string plugin_last_file_folder() {
    PluginContext c = plugin_context();
    if (c.last_file_folder)
        return c.last_file_folder();
    std::lock_guard lock(g_folder_mutex);
    return g_folder;
}

void plugin_remember_file_folder(std::string_view host_dir) {
    PluginContext c = plugin_context();
    if (c.remember_file_folder) {
        c.remember_file_folder(host_dir);
        return;
    }
    std::lock_guard lock(g_folder_mutex);
    g_folder = std::string(host_dir);
}

}  // namespace xybox
