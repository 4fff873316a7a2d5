// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/form_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDropEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <climits>

#include "gui/browser_box.h"
#include "platform/shell.h"

namespace xybox::gui {
namespace {

using ui::Kind;
using ui::Prop;

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}
std::string ss(const QString& s) {
    return s.toStdString();
}

// Unpacks 0xRRGGBB: red from bits 16 to 23, green from bits 8 to 15 and blue from bits 0 to 7. The
// masks drop any higher bits. For example, 0x336699 gives (51, 102, 153).
QColor to_color(std::int64_t rgb) {
    return QColor(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                  static_cast<int>(rgb & 0xFF));
}
// Inverse of to_color: it packs the three channels through ui::rgb. The colour's alpha is not
// carried over.
std::int64_t from_color(const QColor& c) {
    return ui::rgb(c.red(), c.green(), c.blue());
}

// The host paths of the local files a drag brings, in its order; addresses of other schemes
// (a link dragged from a web page) and files of other hosts are left out.
QStringList local_files(const QMimeData* mime) {
    QStringList paths;
    if (mime == nullptr || !mime->hasUrls())
        return paths;
    for (QUrl url : mime->urls()) {
        if (!url.isLocalFile())
            continue;
        if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
            url.setHost(QString());
        // Any host still left here names another machine, and that file is skipped.
        if (!url.host().isEmpty())
            continue;
        const QString path = url.toLocalFile();
        // A path that is not absolute, such as an empty one, is dropped.
        if (QDir::isAbsolutePath(path))
            paths.push_back(path);
    }
    return paths;
}

// These kinds have no click signal of their own. eventFilter keeps a left press on them and turns
// the matching release into Clicked.
bool clickable_label(Kind k) {
    return k == Kind::TransparentLabel || k == Kind::Label || k == Kind::PictureBox;
}

// The title strip's minimise and close buttons (and any other picture button): flat, with a
// painted glyph unless the program gives it a picture.
class PictureButton : public QAbstractButton {
  public:
    using QAbstractButton::QAbstractButton;
    // Setting a picture repaints at once. A null pixmap brings the painted glyph or text back.
    void set_picture(const QPixmap& pixmap) {
        picture_ = pixmap;
        update();
    }

