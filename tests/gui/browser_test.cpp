// SPDX-License-Identifier: GPL-3.0-or-later
// The browser boxes: navigation through the port; a page's request for a new window refused and
// delivered with the address the window would have shown, but only when the user asked for it;
// only web addresses handed on to the desktop's browser; and the catalogue, where only a click
// on the box server's own page for the server's own link becomes an install.
#include <QApplication>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "app/forms.h"
#include "gui/qt_ui.h"
#include "net/box_config.h"
#include "plugins/pages/install_request.h"
#include "plugins/registry/plugin_context.h"
#include "support/server_fixture.h"
#include "support/test_environment.h"

using namespace xybox;

namespace {

constexpr std::string_view kWin = "test";
constexpr std::string_view kBrowser = "超文本浏览框_甲";
// A browser whose new windows nobody refuses: they go to the desktop's browser.
constexpr std::string_view kOpenBrowser = "超文本浏览框_乙";
const char* kTarget = "http://127.0.0.1:9/plus/download.php?open=0&aid=42";
const char* kWebTarget = "http://127.0.0.1:9/news.html";
const char* kOtherSchemeTarget = "steam://rungameid/730";

ui::WindowForm browser_form() {
    ui::WindowForm f{std::string(kWin), "测试", 60, 60, 1260, 420, {}, {}};
    f.controls = {{std::string(kBrowser), ui::Kind::Browser, 10, 10, 600, 400, ""},
                  {std::string(kOpenBrowser), ui::Kind::Browser, 650, 10, 600, 400, ""}};
    return f;
}

// The main window with nothing but the catalogue browser.
ui::WindowForm catalogue_form() {
    ui::WindowForm f{std::string(ui::kMain), "星垣盒子", 60, 520, 640, 420, {}, {}};
    f.controls = {{forms::kCatalogueBrowser, ui::Kind::Browser, 10, 10, 600, 400, ""}};
    return f;
}

// A page of links that open a window, each a block of 400x200 pixels at the top, the first at
// the left edge, the next 420 pixels to its right. The page counts the clicks it was given.
QByteArray links_html(const std::vector<std::string>& hrefs) {
    QByteArray html("<html><body style='margin:0'>");
    int left = 0;
    for (const std::string& href : hrefs) {
        html += "<a target='_blank' href='" + QByteArray::fromStdString(href) +
                "' onclick='window.clicks=(window.clicks||0)+1'"
                " style='position:absolute;top:0;left:" +
                QByteArray::number(left) + "px;width:400px;height:200px;background:#cfc'>下载</a>";
        left += 420;
    }
    return html + "</body></html>";
}

}  // namespace

