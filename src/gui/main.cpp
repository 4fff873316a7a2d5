// SPDX-License-Identifier: GPL-3.0-or-later
// xybox: the desktop box.
#include <unistd.h>

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/app_paths.h"
#include "app/command_line.h"
#include "app/forms.h"
#include "app/startup.h"
#include "gui/browser_box.h"
#include "gui/qt_ui.h"
#include "gui/window_shadow.h"
#include "net/box_config.h"
#include "platform/fs.h"
#include "plugins/pages/download.h"
#include "plugins/pages/local_install.h"
#include "util/shutdown.h"

namespace {

using namespace xybox;

void print_help() {
    std::cout << "usage: xybox [--server URL] [--program-dir DIR] [--cacert FILE] [--version]\n\n"
                 "options:\n"
              << kCommonOptionsHelp;
}

}  // namespace

int main(int argc, char** argv) {
    CommonOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        switch (take_common_option(argc, argv, i, options)) {
            case CommonOption::Taken:
                continue;
            case CommonOption::Help:
                print_help();
                return 0;
            case CommonOption::Version:
                std::cout << "xybox " XYBOX_VERSION "\n";
                return 0;
            case CommonOption::None:
                break;
        }
        if (a.starts_with("--server") || a.starts_with("--program-dir") ||
            a.starts_with("--cacert")) {
            std::cerr << "xybox: " << a << " needs a value\n";
            return 2;
        }
        // Anything else is left to Qt (-platform, -style, ...).
    }
    if (apply_common_options("xybox", options).empty())
        return 2;

    // Chromium refuses to start its sandbox as root; a box run as root (containers, the demo)
    // still needs its browsers.
    if (geteuid() == 0 && std::getenv("QTWEBENGINE_DISABLE_SANDBOX") == nullptr)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    gui::use_c_number_format();
    if (!gui::install_qt_translations())
        std::cerr << "xybox: Qt's Chinese translations (qt6-translations-l10n) are not installed\n";
    QApplication::setApplicationName(QStringLiteral("xybox"));
    QApplication::setApplicationDisplayName(QStringLiteral("星垣盒子"));
    QApplication::setDesktopFileName(QStringLiteral("xybox"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/xybox/xybox.png")));

    int code = 0;
    {
        gui::QtUi ui(forms::all());
        ui::install(&ui);
        install_all_handlers(ui);

        // Pages and pictures come fresh from the server at every start; the login stays.
        gui::clear_browser_http_cache();
        if (!run_box_startup(ui)) {
            ui::install(nullptr);
            return 0;
        }
        // The main window glows 5 pixels wide, the member windows 8.
        const bool glow = gui::desktop_shows_translucent_windows();
        ui.set_window_shown_hook([glow](const std::string& id, QWidget* window) {
            if (!glow)
                return;
            const bool member = id == ui::kLogin || id == ui::kRegistration || id == ui::kUserInfo;
            if (id == ui::kMain || member)
                gui::attach_shadow(window, QColor(200, 255, 200), member ? 8 : 5);
        });
        ui.open_window(ui::kMain, false, "");

        code = ui.quit_requested() ? ui.exit_code() : app.exec();
        // Every transfer stops at its next progress report, and a plugin unpack or install at
        // its next file, undoing itself; the start-up worker may still be waiting on the window,
        // and from now on it gets neutral answers.
        request_shutdown();
        ui.shut_down();
        // A plugin download still running would otherwise be joined at exit while it waits
        // for a window that is gone; ended here, it leaves no partial file behind.
        cancel_download(1, true);
        // An archive of the player's own stops at its next file, undoing itself.
        join_local_install();
        // A worker still waiting on a silent server after a short grace is left behind: the
        // window is closed, and the single-instance claim must go with the process now.
        if (!join_startup_worker(std::chrono::milliseconds(1500))) {
            std::cout.flush();
            std::cerr.flush();
            std::_Exit(code);
        }
        ui::install(nullptr);
    }
    return code;
}
