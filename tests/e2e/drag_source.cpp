// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for a file manager in the end-to-end tests: one small window that drags the files
// named on its command line (as file:// addresses) once the pointer presses in it and moves,
// through the X server's own drag-and-drop protocol, as a file manager's drag does. Its title tells
// the test how the drag goes: "drag-source" before, "drag-source: accepted" while a window under
// the pointer takes it, "drag-source: dropped" or "drag-source: refused" at its end.
//
// Usage: xybox_drag_source FILE...
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>

namespace {

class Source : public QWidget {
  public:
    explicit Source(QList<QUrl> urls) : urls_(std::move(urls)) {
        setWindowTitle("drag-source");
        setFixedSize(160, 100);
        move(0, 0);
    }

  protected:
    void mousePressEvent(QMouseEvent*) override { pressed_ = true; }
    void mouseMoveEvent(QMouseEvent*) override {
        if (!pressed_ || dragging_)
            return;
        dragging_ = true;
        auto* drag = new QDrag(this);
        auto* mime = new QMimeData;
        mime->setUrls(urls_);
        drag->setMimeData(mime);
        QObject::connect(drag, &QDrag::actionChanged, this, [this](Qt::DropAction action) {
            setWindowTitle(action == Qt::IgnoreAction ? "drag-source: dragging"
                                                      : "drag-source: accepted");
        });
        const Qt::DropAction result = drag->exec(Qt::CopyAction);
        setWindowTitle(result == Qt::CopyAction ? "drag-source: dropped" : "drag-source: refused");
    }

  private:
    QList<QUrl> urls_;
    bool pressed_ = false;
    bool dragging_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i)
        urls.push_back(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i])));
    Source source(urls);
    source.show();
    return app.exec();
}
