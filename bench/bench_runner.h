// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How the install bench runs the box's steps: on a console ui (as xybox-cli does) or on the Qt
// front end (as the desktop box does), each with the threads the box uses for them.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "plugins/pages/plugin_forms.h"

namespace bench {

// Takes "--qt" out of the arguments; true when it was there.
inline bool wants_qt(std::vector<std::string>& args) {
    auto it = std::find(args.begin(), args.end(), "--qt");
    if (it == args.end())
        return false;
    args.erase(it);
    return true;
}

// The main window with the plugin list page, and the progress window.
inline std::vector<xybox::ui::WindowForm> bench_forms() {
    namespace ui = xybox::ui;
    ui::WindowForm main{std::string(ui::kMain), "bench", 0, 0, 1059, 680, {}, {}};
    main.pages = {"首页", "插件", "管理", "工具", "设置"};
    main.controls.push_back({"选择夹1", ui::Kind::TabControl, 110, 56, 944, 544, ""});
    for (auto& c : xybox::plugin_forms::manage_page())
        main.controls.push_back(c);
    return {main, xybox::plugin_forms::progress_window()};
}

class Runner {
  public:
    // `qt`: run through the Qt front end (only in the build that links it).
    Runner(int argc, char** argv, bool qt);
    ~Runner();
    // Makes this front end's ui the current one (the console's and the Qt one take turns).
    void activate();
    // A step the box runs on a download thread (unpacking, installing); returns when it is done.
    void run_worker(const std::function<void()>& step);
    // A step the box runs on the window's thread (uninstall from the list page).
    void run_gui(const std::function<void()>& step);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace bench
