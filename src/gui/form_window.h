// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One window of the box built from its form table: every control becomes a widget whose
// objectName is the control's name, at the table's place and size. Properties are read and
// written by control name; the user's actions come back as port events.
//
// GUI thread only: QtUi hands calls from other threads over before they reach a window.
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ui.h"

class QStackedWidget;

namespace xybox::gui {

class FormWindow : public QWidget {
  public:
    // `ui` receives the events of the window's controls.
    FormWindow(const ui::WindowForm& form, ui::Ui& ui);
    ~FormWindow() override;

    const std::string& id() const { return id_; }
    QWidget* control(std::string_view name) const;

    void set(std::string_view control, ui::Prop prop, const ui::Value& value);
    ui::Value get(std::string_view control, ui::Prop prop) const;

    std::string focused_control() const;
    void focus(std::string_view control);
    void reload(std::string_view control);

    // The port closes windows; a close asked by the window manager goes the same way.
    void set_close_request(std::function<void()> request) { close_request_ = std::move(request); }
    // Stops the window from raising events (it is on its way out).
    void silence() { silenced_ = true; }
    // A window laid over another stays where it was put: a press on its background moves
    // nothing (no window-manager move, which would take the pointer until the next click).
    void set_movable(bool movable) { movable_ = movable; }
    bool movable() const { return movable_; }
    // The caption: the window's title, also written into the title strip the box draws.
    void set_caption(const QString& caption);
    QString caption() const { return caption_; }
    // Takes local files dragged onto the window, over any of its controls (the browsers too),
    // and reports them as FilesDropped once the drop is over. Drags that bring no local file go
    // to the controls as before.
    void accept_file_drops();

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    struct Control {
        QPointer<QWidget> widget;
        ui::Kind kind;
        unsigned flags;
        std::string name;
    };

    QWidget* build(const ui::ControlSpec& row, QWidget* parent);
    const Control* find(std::string_view name) const;
    const Control* find(const QObject* widget) const;
    void raise_event(std::string_view control, ui::EventKind kind, std::string text = {});
    void apply_picture(const Control& c);
    void apply_progress(const Control& c);
    ui::Value stored(const Control& c, ui::Prop prop) const;
    void store(const Control& c, ui::Prop prop, const ui::Value& value);
    void watch_native_window();
    bool take_file_drag(QEvent* event);

    std::string id_;
    ui::Ui& ui_;
    std::map<std::string, Control, std::less<>> controls_;
    std::map<const QObject*, std::string> names_;
    // Properties the widget itself cannot hold (tag, the text of a shape, the checked state of a
    // button not yet in check-box mode, 64-bit progress values, picture bytes, ...).
    std::map<std::pair<std::string, ui::Prop>, ui::Value> extra_;
    QStackedWidget* pages_ = nullptr;
    std::function<void()> close_request_;
    bool silenced_ = false;
    bool dragging_ = false;
    bool movable_ = true;
    bool file_drops_ = false;
    QString caption_;
    QPoint drag_offset_;
};

}  // namespace xybox::gui
