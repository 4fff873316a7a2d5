#include "gui/browser_box.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <memory>

namespace xybox::gui {
namespace {

// A named, disk-backed profile: the member login lives in the site's cookies and must outlive
// the process, which the off-the-record default profile would not allow.
QWebEngineProfile* box_profile() {
    static QPointer<QWebEngineProfile> profile;
    if (!profile) {
        profile = new QWebEngineProfile(QStringLiteral("xybox"), QCoreApplication::instance());
        profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    }
    return profile;
}

// Stands in for the window a page asked for. It is never shown: the first address the new window
// is sent to is captured, refused, handed on, and the page goes away.
class CapturePage : public QWebEnginePage {
  public:
    CapturePage(QWebEngineProfile* profile, QObject* parent,
                std::function<void(const QString&)> captured)
        : QWebEnginePage(profile, parent), captured_(std::move(captured)) {
        // A window.open() that never navigates must not leave the page behind for good.
        QTimer::singleShot(60000, this, &QObject::deleteLater);
    }

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
        if (!is_main_frame)
            return false;
        // window.open() without an address starts on the empty document; the real address is
        // the next navigation.
        if (url.isEmpty() || url.toString() == QLatin1String("about:blank"))
            return true;
        if (captured_) {
            // Handed on after this call returns: the handler may run network requests and
            // message boxes, which must not happen inside the engine's navigation callback.
            QMetaObject::invokeMethod(
                parent(),
                [hook = std::move(captured_), address = url.toString()] { hook(address); },
                Qt::QueuedConnection);
            captured_ = nullptr;
            deleteLater();
        }
        return false;
    }

  private:
    std::function<void(const QString&)> captured_;
};

class BoxPage : public QWebEnginePage {
  public:
    BoxPage(QWebEngineProfile* profile, QObject* parent, std::function<void(const QString&)> hook)
        : QWebEnginePage(profile, parent), new_window_(std::move(hook)) {}

  protected:
    QWebEnginePage* createWindow(WebWindowType) override {
        return new CapturePage(profile(), this, [this](const QString& address) {
            if (new_window_)
                new_window_(address);
        });
    }

  private:
    std::function<void(const QString&)> new_window_;
};

class BrowserView : public QWebEngineView {
  public:
    BrowserView(QWidget* parent, BrowserHooks hooks)
        : QWebEngineView(parent), hooks_(std::move(hooks)) {
        auto* page = new BoxPage(box_profile(), this, hooks_.new_window);
        page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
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
    box_profile()->clearHttpCache();
}

}  // namespace xybox::gui
