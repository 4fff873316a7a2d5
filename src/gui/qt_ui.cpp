// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/qt_ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QWindow>
#include <algorithm>
#include <clocale>
#include <future>

#include "app/app_paths.h"
#include "gui/form_window.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/window_thread.h"

namespace xybox::gui {

// ---------------------------------------------------------------------------------------------
// GuiCalls

GuiCalls::GuiCalls() = default;

bool GuiCalls::run_and_wait(std::function<void()> task) {
    // Only the queued closure owns the promise: dropping it unrun (shut_down) breaks the promise
    // and wakes the caller.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Set when the window's thread takes the call up (for the debug check below).
    auto taken = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        if (shut_)
            return false;
        queue_.push_back([task = std::move(task), done = std::move(done), taken] {
            taken->store(true);
            task();
            done->set_value();
        });
        // Posted under the lock so that shut_down cannot slip in between and leave this object
        // gone by the time the event is posted.
        QMetaObject::invokeMethod(
            this, [this] { drain(); }, Qt::QueuedConnection);
    }
    if (window_thread::checks_enabled())
        watch_window_thread(finished, *taken);
    try {
        finished.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

void GuiCalls::watch_window_thread(const std::future<void>& finished,
                                   const std::atomic<bool>& taken) {
    // A call the window's thread has begun may rightly take long (a message box); one it has not
    // begun while it sleeps on a lock all along is a deadlock: the window's thread waits on a
    // thread that waits on it. Said loudly here, it fails a test instead of freezing a player.
    constexpr auto kStep = std::chrono::milliseconds(100);
    constexpr int kLimitSteps = 20;
    int blocked_steps = 0;
    while (finished.wait_for(kStep) != std::future_status::ready) {
        if (taken.load())
            return;
        blocked_steps = window_thread::window_thread_blocked() ? blocked_steps + 1 : 0;
        if (blocked_steps >= kLimitSteps)
            window_thread::report_stuck_window_thread(
                "the window's thread has waited on another thread for over 2 s while a worker "
                "waits for it",
                [](const std::string& text) { append_error_log(text); });
    }
}

void GuiCalls::drain() {
    // One call at a time, oldest first. A call that opens a message box runs a nested event loop
    // in which later calls are served: they were made after it, so the order still holds.
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next();
    }
}

void GuiCalls::shut_down() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        shut_ = true;
        dropped.swap(queue_);
    }
}

// ---------------------------------------------------------------------------------------------
// QtUi

namespace {

ui::Answer neutral_answer(const ui::Message& m) {
    switch (m.buttons) {
        case ui::Buttons::Ok:
            return ui::Answer::Ok;
        case ui::Buttons::OkCancel:
            return ui::Answer::Cancel;
        case ui::Buttons::YesNo:
            return ui::Answer::No;
    }
    return ui::Answer::Cancel;
}

QMessageBox::Icon to_qt(ui::Icon icon) {
    switch (icon) {
        case ui::Icon::None:
            return QMessageBox::NoIcon;
        case ui::Icon::Information:
            return QMessageBox::Information;
        case ui::Icon::Exclamation:
            return QMessageBox::Warning;
        case ui::Icon::Question:
            return QMessageBox::Question;
        case ui::Icon::Error:
            return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

// Installed on an owner window: raises the owned window (its parent) over it whenever the owner
// comes forward, and then the modal box the user must answer, if any, over both.
class KeepAbove : public QObject {
  public:
    explicit KeepAbove(QWidget* owned) : QObject(owned), owned_(owned) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::WindowActivate:
            case QEvent::ZOrderChange:
            case QEvent::Show:
                QTimer::singleShot(0, this, [this] {
                    if (owned_ == nullptr || !owned_->isVisible())
                        return;
                    owned_->raise();
                    if (QWidget* modal = QApplication::activeModalWidget();
                        modal != nullptr && modal != owned_)
                        modal->raise();
                });
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QPointer<QWidget> owned_;
};

}  // namespace

bool install_qt_translations() {
    auto* app = QCoreApplication::instance();
    if (app == nullptr)
        return false;
    auto translator = std::make_unique<QTranslator>();
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                          QStringLiteral("_"), folder) ||
        !QCoreApplication::installTranslator(translator.get()))
        return false;
    // Owned by the application from now on: a dialog may be translated as long as it runs.
    translator.release()->setParent(app);
    return true;
}

