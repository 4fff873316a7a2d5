// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every handler of the tools page's own controls: the effect check boxes, the frame-rate
// buttons and box, the converter's boxes. (The clearing buttons register with the clearing code;
// the page's provisioning runs from the navigation button, see tools_data.h.)
namespace xybox::ui {
class Ui;
}

namespace xybox {

void register_tools_handlers(ui::Ui& ui);

}  // namespace xybox
