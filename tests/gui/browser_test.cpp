// The browser boxes: navigation through the port, and a page's request for a new window refused
// and delivered with the address the window would have shown.
#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "gui/qt_ui.h"

using namespace xybox;

namespace {

constexpr std::string_view kWin = "test";
constexpr std::string_view kBrowser = "超文本浏览框_甲";
const char* kTarget = "http://127.0.0.1:9/plus/download.php?open=0&aid=42";

ui::WindowForm browser_form() {
    ui::WindowForm f{std::string(kWin), "测试", 60, 60, 640, 420, {}, {}};
    f.controls = {{std::string(kBrowser), ui::Kind::Browser, 10, 10, 600, 400, ""}};
    return f;
}

}  // namespace

class BrowserTest : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    std::unique_ptr<gui::QtUi> ui_;
    std::vector<ui::Event> events_;
    QWebEngineView* view_ = nullptr;

    QString write_page() {
        const QString path = dir_.filePath(QStringLiteral("catalogue.html"));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray("<html><body style='margin:0'>"
                           "<a id='dl' target='_blank' href='") +
                kTarget +
                "' style='display:block;width:400px;height:200px;background:#cfc'>下载</a>"
                "</body></html>");
        return QUrl::fromLocalFile(path).toString();
    }

    int visible_top_levels() const {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            n += w->isVisible();
        return n;
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        ui_ = std::make_unique<gui::QtUi>(std::vector<ui::WindowForm>{browser_form()});
        for (auto kind : {ui::EventKind::LoadStarted, ui::EventKind::NewWindow})
            ui_->on(kWin, kBrowser, kind, [this](ui::Event& e) {
                if (e.kind == ui::EventKind::NewWindow)
                    e.forbid = true;
                events_.push_back(e);
            });
        ui_->open_window(kWin, false, "");
        QVERIFY(QTest::qWaitForWindowExposed(ui_->window_widget(kWin)));
        view_ = qobject_cast<QWebEngineView*>(ui_->control_widget(kWin, kBrowser));
        QVERIFY(view_ != nullptr);
    }
    void cleanupTestCase() { ui_.reset(); }

    void setting_the_address_loads_the_page_and_reports_the_start() {
        const QString address = write_page();
        QSignalSpy finished(view_, &QWebEngineView::loadFinished);
        ui_->navigate(kWin, kBrowser, address.toStdString());
        QVERIFY(finished.wait(30000));
        QVERIFY(finished.first().first().toBool());
        QCOMPARE(QString::fromStdString(ui_->address(kWin, kBrowser)), address);
        bool started = false;
        for (const auto& e : events_)
            started = started ||
                      (e.kind == ui::EventKind::LoadStarted && e.text == address.toStdString());
        QVERIFY(started);
    }

    void a_blank_target_link_is_refused_and_delivered_with_its_address() {
        events_.clear();
        const int windows_before = visible_top_levels();
        // The page must have painted before a click can reach the link.
        QTRY_VERIFY_WITH_TIMEOUT(view_->focusProxy() != nullptr, 10000);
        QWidget* input = view_->focusProxy();
        QTest::qWait(500);
        QTest::mouseMove(input, QPoint(100, 100));
        QTRY_COMPARE_WITH_TIMEOUT(ui::to_text(ui_->get(kWin, kBrowser, ui::Prop::StatusText)),
                                  std::string(kTarget), 5000);
        QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(100, 100));
        QTRY_VERIFY_WITH_TIMEOUT(!events_.empty(), 15000);
        QCOMPARE(int(events_.front().kind), int(ui::EventKind::NewWindow));
        QCOMPARE(events_.front().text, std::string(kTarget));
        QCOMPARE(events_.front().window, std::string(kWin));
        QCOMPARE(events_.front().control, std::string(kBrowser));
        QTest::qWait(300);
        QCOMPARE(visible_top_levels(), windows_before);
        // The browser stays on its page.
        QVERIFY(QString::fromStdString(ui_->address(kWin, kBrowser)).endsWith("catalogue.html"));
    }

    void a_script_opening_a_window_is_refused_the_same_way() {
        events_.clear();
        view_->page()->runJavaScript(
            QStringLiteral("window.open('http://127.0.0.1:9/plus/view.php?aid=7')"));
        QTRY_VERIFY_WITH_TIMEOUT(!events_.empty(), 15000);
        QCOMPARE(events_.front().text, std::string("http://127.0.0.1:9/plus/view.php?aid=7"));
    }
};

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    BrowserTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "browser_test.moc"
