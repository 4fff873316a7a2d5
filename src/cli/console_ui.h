// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The terminal's ui port: control properties live in memory (there is no window to show them),
// every message box is printed on stdout as one line "<icon>: <text>", and questions are answered
// by --yes, by the user at a terminal, or No/Cancel when nobody can answer.
#include <cstdio>
#include <string>

#include "platform/memory_ui.h"

namespace xybox::cli {

class ConsoleUi : public ui::MemoryUi {
  public:
    ConsoleUi(std::vector<ui::WindowForm> forms, bool assume_yes);

    static const char* icon_name(ui::Icon icon);

  protected:
    ui::Answer answer(const ui::Message& message) override;

  private:
    bool assume_yes_;
};

}  // namespace xybox::cli
