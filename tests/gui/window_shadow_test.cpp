// SPDX-License-Identifier: GPL-3.0-or-later
// The glow around the box's windows: the ring image and the companion window that follows its
// owner.
#include <QApplication>
#include <QStandardPaths>
#include <QTest>
#include <QWindow>

#include "gui/window_shadow.h"
#include "support/test_environment.h"

using xybox::gui::attach_shadow;
using xybox::gui::draw_shadow_rings;
using xybox::gui::shadow_of;

// Qt Test class for the glow: two slots check the ring image drawn by draw_shadow_rings, and three
// check the companion window that attach_shadow makes and shadow_of finds. QTest::qExec in main
// runs each private slot as one case, and feeds each slot named with a _data suffix to its partner
// as rows.
class WindowShadowTest : public QObject {
    Q_OBJECT

  private slots:
    // Rows for the ring test. Each row gives the glow size and the alpha wanted on each ring,
    // outermost first. The alpha grows by the same step on each ring inwards: 20 for size 5, 12
    // for size 8, and 150/10 = 15 for size 10. So the innermost ring reaches 100, 96 and 150.
    void rings_have_rising_alpha_and_leave_the_owner_area_clear_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("alphas");  // outermost ring first
        QTest::newRow("main window, size 5") << 5 << QList<int>{20, 40, 60, 80, 100};
        QTest::newRow("member windows, size 8") << 8 << QList<int>{12, 24, 36, 48, 60, 72, 84, 96};
        QTest::newRow("size 10 uses 150/size")
            << 10 << QList<int>{15, 30, 45, 60, 75, 90, 105, 120, 135, 150};
    }

    // Draws a 120x90 glow and samples the middle of every side for each ring, then checks the
    // colour and the alpha there. For size 5, ring 1 is sampled at x=0 and x=119 (y=45), and ring
    // 5 at x=4 and x=115. It also scans the whole owner rectangle for any non-zero alpha, and
    // checks that the outer corner is rounded.
    void rings_have_rising_alpha_and_leave_the_owner_area_clear() {
        QFETCH(int, size);
        QFETCH(QList<int>, alphas);
        const int w = 120, h = 90;
        const QColor green(200, 255, 200);
        QImage img;
        draw_shadow_rings(img, w, h, green, size);
        // draw_shadow_rings sizes the image itself, so the caller can pass an empty QImage.
        QCOMPARE(img.size(), QSize(w, h));

        for (int i = 1; i <= size; ++i) {
            const int want = alphas[i - 1];
            // Ring i lies on column/row i-1 from each edge; sample the middle of every side.
            const QPoint samples[] = {
                {i - 1, h / 2}, {w - i, h / 2}, {w / 2, i - 1}, {w / 2, h - i}};
            for (QPoint p : samples) {
                // pixelColor un-premultiplies, so the alpha compares directly with the table, and
                // the RGB can be checked against the glow colour (200,255,200).
                const QColor c = img.pixelColor(p);  // un-premultiplied
                QVERIFY2(c.alpha() == want, qPrintable(QStringLiteral("ring %1 at %2,%3: alpha %4")
                                                           .arg(i)
                                                           .arg(p.x())
                                                           .arg(p.y())
                                                           .arg(c.alpha())));
                // Premultiplied storage rounds the colour of faint pixels by up to 255 / alpha.
                const int slack = 255 / want + 1;
                // The slack shrinks as alpha grows. At alpha 20 it is 255/20+1 = 13, so red may
                // lie in 187..213 and green must be at least 242. At alpha 150 it is 255/150+1 =
                // 2.
                QVERIFY2(qAbs(c.red() - 200) <= slack && c.green() >= 255 - slack &&
                             qAbs(c.blue() - 200) <= slack,
                         qPrintable(c.name()));
            }
        }
        // The owner covers (size,size)-(w-size,h-size): not one pixel there, not even where the
        // innermost ring's rounded corners bend inwards.
        for (int y = size; y < h - size; ++y)
            for (int x = size; x < w - size; ++x)
                QVERIFY2(qAlpha(img.pixel(x, y)) == 0,
                         qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
        // Corners are rounded: the very corner pixel is left (nearly) clear.
        QVERIFY(qAlpha(img.pixel(0, 0)) < alphas[0]);
    }

    // Starts from a red 10x10 image. The result must come back 40x30, and clear at (20,15), which
    // lies inside the owner area (5,5)-(35,25) for size 5. This shows that no old pixel or size
    // survives a redraw.
    void a_stale_image_is_cleared_and_resized() {
        QImage img(10, 10, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::red);
        draw_shadow_rings(img, 40, 30, Qt::green, 5);
        QCOMPARE(img.size(), QSize(40, 30));
        QCOMPARE(qAlpha(img.pixel(20, 15)), 0);
    }

    // The glow's geometry is always the owner's frame grown by the glow size on each side. For
    // example, a 300x200 owner at (200,150) gives a 310x210 glow at (195,145). The glow shows only
    // while the owner is shown normally; it hides when the owner is minimised, maximised or
    // hidden.
    void glow_follows_its_owner() {
        QWidget owner(nullptr, Qt::Window | Qt::FramelessWindowHint);
        owner.setGeometry(200, 150, 300, 200);
        QVERIFY(attach_shadow(&owner, QColor(200, 255, 200), 5));
        auto* shadow = shadow_of(&owner);
        QVERIFY(shadow != nullptr);
        QVERIFY(shadow->isHidden());  // the owner is not shown yet

        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        // QTRY_ because the glow follows the owner through window events, which may arrive after
        // the owner is exposed.
        QTRY_VERIFY(shadow->isVisible());
        QCOMPARE(shadow->geometry(), owner.frameGeometry().adjusted(-5, -5, 5, 5));

        owner.move(260, 170);
        QTRY_COMPARE(shadow->geometry(), owner.frameGeometry().adjusted(-5, -5, 5, 5));
        owner.resize(320, 240);
        QTRY_COMPARE(shadow->geometry(), owner.frameGeometry().adjusted(-5, -5, 5, 5));

        // Both minimised and maximised hide the glow; each return to normal must bring it back.
        owner.showMinimized();
        QTRY_VERIFY(shadow->isHidden());
        owner.showNormal();
        QTRY_VERIFY(shadow->isVisible());
        owner.showMaximized();
        QTRY_VERIFY(shadow->isHidden());
        owner.showNormal();
        QTRY_VERIFY(shadow->isVisible());
        owner.hide();
        QTRY_VERIFY(shadow->isHidden());
    }

    // The glow must never come between the user and the owner. The flags make it pass input
    // through, refuse focus, drop the frame and stay out of the taskbar. The attributes make it
    // see-through and let it show without activating.
    void glow_never_takes_the_mouse_or_the_focus() {
        QWidget owner;
        owner.setGeometry(100, 100, 200, 100);
        attach_shadow(&owner, Qt::green, 5);
        auto* shadow = shadow_of(&owner);
        const Qt::WindowFlags f = shadow->windowFlags();
        QVERIFY(f.testFlag(Qt::WindowTransparentForInput));
        QVERIFY(f.testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(f.testFlag(Qt::FramelessWindowHint));
        QVERIFY(f.testFlag(Qt::Tool));  // no taskbar entry
        QVERIFY(shadow->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(shadow->testAttribute(Qt::WA_ShowWithoutActivating));
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        QTRY_VERIFY(shadow->isVisible());
        QCOMPARE(shadow->focusPolicy(), Qt::NoFocus);
        // WA_ShowWithoutActivating is what keeps the glow from becoming the active window when it
        // appears beside the owner.
        QVERIFY(QApplication::activeWindow() != shadow);
    }

    // A second attach_shadow on the same owner restyles the existing glow instead of adding one.
    // The new colour and size both apply, and the geometry follows the new size. A null owner
    // makes attach_shadow return false.
    void attaching_again_changes_the_look_of_the_one_glow() {
        QWidget owner;
        owner.setGeometry(100, 100, 200, 100);
        // The extra child makes the count meaningful: findChildren sees it too, so a count of 1
        // ShadowWindow shows that the second attach added no glow.
        QWidget control(&owner);  // a window's controls are its children too
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        attach_shadow(&owner, QColor(200, 255, 200), 5);
        attach_shadow(&owner, QColor(10, 20, 30), 8);
        const auto all = owner.findChildren<xybox::gui::ShadowWindow*>();
        QCOMPARE(all.size(), 1);
        QCOMPARE(all.first()->color(), QColor(10, 20, 30));
        QCOMPARE(all.first()->shadow_size(), 8);
        // The new size 8 grows the frame by 8 on each side, not by the first call's 5.
        QTRY_COMPARE(all.first()->geometry(), owner.frameGeometry().adjusted(-8, -8, 8, 8));
        QVERIFY(!attach_shadow(nullptr, Qt::green, 5));
    }
};

// OwnEnvironment must be built before QApplication reads the environment. If it fails, the test
// exits with 1 and never starts Qt.
int main(int argc, char** argv) {
    // Nothing of the player's environment (WINEPREFIX, DISPLAY, HOME, locale) reaches the test.
    xybox::test::OwnEnvironment own_environment;
    if (!own_environment.ok())
        return 1;
    // Qt's test mode points the standard paths at test locations, so no real settings are read or
    // written.
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    WindowShadowTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "window_shadow_test.moc"