  protected:
    // The hover flag drives the background tint in paintEvent. Entering and leaving both repaint,
    // so the tint follows the pointer.
    void enterEvent(QEnterEvent* e) override {
        hover_ = true;
        update();
        QAbstractButton::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override {
        hover_ = false;
        update();
        QAbstractButton::leaveEvent(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The glyph is chosen by the ending of the object name, which build sets to the control's
        // name. One ending marks the close button, which gets the red hover, and the other marks
        // the minimise button.
        const bool closing = objectName().endsWith(QStringLiteral("关闭"));
        // Hover or press tints the whole button. It is red for close, otherwise translucent black
        // whose alpha goes from 30 to 60 while the button is held down.
        if (hover_ || isDown())
            p.fillRect(rect(), closing ? QColor(232, 17, 35) : QColor(0, 0, 0, isDown() ? 60 : 30));
        // A given picture replaces the glyph, scaled to fit with its aspect kept and then centred.
        // For example, a 64×32 picture in a 24×24 button becomes 24×12 and is drawn at y = 6.
        if (!picture_.isNull()) {
            QPixmap pm = picture_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
            p.drawPixmap((width() - pm.width()) / 2, (height() - pm.height()) / 2, pm);
            return;
        }
        // The close cross turns white over its red hover. Otherwise the pen uses the palette's
        // ButtonText, which Prop::TextColor sets.
        QPen pen(closing && (hover_ || isDown()) ? Qt::white
                                                 : palette().color(QPalette::ButtonText));
        pen.setWidthF(1.5);
        p.setPen(pen);
        // Glyphs sit 7 pixels in from each edge, so a 30×30 button leaves a 16×16 box for the
        // cross or the bar.
        const QRectF g = QRectF(rect()).adjusted(7, 7, -7, -7);
        if (closing) {
            p.drawLine(g.topLeft(), g.bottomRight());
            p.drawLine(g.topRight(), g.bottomLeft());
        } else if (objectName().endsWith(QStringLiteral("最小化"))) {
            p.drawLine(QPointF(g.left(), g.center().y()), QPointF(g.right(), g.center().y()));
        } else if (!text().isEmpty()) {
            p.drawText(rect(), Qt::AlignCenter, text());
        }
    }

  private:
    QPixmap picture_;
    bool hover_ = false;
};

}  // namespace

// The window is frameless and top-level: it paints its own title strip and border in paintEvent,
// and mousePressEvent handles moving it.
FormWindow::FormWindow(const ui::WindowForm& form, ui::Ui& ui)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), id_(form.id), ui_(ui) {
    setObjectName(qs(form.id));
    setWindowTitle(qs(form.title));
    setMouseTracking(true);
    // A close never deletes the window. closeEvent refuses every close anyway, and the close
    // request decides what happens.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setGeometry(form.x, form.y, form.w, form.h);

    // Controls placed on the window first (the tab control among them), then the pages' controls.
    for (const auto& row : form.controls)
        if (row.page < 0 || row.kind == Kind::TabControl)
            build(row, this);
    // The second pass places page controls. They need the stacked widget the first pass made,
    // because pages_ is the first tab control built. A page number with no such page, or a form
    // with no tab control, puts the control on the window itself.
    for (const auto& row : form.controls) {
        if (row.page < 0 || row.kind == Kind::TabControl)
            continue;
        QWidget* parent = this;
        if (pages_ != nullptr && row.page < pages_->count())
            parent = pages_->widget(row.page);
        build(row, parent);
    }
}

FormWindow::~FormWindow() {
    // The controls go while this window's own members still exist: a dying control may still
    // send a focus change through the event filter.
    silenced_ = true;
    // Only direct children are taken; deleting each one deletes its own children through Qt's
    // ownership. Because silenced_ is already set, raise_event and eventFilter do nothing during
    // these deletes.
    const auto children = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children)
        delete child;
}

