// SPDX-License-Identifier: GPL-3.0-or-later
#include "tweaks/currency.h"

#include "net/box_config.h"
#include "platform/ui.h"
#include "tweaks/number_text.h"
#include "tweaks/tools_forms.h"

namespace xybox {
namespace {

namespace tf = tools_forms;

struct Rates {
    double gold;    // per yuan
    double silver;  // per gold
};

Rates rates() {
    BoxConfig c = box_config();
    return {static_cast<double>(c.currency_gold), static_cast<double>(c.currency_silver)};
}

bool has_focus(ui::Ui& ui, const char* box) {
    return ui.focused_control(ui::kMain) == box;
}

double number_in(ui::Ui& ui, const char* box) {
    return text_to_double(ui.text(ui::kMain, box));
}

void show(ui::Ui& ui, const char* box, double value) {
    ui.set_text(ui::kMain, box, format_g13(value));
}

}  // namespace

// Each conversion reads the gold box back after writing it, so the silver (or yuan) figure is
// computed from the 13 digits the user sees, not from a more precise hidden value.
void yuan_changed() {
    ui::Ui& ui = ui::current();
    if (!has_focus(ui, tf::kYuanEdit))
        return;
    const Rates r = rates();
    show(ui, tf::kGoldEdit, number_in(ui, tf::kYuanEdit) * r.gold);
    show(ui, tf::kSilverEdit, number_in(ui, tf::kGoldEdit) * r.silver);
}

void gold_changed() {
    ui::Ui& ui = ui::current();
    if (!has_focus(ui, tf::kGoldEdit))
        return;
    const Rates r = rates();
    show(ui, tf::kYuanEdit, number_in(ui, tf::kGoldEdit) / r.gold);
    show(ui, tf::kSilverEdit, number_in(ui, tf::kGoldEdit) * r.silver);
}

void silver_changed() {
    ui::Ui& ui = ui::current();
    if (!has_focus(ui, tf::kSilverEdit))
        return;
    const Rates r = rates();
    show(ui, tf::kGoldEdit, number_in(ui, tf::kSilverEdit) / r.silver);
    show(ui, tf::kYuanEdit, number_in(ui, tf::kGoldEdit) / r.gold);
}

void register_currency_handlers(ui::Ui& ui) {
    ui.on(ui::kMain, tf::kYuanEdit, ui::EventKind::TextChanged, [](ui::Event&) { yuan_changed(); });
    ui.on(ui::kMain, tf::kGoldEdit, ui::EventKind::TextChanged, [](ui::Event&) { gold_changed(); });
    ui.on(ui::kMain, tf::kSilverEdit, ui::EventKind::TextChanged,
          [](ui::Event&) { silver_changed(); });
}

}  // namespace xybox
