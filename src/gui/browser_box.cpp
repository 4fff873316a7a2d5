// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/browser_box.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QNetworkCookie>
#include <QPointer>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "net/cookies.h"
#include "platform/http.h"

namespace xybox::gui {
namespace {

// The browsers' one profile, off the record: like the box's own HTTP client, it keeps cookies and
// cached pages in memory only, so a login ends with the process and nothing of the site is left on
// disk. The cookie store is mirrored both ways (CookieMirror below).
QWebEngineProfile* box_profile();

// The browsers and the box's own requests see one login. Cookies the site sets in a browser go
// into the HTTP client's store as they arrive; what the box's requests changed (a login or logout
// through the member windows) is pushed into the browsers before each main-frame navigation
// (BoxPage::acceptNavigationRequest), so no page is fetched with an older login than the box has.
class CookieMirror : public QObject {
  public:
    explicit CookieMirror(QWebEngineCookieStore* store) : store_(store) {
        connect(store_, &QWebEngineCookieStore::cookieAdded, this,
                [this](const QNetworkCookie& c) { browser_added(c); });
        connect(store_, &QWebEngineCookieStore::cookieRemoved, this,
                [this](const QNetworkCookie& c) { browser_removed(c); });
        store_->loadAllCookies();
    }

    // Brings the browsers up to date with the HTTP client's store. Only differences are sent:
    // cookies that are new or changed there, and cookies that were there at the last push and
    // have gone since (the site ended them through a box request).
    void push() {
        std::map<Key, Line> now;
        for (const std::string& text : split_text(http::export_shared_cookies(), "\n"))
            if (auto line = parse_line(text))
                now.emplace(line->key(), *line);
        for (const auto& [key, line] : now) {
            auto seen = browser_.find(key);
            if (seen != browser_.end() && seen->second == line)
                continue;
            store_->setCookie(line.cookie(), line.origin());
        }
        for (const auto& [key, line] : pushed_)
            if (now.count(key) == 0 && browser_.count(key) != 0)
                store_->deleteCookie(line.cookie(), line.origin());
        pushed_ = std::move(now);
    }

  private:
    // One cookie as the Netscape cookie-file line of the HTTP client describes it.
    struct Line {
        std::string domain;  // leading "." for a cookie of the domain and its sub-domains
        std::string path;
        bool secure = false;
        bool http_only = false;
        std::int64_t expires = 0;  // 0: ends with the session
        std::string name;
        std::string value;

        using KeyT = std::tuple<std::string, std::string, std::string>;
        KeyT key() const { return {domain, path, name}; }
        bool operator==(const Line&) const = default;

        QNetworkCookie cookie() const {
            QNetworkCookie c(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
            // A host-only cookie is given without a domain and takes its origin's host; naming
            // the host as domain would widen it to the host's sub-domains.
            if (domain.starts_with('.'))
                c.setDomain(QString::fromStdString(domain));
            c.setPath(QString::fromStdString(path));
            c.setSecure(secure);
            c.setHttpOnly(http_only);
            if (expires > 0)
                c.setExpirationDate(QDateTime::fromSecsSinceEpoch(expires));
            return c;
        }
        QUrl origin() const {
            const std::string host = domain.starts_with('.') ? domain.substr(1) : domain;
            return QUrl(QString::fromStdString((secure ? "https://" : "http://") + host + path));
        }
        std::string netscape() const {
            return (http_only ? "#HttpOnly_" : "") + domain + '\t' +
                   (domain.starts_with('.') ? "TRUE" : "FALSE") + '\t' + path + '\t' +
                   (secure ? "TRUE" : "FALSE") + '\t' + std::to_string(expires) + '\t' + name +
                   '\t' + value;
        }
    };
    using Key = Line::KeyT;

    static bool clean(std::string_view s) {
        return s.find_first_of(std::string_view("\t\r\n\0", 4)) == std::string_view::npos;
    }

