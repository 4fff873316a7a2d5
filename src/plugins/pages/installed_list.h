// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The "管理" page: the installed plugins five to a page with picture, title, version and date,
// paging, and uninstall of one plugin file by file with progress in the progress window.
//
// Rows of plugins that have another version on the box server say so in their version label,
// "版本号：1.2（可更新至 1.3）" in red; a background check asks the server (each ID once per
// start, see plugin_updates.h) whenever the page was filled from the registry file and after
// each install, and marks the rows that still show those plugins when the answers come.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui.h"
#include "util/outcome.h"

namespace xybox {

struct PluginListState {
    int page = 0;   // current page, from 1 once a page was shown
    int count = 0;  // records in the registry shown
    int pages = 0;  // count / 5 rounded up
};
PluginListState plugin_list_state();

// Reloads the registry file into the shared tree and shows page 1; without a registry file only
// the rows are hidden. Called when the page is opened and after an uninstall from the page.
// Starts the update check (check_plugin_updates).
void refresh_plugin_list();
// Fills the page from the shared registry tree.
void show_plugin_page(int page);
// After an install: once the page was shown, reads the registry file again and shows the same
// page (or the last one), so a row reinstalled from there shows its new version. Any thread.
void refresh_shown_plugin_list();
// The paging labels: one page on or back, never past the ends.
void show_next_plugin_page();
void show_previous_plugin_page();

// Removes every record with this ID together with its picture, its files and, once no record of
// the ID is left, its remembered source (plugin_sources.h), each record with its
// own progress run; with `refresh` the list is refreshed after each removal. Entries that are
// absolute or climb out of the game folder are refused (never deleted), and only a picture in
// the box's picture folder is deleted, once its record is gone and no other record shows it.
// Returns the number of records removed; failed when an uninstall could not finish (the user
// heard "卸载失败，请重试！", the error log says where and why, and the record, its backups and
// the journal stay for the next try), refused when it could not start (the game folder's lock
// was refused: the user heard why, busy or a folder that cannot be written, and nothing changed).
Result<int> uninstall_plugin(std::string_view id, bool refresh);
// The uninstall as an action: done when a record was removed, refused (NotFound, nothing shown)
// when no record has the ID, or why uninstall_plugin did not finish.
Outcome uninstall_action(std::string_view id, bool refresh);

// Asks the box server in the background for the versions of the installed plugins (the records
// of the registry file) it was not asked about yet, then marks the rows of the page that show an
// out-of-date plugin. Returns at once; nothing is asked while the site's address is unknown.
// Calls made while a check runs are folded into one more run after it.
void check_plugin_updates();
// Waits until no check runs or is due; false when `timeout_ms` passed first (tests, the end of
// the program).
bool wait_for_plugin_update_check(int timeout_ms);

// The red of an out-of-date plugin's version label.
inline constexpr std::int64_t kUpdateAvailableColor = ui::rgb(255, 0, 0);

// Click handlers of the page: the five uninstall buttons (after confirm_game_closed), the five
// reinstall buttons (reinstall_request of the row's plugin) and the two paging labels.
void register_plugin_list_handlers(ui::Ui& ui);

}  // namespace xybox
