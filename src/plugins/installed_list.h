#pragma once
// The "管理" page: the installed plugins five to a page with picture, title, version and date,
// paging, and uninstall of one plugin file by file with progress in the progress window.
#include <string_view>

namespace xybox::ui {
class Ui;
}

namespace xybox {

struct PluginListState {
    int page = 0;   // current page, from 1 once a page was shown
    int count = 0;  // records in the registry shown
    int pages = 0;  // count / 5 rounded up
};
PluginListState plugin_list_state();

// Reloads the registry file into the shared tree and shows page 1; without a registry file only
// the rows are hidden. Called when the page is opened and after an uninstall from the page.
void refresh_plugin_list();
// Fills the page from the shared registry tree.
void show_plugin_page(int page);
// The paging labels: one page on or back, never past the ends.
void show_next_plugin_page();
void show_previous_plugin_page();

// Removes every record with this ID together with its picture and files, each record with its
// own progress run; with `refresh` the list is refreshed after each removal. Entries that are
// absolute or climb out of the game folder are refused (never deleted), and only a picture in
// the box's picture folder is deleted. Returns the number of records removed.
int uninstall_plugin(std::string_view id, bool refresh);

// Click handlers of the page: the five uninstall buttons (after confirm_game_closed) and the two
// paging labels. The reinstall buttons have no action.
void register_plugin_list_handlers(ui::Ui& ui);

}  // namespace xybox
