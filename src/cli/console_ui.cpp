// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/console_ui.h"

#include <unistd.h>

#include <iostream>

namespace xybox::cli {

ConsoleUi::ConsoleUi(std::vector<ui::WindowForm> forms, bool assume_yes)
    : MemoryUi(std::move(forms)), assume_yes_(assume_yes) {}

// Gives the word printed before each message; Information and None both fall through to the same
// "information" label.
const char* ConsoleUi::icon_name(ui::Icon icon) {
    switch (icon) {
        case ui::Icon::Exclamation:
            return "exclamation";
        case ui::Icon::Question:
            return "question";
        case ui::Icon::Error:
            return "error";
        case ui::Icon::Information:
        case ui::Icon::None:
            break;
    }
    return "information";
}

// Messages with only an OK button are printed and answered at once. For the other button sets the
// same code serves YesNo and OK/Cancel, by picking the matching yes and no answers first. Example:
// an OK/Cancel question with --yes returns Ok, and one read from a closed stdin returns Cancel.
ui::Answer ConsoleUi::answer(const ui::Message& m) {
    std::cout << icon_name(m.icon) << ": " << m.text << std::endl;
    if (m.buttons == ui::Buttons::Ok)
        return ui::Answer::Ok;

    const ui::Answer yes = m.buttons == ui::Buttons::YesNo ? ui::Answer::Yes : ui::Answer::Ok;
    const ui::Answer no = m.buttons == ui::Buttons::YesNo ? ui::Answer::No : ui::Answer::Cancel;
    if (assume_yes_)
        return yes;
    // Without a terminal nobody can consent, and a question that changes game files must not be
    // taken as consent by default.
    if (!isatty(STDIN_FILENO))
        return no;
    std::cout << (m.buttons == ui::Buttons::YesNo ? "[y/N] " : "[OK/cancel: o/C] ") << std::flush;
    std::string line;
    if (!std::getline(std::cin, line) || line.empty())
        return no;
    // Setting bit 0x20 lowercases an ASCII letter, so "Y", "yes", "O" and "OK" all consent, while
    // "n" or any other first character refuses.
    char c = static_cast<char>(line[0] | 0x20);
    return (c == 'y' || c == 'o') ? yes : no;
}

}  // namespace xybox::cli