void use_c_number_format() {
    std::setlocale(LC_NUMERIC, "C");
}

QtUi::QtUi(std::vector<ui::WindowForm> forms)
    : Ui(std::move(forms)),
      gui_thread_(QThread::currentThread()),
      calls_(std::make_unique<GuiCalls>()) {
    // Closing the main window ends the program through its own handler (which releases what
    // the features hold first), not because the last window went away.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->setQuitOnLastWindowClosed(false);
    // Network waits on this thread keep the windows painting.
    http::set_window_thread();
}

QtUi::~QtUi() {
    shut_down();
    if (&ui::current() == this)
        ui::install(nullptr);
    for (auto& [key, timer] : timers_)
        timer->stop();
    timers_.clear();
    for (auto& [id, w] : windows_)
        w->silence();
    windows_.clear();
    for (auto& w : closing_)
        if (w)
            std::unique_ptr<FormWindow> gone(w.data());
}

void QtUi::shut_down() {
    calls_->shut_down();
}

template <class R, class F>
R QtUi::on_gui(F&& f, R fallback) {
    if (QThread::currentThread() == gui_thread_)
        return f();
    R result = fallback;
    if (!calls_->run_and_wait([&] { result = f(); }))
        return fallback;
    return result;
}

template <class F>
void QtUi::on_gui_void(F&& f) {
    if (QThread::currentThread() == gui_thread_) {
        f();
        return;
    }
    calls_->run_and_wait([&] { f(); });
}

FormWindow* QtUi::existing_window(std::string_view id) const {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
}

FormWindow* QtUi::window(std::string_view id) {
    if (FormWindow* w = existing_window(id))
        return w;
    const ui::WindowForm* f = form(id);
    if (f == nullptr)
        return nullptr;
    // Each opening starts from the form as designed, as a freshly loaded window does; a window
    // addressed before it opens is built early and keeps what it was given.
    auto w = std::make_unique<FormWindow>(*f, *this);
    w->set_close_request([this, key = f->id] { close_window(key); });
    // Plugin archives dropped anywhere on the main window are installed like picked ones.
    if (f->id == ui::kMain)
        w->accept_file_drops();
    FormWindow* raw = w.get();
    windows_.emplace(f->id, std::move(w));
    return raw;
}

QWidget* QtUi::window_widget(std::string_view window_id) {
    return window(window_id);
}

QWidget* QtUi::control_widget(std::string_view window_id, std::string_view control) {
    FormWindow* w = window(window_id);
    return w ? w->control(control) : nullptr;
}

void QtUi::set(std::string_view window_id, std::string_view control, ui::Prop prop,
               const ui::Value& value) {
    on_gui_void([&] {
        FormWindow* w = window(window_id);
        if (w == nullptr)
            return;
        if (control.empty() && prop == ui::Prop::Text)
            w->set_caption(QString::fromStdString(ui::to_text(value)));
        else
            w->set(control, prop, value);
    });
}

ui::Value QtUi::get(std::string_view window_id, std::string_view control, ui::Prop prop) {
    return on_gui<ui::Value>([&]() -> ui::Value {
        FormWindow* w = window(window_id);
        if (w != nullptr && control.empty() && prop == ui::Prop::Text)
            return ui::Value{w->caption().toStdString()};
        return w ? w->get(control, prop) : ui::Value{};
    });
}

void QtUi::open_window(std::string_view window_id, bool modal, std::string_view owner) {
    on_gui_void([&] {
        FormWindow* w = window(window_id);
        if (w == nullptr)
            return;
        const std::string id = w->id();
        if (open_.count(id) != 0) {
            w->raise();
            w->activateWindow();
            return;
        }
        open_.insert(id);
        FormWindow* o = owner.empty() || open_.count(owner) == 0 ? nullptr : existing_window(owner);
        if (o != nullptr && o != w) {
            // Owned: kept above its owner by the window manager and centred over it.
            w->winId();
            o->winId();
            if (w->windowHandle() && o->windowHandle())
                w->windowHandle()->setTransientParent(o->windowHandle());
            // Whatever brings the owner forward (its activation when a message box closes, a
            // click on it) brings the owned window back above it while it is shown.
            auto* keeper = new KeepAbove(w);
            o->installEventFilter(keeper);
            QRect og = o->frameGeometry();
            w->move(og.center() - QPoint(w->width() / 2, w->height() / 2));
        }
        ui::Event created{id, "", ui::EventKind::WindowCreated};
        dispatch(created);
        if (open_.count(id) == 0 || existing_window(id) != w)
            return;  // closed while being made
        w->setWindowModality(modal ? Qt::ApplicationModal : Qt::NonModal);
        w->show();
        if (window_shown_)
            window_shown_(id, w);
        if (!modal)
            return;
        // Like a dialog's exec(): the caller resumes when the window is closed.
        QEventLoop loop;
        modal_loops_[id] = &loop;
        loop.exec(QEventLoop::DialogExec);
        if (modal_loops_[id] == &loop)
            modal_loops_.erase(id);
    });
}