// Makes the widget for one form row under parent and wires its signals to raise_event under the
// row's name. It then registers the widget in controls_ and names_, and stores the row text in
// extra_ for kinds that show none.
QWidget* FormWindow::build(const ui::ControlSpec& row, QWidget* parent) {
    QWidget* w = nullptr;
    const QString text = qs(row.text);
    // The name is copied because the lambdas below capture it by value and outlive row.
    const std::string name = row.name;
    switch (row.kind) {
        case Kind::SuperButton: {
            auto* b = new QPushButton(text, parent);
            connect(b, &QPushButton::clicked, this,
                    [this, name] { raise_event(name, ui::EventKind::Clicked); });
            w = b;
            break;
        }
        case Kind::PictureButton: {
            auto* b = new PictureButton(parent);
            b->setText(text);
            b->setFocusPolicy(Qt::NoFocus);
            b->setCursor(Qt::PointingHandCursor);
            connect(b, &QAbstractButton::clicked, this,
                    [this, name] { raise_event(name, ui::EventKind::Clicked); });
            w = b;
            break;
        }
        case Kind::TransparentLabel:
        case Kind::Label:
        case Kind::PictureBox: {
            // A picture box never shows text; its row text goes into extra_ at the end of build.
            auto* l = new QLabel(row.kind == Kind::PictureBox ? QString() : text, parent);
            l->setTextFormat(Qt::PlainText);
            // kMultiline on a label turns on word wrap; without it the text stays on one line.
            l->setWordWrap((row.flags & ui::kMultiline) != 0);
            if (row.kind == Kind::PictureBox) {
                l->setAlignment(Qt::AlignCenter);
            } else {
                l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            }
            // A plain label hides what lies below it; a transparent one lets the window show.
            l->setAutoFillBackground(row.kind == Kind::Label);
            w = l;
            break;
        }
        case Kind::EditBox: {
            if ((row.flags & ui::kMultiline) != 0) {
                // textChanged also fires on programmatic changes. For that reason set(Text)
                // compares the text before writing into this kind.
                auto* e = new QPlainTextEdit(text, parent);
                e->setReadOnly((row.flags & ui::kReadOnly) != 0);
                connect(e, &QPlainTextEdit::textChanged, this, [this, name, e] {
                    raise_event(name, ui::EventKind::TextChanged, ss(e->toPlainText()));
                });
                w = e;
            } else {
                auto* e = new QLineEdit(text, parent);
                // Raises QLineEdit's default length limit of 32767 characters, so longer text set
                // by the program or pasted by the user is not cut.
                e->setMaxLength(INT_MAX);
                if ((row.flags & ui::kPassword) != 0)
                    e->setEchoMode(QLineEdit::Password);
                e->setReadOnly((row.flags & ui::kReadOnly) != 0);
                // Every change, including one made by set(Text), reports TextChanged with the
                // whole text. Pressing Enter reports Submitted with the current text.
                connect(e, &QLineEdit::textChanged, this, [this, name](const QString& t) {
                    raise_event(name, ui::EventKind::TextChanged, ss(t));
                });
                connect(e, &QLineEdit::returnPressed, this, [this, name, e] {
                    raise_event(name, ui::EventKind::Submitted, ss(e->text()));
                });
                w = e;
            }
            break;
        }
        case Kind::CheckBox: {
            auto* c = new QCheckBox(text, parent);
            // clicked, not toggled: only the user's toggles are events.
            connect(c, &QCheckBox::clicked, this,
                    [this, name] { raise_event(name, ui::EventKind::Clicked); });
            w = c;
            break;
        }
        case Kind::Shape: {
            auto* f = new QFrame(parent);
            // A thin, wide shape becomes a horizontal rule and a thin, tall one a vertical rule;
            // anything else becomes a box. For example, 200×2 gives HLine, 2×200 gives VLine, and
            // 16×16 gives Box because neither side exceeds the other.
            if (row.h <= 16 && row.w > row.h)
                f->setFrameShape(QFrame::HLine);
            else if (row.w <= 16 && row.h > row.w)
                f->setFrameShape(QFrame::VLine);
            else
                f->setFrameShape(QFrame::Box);
            f->setFrameShadow(QFrame::Sunken);
            w = f;
            break;
        }
        case Kind::ProgressBar: {
            auto* p = new QProgressBar(parent);
            // The range 0 to 100 matches the 100 that get reports for ProgressMax before any
            // maximum is stored.
            p->setRange(0, 100);
            p->setValue(0);
            p->setTextVisible(false);
            w = p;
            break;
        }
        case Kind::TabControl: {
            auto* s = new QStackedWidget(parent);
            // The navigation column is the only way between pages, so no page headers are shown;
            // the captions stay with the pages for accessibility.
            for (const auto& caption : ui_.form(id_)->pages) {
                auto* page = new QWidget(s);
                page->setWindowTitle(qs(caption));
                page->setAccessibleName(qs(caption));
                page->setMouseTracking(true);
                s->addWidget(page);
            }
            // Only the first tab control receives page controls; any later one keeps empty pages.
            if (pages_ == nullptr)
                pages_ = s;
            w = s;
            break;
        }
        case Kind::Browser: {
            BrowserHooks hooks;
            hooks.load_started = [this, name](const QString& address) {
                raise_event(name, ui::EventKind::LoadStarted, ss(address));
            };
            hooks.new_window = [this, name](const QString& address) {
                if (silenced_)
                    return;
                // The event is dispatched here rather than through raise_event, because the
                // handler's forbid answer is read back from it afterwards.
                ui::Event e{id_, name, ui::EventKind::NewWindow, ss(address)};
                ui_.dispatch(e);
                // Nobody refused it: the user still gets the page, in the desktop's browser. The
                // address is the page's to choose, so only a web address goes there.
                if (!e.forbid)
                    shell::open_web_address(ss(address));
            };
            hooks.link_hovered = [this, name](const QString& address) {
                // A hovered link's address becomes the browser's StatusText, which get can read.
                // No event is raised.
                extra_[{name, Prop::StatusText}] = ss(address);
            };
            w = make_browser(parent, std::move(hooks));
            break;
        }
    }
    // Every kind gets the same naming, geometry and event filter. The filter is what turns focus
    // moves, label clicks and mouse moves into events.
    w->setObjectName(qs(row.name));
    w->setGeometry(row.x, row.y, row.w, row.h);
    w->setMouseTracking(true);
    w->installEventFilter(this);
    // A second row with the same name replaces the first in controls_. names_ keeps both widgets,
    // and both lead to that name and so to the later control.
    controls_[row.name] = Control{w, row.kind, row.flags, row.name};
    // Kinds that show no text still answer with the text they were given.
    const bool shows_text = (row.kind != Kind::PictureBox && qobject_cast<QLabel*>(w)) ||
                            qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
                            qobject_cast<QAbstractButton*>(w);
    if (!shows_text)
        extra_[{row.name, Prop::Text}] = row.text;
    names_[w] = row.name;
    return w;
}

