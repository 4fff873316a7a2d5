// The Qt side of the bench: the real Qt ui port on the offscreen platform. A download thread's
// step runs on a worker while the GUI thread serves its calls in its event loop, as in the box.
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>
#include <thread>

#include "bench_runner.h"
#include "gui/qt_ui.h"
#include "platform/memory_ui.h"

namespace bench {

struct Runner::Impl {
    std::unique_ptr<QApplication> app;
    std::unique_ptr<xybox::gui::QtUi> qt;
    std::unique_ptr<xybox::ui::MemoryUi> memory;
    std::unique_ptr<QTimer> user;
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
    // The user reads "安装完毕！" at once and closes it, so the box's own time is what is timed.
    impl_->user = std::make_unique<QTimer>();
    QObject::connect(impl_->user.get(), &QTimer::timeout, [] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            dialog->accept();
    });
    impl_->user->start(1);
}

Runner::~Runner() {
    xybox::ui::install(nullptr);
    if (impl_->qt)
        impl_->qt->shut_down();
}

void Runner::run_worker(const std::function<void()>& step) {
    if (!impl_->qt) {
        std::thread(step).join();
        return;
    }
    QEventLoop loop;
    std::thread worker([&] {
        step();
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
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