void QtUi::do_close(const std::string& id) {
    if (open_.erase(id) == 0)
        return;
    for (auto& [key, timer] : timers_)
        if (key.first == id)
            timer->stop();
    // Raised before the widgets go: handlers may still read the window's controls.
    ui::Event destroyed{id, "", ui::EventKind::WindowDestroyed};
    dispatch(destroyed);
    if (auto it = modal_loops_.find(id); it != modal_loops_.end()) {
        if (it->second)
            it->second->quit();
        modal_loops_.erase(it);
    }
    auto it = windows_.find(id);
    if (it == windows_.end())
        return;
    FormWindow* w = it->second.release();
    windows_.erase(it);
    w->silence();
    w->hide();
    // The close may come from one of the window's own signals; the widgets go once it returns.
    closing_.push_back(w);
    w->deleteLater();
    closing_.erase(std::remove_if(closing_.begin(), closing_.end(),
                                  [](const QPointer<FormWindow>& p) { return p.isNull(); }),
                   closing_.end());
}

void QtUi::close_window(std::string_view window_id) {
    on_gui_void([&] { do_close(std::string(window_id)); });
}

bool QtUi::window_open(std::string_view window_id) {
    return on_gui<bool>([&] { return open_.count(window_id) != 0; });
}

void QtUi::minimize_window(std::string_view window_id) {
    on_gui_void([&] {
        if (FormWindow* w = existing_window(window_id))
            w->showMinimized();
    });
}

void QtUi::set_window_opacity(std::string_view window_id, int alpha) {
    on_gui_void([&] {
        if (FormWindow* w = window(window_id))
            w->setWindowOpacity(std::clamp(alpha, 0, 255) / 255.0);
    });
}

void QtUi::cover_window(std::string_view window_id, std::string_view other) {
    on_gui_void([&] {
        FormWindow* w = window(window_id);
        FormWindow* o = existing_window(other);
        if (w == nullptr || o == nullptr || w == o)
            return;
        w->setGeometry(o->geometry());
        w->setWindowState(o->windowState() & ~Qt::WindowActive);
        w->set_movable(false);
    });
}

void QtUi::set_focus(std::string_view window_id, std::string_view control) {
    on_gui_void([&] {
        FormWindow* w = window(window_id);
        if (w == nullptr)
            return;
        const std::string before = w->focused_control();
        w->focus(control);
        // An inactive window gets no focus events from Qt; the port still reports the move.
        if (w->isActiveWindow())
            return;
        const std::string after = w->focused_control();
        if (after == before)
            return;
        if (!before.empty()) {
            ui::Event e{w->id(), before, ui::EventKind::LostFocus};
            dispatch(e);
        }
        if (!after.empty()) {
            ui::Event e{w->id(), after, ui::EventKind::GotFocus};
            dispatch(e);
        }
    });
}

std::string QtUi::focused_control(std::string_view window_id) {
    return on_gui<std::string>([&] {
        FormWindow* w = existing_window(window_id);
        return w ? w->focused_control() : std::string();
    });
}

void QtUi::browser_reload(std::string_view window_id, std::string_view control) {
    on_gui_void([&] {
        if (FormWindow* w = window(window_id))
            w->reload(control);
    });
}