// Uses heterogeneous lookup (std::less<>), so a string_view finds its entry without building a
// string. A control whose widget was deleted, leaving the QPointer null, counts as absent.
const FormWindow::Control* FormWindow::find(std::string_view name) const {
    auto it = controls_.find(name);
    return it == controls_.end() || it->second.widget.isNull() ? nullptr : &it->second;
}

// Maps a widget or event target back through names_ to its name, then to the live control. Objects
// that build did not register give nullptr.
const FormWindow::Control* FormWindow::find(const QObject* widget) const {
    auto it = names_.find(widget);
    return it == names_.end() ? nullptr : find(it->second);
}

QWidget* FormWindow::control(std::string_view name) const {
    const Control* c = find(name);
    return c ? c->widget.data() : nullptr;
}

// Every event carries this window's id. An empty control name marks a window-level event, such as
// FilesDropped or a move over the background.
void FormWindow::raise_event(std::string_view control, ui::EventKind kind, std::string text) {
    if (silenced_)
        return;
    ui::Event e{id_, std::string(control), kind, std::move(text)};
    ui_.dispatch(e);
}

// A missing entry yields an empty Value. The to_* helpers then decide what that means, and get
// treats an empty ProgressMax specially.
ui::Value FormWindow::stored(const Control& c, Prop prop) const {
    auto it = extra_.find({c.name, prop});
    return it == extra_.end() ? ui::Value{} : it->second;
}

void FormWindow::store(const Control& c, Prop prop, const ui::Value& value) {
    extra_[{c.name, prop}] = value;
}

