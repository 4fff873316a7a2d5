// SPDX-License-Identifier: GPL-3.0-or-later
// The "重装" buttons of the "管理" page on real widgets against a real server: a row marked
// out of date becomes the catalogue's version with one click (the question answered), the mark
// goes, and a plugin whose download link the box never recorded says so.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <memory>

#include "app/app_paths.h"
#include "app/forms.h"
#include "app/game_folder.h"
#include "app/startup.h"
#include "gui/qt_ui.h"
#include "net/box_config.h"
#include "platform/http.h"
#include "plugins/pages/download.h"
#include "plugins/pages/install_request.h"
#include "plugins/pages/installed_list.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/pages/plugin_updates.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "support/test_environment.h"

using namespace xybox;
namespace pf = plugin_forms;

namespace {

constexpr const char* kGame = "D:\\Games\\WOT";

struct Shown {
    QString text;
    QMessageBox::Icon icon;
};

}  // namespace

class PluginReinstallTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<test::TempPrefix> prefix_;
    std::unique_ptr<test::ServerFixture> server_;
    std::unique_ptr<gui::QtUi> ui_;
    // The user: reads every message box and answers it with "确定".
    QTimer user_;
    std::vector<Shown> shown_;

    QWidget* w(std::string_view control) { return ui_->control_widget(ui::kMain, control); }
    QString version_label(int row) {
        return qobject_cast<QLabel*>(w(pf::row_version(row)))->text();
    }
    QColor version_color(int row) {
        return qobject_cast<QLabel*>(w(pf::row_version(row)))
            ->palette()
            .color(QPalette::WindowText);
    }
    bool was_shown(const QString& text) {
        for (const Shown& s : shown_)
            if (s.text == text)
                return true;
        return false;
    }
    size_t requests_to(std::string_view path) {
        size_t n = 0;
        for (const auto& r : server_->requests())
            n += r.path() == path;
        return n;
    }

  private slots:
    void initTestCase() {
        prefix_ = std::make_unique<test::TempPrefix>();
        server_ = std::make_unique<test::ServerFixture>();
        QVERIFY(server_->running());
        set_box_server(server_->base_url());
        prefix_->write(std::string(kGame) + "\\version.xml",
                       "<version.xml><version> v.1.10.0.4 #1234</version></version.xml>");
        prefix_->make_dirs(std::string(kGame) + "\\res_mods");
        prefix_->make_dirs(std::string(kGame) + "\\mods");
        prefix_->make_dirs("C:\\xybox");
        set_program_dir("C:\\xybox");
        reset_app_paths_for_tests();
        set_program_dir("C:\\xybox");
        update_box_config([&](BoxConfig& c) { c.site_url = server_->base_url(); });

        ui_ = std::make_unique<gui::QtUi>(forms::all());
        ui::install(ui_.get());
        install_all_handlers(*ui_);
        ui_->open_window(ui::kMain, false, "");
        QVERIFY(QTest::qWaitForWindowExposed(ui_->window_widget(ui::kMain)));
        set_game_folder(kGame);

        connect(&user_, &QTimer::timeout, [this] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(top);
                if (box == nullptr || !box->isVisible())
                    continue;
                shown_.push_back({box->text(), box->icon()});
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == QStringLiteral("确定"))
                        b->click();
            }
        });
        user_.start(20);
    }

    void cleanupTestCase() {
        user_.stop();
        // The background check may still be writing rows through the window's thread.
        QTRY_VERIFY_WITH_TIMEOUT(wait_for_plugin_update_check(0), 20000);
        ui_.reset();
        ui::install(nullptr);
        http::clear_shared_cookies();
        reset_box_config_for_tests();
        server_.reset();
        prefix_.reset();
    }

    void a_marked_row_becomes_the_catalogue_version_with_one_click() {
        // Installed from the catalogue while the server still offered 1.1.
        QVERIFY(server_->behave(
            {.path = "/api/?id=101",
             .body = R"({"title":"精准准星","pic":"","date":"2024-05-20","version":"1.1"})"}));
        QVERIFY(install_request(server_->url("/plugin/view.php?aid=101"),
                                server_->url("/plugin/download.php?aid=101"))
                    .ok());
        QTRY_VERIFY_WITH_TIMEOUT(was_shown(QStringLiteral("安装完毕！")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!download_running(kPluginDownload), 10000);

        // The next start: the server offers its own 1.2 and the page marks the row.
        QVERIFY(server_->reset());
        forget_server_versions();
        shown_.clear();
        ui_->select_page(ui::kMain, forms::kPages, forms::kManagePage);
        refresh_plugin_list();
        QTRY_COMPARE_WITH_TIMEOUT(version_label(1), QStringLiteral("版本号：1.1（可更新至 1.2）"),
                                  20000);
        QCOMPARE(version_color(1), QColor(255, 0, 0));
        auto* reinstall = qobject_cast<QPushButton*>(w(pf::row_reinstall(1)));
        QVERIFY(reinstall != nullptr && reinstall->isVisible());

        QTest::mouseClick(reinstall, Qt::LeftButton);
        // The window's thread went on serving the user while the archive came: the row shows
        // the new version once the install is done, without the mark.
        QTRY_COMPARE_WITH_TIMEOUT(version_label(1), QStringLiteral("版本号：1.2"), 30000);
        QVERIFY(version_color(1) != QColor(255, 0, 0));
        QVERIFY(was_shown(QStringLiteral("这个插件您已经安装过了！您是否重复安装？")));
        QVERIFY(was_shown(QStringLiteral("安装完毕！")));
        QCOMPARE(requests_to("/uploads/plugins/crosshair_1.2.7z") >= 1, true);
        QCOMPARE(ui_->text(ui::kMain, pf::kPagingText), std::string("当前第1页 / 共1页 / 1条"));
        QTRY_VERIFY_WITH_TIMEOUT(!download_running(kPluginDownload), 10000);
    }

    void a_plugin_without_a_remembered_link_says_so() {
        // The record of an earlier box, which kept no link.
        QVERIFY(prefix_->exists(std::string(kGame) + "\\res_xyBox\\sources.ini"));
        prefix_->write(std::string(kGame) + "\\res_xyBox\\sources.ini", "");
        QVERIFY(server_->reset());
        shown_.clear();
        refresh_plugin_list();
        QTRY_COMPARE(ui_->tag(ui::kMain, pf::row_frame(1)), std::string("101"));

        QTest::mouseClick(w(pf::row_reinstall(1)), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!shown_.empty(), 10000);
        QCOMPARE(shown_.size(), size_t{1});
        QCOMPARE(shown_[0].text,
                 QStringLiteral("无法重装：未记录该插件的下载地址，请从插件页重新安装。"));
        QCOMPARE(shown_[0].icon, QMessageBox::Information);
        QCOMPARE(requests_to("/plugin/download.php"), size_t{0});
        QCOMPARE(version_label(1), QStringLiteral("版本号：1.2"));
    }
};

int main(int argc, char** argv) {
    // Nothing of the player's environment (WINEPREFIX, DISPLAY, HOME, locale) reaches the test.
    test::OwnEnvironment own_environment;
    if (!own_environment.ok())
        return 1;
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    PluginReinstallTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "plugin_reinstall_test.moc"
