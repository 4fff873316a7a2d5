// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/plugin_migration.h"

#include <atomic>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/ini_file.h"
#include "platform/ui.h"
#include "plugins/pages/installed_list.h"
#include "plugins/transaction/migration.h"

namespace xybox {
namespace {

// The section and key under which the answer is stored, giving the line
// "MigratedVersion=<version>" under "[Plugins]" in the settings file.
constexpr const char* kSection = "Plugins";
constexpr const char* kKey = "MigratedVersion";

// Starts on, so the desktop box asks unless a front end turns it off. It is atomic because it is
// set from the front end and read on whatever thread applies a game folder.
std::atomic<bool> g_question_enabled{true};

void remember_answer(const std::string& version) {
    // A failed save is only logged. The stored version then stays as it was, so the next automatic
    // offer for this version asks again.
    if (!IniFile{}.write_string(settings_file(), kSection, kKey, version))
        plugin_log_error("无法保存设置：" + settings_file());
}

}  // namespace

void set_migration_question_enabled(bool on) {
    g_question_enabled = on;
}

std::string read_migrated_version() {
    return IniFile{}.read_string(settings_file(), kSection, kKey, "", 0);
}

Result<int> offer_plugin_migration(const PluginPaths& paths, bool requested) {
    if (paths.game_version.empty() || (!requested && !g_question_enabled))
        return 0;
    // For example, a stored "1.20" and a game at "1.20" return 0 without scanning any folders. A
    // request skips both this check and the switch above.
    if (!requested && read_migrated_version() == paths.game_version)
        return 0;
    const MigrationCandidates found = find_plugins_to_migrate(paths);
    if (found.plugins == 0)
        return 0;
    ui::Ui& u = ui::current();
    ui::Message question;
    question.text = migration_question(paths.game_version, found);
    question.icon = ui::Icon::Question;
    question.buttons = ui::Buttons::YesNo;
    // Any answer but Yes, such as a closed box, counts as No. A No to a request is not stored, so
    // a later automatic offer still asks.
    if (u.message_box(question) != ui::Answer::Yes) {
        if (!requested)
            remember_answer(paths.game_version);
        return Outcome::cancelled();
    }
    const Result<int> migrated = migrate_plugins(paths);
    // Nothing is stored on failure, so the next time a folder is applied, the question comes
    // again.
    if (!migrated)
        return migrated;
    remember_answer(paths.game_version);
    // The list is refreshed only while the page is shown. Otherwise the manage_page_opened hook
    // refreshes it when the page is opened.
    if (u.current_page(ui::kMain, forms::kPages) == forms::kManagePage)
        refresh_plugin_list();
    return migrated;
}

}  // namespace xybox