// Decodes the stored bytes on each call. Empty or undecodable bytes give a null pixmap, which
// clears the picture box, restores the button's glyph, or sets an empty icon.
void FormWindow::apply_picture(const Control& c) {
    const std::string bytes = ui::to_text(stored(c, Prop::Picture));
    QPixmap pm;
    if (!bytes.empty())
        pm.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                        static_cast<uint>(bytes.size()));
    if (c.kind == Kind::PictureBox) {
        auto* l = static_cast<QLabel*>(c.widget.data());
        if (pm.isNull())
            l->clear();
        else
            l->setPixmap(pm.scaled(l->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else if (c.kind == Kind::PictureButton) {
        static_cast<PictureButton*>(c.widget.data())->set_picture(pm);
    } else if (c.kind == Kind::SuperButton) {
        static_cast<QPushButton*>(c.widget.data())->setIcon(QIcon(pm));
    }
}

void FormWindow::apply_progress(const Control& c) {
    auto* bar = static_cast<QProgressBar*>(c.widget.data());
    // A negative maximum counts as 0, and the position is clamped into 0..max before scaling. This
    // keeps the bar from seeing a value outside its range.
    const std::int64_t max = std::max<std::int64_t>(0, ui::to_int(stored(c, Prop::ProgressMax)));
    const std::int64_t pos =
        std::clamp<std::int64_t>(ui::to_int(stored(c, Prop::ProgressPos)), 0, max);
    // Byte counts of large downloads do not fit the bar's int range; scale both ends alike.
    const std::int64_t scale = max > INT_MAX ? max / INT_MAX + 1 : 1;
    bar->setRange(0, static_cast<int>(max / scale));
    bar->setValue(static_cast<int>(pos / scale));
}

// Writes one property of a named control; an unknown or deleted control is ignored. Each property
// goes to the widget when its kind can hold it and to extra_ otherwise, the same split that get
// reads back.
void FormWindow::set(std::string_view control, Prop prop, const ui::Value& value) {
    const Control* found = find(control);
    if (found == nullptr)
        return;
    const Control& c = *found;
    QWidget* w = c.widget;
    switch (prop) {
        case Prop::Text: {
            const QString t = qs(ui::to_text(value));
            if (auto* l = qobject_cast<QLabel*>(w); l && c.kind != Kind::PictureBox) {
                l->setText(t);
            } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
                e->setText(t);
            } else if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
                // Comparing first avoids resetting the cursor and raising a needless TextChanged
                // when the text is unchanged.
                if (e->toPlainText() != t)
                    e->setPlainText(t);
            } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                b->setText(t);
            } else {
                // Kinds without a text widget keep the text in extra_, where build stored the
                // row's text.
                store(c, prop, ui::to_text(value));
            }
            return;
        }
        case Prop::Visible:
            w->setVisible(ui::to_bool(value));
            return;
        case Prop::Enabled:
            w->setEnabled(ui::to_bool(value));
            return;
        case Prop::Checked: {
            const bool on = ui::to_bool(value);
            if (c.kind == Kind::CheckBox) {
                static_cast<QCheckBox*>(w)->setChecked(on);
            } else if (c.kind == Kind::SuperButton) {
                // Kept even while the button does not toggle: check-box mode shows it later.
                store(c, prop, on);
                // This has no effect while the button is not checkable. The stored copy is what
                // CheckMode applies later.
                static_cast<QPushButton*>(w)->setChecked(on);
            } else {
                store(c, prop, on);
            }
            return;
        }
        case Prop::CheckMode: {
            const bool on = ui::to_bool(value);
            if (c.kind == Kind::SuperButton) {
                auto* b = static_cast<QPushButton*>(w);
                b->setCheckable(on);
                // Turning check mode on applies the stored state. Turning it off leaves the stored
                // value in place for the next time.
                if (on)
                    b->setChecked(ui::to_bool(stored(c, Prop::Checked)));
            } else {
                store(c, prop, on);
            }
            return;
        }
        case Prop::TextColor: {
            // One colour goes into three roles so that labels (WindowText), buttons (ButtonText)
            // and edit boxes (Text) all take it. get reads back the role that fits the kind.
            const QColor col = to_color(ui::to_int(value));
            QPalette pal = w->palette();
            pal.setColor(QPalette::WindowText, col);
            pal.setColor(QPalette::ButtonText, col);
            pal.setColor(QPalette::Text, col);
            w->setPalette(pal);
            w->update();
            return;
        }
        case Prop::Underline: {
            QFont f = w->font();
            f.setUnderline(ui::to_bool(value));
            w->setFont(f);
            return;
        }
        case Prop::Picture:
            // Picture bytes are kept as text and decoded on each apply, so get returns exactly the
            // bytes that were set.
            store(c, prop, ui::to_text(value));
            apply_picture(c);
            return;
        case Prop::ProgressMax:
        case Prop::ProgressPos:
            // The value is kept as 64-bit in extra_ for every kind. Only a progress bar also
            // redraws.
            store(c, prop, ui::to_int(value));
            if (c.kind == Kind::ProgressBar)
                apply_progress(c);
            return;
        case Prop::Page:
            // For a tab control, an index outside the pages is ignored. Other kinds just keep the
            // number.
            if (auto* s = qobject_cast<QStackedWidget*>(w)) {
                const auto page = ui::to_int(value);
                if (page >= 0 && page < s->count())
                    s->setCurrentIndex(static_cast<int>(page));
            } else {
                store(c, prop, ui::to_int(value));
            }
            return;
        case Prop::Address:
            // A browser starts loading at once. For any other kind the address is only stored.
            if (c.kind == Kind::Browser)
                browser_navigate(w, qs(ui::to_text(value)));
            else
                store(c, prop, ui::to_text(value));
            return;
        case Prop::Tag:
        case Prop::StatusText:
            store(c, prop, ui::to_text(value));
            return;
    }
}

