// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The progress window shared by downloads, extraction and uninstall: opened over the main window
// (not modal), written by whichever step runs, closed when that step ends. All calls go through
// the ui port and may come from any thread.
#include <string_view>

namespace xybox {

// Opens the window over the main window: translucent (230 of 255), covering it exactly, the bar
// back at 0, its title strip naming `caption` when one is given (the plugin being installed).
// Opening an open window only brings it up again.
void open_progress_window(std::string_view caption = {});
void close_progress_window();
bool progress_window_open();

// Extraction display: state 0 (begins) or 1 (in progress) hides the file line, shows `percent`
// on a 0..100 bar, disables cancel (a downloaded package's unpacking cannot be cancelled) and
// writes "正在解压文件：<percent>%" into the status line. State 2 (ended) changes nothing here; the
// caller decides what follows the end.
void show_extraction_progress(int state, int percent);
// The same in two parts for a display that is updated many times: the parts that never change
// once, then only the bar and the status line. From a worker each ui call waits for the
// window's thread, so fewer calls per update leave more of the time to the unpacking.
// `cancellable` leaves the cancel button enabled (a player's own archive may be stopped).
void prepare_extraction_display(bool cancellable = false);
void show_extraction_percent(int percent);

}  // namespace xybox
