// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop box under a locale that writes a decimal comma: Qt takes the system's locale for
// the whole process, and the core's numbers (the download speed, the server's rates read from
// JSON, the converter's results) must still use the decimal point.
#include <QApplication>
#include <QTest>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui/qt_ui.h"
#include "plugins/pages/download.h"
#include "support/test_environment.h"
#include "tweaks/number_text.h"

using namespace xybox;

namespace {

// A number as printf wrote it right after the application started, before the box's setting.
std::string g_number_before;

}  // namespace

class NumberFormatTest : public QObject {
    Q_OBJECT

  private slots:
    void the_core_writes_and_reads_numbers_with_a_decimal_point() {
        // The application really took a locale with a decimal comma (the dependency script
        // installs it), so what follows would read "1,50" without the box's own setting.
        QCOMPARE(g_number_before, std::string("1,5"));

        QCOMPARE(format_speed(1536.0f), std::string("1.50 MB/s"));
        QCOMPARE(format_speed(512.25f), std::string("512.25 KB/s"));
        QCOMPARE(format_g13(2.5), std::string("2.5"));
        QCOMPARE(std::strtod("2.5", nullptr), 2.5);
    }
};

int main(int argc, char** argv) {
    // Nothing of the player's environment (WINEPREFIX, DISPLAY, HOME, locale) reaches the test.
    test::OwnEnvironment own_environment;
    if (!own_environment.ok())
        return 1;
    // As a player in Germany starts the box.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    QApplication app(argc, argv);
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    g_number_before = text;
    gui::use_c_number_format();
    NumberFormatTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "number_format_test.moc"