// Reads a property back; an unknown or deleted control gives an empty Value. The branches mirror
// set: widget state where the kind holds it, otherwise extra_.
ui::Value FormWindow::get(std::string_view control, Prop prop) const {
    const Control* found = find(control);
    if (found == nullptr)
        return {};
    const Control& c = *found;
    QWidget* w = c.widget;
    switch (prop) {
        case Prop::Text:
            if (auto* l = qobject_cast<QLabel*>(w); l && c.kind != Kind::PictureBox)
                return ss(l->text());
            if (auto* e = qobject_cast<QLineEdit*>(w))
                return ss(e->text());
            if (auto* e = qobject_cast<QPlainTextEdit*>(w))
                return ss(e->toPlainText());
            if (auto* b = qobject_cast<QAbstractButton*>(w))
                return ss(b->text());
            return ui::to_text(stored(c, prop));
        case Prop::Visible:
            // isHidden reflects the control's own setting even while the window is not shown,
            // which isVisible would not.
            return !w->isHidden();
        case Prop::Enabled:
            // The attribute is the control's own setting. isEnabled would also turn false whenever
            // a parent is disabled.
            return !w->testAttribute(Qt::WA_Disabled);
        case Prop::Checked:
            if (c.kind == Kind::CheckBox)
                return static_cast<QCheckBox*>(w)->isChecked();
            if (c.kind == Kind::SuperButton) {
                auto* b = static_cast<QPushButton*>(w);
                // Outside check-box mode the button cannot hold a checked state, so the stored one
                // answers.
                return b->isCheckable() ? b->isChecked() : ui::to_bool(stored(c, prop));
            }
            return ui::to_bool(stored(c, prop));
        case Prop::CheckMode:
            if (c.kind == Kind::SuperButton)
                return static_cast<QPushButton*>(w)->isCheckable();
            return ui::to_bool(stored(c, prop));
        case Prop::TextColor: {
            // The role read back matches where that kind shows its text colour, out of the three
            // that set wrote.
            const QPalette::ColorRole role =
                c.kind == Kind::EditBox ? QPalette::Text
                : (c.kind == Kind::SuperButton || c.kind == Kind::PictureButton)
                    ? QPalette::ButtonText
                    : QPalette::WindowText;
            return from_color(w->palette().color(role));
        }
        case Prop::Underline:
            return w->font().underline();
        case Prop::Picture:
            return ui::to_text(stored(c, prop));
        case Prop::ProgressMax:
            // A progress bar with no stored maximum reports 100, the range build gave it. Other
            // kinds report what to_int makes of the stored value.
            if (c.kind == Kind::ProgressBar &&
                std::holds_alternative<std::monostate>(stored(c, prop)))
                return std::int64_t{100};
            return ui::to_int(stored(c, prop));
        case Prop::ProgressPos: {
            std::int64_t pos = ui::to_int(stored(c, prop));
            if (c.kind == Kind::ProgressBar) {
                // Clamps against the effective maximum, as apply_progress does for display. For
                // example, a position of 150 with no maximum set reads back as 100.
                auto maxv = get(control, Prop::ProgressMax);
                pos = std::clamp<std::int64_t>(pos, 0, ui::to_int(maxv));
            }
            return pos;
        }
        case Prop::Page:
            if (auto* s = qobject_cast<QStackedWidget*>(w))
                return static_cast<std::int64_t>(s->currentIndex());
            return ui::to_int(stored(c, prop));
        case Prop::Address:
            if (c.kind == Kind::Browser)
                return ss(browser_address(w));
            return ui::to_text(stored(c, prop));
        case Prop::Tag:
        case Prop::StatusText:
            return ui::to_text(stored(c, prop));
    }
    return {};
}

