// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/window_shadow.h"

#include <xcb/xcb.h>

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <cstdlib>

namespace xybox::gui {

void draw_shadow_rings(QImage& image, int w, int h, const QColor& color, int size) {
    if (image.width() != w || image.height() != h ||
        image.format() != QImage::Format_ARGB32_Premultiplied)
        image = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (w <= 0 || h <= 0 || size <= 0)
        return;

    const int step = size <= 8 ? 100 / size : 150 / size;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setBrush(Qt::NoBrush);
    // The owner covers the inner rectangle; the rounded corners of the inner rings would
    // otherwise bleed into it.
    QRegion outside = QRegion(0, 0, w, h) - QRegion(size, size, w - 2 * size, h - 2 * size);
    p.setClipRegion(outside);
    for (int i = 1; i <= size; ++i) {
        QColor c = color;
        c.setAlpha(std::min(255, step * i));
        QPen pen(c);
        pen.setWidth(1);
        p.setPen(pen);
        // Qt puts pixel centres at half coordinates; the half-pixel shift lands each 1-pixel
        // outline on exactly one row/column of pixels (i - 1 and w - i) instead of smearing it
        // over two.
        QRectF r(i - 1 + 0.5, i - 1 + 0.5, w - 2 * i + 1, h - 2 * i + 1);
        p.drawRoundedRect(r, 4, 4);
    }
}

ShadowWindow::ShadowWindow(QWidget* owner, const QColor& color, int size)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                         Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
      owner_(owner),
      color_(color),
      size_(size) {
    setObjectName(QStringLiteral("xybox_shadow"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    owner_->installEventFilter(this);
}

void ShadowWindow::set_look(const QColor& color, int size) {
    color_ = color;
    size_ = size;
    rings_ = QImage();
    follow_owner();
    update();
}

void ShadowWindow::follow_owner() {
    const bool shown = owner_->isVisible() && !owner_->isMinimized() && !owner_->isMaximized() &&
                       !owner_->isFullScreen();
    if (!shown) {
        hide();
        return;
    }
    QRect r = owner_->frameGeometry();
    if (r.width() == 0 || r.height() == 0)
        return;
    setGeometry(r.adjusted(-size_, -size_, size_, size_));
    if (isHidden())
        show();
    update();
}

bool ShadowWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == owner_) {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::WindowStateChange:
                follow_owner();
                break;
            default:
                break;
        }
    }
    return false;
}

void ShadowWindow::resizeEvent(QResizeEvent*) {
    rings_ = QImage();
}

void ShadowWindow::paintEvent(QPaintEvent*) {
    if (rings_.isNull())
        draw_shadow_rings(rings_, width(), height(), color_, size_);
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(0, 0, rings_);
}

ShadowWindow* shadow_of(QWidget* owner) {
    if (owner == nullptr)
        return nullptr;
    return owner->findChild<ShadowWindow*>(QString(), Qt::FindDirectChildrenOnly);
}

bool desktop_shows_translucent_windows() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return true;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 != nullptr ? x11->connection() : nullptr;
    if (c == nullptr)
        return false;
    // An X server shows a window's alpha only while a compositing manager runs; it owns the
    // selection _NET_WM_CM_S<screen> (the box's windows are on the first screen).
    const QByteArray name = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
    if (atom == nullptr)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool composited = owner != nullptr && owner->owner != XCB_NONE;
    std::free(owner);
    std::free(atom);
    return composited;
}

bool attach_shadow(QWidget* owner, const QColor& color, int size) {
    if (owner == nullptr)
        return false;
    if (ShadowWindow* existing = shadow_of(owner)) {
        existing->set_look(color, size);
        return true;
    }
    // Parented to the owner so that it goes when the owner goes; the Qt::Tool flag keeps it a
    // window of its own without a taskbar entry.
    auto* shadow = new ShadowWindow(owner, color, size);
    shadow->follow_owner();
    return true;
}

}  // namespace xybox::gui
