// SPDX-License-Identifier: GPL-3.0-or-later
// The Qt side of the bench: the real Qt ui port on the offscreen platform. A download thread's
// step runs on a worker while the GUI thread serves its calls in its event loop, as in the box.
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <thread>

#include "bench_runner.h"
#include "gui/qt_ui.h"
#include "platform/memory_ui.h"

namespace bench {

// The user reads "安装完毕！" at once and closes it, so the box's own time is what is timed. Done
// when a dialog shows rather than by polling, which would take the processor from the steps.
class ClosesEveryDialog : public QObject {
  public:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* dialog = qobject_cast<QDialog*>(object))
                QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
        return false;
    }
};

struct Runner::Impl {
    std::unique_ptr<QApplication> app;
    std::unique_ptr<xybox::gui::QtUi> qt;
    std::unique_ptr<xybox::ui::MemoryUi> memory;
    std::unique_ptr<ClosesEveryDialog> user;
};

Runner::Runner(int argc, char** argv, bool qt) : impl_(std::make_unique<Impl>()) {
    if (!qt) {
        impl_->memory = std::make_unique<xybox::ui::MemoryUi>(bench_forms());
        xybox::ui::install(impl_->memory.get());
        return;
    }
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int qt_argc = 1;
    static char* qt_argv[] = {argv[0], nullptr};
    (void)argc;
    impl_->app = std::make_unique<QApplication>(qt_argc, qt_argv);
    impl_->qt = std::make_unique<xybox::gui::QtUi>(bench_forms());
    xybox::ui::install(impl_->qt.get());
    impl_->qt->open_window(xybox::ui::kMain, false, "");
    impl_->user = std::make_unique<ClosesEveryDialog>();
    impl_->app->installEventFilter(impl_->user.get());
}

Runner::~Runner() {
    xybox::ui::install(nullptr);
    if (impl_->qt)
        impl_->qt->shut_down();
}

void Runner::activate() {
    if (impl_->qt)
        xybox::ui::install(impl_->qt.get());
    else
        xybox::ui::install(impl_->memory.get());
}

void Runner::run_worker(const std::function<void()>& step) {
    if (!impl_->qt) {
        std::thread(step).join();
        return;
    }
    QEventLoop loop;
    std::thread worker([&] {
        step();
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
}

void Runner::run_gui(const std::function<void()>& step) {
    step();
    if (impl_->app)
        QCoreApplication::processEvents();
}

}  // namespace bench