// Walks up from the focus widget until it meets a widget that build registered. No focus, or focus
// on the window itself, gives an empty name.
std::string FormWindow::focused_control() const {
    QWidget* f = focusWidget();
    // A browser's page takes the focus on an inner widget; report the browser box.
    while (f != nullptr && f != this) {
        if (const Control* c = find(f))
            return c->name;
        f = f->parentWidget();
    }
    return {};
}

// An empty name clears the focus. An unknown name does nothing.
void FormWindow::focus(std::string_view control) {
    if (control.empty()) {
        if (QWidget* f = focusWidget())
            f->clearFocus();
        return;
    }
    if (QWidget* w = this->control(control))
        w->setFocus(Qt::OtherFocusReason);
}

// Only a browser reloads; other kinds and unknown names are ignored.
void FormWindow::reload(std::string_view control) {
    const Control* c = find(control);
    if (c != nullptr && c->kind == Kind::Browser)
        browser_reload(c->widget);
}

// The flag must be set first, because watch_native_window installs the filter only while it is on.
// event() repeats the install when the native window appears or is replaced.
void FormWindow::accept_file_drops() {
    file_drops_ = true;
    setAcceptDrops(true);
    watch_native_window();
}

void FormWindow::watch_native_window() {
    // Drags reach the native window before Qt hands them to the widget under the pointer; taken
    // there, they cover the whole window, also where a browser would take the files for itself
    // (and try to show them as pages).
    if (file_drops_ && windowHandle() != nullptr)
        windowHandle()->installEventFilter(this);
}

bool FormWindow::event(QEvent* event) {
    // The native window is made when the window is first shown, and made anew after some changes.
    if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show)
        watch_native_window();
    return QWidget::event(event);
}

// Returns true when the event is consumed here. Drags that bring no local file return false, so
// they reach the controls as usual. DragEnter, DragMove and Drop all pass the same checks, so they
// agree on whether the window takes the drag.
bool FormWindow::take_file_drag(QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            break;
        default:
            return false;
    }
    auto* drag = static_cast<QDropEvent*>(event);
    const QStringList paths = local_files(drag->mimeData());
    if (paths.isEmpty())
        return false;
    // While a message box or another window holds the user's answer, the window takes nothing.
    if (QWidget* modal = QApplication::activeModalWidget();
        silenced_ || (modal != nullptr && modal != this)) {
        // The drag is refused but still consumed, so no control under the pointer takes the files
        // either.
        drag->ignore();
        return true;
    }
    // When the source offers it, copy is chosen so the source is asked to copy rather than move.
    // Otherwise its proposed action is taken.
    if ((drag->possibleActions() & Qt::CopyAction) != 0) {
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
    } else {
        drag->acceptProposedAction();
    }
    if (event->type() == QEvent::Drop) {
        // Reported once the drop has returned: the handler may ask questions and install, which
        // must not run inside the drag's own handling (the source may hold a loop of its own).
        QMetaObject::invokeMethod(
            this,
            [this, text = ss(paths.join(QLatin1Char('\n')))] {
                raise_event({}, ui::EventKind::FilesDropped, text);
            },
            Qt::QueuedConnection);
    }
    return true;
}

