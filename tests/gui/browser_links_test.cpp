// SPDX-License-Identifier: GPL-3.0-or-later
// Where a page shown in a browser box can send the box: only to web pages. A link of another
// scheme (a program's own such as steam:, mailto:, smb:) reaches neither the page nor the
// desktop's URL handlers, whether the user clicks it directly, clicks an element whose script
// goes there, follows an http link that the server redirects there or clicks it inside a frame;
// nor can a page take the top frame to the program's qrc: resources. Links within the site still
// work, and a web page the user opens in a new window still reaches the desktop's browser.
//
// The desktop's handlers are reached only through a real windowing platform, so this test runs
// the browsers on an X display of its own (Xvfb), with a stand-in `xdg-open` first on PATH that
// notes every address it is handed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDirIterator>
#include <QFile>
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
#include <string>
#include <vector>

#include "gui/qt_ui.h"
#include "support/server_fixture.h"
#include "support/test_environment.h"

using namespace xybox;

namespace {

constexpr std::string_view kWin = "links";
constexpr std::string_view kBrowser = "超文本浏览框_甲";
// Far from every block of the page: where the pointer starts before each click.
constexpr int kRestY = 380;

ui::WindowForm links_form() {
    ui::WindowForm f{std::string(kWin), "链接", 40, 40, 920, 420, {}, {}};
    f.controls = {{std::string(kBrowser), ui::Kind::Browser, 10, 10, 900, 400, ""}};
    return f;
}

// One block of the test page: 200x140 pixels, four to a row.
struct Block {
    std::string html;  // the element, without its position
    QPoint centre;
};

Block block(int index, const std::string& element_open, const std::string& element_close) {
    const int left = (index % 4) * 220;
    const int top = (index / 4) * 160;
    const std::string style = " style='position:absolute;display:block;top:" + std::to_string(top) +
                              "px;left:" + std::to_string(left) +
                              "px;width:200px;height:140px;background:#cfc;border:0'";
    // The style goes inside the opening tag, before its ">".
    std::string open = element_open;
    open.insert(open.size() - 1, style);
    return {open + element_close, QPoint(left + 100, top + 70)};
}

// The X display of this test, started before the application and ended by its process id.
class PrivateDisplay {
  public:
    PrivateDisplay() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        const test::Envp envp(test::child_environment());
        pid_ = fork();
        if (pid_ == 0) {
            // The display goes with the test, however the test ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Only the write end goes to Xvfb, which writes the display number there.
            fcntl(fds[1], F_SETFD, 0);
            const std::string fd = std::to_string(fds[1]);
            execle(XYBOX_XVFB_BIN, XYBOX_XVFB_BIN, "-displayfd", fd.c_str(), "-screen", "0",
                   "1280x800x24", "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr),
                   envp.get());
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
            name_ = ":" + number;
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace

class BrowserLinksTest : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    std::unique_ptr<test::ServerFixture> site_;
    std::unique_ptr<gui::QtUi> ui_;
    QWebEngineView* view_ = nullptr;
    QString qrc_address_;  // a resource this program has

    // The test page: the links that must go nowhere, a link within the site, and a web page
    // that opens in a new window.
    Block steam_link_, mailto_script_, bounce_link_, framed_link_, qrc_link_, site_link_,
        new_window_link_;

    std::string page() const { return site_->url("/links/page.html"); }
    std::string next_page() const { return site_->url("/links/next.html"); }
    std::string web_page() const { return site_->url("/links/elsewhere.html"); }

    bool serve(const std::string& path, const std::string& html) {
        return site_->behave({.path = path,
                              .body = html,
                              .headers = {{"Content-Type", "text/html; charset=utf-8"}}});
    }

    bool load(const std::string& address) {
        QSignalSpy finished(view_, &QWebEngineView::loadFinished);
        ui_->navigate(kWin, kBrowser, address);
        return finished.wait(30000) && finished.first().first().toBool();
    }

    // The user points at the block until the browser reports `hovered` under the pointer, then
    // clicks there.
    void click(const Block& b, const std::string& hovered) {
        // The page must have painted before a click can reach the link.
        QTRY_VERIFY_WITH_TIMEOUT(view_->focusProxy() != nullptr, 10000);
        QWidget* input = view_->focusProxy();
        // From a place with no link, so that the browser sees the pointer arrive even when it
        // was left on this block before.
        QTest::mouseMove(input, QPoint(b.centre.x(), kRestY));
        QTest::mouseMove(input, b.centre);
        QTRY_COMPARE_WITH_TIMEOUT(ui::to_text(ui_->get(kWin, kBrowser, ui::Prop::StatusText)),
                                  hovered, 5000);
        QTest::mouseClick(input, Qt::LeftButton, {}, b.centre);
    }

    std::string opened() const {
        std::ifstream in(dir_.filePath(QStringLiteral("opened.log")).toStdString());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    int requests_for(const std::string& path) const {
        int n = 0;
        for (const auto& r : site_->requests())
            n += r.path() == path;
        return n;
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // The desktop's opener stands in as a script that notes what it was asked to open.
        const std::filesystem::path bin = dir_.filePath(QStringLiteral("bin")).toStdString();
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "xdg-open")
            << "#!/bin/sh\necho \"$@\" >> \""
            << dir_.filePath(QStringLiteral("opened.log")).toStdString() << "\"\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
        QCOMPARE(QStandardPaths::findExecutable(QStringLiteral("xdg-open")),
                 QString::fromStdString((bin / "xdg-open").string()));

        // A resource the program really has, so that a refused qrc: page is refused for its
        // scheme and not because there is nothing to show.
        QDirIterator it(QStringLiteral(":/"), QDir::Files, QDirIterator::Subdirectories);
        while (qrc_address_.isEmpty() && it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QLatin1String(".png")))
                qrc_address_ = QStringLiteral("qrc") + path;
        }
        QVERIFY2(!qrc_address_.isEmpty(), "no picture among the program's resources");

