// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The embedded browser boxes. This is the only file that sees Qt WebEngine, which keeps the rest of
// the front end quick to build.
#include <QString>
#include <QWidget>
#include <functional>

namespace xybox::gui {

struct BrowserHooks {
    std::function<void(const QString& address)> load_started;
    // The user asked a page for a new window (a click on a link with target="_blank"). The
    // window is never made; this receives the address it would have shown. Windows a page opens
    // on its own (a script without the user's click) are refused before they get here.
    std::function<void(const QString& address)> new_window;
    std::function<void(const QString& address)> link_hovered;
};

QWidget* make_browser(QWidget* parent, BrowserHooks hooks);
void browser_navigate(QWidget* browser, const QString& address);
// The page's current address, or the one last asked for while nothing is loaded yet.
QString browser_address(QWidget* browser);
void browser_reload(QWidget* browser);

// Drops the browsers' cached pages and pictures; their cookies (the member login) stay. The
// browsers keep both in memory only, and share their cookies with the box's HTTP client.
void clear_browser_http_cache();

}  // namespace xybox::gui
