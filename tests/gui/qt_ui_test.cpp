// SPDX-License-Identifier: GPL-3.0-or-later
// The Qt ui port: widgets built from the form tables, every property through the port, events,
// windows, timers and message boxes, and calls from worker threads.
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDir>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "app/forms.h"
#include "app/main_window.h"
#include "gui/form_window.h"
#include "gui/qt_ui.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/pages/progress_window.h"
#include "support/test_environment.h"
#include "support/wait.h"

using namespace xybox;
using ui::Kind;
using ui::Prop;
using ui::Value;

namespace {

// Takes the queued calls that worker threads post to the port's call queue, unserved.
class CallCatcher : public QObject {
  public:
    // Set once the filter below has swallowed a queued call; the test polls it to know that the
    // worker thread has posted its call and is now waiting for an answer that will never be
    // served.
    bool caught = false;
    // Installed on the application, so it sees the events of every object; returning true drops
    // the event, so the matched call is never run, while returning false lets every other event
    // through untouched.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A queued invocation reaches its receiver as a QEvent::MetaCall event; only those aimed
        // at an object that is a gui::GuiCalls are taken, so Qt's own queued calls elsewhere keep
        // working.
        if (event->type() == QEvent::MetaCall && dynamic_cast<gui::GuiCalls*>(watched) != nullptr) {
            caught = true;
            return true;
        }
        return false;
    }
};

// Name of the extra test window; every_kind_form uses it as the window name and w() defaults to
// it.
constexpr std::string_view kTest = "test";

// One control of every kind, on the window and on a page: a new table needs no GUI code.
ui::WindowForm every_kind_form() {
    // The two page names give the window's tab control pages 0 and 1, which the last two controls
    // below are placed on; select_page(7) later relies on there being no page 7.
    ui::WindowForm f{std::string(kTest), "测试", 120, 80, 500, 400, {}, {"甲", "乙"}};
    // After the text, the optional fields are the page (-1, the default, puts the control on the
    // window itself) and style flags such as ui::kPassword and ui::kMultiline, which
    // every_kind_form's round-trip test checks as a password echo mode and a QPlainTextEdit.
    f.controls = {
        {"超级按钮_甲", Kind::SuperButton, 10, 10, 80, 24, "按钮"},
        {"透明标签_甲", Kind::TransparentLabel, 100, 10, 80, 24, "透明"},
        {"标签_甲", Kind::Label, 190, 10, 80, 24, "标签"},
        {"编辑框_甲", Kind::EditBox, 10, 40, 120, 24, "初始"},
        {"编辑框_密码", Kind::EditBox, 140, 40, 120, 24, "", -1, ui::kPassword},
        {"编辑框_多行", Kind::EditBox, 270, 40, 120, 60, "", -1, ui::kMultiline},
        {"选择框_甲", Kind::CheckBox, 10, 70, 120, 24, "选项"},
        {"图形按钮_关闭", Kind::PictureButton, 470, 6, 24, 24, ""},
        {"图片框_甲", Kind::PictureBox, 10, 100, 40, 40, ""},
        {"外形框_甲", Kind::Shape, 60, 100, 200, 16, ""},
        {"进度条_甲", Kind::ProgressBar, 60, 120, 200, 16, ""},
        {"选择夹_甲", Kind::TabControl, 10, 150, 480, 200, ""},
        {"标签_页二", Kind::Label, 5, 6, 60, 20, "第二页", 1},
        {"编辑框_页一", Kind::EditBox, 5, 30, 60, 20, "", 0},
    };
    return f;
}

// The real forms plus the test window, so that the main-window tests and the every-kind tests run
// against one QtUi built from one table list.
std::vector<ui::WindowForm> test_forms() {
    auto all = forms::all();
    all.push_back(every_kind_form());
    return all;
}

// Encodes a solid image as PNG bytes in memory, the form a Picture value takes; an 8x8 red image
// lets the test check pixel (2, 2) after the port has fitted it into a 40x40 picture box.
QByteArray png_bytes(QColor colour, QSize size) {
    QImage img(size, QImage::Format_ARGB32);
    img.fill(colour);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    // QImage::save writes through the open buffer straight into `bytes`; an unopened buffer would
    // leave it empty.
    img.save(&buf, "PNG");
    return bytes;
}

// Returns the first visible QMessageBox among the top-level windows, or nullptr; the tests call it
// from timers because message_box and inform block their caller inside the box's own event loop.
QMessageBox* open_message_box() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            return box;
    return nullptr;
}

// Returns nullptr when no button has the caption; callers click the result directly, so the
// caption must be one the box really shows.
QAbstractButton* button_of(QMessageBox* box, const QString& caption) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == caption)
            return b;
    return nullptr;
}

// Drags `mime` onto the window's native window at `at` and drops it there, as the windowing
// system hands a drag from a file manager to the program. True when the window took the drop.
bool drag_and_drop(QWidget* window, QPoint at, const QMimeData& mime) {
    // The events go to the native QWindow, not to a widget, so Qt itself routes them to the widget
    // under `at`, as with a real drag; a window not yet created has no handle and counts as
    // refusing the drop.
    QWindow* native = window->windowHandle();
    if (native == nullptr)
        return false;
    // Both copy and move are offered, so the window's choice between them is what the final check
    // sees.
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(native, &enter);
    QDragMoveEvent move(at + QPoint(1, 1), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton,
                        {});
    QCoreApplication::sendEvent(native, &move);
    // A refused enter or move still gets a leave event, so the window is not left believing a drag
    // is under way for the next call.
    if (!enter.isAccepted() || !move.isAccepted()) {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(native, &leave);
        return false;
    }
    // The drop lands at the same point as the accepted move, not at the entry point.
    QDropEvent drop(at + QPoint(1, 1), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(native, &drop);
    // A drop taken as a move, or taken without accepting the event, counts as refused.
    return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
}

// Same scan as open_message_box, for the file dialog that pick_files shows while it blocks.
QFileDialog* open_file_dialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// A copy of one event as the handler saw it; on_gui_thread holds whether the handler ran on the
// application's thread, which every event test asserts.
struct Recorded {
    std::string control;
    ui::EventKind kind;
    std::string text;
    bool on_gui_thread;
};

}  // namespace

