// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/tweaks_context.h"

#include <mutex>

#include "platform/error_log.h"
#include "platform/files.h"
#include "plugins/registry/plugin_context.h"

namespace xybox {
namespace {

// The mutex and the slot are function-local statics, built on first call. They therefore exist
// even when a caller runs during static initialisation.
std::mutex& context_mutex() {
    static std::mutex m;
    return m;
}

TweaksContext& context_slot() {
    static TweaksContext c;
    return c;
}

}  // namespace

// Replaces the whole record under the lock. A later call overrides an earlier one.
void set_tweaks_context(TweaksContext context) {
    std::lock_guard lock(context_mutex());
    context_slot() = std::move(context);
}

std::string tweaks_program_dir() {
    // Copies the callback under the lock and calls it after the lock is released. A callback that
    // re-enters set_tweaks_context therefore cannot deadlock on the mutex. With no callback
    // installed the result is "".
    std::function<std::string()> get;
    {
        std::lock_guard lock(context_mutex());
        get = context_slot().program_dir;
    }
    return get ? get() : std::string();
}

std::string safe_game_version(std::string_view version) {
    return is_plain_version_name(version) ? std::string(version) : std::string();
}

std::string override_folder() {
    PluginPaths p = plugin_paths();
    return p.res_mods_dir + "\\" + safe_game_version(p.game_version);
}

std::string tools_data_dir() {
    return tweaks_program_dir() + "\\data";
}

std::string effects_unpack_dir() {
    return tweaks_program_dir() + "\\data\\temp";
}

// Any kind other than 1 or 2 does nothing. sub_path is appended directly, with no separator added.
void ensure_tweaks_directory(int kind, std::string_view sub_path) {
    if (kind != 1 && kind != 2)
        return;
    std::string base = kind == 1 ? tweaks_program_dir() : plugin_paths().game_dir;
    std::string full = base + std::string(sub_path);
    // An existing folder counts as success. Only a failed creation is logged.
    if (directory_exists(full) || create_directory_chain(full))
        return;
    log_tweaks_error((kind == 1 ? "创建运行目录【" : "创建游戏里的目录【") + full + "】失败！");
}

void log_tweaks_error(std::string_view message) {
    append_error_log_at(tweaks_program_dir(), message);
}

}  // namespace xybox
