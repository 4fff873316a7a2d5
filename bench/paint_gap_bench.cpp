// SPDX-License-Identifier: GPL-3.0-or-later
// How long the desktop box's window goes without painting while a request on its thread waits
// for a server that stalls: the main window is asked to repaint every 20 ms (as an animation or
// another window moving over it would), a request waits 10 s for its answer on the window's
// thread, and the longest gap between two paints is printed. Offscreen platform, xybox-server on
// loopback. Run by hand: ./bench/paint_gap_bench [SECONDS]
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "gui/qt_ui.h"
#include "net/web_request.h"
#include "support/server_fixture.h"

using namespace xybox;

namespace {

class PaintClock : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            const qint64 now = clock.elapsed();
            if (last >= 0)
                longest = std::max(longest, now - last);
            last = now;
            ++paints;
        }
        return false;
    }
    QElapsedTimer clock;
    qint64 last = -1, longest = 0;
    int paints = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    test::ServerFixture server;
    if (!server.running())
        return 1;
    server.behave({.path = "/slow", .delay_ms = seconds * 1000});

    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ui::WindowForm main{std::string(ui::kMain), "bench", 0, 0, 640, 480, {}, {}};
    gui::QtUi ui({main});
    ui::install(&ui);
    ui.open_window(ui::kMain, false, "");
    QPointer<QWidget> window = ui.window_widget(ui::kMain);

    PaintClock clock;
    window->installEventFilter(&clock);
    QTimer repaint;
    QObject::connect(&repaint, &QTimer::timeout, [window] {
        if (window)
            window->update();
    });
    repaint.start(20);

    // Let the window show and settle, then wait for the server on this, the window's, thread.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QCoreApplication::processEvents();
    clock.clock.start();
    clock.last = -1;
    WebRequest request;
    request.url = server.url("/slow");
    web_request(request);
    const qint64 waited = clock.clock.elapsed();
    std::printf("request waited %.2f s on the window's thread: %d paints, longest gap %lld ms\n",
                waited / 1000.0, clock.paints, static_cast<long long>(clock.longest));
    const int status = clock.longest <= 200 ? 0 : 1;
    ui::install(nullptr);
    return status;
}