// Each test gets a fresh QtUi from init, so windows, handlers, timers and widget state never carry
// over between tests; tests that install the port as the global ui also uninstall it before they
// end.
class QtUiTest : public QObject {
    Q_OBJECT

  private:
    // Destroyed in cleanup; handlers registered on it capture `this`, so they die with it.
    std::unique_ptr<gui::QtUi> ui_;
    std::vector<Recorded> events_;

    // An empty control name registers for the window's own events (mouse moves, drops, creation,
    // destruction, timers).
    void record(std::string_view window, std::string_view control, ui::EventKind kind) {
        ui_->on(window, control, kind, [this](ui::Event& e) {
            events_.push_back(
                {e.control, e.kind, e.text, QThread::currentThread() == qApp->thread()});
        });
    }
    // Matches the control name exactly, so the default empty name counts only window-level events:
    // count(Clicked) with no control returns 0 even after button clicks.
    int count(ui::EventKind kind, std::string_view control = {}) const {
        int n = 0;
        for (const auto& e : events_)
            n += e.kind == kind && e.control == control;
        return n;
    }
    // Looks the widget up through the port; unknown names give nullptr.
    QWidget* w(std::string_view control, std::string_view window = kTest) {
        return ui_->control_widget(window, control);
    }

  private slots:
    // events_ is cleared because the handlers that filled it belonged to the previous test's QtUi.
    void init() {
        ui_ = std::make_unique<gui::QtUi>(test_forms());
        events_.clear();
    }
    void cleanup() { ui_.reset(); }

    void main_window_holds_every_control_of_its_table_in_place() {
        const ui::WindowForm form = forms::main_window();
        QWidget* win = ui_->window_widget(ui::kMain);
        QVERIFY(win != nullptr);
        // The frame and position come from the main window's form table, and the window has no
        // system frame, so its geometry is the table's rectangle exactly.
        QCOMPARE(win->geometry(), QRect(50, 50, 1059, 680));
        QVERIFY(win->windowFlags().testFlag(Qt::FramelessWindowHint));

        auto* tabs = qobject_cast<QStackedWidget*>(w(forms::kPages, ui::kMain));
        QVERIFY(tabs != nullptr);
        // One stacked page per page name in the table.
        QCOMPARE(tabs->count(), static_cast<int>(form.pages.size()));
        for (const auto& c : form.controls) {
            QWidget* widget = win->findChild<QWidget*>(QString::fromStdString(c.name));
            QVERIFY2(widget != nullptr, c.name.c_str());
            QCOMPARE(widget->objectName().toStdString(), c.name);
            QCOMPARE(widget->geometry(), QRect(c.x, c.y, c.w, c.h));
            // A negative page means the control sits on the window itself; otherwise its parent is
            // that page of the stacked widget.
            QWidget* expected_parent = c.page < 0 ? win : tabs->widget(c.page);
            QVERIFY2(widget->parentWidget() == expected_parent, c.name.c_str());
            // Controls with empty table text are skipped, so only a text the table sets is
            // compared.
            if (!c.text.empty())
                QCOMPARE(ui_->text(ui::kMain, c.name), c.text);
        }
        // Kinds become the widgets a user expects of them.
        QVERIFY(qobject_cast<QPushButton*>(w(forms::kStartGame, ui::kMain)));
        QVERIFY(qobject_cast<QLineEdit*>(w(forms::kGamePathEdit, ui::kMain)));
        QVERIFY(qobject_cast<QLabel*>(w("透明标签1", ui::kMain)));
        QVERIFY(qobject_cast<QFrame*>(w("外形框1", ui::kMain)));
    }

    // Files dragged from a file manager onto the main window, over whichever page is shown (a
    // browser page too), come back as one event with their host paths once the drop is over.
    void local_files_dropped_on_the_main_window_are_reported_after_the_drop() {
        // Registered before the window opens, so no event can come before the handler exists.
        record(ui::kMain, "", ui::EventKind::FilesDropped);
        ui_->open_window(ui::kMain, false, "");
        QWidget* win = ui_->window_widget(ui::kMain);
        QVERIFY(QTest::qWaitForWindowExposed(win));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A name with a space, '#' and Chinese characters: read as URL text, '#' would start a
        // fragment, so the path must come from the URL's local-file form.
        const QString first = dir.filePath(QStringLiteral("瞄准镜 插件#1.zip"));
        const QString second = dir.filePath(QStringLiteral("b.7z"));
        const std::string both = first.toStdString() + "\n" + second.toStdString();

        QMimeData mixed;
        mixed.setUrls({QUrl::fromLocalFile(first),
                       QUrl(QStringLiteral("https://example.com/c.zip")),
                       QUrl(QStringLiteral("file://otherhost/share/d.zip")),
                       QUrl(QStringLiteral("file://localhost") + second)});
        // One place shows a web page and one shows plain widgets, so the drop must be handled by
        // the window whatever widget lies under the pointer.
        const std::pair<int, const char*> places[] = {
            {0, forms::kHomeBrowser},
            {plugin_forms::kManagePage, plugin_forms::kInstallFromFileButton},
        };
        for (const auto& [page, control] : places) {
            ui_->select_page(ui::kMain, forms::kPages, page);
            QWidget* under = w(control, ui::kMain);
            QVERIFY(under != nullptr && under->isVisible());
            // The drag events go to the native window, so the control's centre is mapped into
            // window coordinates.
            const QPoint at = under->mapTo(win, under->rect().center());
            const int before = count(ui::EventKind::FilesDropped);
            QVERIFY2(drag_and_drop(win, at, mixed), control);
            // Not inside the drop: the handler may open message boxes.
            QCOMPARE(count(ui::EventKind::FilesDropped), before);
            // The event comes later from the event loop; QTRY spins that loop until it arrives.
            QTRY_COMPARE(count(ui::EventKind::FilesDropped), before + 1);
            QCOMPARE(events_.back().text, both);
            QVERIFY(events_.back().on_gui_thread);
        }

        // Nothing local in it: no event. (A later drop's event is the next one heard.)
        const int before = count(ui::EventKind::FilesDropped);
        // Only remote URLs, and a text form of one too, so neither the URL list nor the text makes
        // the window take the drag.
        QMimeData remote;
        remote.setUrls({QUrl(QStringLiteral("https://example.com/c.zip")),
                        QUrl(QStringLiteral("file://otherhost/share/d.zip"))});
        remote.setText(QStringLiteral("https://example.com/c.zip"));
        QWidget* button = w(plugin_forms::kInstallFromFileButton, ui::kMain);
        const QPoint on_strip = button->mapTo(win, button->rect().center());
        // With nothing local the window refuses the drag itself, not just the event.
        QVERIFY(!drag_and_drop(win, on_strip, remote));
        // Nor while a message box waits for its answer.
        bool taken_under_box = true;
        // This timer fires inside the message box's own event loop, while inform below is still
        // blocked.
        QTimer::singleShot(30, [&] {
            QMessageBox* box = open_message_box();
            QVERIFY(box != nullptr);
            taken_under_box = drag_and_drop(win, on_strip, mixed);
            button_of(box, QStringLiteral("确定"))->click();
        });
        // inform returns only after the timer above has tried its drop and pressed the button.
        ui_->inform("安装完毕！");
        QVERIFY(!taken_under_box);
        QMimeData one;
        one.setUrls({QUrl::fromLocalFile(second)});
        // After the box is closed drops are taken again; the count rising by exactly one shows
        // that the attempt under the box left no event behind either.
        QVERIFY(drag_and_drop(win, on_strip, one));
        QTRY_VERIFY(count(ui::EventKind::FilesDropped) > before);
        QCOMPARE(count(ui::EventKind::FilesDropped), before + 1);
        QCOMPARE(events_.back().text, second.toStdString());
    }