        site_ = std::make_unique<test::ServerFixture>();
        QVERIFY(site_->running());

        steam_link_ = block(0, "<a href='steam://rungameid/730'>", "直接</a>");
        mailto_script_ =
            block(1,
                  "<a href='#' "
                  "onclick=\"location.href='mailto:someone@example.com?subject=x';return false\">",
                  "脚本</a>");
        bounce_link_ = block(2, "<a href='/links/bounce'>", "跳转</a>");
        framed_link_ = block(3, "<iframe src='/links/frame.html'>", "</iframe>");
        qrc_link_ = block(4, "<a href='" + qrc_address_.toStdString() + "'>", "资源</a>");
        site_link_ = block(5, "<a href='/links/next.html'>", "本站</a>");
        new_window_link_ = block(6, "<a target='_blank' href='" + web_page() + "'>", "新窗口</a>");
        std::string html = "<html><body style='margin:0'>";
        for (const Block* b : {&steam_link_, &mailto_script_, &bounce_link_, &framed_link_,
                               &qrc_link_, &site_link_, &new_window_link_})
            html += b->html;
        // A frame of the page that asks for a resource of the program.
        html += "<iframe id='resource' src='" + qrc_address_.toStdString() +
                "' style='position:absolute;top:330px;left:700px;width:40px;height:40px'></iframe>";
        html += "</body></html>";
        QVERIFY(serve("/links/page.html", html));
        QVERIFY(serve("/links/frame.html",
                      "<html><body style='margin:0'><a href='smb://fileserver/share/run.exe' "
                      "style='display:block;width:100%;height:100%;background:#ccf'>框内</a>"
                      "</body></html>"));
        QVERIFY(serve("/links/next.html", "<html><body>下一页</body></html>"));
        // An ordinary link whose answer sends the browser on to another program's scheme.
        QVERIFY(site_->behave({.path = "/links/bounce",
                               .status = 302,
                               .headers = {{"Location", "steam://run/302"}}}));

