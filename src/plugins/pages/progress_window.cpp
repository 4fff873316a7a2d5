// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/progress_window.h"

#include <string>

#include "platform/ui.h"
#include "plugins/pages/plugin_forms.h"

namespace xybox {

namespace pf = plugin_forms;

void open_progress_window(std::string_view caption) {
    ui::Ui& u = ui::current();
    u.open_window(ui::kProgress, false, ui::kMain);
    // The strip names what is being fetched, so a player who looks away knows what runs.
    if (!caption.empty())
        u.set_text(ui::kProgress, "", caption);
    u.set_window_opacity(ui::kProgress, 230);
    u.cover_window(ui::kProgress, ui::kMain);
    // The bar goes back to 0 on every open, so a window reopened for a new step does not start
    // from the last step's position.
    u.set_progress_pos(ui::kProgress, pf::kProgressBar, 0);
}

void close_progress_window() {
    ui::current().close_window(ui::kProgress);
}

bool progress_window_open() {
    return ui::current().window_open(ui::kProgress);
}

void show_extraction_progress(int state, int percent) {
    // Any state other than 0 or 1, such as 2 at the end, returns before the window is touched.
    if (state != 0 && state != 1)
        return;
    prepare_extraction_display();
    show_extraction_percent(percent);
}

void prepare_extraction_display(bool cancellable) {
    ui::Ui& u = ui::current();
    u.set_visible(ui::kProgress, pf::kFileLine, false);
    u.set_progress_max(ui::kProgress, pf::kProgressBar, 100);
    u.set_enabled(ui::kProgress, pf::kCancelButton, cancellable);
}

void show_extraction_percent(int percent) {
    ui::Ui& u = ui::current();
    u.set_progress_pos(ui::kProgress, pf::kProgressBar, percent);
    // The percent is shown as given, without clamping: 42 puts the bar at 42 and writes
    // "正在解压文件：42%".
    u.set_text(ui::kProgress, pf::kStatusLine, "正在解压文件：" + std::to_string(percent) + "%");
}

}  // namespace xybox