    // The file picker: the system's dialog for several existing files, with the caller's title,
    // filter and folder (the home folder when none is given), answered with host paths.
    void the_file_picker_returns_the_chosen_files_as_host_paths() {
        ui_->open_window(ui::kMain, false, "");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString names[] = {QStringLiteral("甲 插件.zip"), QStringLiteral("b.wotmod")};
        for (const QString& name : names) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.write("x", 1) == 1);
        }
        // Compared as canonical paths, since the temporary folder may be reached through a
        // symbolic link and the dialog may report the resolved form.
        const QString folder = QFileInfo(dir.path()).canonicalFilePath();
        struct Case {
            std::string initial;
            QString shown;  // the folder the dialog opens in
            bool choose;    // pick both files, or cancel
        };
        // A folder that exists, the same folder with cancel, no folder, and a subfolder that does
        // not exist; the last two both open in the home folder.
        const Case cases[] = {
            {folder.toStdString(), folder, true},
            {folder.toStdString(), folder, false},
            {"", QDir::homePath(), false},
            {(folder + QStringLiteral("/没有")).toStdString(), QDir::homePath(), false},
        };
        for (const Case& c : cases) {
            QString title, shown;
            QStringList filters;
            QWidget* parent = nullptr;
            // pick_files blocks in the dialog's loop, so this timer plays the user from inside
            // that loop; it stops at the first sight of the dialog so it answers only once.
            QTimer poll;
            poll.setInterval(20);
            connect(&poll, &QTimer::timeout, [&] {
                QFileDialog* dialog = open_file_dialog();
                if (dialog == nullptr)
                    return;
                poll.stop();
                title = dialog->windowTitle();
                filters = dialog->nameFilters();
                shown = QFileInfo(dialog->directory().absolutePath()).canonicalFilePath();
                parent = dialog->parentWidget();
                if (!c.choose) {
                    dialog->reject();
                    return;
                }
                // The dialog's file-name field, looked up by its object name; typing two quoted
                // names into it picks several files at once.
                auto* name_edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (name_edit == nullptr) {
                    dialog->reject();  // fails below: nothing was picked
                    return;
                }
                name_edit->setText(QLatin1Char('"') + names[0] + QStringLiteral("\" \"") +
                                   names[1] + QLatin1Char('"'));
                static_cast<QDialog*>(dialog)->accept();  // the Open button
            });
            poll.start();
            // Returns only after the timer has accepted or rejected the dialog; a cancelled dialog
            // gives an empty list.
            const std::vector<std::string> picked = ui_->pick_files(
                "选择插件压缩包", plugin_forms::kPluginArchiveFilter, c.initial, ui::kMain);
            QCOMPARE(title, QStringLiteral("选择插件压缩包"));
            QCOMPARE(filters, QStringList{QString::fromUtf8(plugin_forms::kPluginArchiveFilter)});
            // Both sides canonical; for the missing subfolder the expected folder is the home
            // folder, not the path given.
            QCOMPARE(shown, QFileInfo(c.shown).canonicalFilePath());
            QCOMPARE(parent, ui_->window_widget(ui::kMain));
            // Stays empty for a cancelled case, so cancelling must return no paths at all.
            std::vector<std::string> want;
            if (c.choose)
                for (const QString& name : names)
                    want.push_back((folder + QLatin1Char('/') + name).toStdString());
            std::vector<std::string> got;
            for (const std::string& p : picked)
                got.push_back(
                    QFileInfo(QString::fromStdString(p)).canonicalFilePath().toStdString());
            // Sorted on both sides, since the order the dialog reports the two files in is not
            // what is being tested.
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            QCOMPARE(got, want);
            // Every path handed back must be absolute, not relative to the dialog's folder.
            for (const std::string& p : picked)
                QVERIFY2(QDir::isAbsolutePath(QString::fromStdString(p)), p.c_str());
        }
    }

    // The "从文件安装" button sits in the paging strip of the list page, clear of every other
    // control there.
    void install_from_file_button_lies_free_in_the_paging_strip() {
        ui_->open_window(ui::kMain, false, "");
        auto* button =
            qobject_cast<QPushButton*>(w(plugin_forms::kInstallFromFileButton, ui::kMain));
        QVERIFY(button != nullptr);
        QCOMPARE(button->text(), QStringLiteral("从文件安装"));
        auto* tabs = qobject_cast<QStackedWidget*>(w(forms::kPages, ui::kMain));
        QCOMPARE(button->parentWidget(), tabs->widget(plugin_forms::kManagePage));
        QVERIFY(!button->isHidden());
        // The paging frame and the button are compared in the same page coordinates, so the button
        // must lie wholly inside the frame.
        const QRect strip = w(plugin_forms::kPagingFrame, ui::kMain)->geometry();
        QVERIFY(strip.contains(button->geometry()));
        QVERIFY(tabs->rect().contains(button->geometry()));
        // Every other control of the manage page, except the frame the button sits in and the
        // button itself, must not overlap the button.
        for (const auto& c : forms::main_window().controls) {
            if (c.page != plugin_forms::kManagePage || c.name == plugin_forms::kPagingFrame ||
                c.name == plugin_forms::kInstallFromFileButton)
                continue;
            QVERIFY2(!w(c.name, ui::kMain)->geometry().intersects(button->geometry()),
                     c.name.c_str());
        }
    }

    void navigation_and_title_strip_work_through_the_real_handlers() {
        // Installed as the global port so the real handlers' calls reach this QtUi; it is
        // uninstalled at the end of the test, before cleanup destroys the QtUi.
        ui::install(ui_.get());
        install_main_window_handlers(*ui_);
        ui_->open_window(ui::kMain, false, "");
        QWidget* win = ui_->window_widget(ui::kMain);
        QVERIFY(QTest::qWaitForWindowExposed(win));
        // The navigation buttons are found by name prefix; their index in this list is the page
        // each one selects.
        const auto nav = ui_->controls_with_prefix(ui::kMain, forms::kNavPrefix);
        QCOMPARE(nav.size(), size_t{5});
        // Made toggles first, so isChecked below means something.
        for (const auto& name : nav)
            ui_->set_check_mode(ui::kMain, name, true);

        // Each click checks its own button only, from whichever page the user comes.
        const int order[] = {4, 2, 1, 3, 2};
        // Pages are visited out of order and page 2 twice, so the button left checked from any
        // earlier page must be cleared.
        for (int page : order) {
            QTest::mouseClick(w(nav[page], ui::kMain), Qt::LeftButton);
            QCOMPARE(ui_->current_page(ui::kMain, forms::kPages), page);
            for (int i = 0; i < 5; ++i)
                QCOMPARE(qobject_cast<QPushButton*>(w(nav[i], ui::kMain))->isChecked(), i == page);
        }

        QTest::mouseClick(w("图形按钮_最小化", ui::kMain), Qt::LeftButton);
        QTRY_VERIFY(win->isMinimized());
        // Restored so the close button below is clicked on a visible window.
        win->showNormal();
        // The close button ends the program's event loop with code 0.
        QTimer::singleShot(
            0, [&] { QTest::mouseClick(w("图形按钮_关闭", ui::kMain), Qt::LeftButton); });
        // A fallback: if the close button does not end the loop, exit code 99 after ten seconds
        // fails the comparison instead of hanging the test.
        QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
        // The zero-delay timer clicks close once this loop is running, so the click ends the very
        // loop exec started.
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!ui_->window_open(ui::kMain));
        QVERIFY(ui_->quit_requested());
        // Uninstalled so later tests never reach the QtUi that cleanup is about to destroy.
        ui::install(nullptr);
    }

    void every_property_round_trips_through_the_port() {
        struct Case {
            const char* control;
            Prop prop;
            Value value;
        };
        const std::string png = png_bytes(Qt::red, {8, 8}).toStdString();
        // Values chosen to catch mishandling: markup that must stay literal text, an empty text,
        // backslashes, a newline, colours on three kinds of widget, a picture on two kinds, and a
        // tag on two controls.
        const Case cases[] = {
            {"超级按钮_甲", Prop::Text, std::string("开始")},
            {"透明标签_甲", Prop::Text, std::string("版本号：1.0 <b>不是HTML</b>")},
            {"标签_甲", Prop::Text, std::string("")},
            {"编辑框_甲", Prop::Text, std::string("C:\\Games\\坦克世界")},
            {"编辑框_多行", Prop::Text, std::string("第一行\n第二行")},
            {"选择框_甲", Prop::Text, std::string("关闭云彩")},
            {"外形框_甲", Prop::Text, std::string("框")},
            {"图形按钮_关闭", Prop::Visible, false},
            {"编辑框_甲", Prop::Visible, false},
            {"超级按钮_甲", Prop::Enabled, false},
            {"选择框_甲", Prop::Checked, true},
            {"超级按钮_甲", Prop::CheckMode, true},
            {"透明标签_甲", Prop::TextColor, ui::rgb(0, 255, 0)},
            {"超级按钮_甲", Prop::TextColor, ui::rgb(192, 192, 192)},
            {"编辑框_甲", Prop::TextColor, ui::rgb(255, 0, 0)},
            {"透明标签_甲", Prop::Underline, true},
            {"图片框_甲", Prop::Picture, png},
            {"图形按钮_关闭", Prop::Picture, png},
            {"进度条_甲", Prop::ProgressMax, std::int64_t{250}},
            {"标签_甲", Prop::Tag, std::string("id=42")},
            {"选择夹_甲", Prop::Page, std::int64_t{1}},
            {"超级按钮_甲", Prop::Tag, std::string("任意")},
        };
        for (const Case& c : cases) {
            ui_->set(kTest, c.control, c.prop, c.value);
            const Value got = ui_->get(kTest, c.control, c.prop);
            const std::string what =
                std::string(c.control) + " prop " + std::to_string(int(c.prop));
            // Compared as text, so values of different variant alternatives still compare; the
            // prop number names the failing case.
            QVERIFY2(ui::to_text(got) == ui::to_text(c.value), what.c_str());
        }
        // ... and reach the widgets themselves.
        QVERIFY(w("图形按钮_关闭")->isHidden());
        QVERIFY(!w("超级按钮_甲")->isEnabled());
        QVERIFY(qobject_cast<QPushButton*>(w("超级按钮_甲"))->isCheckable());
        QVERIFY(qobject_cast<QCheckBox*>(w("选择框_甲"))->isChecked());
        QVERIFY(w("透明标签_甲")->font().underline());
        QCOMPARE(w("透明标签_甲")->palette().color(QPalette::WindowText), QColor(0, 255, 0));
        // Plain text, so the <b> in the label's text above is shown as typed.
        QCOMPARE(qobject_cast<QLabel*>(w("透明标签_甲"))->textFormat(), Qt::PlainText);
        QCOMPARE(qobject_cast<QStackedWidget*>(w("选择夹_甲"))->currentIndex(), 1);
        QCOMPARE(qobject_cast<QLineEdit*>(w("编辑框_密码"))->echoMode(), QLineEdit::Password);
        QVERIFY(qobject_cast<QPlainTextEdit*>(w("编辑框_多行")));
        const QPixmap pm = qobject_cast<QLabel*>(w("图片框_甲"))->pixmap();
        QVERIFY(!pm.isNull());
        // The picture is fitted into the 40x40 box, not shown at its own size.
        QVERIFY(pm.width() <= 40 && pm.height() <= 40);
        QCOMPARE(pm.toImage().pixelColor(2, 2), QColor(Qt::red));
        // An empty picture clears the box rather than keeping the old image.
        ui_->set_picture(kTest, "图片框_甲", "");
        QVERIFY(qobject_cast<QLabel*>(w("图片框_甲"))->pixmap().isNull());
        // A page index the tab control does not have leaves the page as it was.
        ui_->select_page(kTest, "选择夹_甲", 7);
        QCOMPARE(ui_->current_page(kTest, "选择夹_甲"), 1);
        // Unknown names are ignored, not fatal.
        ui_->set_text(kTest, "没有这个控件", "x");
        // A get on an unknown control or window returns an empty Value rather than failing.
        QVERIFY(
            std::holds_alternative<std::monostate>(ui_->get(kTest, "没有这个控件", Prop::Text)));
        QVERIFY(std::holds_alternative<std::monostate>(ui_->get("no_window", "x", Prop::Text)));
    }

    void checked_state_waits_for_check_box_mode() {
        // The navigation buttons are told their state before and after they become toggles.
        ui_->set_checked(kTest, "超级按钮_甲", true);
        // The state is kept even while the button is not yet a toggle, and applied once it becomes
        // one.
        QVERIFY(ui_->checked(kTest, "超级按钮_甲"));
        ui_->set_check_mode(kTest, "超级按钮_甲", true);
        QVERIFY(qobject_cast<QPushButton*>(w("超级按钮_甲"))->isChecked());
        ui_->set_checked(kTest, "超级按钮_甲", false);
        QVERIFY(!qobject_cast<QPushButton*>(w("超级按钮_甲"))->isChecked());
        QVERIFY(!ui_->checked(kTest, "超级按钮_甲"));
    }

    void progress_keeps_byte_counts_beyond_the_bar_range() {
        // Both counts exceed the int range of QProgressBar (about 2.1 billion); the port keeps the
        // 64-bit values and scales the bar, so 1.5e9 of 6e9 shows as a quarter.
        const std::int64_t total = 6'000'000'000, done = 1'500'000'000;
        ui_->set_progress_max(kTest, "进度条_甲", total);
        ui_->set_progress_pos(kTest, "进度条_甲", done);
        QCOMPARE(ui::to_int(ui_->get(kTest, "进度条_甲", Prop::ProgressMax)), total);
        QCOMPARE(ui::to_int(ui_->get(kTest, "进度条_甲", Prop::ProgressPos)), done);
        auto* bar = qobject_cast<QProgressBar*>(w("进度条_甲"));
        // value/maximum must be 0.25 within 0.001, whatever scale the port chose.
        QVERIFY(qAbs(double(bar->value()) / bar->maximum() - 0.25) < 0.001);
        // A position beyond the end shows a full bar rather than being dropped.
        ui_->set_progress_max(kTest, "进度条_甲", 10);
        ui_->set_progress_pos(kTest, "进度条_甲", 25);
        // Position 25 against a maximum of 10 is clamped to 10, both on the bar and in what get
        // reports.
        QCOMPARE(bar->value(), 10);
        QCOMPARE(ui::to_int(ui_->get(kTest, "进度条_甲", Prop::ProgressPos)), 10);
    }

    void user_actions_and_program_changes_raise_the_right_events() {
        record(kTest, "超级按钮_甲", ui::EventKind::Clicked);
        record(kTest, "透明标签_甲", ui::EventKind::Clicked);
        record(kTest, "图片框_甲", ui::EventKind::Clicked);
        record(kTest, "选择框_甲", ui::EventKind::Clicked);
        record(kTest, "编辑框_甲", ui::EventKind::TextChanged);
        record(kTest, "", ui::EventKind::MouseMove);
        ui_->open_window(kTest, false, "");
        QWidget* win = ui_->window_widget(kTest);
        QVERIFY(QTest::qWaitForWindowExposed(win));

        QTest::mouseClick(w("超级按钮_甲"), Qt::LeftButton);
        QTest::mouseClick(w("透明标签_甲"), Qt::LeftButton);
        QTest::mouseClick(w("图片框_甲"), Qt::LeftButton);
        QTest::mouseClick(w("选择框_甲"), Qt::LeftButton, {}, QPoint(8, 12));
        QCOMPARE(count(ui::EventKind::Clicked, "超级按钮_甲"), 1);
        QCOMPARE(count(ui::EventKind::Clicked, "透明标签_甲"), 1);
        QCOMPARE(count(ui::EventKind::Clicked, "图片框_甲"), 1);
        QCOMPARE(count(ui::EventKind::Clicked, "选择框_甲"), 1);
        QVERIFY(ui_->checked(kTest, "选择框_甲"));

        // The program's own changes are not clicks; a disabled button takes none.
        ui_->set_checked(kTest, "选择框_甲", false);
        // A disabled button takes no clicks, so the click below must not raise a second event.
        ui_->set_enabled(kTest, "超级按钮_甲", false);
        QTest::mouseClick(w("超级按钮_甲"), Qt::LeftButton);
        QCOMPARE(count(ui::EventKind::Clicked, "选择框_甲"), 1);
        QCOMPARE(count(ui::EventKind::Clicked, "超级按钮_甲"), 1);

        // Text changes are reported whoever makes them, once per real change.
        ui_->set_text(kTest, "编辑框_甲", "程序");
        // Setting the same text again changes nothing, so raises no event: "程序" once, then "程序a"
        // and "程序ab" from the two keys, three in all.
        ui_->set_text(kTest, "编辑框_甲", "程序");
        QTest::keyClicks(w("编辑框_甲"), "ab");
        QCOMPARE(count(ui::EventKind::TextChanged, "编辑框_甲"), 3);
        QCOMPARE(events_.back().text, std::string("程序ab"));

        // Moving over the bare background is reported as the window's own mouse move.
        QTest::mouseMove(win, QPoint(300, 370));
        // (300, 370) lies below the tab control, which ends at y 350, so the pointer is over no
        // control and the move is the window's own.
        QTRY_VERIFY(count(ui::EventKind::MouseMove) >= 1);
        for (const auto& e : events_)
            QVERIFY(e.on_gui_thread);
    }

    void dragging_the_background_moves_the_window() {
        ui_->open_window(kTest, false, "");
        QWidget* win = ui_->window_widget(kTest);
        QVERIFY(QTest::qWaitForWindowExposed(win));
        const QPoint before = win->pos();
        // Pressed on bare background, moved by (40, 20) and released: the window must follow by
        // exactly that offset.
        QTest::mousePress(win, Qt::LeftButton, {}, QPoint(300, 370));
        // Built by hand because QTest::mouseMove sends no held button, and a move with the left
        // button held is what drags.
        QMouseEvent move(QEvent::MouseMove, QPointF(340, 390), win->mapToGlobal(QPointF(340, 390)),
                         Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(win, &move);
        QTest::mouseRelease(win, Qt::LeftButton, {}, QPoint(340, 390));
        QCOMPARE(win->pos(), before + QPoint(40, 20));
        // A press on a label is the label's (a click), not the start of a move.
        const QPoint now = win->pos();
        // The same drag started on a label must leave the window where it was.
        QTest::mousePress(w("透明标签_甲"), Qt::LeftButton, {}, QPoint(5, 5));
        QMouseEvent move2(QEvent::MouseMove, QPointF(60, 60),
                          w("透明标签_甲")->mapToGlobal(QPointF(60, 60)), Qt::NoButton,
                          Qt::LeftButton, {});
        QApplication::sendEvent(w("透明标签_甲"), &move2);
        QTest::mouseRelease(w("透明标签_甲"), Qt::LeftButton, {}, QPoint(60, 60));
        QCOMPARE(win->pos(), now);
    }

    // The progress window lies over the main window for the length of an install: a press on
    // it (the second click of a double-click on a download link) must not start a move that
    // takes the pointer; it names the plugin in its title strip; and the main window coming
    // forward (as when a message box closes) does not bury it.
    void the_progress_window_stays_put_above_its_owner_and_names_the_plugin() {
        ui::install(ui_.get());
        // open_progress_window goes through the global port, so it is installed first.
        ui_->open_window(ui::kMain, false, "");
        QWidget* main = ui_->window_widget(ui::kMain);
        QVERIFY(QTest::qWaitForWindowExposed(main));
        open_progress_window("精准准星");
        auto* progress = dynamic_cast<gui::FormWindow*>(ui_->window_widget(ui::kProgress));
        QVERIFY(progress != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(progress));
        QCOMPARE(progress->windowTitle(), QStringLiteral("精准准星"));
        QCOMPARE(ui::to_text(ui_->get(ui::kProgress, "", Prop::Text)), "精准准星");
        // The main window is the progress window's transient parent, which keeps the window system
        // stacking it above its owner.
        QCOMPARE(progress->windowHandle()->transientParent(), main->windowHandle());

        const QPoint before = progress->pos();
        // A press and a 200x100 move, as a drag would be: the window must not move.
        QTest::mousePress(progress, Qt::LeftButton, {}, QPoint(40, 200));
        QMouseEvent move(QEvent::MouseMove, QPointF(240, 300),
                         progress->mapToGlobal(QPointF(240, 300)), Qt::NoButton, Qt::LeftButton,
                         {});
        QApplication::sendEvent(progress, &move);
        QTest::mouseRelease(progress, Qt::LeftButton, {}, QPoint(240, 300));
        QCOMPARE(progress->pos(), before);

        // The main window raised over it: the progress window comes back on top.
        bool raised = false;
        // Records any z-order change of the progress window, which shows it was restacked after
        // the main window was raised.
        struct Watch : QObject {
            bool* flag;
            explicit Watch(bool* f) : flag(f) {}
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::ZOrderChange)
                    *flag = true;
                return false;
            }
        } watch(&raised);
        progress->installEventFilter(&watch);
        main->raise();
        QTRY_VERIFY_WITH_TIMEOUT(raised, 2000);
        progress->removeEventFilter(&watch);

        // A box for the main window goes above the progress window, not between the two.
        QWidget* parent = nullptr;
        // Runs inside the box's loop; the box's parent is read before it is answered.
        QTimer::singleShot(30, [&] {
            QMessageBox* box = open_message_box();
            QVERIFY(box != nullptr);
            parent = box->parentWidget();
            button_of(box, QStringLiteral("确定"))->click();
        });
        ui_->inform("安装完毕！");
        // The box is parented to the progress window, so it stacks above it.
        QCOMPARE(parent, static_cast<QWidget*>(progress));
        // The progress window is closed and the port uninstalled before cleanup destroys the QtUi.
        close_progress_window();
        ui::install(nullptr);
    }

    // The folder picker and every other standard dialog speak Chinese.
    void qt_dialogs_are_translated_into_chinese() {
        // False when Qt's translation files could not be loaded.
        QVERIFY2(gui::install_qt_translations(), "qt6-translations-l10n is not installed");
        const QString look_in = QCoreApplication::translate("QFileDialog", "Look in:");
        // A text still equal to its English source means no translation was found for it.
        QVERIFY2(look_in != QStringLiteral("Look in:"), qPrintable(look_in));
        QVERIFY(QCoreApplication::translate("QFileDialog", "&Choose") != QStringLiteral("&Choose"));
        QVERIFY(QCoreApplication::translate("QPlatformTheme", "Cancel") !=
                QStringLiteral("Cancel"));
    }

    void focus_moves_are_reported_and_queried() {
        record(kTest, "编辑框_甲", ui::EventKind::GotFocus);
        record(kTest, "编辑框_甲", ui::EventKind::LostFocus);
        record(kTest, "编辑框_密码", ui::EventKind::GotFocus);
        ui_->open_window(kTest, false, "");
        QWidget* win = ui_->window_widget(kTest);
        // The window must be active before focus changes are delivered to its controls.
        win->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(win));
        ui_->set_focus(kTest, "编辑框_甲");
        // Focus moves through the window system, so the checks wait for it.
        QTRY_COMPARE(ui_->focused_control(kTest), std::string("编辑框_甲"));
        QTest::mouseClick(w("编辑框_密码"), Qt::LeftButton);
        QTRY_COMPARE(ui_->focused_control(kTest), std::string("编辑框_密码"));
        QCOMPARE(count(ui::EventKind::GotFocus, "编辑框_甲"), 1);
        QCOMPARE(count(ui::EventKind::LostFocus, "编辑框_甲"), 1);
        QCOMPARE(count(ui::EventKind::GotFocus, "编辑框_密码"), 1);
    }

    void windows_open_close_and_start_afresh() {
        record(kTest, "", ui::EventKind::WindowCreated);
        record(kTest, "", ui::EventKind::WindowDestroyed);
        // Set before the window opens: the controls already exist and keep the value, which the
        // destroyed handler sees at close.
        ui_->set_text(kTest, "编辑框_甲", "改过");
        QVERIFY(!ui_->window_open(kTest));
        ui_->open_window(kTest, false, "");
        QVERIFY(ui_->window_open(kTest));
        QVERIFY(ui_->window_widget(kTest)->isVisible());
        QCOMPARE(count(ui::EventKind::WindowCreated), 1);
        ui_->open_window(kTest, false, "");  // already open: no second window
        QCOMPARE(count(ui::EventKind::WindowCreated), 1);

        // The destroyed handler still sees the controls.
        std::string seen;
        // Registered next to the recorder on the same event; both run.
        ui_->on(kTest, "", ui::EventKind::WindowDestroyed,
                [&](ui::Event&) { seen = ui_->text(kTest, "编辑框_甲"); });
        ui_->close_window(kTest);
        QVERIFY(!ui_->window_open(kTest));
        QCOMPARE(seen, std::string("改过"));
        ui_->close_window(kTest);  // closing a closed window does nothing

        ui_->open_window(kTest, false, "");
        // Opening again rebuilds the window from its table, so the text is the table's again, not
        // the value set before.
        QCOMPARE(ui_->text(kTest, "编辑框_甲"), std::string("初始"));
    }

    void a_modal_window_holds_its_caller_until_closed() {
        ui_->open_window(ui::kMain, false, "");
        bool closed_by_timer = false;
        // Runs inside the modal window's loop, while open_window below is still blocked.
        QTimer::singleShot(50, [&] {
            QVERIFY(ui_->window_open(kTest));
            QCOMPARE(ui_->window_widget(kTest)->windowModality(), Qt::ApplicationModal);
            closed_by_timer = true;
            ui_->close_window(kTest);
        });
        // A modal open returns only once the window is closed.
        ui_->open_window(kTest, true, ui::kMain);
        QVERIFY(closed_by_timer);
        QVERIFY(!ui_->window_open(kTest));
    }

    void window_placement_opacity_and_minimise() {
        ui_->open_window(ui::kMain, false, "");
        ui_->window_widget(ui::kMain)->move(70, 90);
        ui_->open_window(kTest, false, ui::kMain);
        // Gives the test window the main window's exact geometry.
        ui_->cover_window(kTest, ui::kMain);
        QCOMPARE(ui_->window_widget(kTest)->geometry(), ui_->window_widget(ui::kMain)->geometry());
        ui_->set_window_opacity(kTest, 230);
        // Opacity is given on a 0 to 255 scale: 230 becomes 230/255, about 0.902.
        QVERIFY(qAbs(ui_->window_widget(kTest)->windowOpacity() - 230.0 / 255) < 0.01);
        ui_->minimize_window(ui::kMain);
        QTRY_VERIFY(ui_->window_widget(ui::kMain)->isMinimized());
    }

    void timers_tick_rearm_and_stop() {
        std::vector<int> ticks;
        ui_->on(kTest, "", ui::EventKind::Timer,
                [&](ui::Event& e) { ticks.push_back(e.timer_id); });
        ui_->start_timer(kTest, 2, 60000);
        ui_->start_timer(kTest, 2, 20);  // re-arming takes the new period at once
        // If re-arming had kept the 60-second period, no tick would come within the two seconds.
        QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= 3, 2000);
        for (int id : ticks)
            QCOMPARE(id, 2);
        ui_->stop_timer(kTest, 2);
        const size_t stopped_at = ticks.size();
        // A stopped timer stays silent: another timer of a longer period, started after it, is
        // the only one heard (a 20 ms timer still running would tick before a 60 ms one).
        ui_->start_timer(kTest, 3, 60);
        QTRY_VERIFY_WITH_TIMEOUT(ticks.size() > stopped_at, 2000);
        ui_->stop_timer(kTest, 3);
        QCOMPARE(std::vector<int>(ticks.begin() + stopped_at, ticks.end()), std::vector<int>{3});
        // Closing a window stops its timers: a timer of the window opened again is heard alone.
        ui_->open_window(kTest, false, "");
        // A fast 10 ms timer closed at once with its window; if closing had not stopped it, its
        // ticks would appear beside timer 4's.
        ui_->start_timer(kTest, 1, 10);
        ui_->close_window(kTest);
        const size_t closed_at = ticks.size();
        ui_->open_window(kTest, false, "");
        ui_->start_timer(kTest, 4, 60);
        QTRY_VERIFY_WITH_TIMEOUT(ticks.size() > closed_at, 2000);
        ui_->stop_timer(kTest, 4);
        QCOMPARE(std::vector<int>(ticks.begin() + closed_at, ticks.end()), std::vector<int>{4});
        ui_->close_window(kTest);
    }

    void message_boxes_answer_with_the_button_pressed() {
        struct Case {
            ui::Buttons buttons;
            const char* press;  // nullptr: closed with Escape
            ui::Answer want;
        };
        // Escape answers Cancel for OK/Cancel boxes and No for Yes/No boxes.
        const Case cases[] = {
            {ui::Buttons::Ok, "确定", ui::Answer::Ok},
            {ui::Buttons::OkCancel, "确定", ui::Answer::Ok},
            {ui::Buttons::OkCancel, "取消", ui::Answer::Cancel},
            {ui::Buttons::OkCancel, nullptr, ui::Answer::Cancel},
            {ui::Buttons::YesNo, "是", ui::Answer::Yes},
            {ui::Buttons::YesNo, nullptr, ui::Answer::No},
        };
        ui_->open_window(ui::kMain, false, "");
        for (const Case& c : cases) {
            QString title, text;
            QWidget* parent = nullptr;
            Qt::WindowModality modality = Qt::NonModal;
            // Fires inside the box's own event loop, which runs while message_box below blocks.
            QTimer::singleShot(30, [&] {
                QMessageBox* box = open_message_box();
                QVERIFY(box != nullptr);
                title = box->windowTitle();
                text = box->text();
                parent = box->parentWidget();
                modality = box->windowModality();
                if (c.press)
                    button_of(box, QString::fromUtf8(c.press))->click();
                else
                    QTest::keyClick(box, Qt::Key_Escape);
            });
            ui::Message m;
            m.text = "确定要卸载吗？";
            m.buttons = c.buttons;
            m.icon = ui::Icon::Question;
            QCOMPARE(int(ui_->message_box(m)), int(c.want));
            // The box's title is "信息：", and its parent is the main window.
            QCOMPARE(title, QStringLiteral("信息："));
            QCOMPARE(text, QStringLiteral("确定要卸载吗？"));
            QCOMPARE(parent, ui_->window_widget(ui::kMain));
            QCOMPARE(modality, Qt::ApplicationModal);
        }
    }

    void worker_calls_reach_the_gui_thread_in_order() {
        std::vector<std::string> seen;
        bool all_on_gui = true;
        ui_->on(kTest, "编辑框_甲", ui::EventKind::TextChanged, [&](ui::Event& e) {
            all_on_gui = all_on_gui && QThread::currentThread() == qApp->thread();
            seen.push_back(e.text);
        });
        std::atomic<bool> done{false};
        std::vector<std::string> read_back;
        // Every call from the worker is carried to the GUI thread and waited for; reading the tag
        // back after each set shows the calls are served in the order they were made.
        std::jthread worker([&] {
            for (int i = 0; i < 100; ++i) {
                ui_->set_text(kTest, "编辑框_甲", std::to_string(i));
                ui_->set_tag(kTest, "标签_甲", "t" + std::to_string(i));
                read_back.push_back(ui_->tag(kTest, "标签_甲"));
            }
            done = true;
        });
        // QTRY spins the GUI thread's loop, which serves the worker's calls; joining here without
        // spinning would leave the worker waiting for a thread that is waiting for it.
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
        worker.join();
        // Each of the hundred texts differs from the one before, so each raises exactly one event.
        QCOMPARE(seen.size(), size_t{100});
        for (int i = 0; i < 100; ++i) {
            QCOMPARE(seen[i], std::to_string(i));
            QCOMPARE(read_back[i], "t" + std::to_string(i));
        }
        QVERIFY(all_on_gui);
    }

    void a_message_box_from_a_worker_blocks_it_until_answered() {
        std::atomic<bool> returned{false};
        std::atomic<int> answer{-1};
        std::jthread worker([&] {
            ui::Message m;
            m.text = "您是否重复安装？";
            m.buttons = ui::Buttons::YesNo;
            answer = int(ui_->message_box(m));
            returned = true;
        });
        // The box runs its own event loop inside the GUI thread's; the "user" answers from a
        // timer that runs in that loop.
        bool waited_for_user = false;
        QElapsedTimer shown;
        QTimer user;
        user.setInterval(20);
        connect(&user, &QTimer::timeout, [&] {
            QMessageBox* box = open_message_box();
            if (box == nullptr)
                return;
            if (!shown.isValid())
                shown.start();
            // The answer is held back 150 ms after the box appears, so the worker is seen still
            // blocked while the box waits.
            if (shown.elapsed() < 150)
                return;
            // True only if the worker had not returned while the box was open.
            waited_for_user = !returned.load();
            user.stop();
            button_of(box, QStringLiteral("是"))->click();
        });
        user.start();
        QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 10000);
        QVERIFY(waited_for_user);
        QCOMPARE(answer.load(), int(ui::Answer::Yes));
    }

    void after_shut_down_workers_get_neutral_answers_instead_of_hanging() {
        ui_->set_text(kTest, "编辑框_甲", "x");
        // After shut_down, calls from other threads no longer wait for the GUI thread: a message
        // box answers Cancel and a get returns an empty Value.
        ui_->shut_down();
        std::atomic<bool> returned{false};
        ui::Answer answer = ui::Answer::Ok;
        Value text;
        std::jthread worker([&] {
            ui::Message m;
            m.text = "?";
            m.buttons = ui::Buttons::OkCancel;
            answer = ui_->message_box(m);
            text = ui_->get(kTest, "编辑框_甲", Prop::Text);
            returned = true;
        });
        // Nothing serves the queue here: the worker must come back by itself.
        QVERIFY(test::wait_until([&] { return returned.load(); }, std::chrono::seconds(2)));
        // Cancel is the neutral answer of an OK/Cancel box.
        QCOMPARE(int(answer), int(ui::Answer::Cancel));
        QVERIFY(std::holds_alternative<std::monostate>(text));
    }

    void a_worker_waiting_when_the_port_shuts_down_is_released() {
        // The worker's call reaches the GUI thread as a queued call to the port's call queue. It is
        // taken here and never served, so the worker is known to be waiting for it.
        CallCatcher catcher;
        // The filter must sit on the application to see the call posted to the port's call queue.
        qApp->installEventFilter(&catcher);
        std::atomic<bool> returned{false};
        std::jthread worker([&] {
            ui_->set_text(kTest, "编辑框_甲", "late");
            returned = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(catcher.caught, 10000);
        qApp->removeEventFilter(&catcher);
        // The call was swallowed, so the worker is still blocked in set_text.
        QVERIFY(!returned.load());
        // Shutting down frees it.
        ui_->shut_down();
        // The join returns because shut_down released the waiting call.
        worker.join();
        QVERIFY(returned.load());
    }
};

int main(int argc, char** argv) {
    // Nothing of the player's environment (WINEPREFIX, DISPLAY, HOME, locale) reaches the test.
    test::OwnEnvironment own_environment;
    // Exits with 1 before any Qt object exists when the test's own environment could not be set
    // up.
    if (!own_environment.ok())
        return 1;
    // Test mode points Qt's standard locations at test folders instead of the user's own.
    QStandardPaths::setTestModeEnabled(true);
    // Set before QApplication is constructed, which Qt WebEngine requires for the browser controls
    // in the main window.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QtUiTest t;
    // Runs every private slot in turn, with init before and cleanup after each test function.
    return QTest::qExec(&t, argc, argv);
}

#include "qt_ui_test.moc"