ui::Answer QtUi::message_box(const ui::Message& m) {
    return on_gui<ui::Answer>(
        [&] {
            QWidget* parent = nullptr;
            if (!m.owner.empty() && open_.count(m.owner) != 0)
                parent = existing_window(m.owner);
            // The progress window lies over the main window while it is shown: a box for the
            // main window belongs above it, not between the two.
            if (m.owner == ui::kMain && open_.count(ui::kProgress) != 0)
                if (FormWindow* progress = existing_window(ui::kProgress);
                    progress != nullptr && progress->isVisible())
                    parent = progress;
            QMessageBox box(to_qt(m.icon), QString::fromStdString(m.title),
                            QString::fromStdString(m.text), QMessageBox::NoButton, parent);
            box.setTextFormat(Qt::PlainText);
            box.setWindowModality(Qt::ApplicationModal);
            QPushButton* ok = nullptr;
            QPushButton* yes = nullptr;
            switch (m.buttons) {
                case ui::Buttons::Ok:
                    ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
                    box.setEscapeButton(ok);
                    break;
                case ui::Buttons::OkCancel:
                    ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
                    box.setEscapeButton(
                        box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole));
                    break;
                case ui::Buttons::YesNo:
                    yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
                    box.setEscapeButton(box.addButton(QStringLiteral("否"), QMessageBox::NoRole));
                    break;
            }
            box.setDefaultButton(ok ? ok : yes);
            box.exec();
            QAbstractButton* clicked = box.clickedButton();
            if (clicked != nullptr && clicked == ok)
                return ui::Answer::Ok;
            if (clicked != nullptr && clicked == yes)
                return ui::Answer::Yes;
            // Only an explicit OK or Yes is consent; closing the box any other way is not.
            return neutral_answer(m);
        },
        neutral_answer(m));
}

void QtUi::start_timer(std::string_view window_id, int id, int period_ms) {
    on_gui_void([&] {
        if (form(window_id) == nullptr)
            return;
        auto& timer = timers_[{std::string(window_id), id}];
        if (!timer) {
            timer = std::make_unique<QTimer>();
            timer->setTimerType(Qt::CoarseTimer);
            QObject::connect(timer.get(), &QTimer::timeout,
                             [this, key = std::string(window_id), id] {
                                 ui::Event e{key, "", ui::EventKind::Timer};
                                 e.timer_id = id;
                                 dispatch(e);
                             });
        }
        // Re-arming restarts the period, as setting a window timer again does.
        timer->start(std::max(0, period_ms));
    });
}

void QtUi::stop_timer(std::string_view window_id, int id) {
    on_gui_void([&] {
        // Stopped, not deleted: the call may come from the timer's own tick.
        auto it = timers_.find({std::string(window_id), id});
        if (it != timers_.end())
            it->second->stop();
    });
}

std::string QtUi::pick_folder(std::string_view title, std::string_view initial,
                              std::string_view owner) {
    return on_gui<std::string>([&] {
        QWidget* parent = nullptr;
        if (!owner.empty() && open_.count(owner) != 0)
            parent = existing_window(owner);
        const QString start = QString::fromStdString(fs::to_host(initial));
        const QString chosen = QFileDialog::getExistingDirectory(
            parent, QString::fromStdString(std::string(title)), start, QFileDialog::ShowDirsOnly);
        if (chosen.isEmpty())
            return std::string();
        // A folder no drive of the prefix reaches cannot be used by the game: treated as no choice.
        return fs::to_program(chosen.toStdString());
    });
}

std::vector<std::string> QtUi::pick_files(std::string_view title, std::string_view filter,
                                          std::string_view initial_host_dir,
                                          std::string_view owner) {
    return on_gui<std::vector<std::string>>([&] {
        QWidget* parent = nullptr;
        if (!owner.empty() && open_.count(owner) != 0)
            parent = existing_window(owner);
        QString start = QString::fromStdString(std::string(initial_host_dir));
        if (start.isEmpty() || !QFileInfo(start).isDir())
            start = QDir::homePath();
        const QStringList chosen =
            QFileDialog::getOpenFileNames(parent, QString::fromStdString(std::string(title)), start,
                                          QString::fromStdString(std::string(filter)));
        std::vector<std::string> paths;
        for (const QString& path : chosen)
            paths.push_back(QFileInfo(path).absoluteFilePath().toStdString());
        return paths;
    });
}

void QtUi::process_events() {
    // Only the GUI thread has events to process; a worker asking has nothing to do here.
    if (QThread::currentThread() == gui_thread_)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void QtUi::quit(int exit_code) {
    exit_code_.store(exit_code);
    quit_requested_.store(true);
    on_gui_void([&] { QCoreApplication::exit(exit_code); });
}

}  // namespace xybox::gui
