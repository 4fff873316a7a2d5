// SPDX-License-Identifier: GPL-3.0-or-later
// The rule that keeps the Qt front end free of deadlocks: the window's thread never blocks on a
// worker. A worker's ui calls are answered on the window's thread, so where the window's thread
// needs a worker's result it keeps serving those calls; and a build with the check on (debug, or
// XYBOX_CHECK_THREADS=1) ends a window thread that blocks on a waiting worker loudly, with both
// stacks, instead of freezing.
#include <QApplication>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/app_paths.h"
#include "app/forms.h"
#include "gui/qt_ui.h"
#include "plugins/pages/download.h"
#include "support/server_fixture.h"
#include "support/temp_prefix.h"
#include "support/test_environment.h"
#include "util/codepage.h"

using namespace xybox;

namespace {

constexpr const char* kDeadlockChild = "--deadlock-child";

// The fault the check is for, made on purpose: a worker waits for the window's thread (a ui
// call), and the window's thread waits for the worker (a join).
int run_deadlock_child(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3 || init_program_dir(argv[2]).empty())
        return 3;
    gui::QtUi ui(forms::all());
    ui::install(&ui);
    std::thread worker([&] { ui.set_text(ui::kMain, forms::kGamePathEdit, "from the worker"); });
    worker.join();
    return 0;  // reached only when nothing caught the deadlock (and it was none)
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

class WindowThreadTest : public QObject {
    Q_OBJECT

  private slots:
    // The tools page's case: the window's thread waits for a download whose reports write into
    // the window. The wait serves them, so the download ends and the wait with it.
    void waiting_for_a_download_on_the_window_thread_serves_its_calls() {
        test::TempPrefix prefix;
        test::ServerFixture server;
        QVERIFY(server.running());
        gui::QtUi ui(forms::all());
        ui::install(&ui);
        std::atomic<int> reports{0};
        auto receiver = [&](const DownloadReport& r) {
            ui.set_text(ui::kMain, forms::kGamePathEdit, "report " + std::to_string(r.kind));
            ++reports;
        };
        const std::string target = "C:\\downloads\\home.html";
        QCOMPARE(start_download(server.url("/home.html"), target, receiver, 9), 1);
        const bool ended = wait_for_download(9, 30000);
        ui::install(nullptr);
        QVERIFY2(ended, "the download never ended: its ui calls were not served");
        QVERIFY(reports.load() > 0);
        QVERIFY(prefix.exists(target));
        QCOMPARE(ui::to_text(ui.get(ui::kMain, forms::kGamePathEdit, ui::Prop::Text)),
                 "report " + std::to_string(kDownloadFinished));
    }

    void the_check_ends_a_deadlock_with_both_stacks_in_the_error_log() {
        test::TempPrefix prefix;
        prefix.make_dirs("C:\\xybox");
        const std::string program_dir = prefix.host("C:\\xybox");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XYBOX_CHECK_THREADS"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(kDeadlockChild), QString::fromStdString(program_dir)});
        QVERIFY(child.waitForStarted(10000));
        // The check allows 2 s; a child still running after 30 s was not caught.
        const bool ended = child.waitForFinished(30000);
        if (!ended) {
            child.kill();
            child.waitForFinished(5000);
        }
        QVERIFY2(ended, "the deadlock was not caught");
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        const QString err = QString::fromUtf8(child.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("窗口线程:")) &&
                     err.contains(QStringLiteral("等待的线程:")),
                 qPrintable(err));
        // Each of the two stacks has frames.
        const int window_at = err.indexOf(QStringLiteral("窗口线程:"));
        const int worker_at = err.indexOf(QStringLiteral("等待的线程:"));
        QVERIFY(err.mid(window_at, worker_at - window_at).contains(QStringLiteral("#1 ")));
        QVERIFY(err.mid(worker_at).contains(QStringLiteral("#1 ")));
        // The same report is in the box's error log (written in GB18030).
        const std::string log = codepage::gb18030_to_utf8(
            read_bytes(std::filesystem::path(program_dir) / "错误日志.log"));
        QVERIFY2(log.find("窗口线程:") != std::string::npos, log.c_str());
        QVERIFY(log.find("等待的线程:") != std::string::npos);
    }
};

int main(int argc, char** argv) {
    // Nothing of the player's environment (WINEPREFIX, DISPLAY, HOME, locale) reaches the test.
    test::OwnEnvironment own_environment;
    if (!own_environment.ok())
        return 1;
    if (argc >= 2 && std::string(argv[1]) == kDeadlockChild)
        return run_deadlock_child(argc, argv);
    QApplication app(argc, argv);
    WindowThreadTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "window_thread_test.moc"