class BrowserTest : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    std::unique_ptr<test::ServerFixture> site_;
    std::unique_ptr<test::ServerFixture> other_site_;
    std::unique_ptr<gui::QtUi> ui_;
    std::vector<ui::Event> events_;
    QWebEngineView* view_ = nullptr;
    int installs_ = 0;  // install requests that got as far as asking about the game

    QWebEngineView* view(std::string_view window, std::string_view control) {
        return qobject_cast<QWebEngineView*>(ui_->control_widget(window, control));
    }

    // A page of the site: the browsers show web pages only.
    QString write_page(const QString& name, const QByteArray& html) {
        const std::string path = "/pages/" + name.toStdString();
        if (!site_->behave({.path = path,
                            .body = html.toStdString(),
                            .headers = {{"Content-Type", "text/html; charset=utf-8"}}}))
            return {};
        return QString::fromStdString(site_->url(path));
    }

    bool load(std::string_view window, std::string_view control, const std::string& address) {
        QSignalSpy finished(view(window, control), &QWebEngineView::loadFinished);
        ui_->navigate(window, control, address);
        return finished.wait(30000) && finished.first().first().toBool();
    }

    // Runs a script in the page and waits for its result. The page works through what it was
    // given in order, so by then everything before it (a click, a window it asked for) has
    // reached the box: what has not come now did not happen.
    QVariant run_script(QWebEngineView* v, const QString& script) {
        QVariant result;
        bool done = false;
        v->page()->runJavaScript(script, [&](const QVariant& r) {
            result = r;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 15000))
            return QStringLiteral("no answer from the page");
        return result;
    }

    // The user points at `at` until the browser reports the link `hovered` under the pointer,
    // then clicks there, and the page has counted the click.
    void click(std::string_view window, std::string_view control, QPoint at,
               const std::string& hovered) {
        QWebEngineView* v = view(window, control);
        const int clicks = run_script(v, QStringLiteral("window.clicks||0")).toInt();
        // The page must have painted before a click can reach the link.
        QTRY_VERIFY_WITH_TIMEOUT(v->focusProxy() != nullptr, 10000);
        QWidget* input = v->focusProxy();
        QTest::qWait(500);
        // From below the links, so that the browser sees the pointer arrive even when it was
        // left at that place on the page before.
        QTest::mouseMove(input, QPoint(at.x(), 350));
        QTest::qWait(100);
        QTest::mouseMove(input, at);
        QTRY_COMPARE_WITH_TIMEOUT(ui::to_text(ui_->get(window, control, ui::Prop::StatusText)),
                                  hovered, 5000);
        QTest::mouseClick(input, Qt::LeftButton, {}, at);
        QTRY_COMPARE_WITH_TIMEOUT(run_script(v, QStringLiteral("window.clicks||0")).toInt(),
                                  clicks + 1, 10000);
    }

    int visible_top_levels() const {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            n += w->isVisible();
        return n;
    }

    std::string opened() const {
        std::ifstream in(dir_.filePath(QStringLiteral("opened.log")).toStdString());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string site_link() const { return site_->url("/plugin/download.php?aid=101"); }
    std::string site_page() const { return site_->url("/plugin/view.php?aid=101"); }

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // The desktop's browser stands in as a script that notes what it was asked to open.
        const std::filesystem::path bin = dir_.filePath(QStringLiteral("bin")).toStdString();
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "xdg-open")
            << "#!/bin/sh\necho \"$@\" >> \""
            << dir_.filePath(QStringLiteral("opened.log")).toStdString() << "\"\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

        // The box server, and a site of someone else whose page links to the box's plugins.
        site_ = std::make_unique<test::ServerFixture>();
        other_site_ = std::make_unique<test::ServerFixture>();
        QVERIFY(site_->running() && other_site_->running());
        for (auto* server : {site_.get(), other_site_.get()})
            QVERIFY(server->behave({.path = "/plugin/view.php",
                                    .body = links_html({site_link()}).toStdString(),
                                    .headers = {{"Content-Type", "text/html; charset=utf-8"}}}));
        update_box_config([this](BoxConfig& c) { c.site_url = site_->base_url(); });
        // An install that starts asks whether the game may be closed; the answer is no.
        set_plugin_context({.confirm_game_closed = [this] {
            ++installs_;
            return false;
        }});

        ui_ = std::make_unique<gui::QtUi>(
            std::vector<ui::WindowForm>{browser_form(), catalogue_form()});
        ui::install(ui_.get());
        for (auto kind : {ui::EventKind::LoadStarted, ui::EventKind::NewWindow}) {
            ui_->on(kWin, kBrowser, kind, [this](ui::Event& e) {
                if (e.kind == ui::EventKind::NewWindow)
                    e.forbid = true;
                events_.push_back(e);
            });
            ui_->on(kWin, kOpenBrowser, kind, [this](ui::Event& e) { events_.push_back(e); });
        }
        register_catalogue_handlers(*ui_);
        ui_->open_window(kWin, false, "");
        ui_->open_window(ui::kMain, false, "");
        QVERIFY(QTest::qWaitForWindowExposed(ui_->window_widget(kWin)));
        QVERIFY(QTest::qWaitForWindowExposed(ui_->window_widget(ui::kMain)));
        view_ = view(kWin, kBrowser);
        QVERIFY(view_ != nullptr);
    }
    void cleanupTestCase() {
        ui_.reset();
        ui::install(nullptr);
        set_plugin_context({});
        reset_box_config_for_tests();
        site_.reset();
        other_site_.reset();
    }

    void setting_the_address_loads_the_page_and_reports_the_start() {
        const QString address = write_page(QStringLiteral("catalogue.html"), links_html({kTarget}));
        QVERIFY(load(kWin, kBrowser, address.toStdString()));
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
        click(kWin, kBrowser, QPoint(100, 100), kTarget);
        QTRY_VERIFY_WITH_TIMEOUT(!events_.empty(), 15000);
        QCOMPARE(int(events_.front().kind), int(ui::EventKind::NewWindow));
        QCOMPARE(events_.front().text, std::string(kTarget));
        QCOMPARE(events_.front().window, std::string(kWin));
        QCOMPARE(events_.front().control, std::string(kBrowser));
        run_script(view_, QStringLiteral("true"));
        QCOMPARE(visible_top_levels(), windows_before);
        // The browser stays on its page.
        QVERIFY(QString::fromStdString(ui_->address(kWin, kBrowser)).endsWith("catalogue.html"));
    }

    void a_script_cannot_open_a_window_nor_reach_the_handler() {
        events_.clear();
        const int windows_before = visible_top_levels();
        run_script(view_,
                   QStringLiteral("window.open('http://127.0.0.1:9/plus/view.php?aid=7'); true"));
        // The user's own click still gets through, and it is the only request there was: the
        // script's would have come first.
        click(kWin, kBrowser, QPoint(100, 100), kTarget);
        QTRY_VERIFY_WITH_TIMEOUT(!events_.empty(), 15000);
        run_script(view_, QStringLiteral("true"));
        QCOMPARE(events_.size(), size_t(1));
        QCOMPARE(events_.front().text, std::string(kTarget));
        QCOMPARE(visible_top_levels(), windows_before);
    }

    void only_a_web_address_goes_on_to_the_desktops_browser() {
        const QString page =
            write_page(QStringLiteral("links.html"), links_html({kOtherSchemeTarget, kWebTarget}));
        QVERIFY(load(kWin, kOpenBrowser, page.toStdString()));
        events_.clear();
        click(kWin, kOpenBrowser, QPoint(100, 100), kOtherSchemeTarget);
        QTRY_VERIFY_WITH_TIMEOUT(!events_.empty(), 15000);
        QCOMPARE(events_.back().text, std::string(kOtherSchemeTarget));
        click(kWin, kOpenBrowser, QPoint(520, 100), kWebTarget);
        QTRY_COMPARE_WITH_TIMEOUT(events_.size(), size_t(2), 15000);
        // The opener runs detached: wait for its note of the web address; the other scheme would
        // have noted itself first.
        const std::string expected = std::string(kWebTarget) + "\n";
        QTRY_COMPARE_WITH_TIMEOUT(opened(), expected, 5000);
    }

    void the_catalogue_installs_only_on_a_users_click_on_the_sites_own_page() {
        QWebEngineView* catalogue = view(ui::kMain, forms::kCatalogueBrowser);
        QVERIFY(catalogue != nullptr);
        const int windows_before = visible_top_levels();

        // A page of another site linking to the box's plugin: the click installs nothing.
        QVERIFY(load(ui::kMain, forms::kCatalogueBrowser,
                     other_site_->url("/plugin/view.php?aid=101")));
        click(ui::kMain, forms::kCatalogueBrowser, QPoint(100, 100), site_link());
        run_script(catalogue, QStringLiteral("true"));
        QCOMPARE(installs_, 0);

        // The site's own page: a script opening the plugin's download link installs nothing...
        QVERIFY(load(ui::kMain, forms::kCatalogueBrowser, site_page()));
        run_script(
            catalogue,
            QStringLiteral("window.open('%1'); true").arg(QString::fromStdString(site_link())));
        QCOMPARE(installs_, 0);

        // ... the user's click on it does, once.
        click(ui::kMain, forms::kCatalogueBrowser, QPoint(100, 100), site_link());
        QTRY_COMPARE_WITH_TIMEOUT(installs_, 1, 15000);
        run_script(catalogue, QStringLiteral("true"));
        QCOMPARE(installs_, 1);
        QCOMPARE(visible_top_levels(), windows_before);
        QCOMPARE(ui_->address(ui::kMain, forms::kCatalogueBrowser), site_page());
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
    BrowserTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "browser_test.moc"