    static std::optional<Line> parse_line(std::string_view text) {
        Line line;
        constexpr std::string_view kHttpOnly = "#HttpOnly_";
        if (text.starts_with(kHttpOnly)) {
            line.http_only = true;
            text.remove_prefix(kHttpOnly.size());
        } else if (text.empty() || text.front() == '#') {
            return std::nullopt;
        }
        std::vector<std::string_view> f;
        size_t start = 0;
        for (;;) {
            const size_t tab = text.find('\t', start);
            f.push_back(text.substr(start, tab == std::string_view::npos ? tab : tab - start));
            if (tab == std::string_view::npos)
                break;
            start = tab + 1;
        }
        if (f.size() != 7 || f[0].empty() || f[5].empty())
            return std::nullopt;
        line.domain = std::string(f[0]);
        // The client marks domain cookies by the flag; the browser by the leading dot.
        if (f[1] == "TRUE" && !line.domain.starts_with('.'))
            line.domain.insert(0, 1, '.');
        line.path = f[2].empty() ? "/" : std::string(f[2]);
        line.secure = f[3] == "TRUE";
        line.expires = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
        // The client keeps a cookie that ran out until its next request; it is gone already.
        if (line.expires > 0 && line.expires <= QDateTime::currentSecsSinceEpoch())
            return std::nullopt;
        line.name = std::string(f[5]);
        line.value = std::string(f[6]);
        return line;
    }

    static std::optional<Line> from_browser(const QNetworkCookie& c) {
        Line line;
        line.domain = c.domain().toStdString();
        line.path = c.path().isEmpty() ? "/" : c.path().toStdString();
        line.secure = c.isSecure();
        line.http_only = c.isHttpOnly();
        line.expires = c.isSessionCookie() ? 0 : c.expirationDate().toSecsSinceEpoch();
        line.name = c.name().toStdString();
        line.value = c.value().toStdString();
        // Text that would break the line format (or smuggle a second line in) is not copied.
        if (line.domain.empty() || line.name.empty() || !clean(line.domain) || !clean(line.path) ||
            !clean(line.name) || !clean(line.value))
            return std::nullopt;
        return line;
    }

    void browser_added(const QNetworkCookie& c) {
        auto line = from_browser(c);
        if (!line)
            return;
        browser_[line->key()] = *line;
        http::import_shared_cookies(line->netscape() + "\n");
    }

    void browser_removed(const QNetworkCookie& c) {
        auto line = from_browser(c);
        if (!line)
            return;
        // A changed cookie is reported as removed, then added anew; the new one is what stays.
        browser_.erase(line->key());
        // A line that expired long ago makes the client drop its copy.
        line->expires = 1;
        http::import_shared_cookies(line->netscape() + "\n");
    }