        ui_ = std::make_unique<gui::QtUi>(std::vector<ui::WindowForm>{links_form()});
        ui::install(ui_.get());
        ui_->open_window(kWin, false, "");
        QVERIFY(QTest::qWaitForWindowExposed(ui_->window_widget(kWin)));
        view_ = qobject_cast<QWebEngineView*>(ui_->control_widget(kWin, kBrowser));
        QVERIFY(view_ != nullptr);
    }
    void cleanupTestCase() {
        ui_.reset();
        ui::install(nullptr);
        site_.reset();
    }

    void a_link_of_another_scheme_goes_nowhere() {
        QVERIFY(load(page()));
        QSignalSpy moved(view_, &QWebEngineView::urlChanged);
        struct Case {
            const char* what;
            const Block& b;
            std::string hovered;
        } cases[] = {
            {"a direct link", steam_link_, "steam://rungameid/730"},
            {"an element whose script follows the link", mailto_script_, page() + "#"},
            {"an http link the server redirects", bounce_link_, site_->url("/links/bounce")},
            {"a link in a frame", framed_link_, "smb://fileserver/share/run.exe"},
        };
        for (const Case& c : cases) {
            qInfo("%s", c.what);
            click(c.b, c.hovered);
        }
        // The redirect was asked for, and went no further.
        QTRY_COMPARE_WITH_TIMEOUT(requests_for("/links/bounce"), 1, 15000);

        // A web page the user opens in a new window goes to the desktop's browser. Its note is
        // the only one: the refused links, clicked before it, would have noted themselves first.
        click(new_window_link_, web_page());
        QTRY_VERIFY_WITH_TIMEOUT(!opened().empty(), 15000);
        QVERIFY2(opened() == web_page() + "\n", ("the desktop was handed: " + opened()).c_str());
        // The browser never left its page.
        QCOMPARE(moved.count(), 0);
        QCOMPARE(view_->url().toString().toStdString(), page());
    }

    void a_page_cannot_show_the_programs_resources() {
        QVERIFY(load(page()));
        // The frame stayed empty: a blank page the page itself may look into (a resource would
        // be another origin's, closed to its script).
        QString frame;
        view_->page()->runJavaScript(
            QStringLiteral("(() => { try { return document.getElementById('resource')"
                           ".contentWindow.location.href; } catch (e) { return 'closed'; } })()"),
            [&frame](const QVariant& v) { frame = v.toString(); });
        QTRY_VERIFY_WITH_TIMEOUT(!frame.isEmpty(), 10000);
        QCOMPARE(frame, QStringLiteral("about:blank"));

        QSignalSpy moved(view_, &QWebEngineView::urlChanged);
        // The page takes its top frame there by script, then the user clicks a link there.
        view_->page()->runJavaScript(
            QStringLiteral("window.top.location.href = '%1'").arg(qrc_address_));
        click(qrc_link_, qrc_address_.toStdString());

        // A link within the site still works, and it is the only page the browser went to.
        click(site_link_, next_page());
        QTRY_COMPARE_WITH_TIMEOUT(view_->url().toString().toStdString(), next_page(), 15000);
        QCOMPARE(requests_for("/links/next.html"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!moved.isEmpty(), 5000);
        for (const auto& args : moved)
            QCOMPARE(args.first().toUrl().toString().toStdString(), next_page());
        QVERIFY(view_->page()->title() != qrc_address_);
    }
};

int main(int argc, char** argv) {
    // Nothing of the player's environment (WINEPREFIX, DISPLAY, HOME, locale) reaches the test.
    test::OwnEnvironment own_environment;
    if (!own_environment.ok())
        return 1;
    // The desktop's handlers are used only by a real windowing platform: an X display of the
    // test's own, which ends with the test.
    PrivateDisplay display;
    if (display.name().empty()) {
        fprintf(stderr, "Xvfb (%s) did not start\n", XYBOX_XVFB_BIN);
        return 1;
    }
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int rc = 0;
    {
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        QApplication app(argc, argv);
        BrowserLinksTest t;
        rc = QTest::qExec(&t, argc, argv);
    }
    return rc;
}

#include "browser_links_test.moc"