// Watches two kinds of objects: the native window, for file drags, and every control that build
// made, for focus, clicks and mouse moves. It returns true only where an event must stop here.
bool FormWindow::eventFilter(QObject* watched, QEvent* event) {
    // Events of the native window go only to take_file_drag and are never handled as control
    // events.
    if (file_drops_ && watched == windowHandle())
        return take_file_drag(event);
    if (silenced_)
        return false;
    // Objects that build did not register, such as a browser's inner widgets, pass on untouched.
    const Control* c = find(watched);
    if (c == nullptr)
        return false;
    switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut: {
            // Activating another window (a message box, another program) leaves the control's
            // place as the window's focus; only moves of the focus inside the window count.
            auto reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
                break;
            raise_event(c->name, event->type() == QEvent::FocusIn ? ui::EventKind::GotFocus
                                                                  : ui::EventKind::LostFocus);
            break;
        }
        case QEvent::MouseButtonPress:
            // A label keeps its press so that the release comes back to it as a click, and the
            // press does not start moving the window.
            if (clickable_label(c->kind) &&
                static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
                return true;
            break;
        case QEvent::MouseButtonRelease: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (clickable_label(c->kind) && me->button() == Qt::LeftButton) {
                // The click counts only if the label is enabled and the release is still inside
                // it, so moving off before letting go cancels it. The release is kept either way.
                if (c->widget->isEnabled() && c->widget->rect().contains(me->position().toPoint()))
                    raise_event(c->name, ui::EventKind::Clicked);
                return true;
            }
            break;
        }
        case QEvent::MouseMove:
            // Mouse moves are frequent, so the event is raised only when a handler is registered
            // for this control.
            if (ui_.has_handler(id_, c->name, ui::EventKind::MouseMove))
                raise_event(c->name, ui::EventKind::MouseMove);
            break;
        default:
            break;
    }
    return false;
}

void FormWindow::paintEvent(QPaintEvent*) {
    // The box draws its own frame: a light title strip over a white body, with a thin border.
    QPainter p(this);
    p.fillRect(rect(), QColor(255, 255, 255));
    // The strip is 48 pixels high, or the whole height of a shorter window.
    p.fillRect(QRect(0, 0, width(), std::min(48, height())), QColor(236, 246, 236));
    p.setPen(QColor(160, 200, 160));
    // The one-pixel adjustment keeps the border's right and bottom edges inside the widget.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    if (!caption_.isEmpty()) {
        p.setPen(QColor(40, 80, 40));
        p.drawText(QRect(16, 0, width() - 32, std::min(48, height())),
                   Qt::AlignVCenter | Qt::AlignLeft, caption_);
    }
}

void FormWindow::set_caption(const QString& caption) {
    caption_ = caption;
    setWindowTitle(caption);
    // Only the strip is repainted, the same band paintEvent draws the caption in.
    update(QRect(0, 0, width(), std::min(48, height())));
}

// Only a left press on bare background of a movable window starts a move. A press on a child,
// another button, or a fixed window goes to QWidget as usual.
void FormWindow::mousePressEvent(QMouseEvent* event) {
    if (!movable_ || event->button() != Qt::LeftButton ||
        childAt(event->position().toPoint()) != nullptr) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Dragging the background moves the window, as a press on a caption would.
    if (windowHandle() != nullptr && windowHandle()->startSystemMove())
        return;
    dragging_ = true;
    // For example, a press at screen (500, 300) on a frame whose corner is at (400, 250) gives an
    // offset of (100, 50). A later move to (520, 310) puts the corner at (420, 260).
    drag_offset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void FormWindow::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - drag_offset_);
        return;
    }
    // Moves over bare background raise a window-level MouseMove with no handler check, unlike
    // moves over controls, which eventFilter reports.
    if (childAt(event->position().toPoint()) == nullptr)
        raise_event({}, ui::EventKind::MouseMove);
}

void FormWindow::mouseReleaseEvent(QMouseEvent* event) {
    // Any release ends a manual drag, whichever button it was.
    dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}

// Every close is refused here. If a close request is set, it runs later from the event loop,
// outside this handler; without one, the close does nothing.
void FormWindow::closeEvent(QCloseEvent* event) {
    // The window manager's close (Alt+F4) goes through the port like the close button, so that
    // the window's destroyed event runs.
    event->ignore();
    if (close_request_)
        QMetaObject::invokeMethod(this, close_request_, Qt::QueuedConnection);
}

}  // namespace xybox::gui