    QWebEngineCookieStore* store_;
    std::map<Key, Line> browser_;  // what the browsers hold, as they reported it
    std::map<Key, Line> pushed_;   // the client's store at the last push
};

QPointer<CookieMirror> g_mirror;
// Set once any browser has been sent to an address (GUI thread only).
bool g_navigated = false;

// The only addresses a browser of the box shows or follows: web pages, and the blank page an empty
// address stands for. Anything else a page may name (another program's scheme such as steam: or
// mailto:, a local file, the program's own qrc: resources) is neither shown nor handed on.
bool may_show(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    return scheme == QLatin1String("about") && url.path() == QLatin1String("blank");
}

QWebEngineProfile* box_profile() {
    static QPointer<QWebEngineProfile> profile;
    if (!profile) {
        profile = new QWebEngineProfile(QCoreApplication::instance());
        profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        // The engine's default hands a link of a scheme it does not know to the desktop (with a
        // click, or a redirect that follows one): a page could start any program that registered
        // a scheme, with arguments of its choosing. Such a link goes nowhere.
        profile->settings()->setUnknownUrlSchemePolicy(
            QWebEngineSettings::DisallowUnknownUrlSchemes);
        g_mirror = new CookieMirror(profile->cookieStore());
        g_mirror->setParent(profile);
    }
    return profile;
}

void push_cookies() {
    box_profile();
    if (g_mirror != nullptr)
        g_mirror->push();
}

// A page's request for a new window is never granted: no window is made, and the address it
// would have shown is handed on, but only for a request the user made (a click on a link that
// opens a window). A page that opens windows by itself, from a script or a frame, gets nothing:
// it must not be able to start an install or open the desktop's browser without the user.
class BoxPage : public QWebEnginePage {
  public:
    BoxPage(QWebEngineProfile* profile, QObject* parent, std::function<void(const QString&)> hook)
        : QWebEnginePage(profile, parent), new_window_(std::move(hook)) {
        settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
        connect(this, &QWebEnginePage::newWindowRequested, this,
                [this](QWebEngineNewWindowRequest& request) {
                    const QUrl url = request.requestedUrl();
                    if (!request.isUserInitiated() || url.isEmpty() || !new_window_)
                        return;
                    // Handed on after this call returns: the handler may run network requests
                    // and message boxes, which must not happen inside the engine's callback.
                    QMetaObject::invokeMethod(
                        this, [hook = new_window_, address = url.toString()] { hook(address); },
                        Qt::QueuedConnection);
                });
    }

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type,
                                 bool is_main_frame) override {
        // The engine asks here for every frame and for each redirect, so neither a frame nor an
        // answer of the page's server can take a browser to another scheme.
        if (!may_show(url))
            return false;
        // Every page goes out with the login the box holds now: the engine asks here for the
        // addresses the program sets and the reloads it asks for as well as for followed links.
        if (is_main_frame)
            push_cookies();
        return QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
    }

    // No page for the new window: the request stays unhandled, so the engine opens nothing.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

  private:
    std::function<void(const QString&)> new_window_;
};

class BrowserView : public QWebEngineView {
  public:
    BrowserView(QWidget* parent, BrowserHooks hooks)
        : QWebEngineView(parent), hooks_(std::move(hooks)) {
        auto* page = new BoxPage(box_profile(), this, hooks_.new_window);
        setPage(page);
        connect(
            page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
                if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus ||
                    !hooks_.load_started)
                    return;
                QMetaObject::invokeMethod(
                    this, [this, address = info.url().toString()] { hooks_.load_started(address); },
                    Qt::QueuedConnection);
            });
        connect(page, &QWebEnginePage::linkHovered, this, [this](const QString& address) {
            if (hooks_.link_hovered)
                hooks_.link_hovered(address);
        });
    }

    void navigate(const QString& address) {
        g_navigated = true;
        requested_ = address;
        setUrl(address.isEmpty() ? QUrl(QStringLiteral("about:blank")) : QUrl(address));
    }
    QString address() const {
        const QUrl u = url();
        // An empty address shows the blank page; the program still reads back what it set.
        if (u.isEmpty() || (requested_.isEmpty() && u.toString() == QLatin1String("about:blank")))
            return requested_;
        return u.toString();
    }

  private:
    BrowserHooks hooks_;
    QString requested_;
};

}  // namespace

QWidget* make_browser(QWidget* parent, BrowserHooks hooks) {
    return new BrowserView(parent, std::move(hooks));
}

void browser_navigate(QWidget* browser, const QString& address) {
    if (auto* v = dynamic_cast<BrowserView*>(browser))
        v->navigate(address);
}

QString browser_address(QWidget* browser) {
    auto* v = dynamic_cast<BrowserView*>(browser);
    return v ? v->address() : QString();
}

void browser_reload(QWidget* browser) {
    if (auto* v = dynamic_cast<BrowserView*>(browser))
        v->reload();
}

void clear_browser_http_cache() {
    // The cache lives in memory, so before the first page is asked for there is nothing to drop.
    // The engine's clear would then only do harm: a load that begins while it runs can stall for
    // good, which left the catalogue blank when the start-up worker navigated right after it.
    if (g_navigated)
        box_profile()->clearHttpCache();
}

}  // namespace xybox::gui
