// SPDX-License-Identifier: GPL-3.0-or-later
// The box as it starts against a real server: the start-up worker fills the main window's labels
// and browsers, the member label follows the login, the browsers and the box's own requests share
// that login both ways, and a second instance is told and refused.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <atomic>
#include <memory>
#include <thread>

#include "account/login.h"
#include "account/member_session.h"
#include "app/app_paths.h"
#include "app/box_startup.h"
#include "app/forms.h"
#include "app/game_folder.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "gui/qt_ui.h"
#include "net/box_config.h"
#include "platform/http.h"
#include "platform/instance_guard.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "support/test_environment.h"

using namespace xybox;

namespace {

constexpr const char* kCode = "7K3Q";

// Set by main() before the application starts: another process holds the instance marker.
bool g_instance_held_elsewhere = false;

QMessageBox* open_message_box() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            return box;
    return nullptr;
}

}  // namespace

class BoxStartupTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<test::TempPrefix> prefix_;
    std::unique_ptr<test::ServerFixture> server_;
    std::unique_ptr<gui::QtUi> ui_;

    QWidget* w(std::string_view control, std::string_view window = ui::kMain) {
        return ui_->control_widget(window, control);
    }
    QWebEngineView* catalogue() {
        return qobject_cast<QWebEngineView*>(w(forms::kCatalogueBrowser));
    }
    // Shows `address` in the catalogue browser through the port and returns the page's text.
    QString show_in_catalogue(const std::string& address) {
        QSignalSpy finished(catalogue(), &QWebEngineView::loadFinished);
        ui_->navigate(ui::kMain, forms::kCatalogueBrowser, address);
        // Waits for this page's own end of loading (a reload asked before may still end first).
        for (int i = 0; i < 3000; ++i) {
            if (!finished.isEmpty() && catalogue()->url() == QUrl(QString::fromStdString(address)))
                break;
            QTest::qWait(10);
        }
        if (finished.isEmpty())
            return QStringLiteral("(not loaded)");
        QString text;
        bool done = false;
        catalogue()->page()->toPlainText([&](const QString& t) {
            text = t;
            done = true;
        });
        for (int i = 0; i < 1000 && !done; ++i)
            QTest::qWait(10);
        return text;
    }

  private slots:
    void initTestCase() {
        prefix_ = std::make_unique<test::TempPrefix>();
        server_ = std::make_unique<test::ServerFixture>(
            test::ServerFixture::Options{{}, {"--captcha", kCode}, true});
        QVERIFY(server_->running());
        set_box_server(server_->base_url());

        prefix_->write("D:\\Games\\WOT\\version.xml",
                       "<version.xml><version> v.1.10.0.4 #1234</version></version.xml>");
        prefix_->make_dirs("D:\\Games\\WOT\\res_mods\\1.10.0.4");
        prefix_->make_dirs("C:\\xybox");
        set_program_dir("C:\\xybox");
        save_game_folder("D:\\Games\\WOT");
        reset_app_paths_for_tests();
        set_program_dir("C:\\xybox");

        ui_ = std::make_unique<gui::QtUi>(forms::all());
        ui::install(ui_.get());
        install_all_handlers(*ui_);
        ui_->open_window(ui::kMain, false, "");
        QVERIFY(QTest::qWaitForWindowExposed(ui_->window_widget(ui::kMain)));
    }

    void cleanupTestCase() {
        ui_.reset();
        ui::install(nullptr);
        http::clear_shared_cookies();
        server_.reset();
        prefix_.reset();
    }

    void the_start_up_worker_fills_the_window_from_server_and_game_folder() {
        // As at start: the worker fetches the parameters while the window serves the user.
        std::atomic<bool> accepted{false}, done{false};
        std::jthread worker([&] {
            accepted = fetch_box_config(finish_startup);
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 30000);
        QVERIFY(accepted.load());

        QCOMPARE(ui_->text(ui::kMain, "透明标签_插件版本号"),
                 std::string("插件版本号：2024.06.01"));
        QCOMPARE(ui_->text(ui::kMain, forms::kGameVersionLabel),
                 std::string("游戏版本号：1.10.0.4"));
        QCOMPARE(qobject_cast<QLabel*>(w(forms::kGameVersionLabel))->text(),
                 QStringLiteral("游戏版本号：1.10.0.4"));
        auto* qq = qobject_cast<QLabel*>(w("透明标签_下方QQ群"));
        QCOMPARE(qq->text(), QStringLiteral("QQ交流群：736182945"));
        QVERIFY(qq->font().underline());
        QVERIFY(!qobject_cast<QLabel*>(w("图片框1"))->pixmap().isNull());
        // Once the site's root page has loaded, the browser reports it with its "/".
        const std::string catalogue_at = ui_->address(ui::kMain, forms::kCatalogueBrowser);
        QVERIFY2(catalogue_at == server_->base_url() || catalogue_at == server_->base_url() + "/",
                 catalogue_at.c_str());
        QCOMPARE(ui_->address(ui::kMain, forms::kHomeBrowser), server_->url("/home.html"));
        for (const auto& name : ui_->controls_with_prefix(ui::kMain, forms::kNavPrefix))
            QVERIFY(qobject_cast<QPushButton*>(w(name))->isCheckable());

        // Nobody is logged in: the label keeps its caption, in grey.
        auto* member = qobject_cast<QLabel*>(w(account::kMemberLabel));
        QCOMPARE(member->text(), QStringLiteral("登录"));
        QCOMPARE(member->palette().color(QPalette::WindowText), QColor(192, 192, 192));
    }

    void the_member_label_and_the_browsers_follow_one_login() {
        auto r = server_->request("POST", "/__test/account",
                                  {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  "userid=tanker7&pwd=secret99&email=t7%40example.com");
        QCOMPARE(r.status, 200);

        // The user clicks the label, fills in the login window and logs in. The window is modal:
        // the "user" acts from a timer inside its loop.
        namespace lc = account::login_controls;
        bool typed = false;
        // As soon as the login window shows (a busy machine takes its time), once.
        QTimer user;
        connect(&user, &QTimer::timeout, [&] {
            QWidget* window =
                ui_->window_open(ui::kLogin) ? ui_->window_widget(ui::kLogin) : nullptr;
            if (typed || window == nullptr || !window->isVisible())
                return;
            typed = true;
            QTest::keyClicks(w(lc::kAccount, ui::kLogin), "tanker7");
            QTest::keyClicks(w(lc::kPassword, ui::kLogin), "secret99");
            QTest::keyClicks(w(lc::kCode, ui::kLogin), kCode);
            QTest::mouseClick(w(lc::kSubmit, ui::kLogin), Qt::LeftButton);
        });
        user.start(20);
        // Whatever goes wrong, the modal loops end and the test reports it.
        QTimer watchdog;
        connect(&watchdog, &QTimer::timeout, [&] {
            if (QMessageBox* box = open_message_box()) {
                qWarning() << "unexpected message:" << box->text();
                box->reject();
            } else if (ui_->window_open(ui::kLogin)) {
                ui_->close_window(ui::kLogin);
            }
        });
        watchdog.start(20000);
        QTest::mouseClick(w(account::kMemberLabel), Qt::LeftButton);
        watchdog.stop();
        user.stop();
        QVERIFY(typed);
        QVERIFY(!ui_->window_open(ui::kLogin));

        auto* member = qobject_cast<QLabel*>(w(account::kMemberLabel));
        QCOMPARE(member->text(), QStringLiteral("tanker7"));
        QCOMPARE(member->palette().color(QPalette::WindowText), QColor(0, 255, 0));

        // The login made through the box's own requests is the browsers' login too.
        const std::string info = server_->url("/member/user-huiyuanxinxi.php");
        QString page = show_in_catalogue(info);
        QVERIFY2(page.contains(QStringLiteral("\"msg\":\"ok\"")), qPrintable(page));
        QVERIFY2(page.contains(QStringLiteral("tanker7")), qPrintable(page));

        // Logging out inside a browser ends the login for the box's requests as well.
        show_in_catalogue(server_->url("/member/user-denglu.php?fmdo=login&dopost=exit"));
        // The browser reports the removal on its own time; the site tells when it has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(
            ((void)account::refresh_member_state(), account::member_session().status.empty()),
            10000);
        QCOMPARE(member->text(), QStringLiteral("登录"));
        QCOMPARE(member->palette().color(QPalette::WindowText), QColor(192, 192, 192));
        QVERIFY(account::member_session().status.empty());

        // And a browser that comes back to the member page is a visitor again.
        page = show_in_catalogue(info);
        QVERIFY2(!page.contains(QStringLiteral("tanker7")), qPrintable(page));
    }

    void a_second_instance_is_told_and_ends() {
        QVERIFY2(g_instance_held_elsewhere, "the helper process could not hold the instance");
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QWidget* parent = reinterpret_cast<QWidget*>(1);
        QTimer user;
        connect(&user, &QTimer::timeout, [&] {
            QMessageBox* box = open_message_box();
            if (box == nullptr)
                return;
            user.stop();
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            parent = box->parentWidget();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == QStringLiteral("确定"))
                    b->click();
        });
        user.start(20);
        QVERIFY(!run_box_startup(*ui_));
        QCOMPARE(title, QStringLiteral("友情提醒:"));
        QCOMPARE(text,
                 QStringLiteral("星垣盒子已经打开过了，如果找不到请在任务管理器结束并重新打开！"));
        QCOMPARE(icon, QMessageBox::Warning);
        QVERIFY(parent == nullptr);
        // No start-up worker was started: nothing to wait for.
        join_startup_worker();
    }
};

int main(int argc, char** argv) {
    // Nothing of the player's environment (WINEPREFIX, DISPLAY, HOME, locale) reaches the test.
    test::OwnEnvironment own_environment;
    if (!own_environment.ok())
        return 1;
    // A helper process holds the instance marker for as long as this test runs. It is made
    // before any thread exists, and it ends when this process closes the pipe by ending.
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
        return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        const char held = claim_single_instance(instance_name()) ? '1' : '0';
        (void)!write(ready[1], &held, 1);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char held = '0';
    if (child > 0 && read(ready[0], &held, 1) == 1)
        g_instance_held_elsewhere = held == '1';
    close(ready[0]);

    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    BoxStartupTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "box_startup_test.moc"
