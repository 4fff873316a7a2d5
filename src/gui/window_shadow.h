// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The soft coloured glow around the box's frameless windows. X11 and Wayland have no layered
// windows owned by another window, so the glow is a companion top-level window: frameless,
// translucent, never focused and transparent to the mouse, kept exactly `size` pixels around its
// owner and hidden whenever the owner is hidden, minimised or maximised.
#include <QColor>
#include <QImage>
#include <QWidget>

namespace xybox::gui {

// Paints the glow rings into `image` (made w x h, ARGB32 premultiplied, cleared to transparent):
// ring i of `size` (1 = outermost) is a 1-pixel rounded-rectangle outline, corner radius 4, whose
// alpha is step * i, step being 100 / size up to size 8 and 150 / size above. Nothing is painted
// inside (size, size)-(w - size, h - size), the part the owner covers.
void draw_shadow_rings(QImage& image, int w, int h, const QColor& color, int size);

class ShadowWindow : public QWidget {
    Q_OBJECT  // found among the owner's children by type

        public : ShadowWindow(QWidget* owner, const QColor& color, int size);

    void set_look(const QColor& color, int size);
    QColor color() const { return color_; }
    int shadow_size() const { return size_; }
    // Follows the owner: place, size and visibility.
    void follow_owner();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* owner_;
    QColor color_;
    int size_;
    QImage rings_;
};

// Gives `owner` its glow, or changes the colour and size of the one it has. False when there is
// no owner. The owner's events are watched once however often this is called.
bool attach_shadow(QWidget* owner, const QColor& color, int size = 5);

// False on an X server without a compositing manager (a bare Xvfb, a window manager that does not
// composite): a translucent window shows black there and keeps the browsers from painting, so the
// box goes without its glow.
bool desktop_shows_translucent_windows();
// The glow of `owner`, nullptr when it has none.
ShadowWindow* shadow_of(QWidget* owner);

}  // namespace xybox::gui
