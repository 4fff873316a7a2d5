// SPDX-License-Identifier: GPL-3.0-or-later
// Tools page commands: the tools data file, the effect switches, the frame-rate limit and the
// currency converter, each driven through the page's own controls as a user would.
#include <iostream>

#include "cli/commands.h"
#include "net/box_config.h"
#include "platform/files.h"
#include "plugins/pages/download.h"
#include "tweaks/effect_switches.h"
#include "tweaks/fps_limit.h"
#include "tweaks/tools_data.h"
#include "tweaks/tools_forms.h"

namespace xybox::cli {
namespace {

namespace tf = tools_forms;

// Opening the tools page: parameters, the data file (waited for) and the page's displays.
Outcome open_tools_page() {
    return provision_tools_page();
}

// The action's own outcome, unless it went well after the page it needed could not be opened:
// that was told to the player as a failure too.
int combined_status(const Outcome& page, const Outcome& action) {
    return exit_status(action.ok() ? page : action);
}

int tools(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    apply_saved_game_folder();
    const Outcome page = open_tools_page();
    BoxConfig c = box_config();
    const std::string file = tools_data_file();
    std::cout << "currency_gold=" << c.currency_gold << "\n"
              << "currency_silver=" << c.currency_silver << "\n"
              << "tools_data_file=" << file << "\n";
    for (const EffectSwitch& s : effect_switches())
        std::cout << s.code << (ctx.ui.checked(ui::kMain, s.check_box) ? " on" : " off") << "\n";
    return exit_status(page);
}

int effect(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off"))
        return kUsage;
    const EffectSwitch* s = find_effect_switch(args[0]);
    if (s == nullptr)
        return kUsage;
    const bool on = args[1] == "on";
    apply_saved_game_folder();
    // Switching on unpacks the tools data file, which only the tools page knows.
    const Outcome page = on ? open_tools_page() : Outcome::done();
    // As a click leaves it: the check box shows what was asked for.
    ctx.ui.set_checked(ui::kMain, s->check_box, on);
    const Outcome switched = switch_effect(*s, on);
    const bool now_on = file_exists(effect_marker_file(s->code));
    std::cout << s->code << (now_on ? " on" : " off") << "\n";
    return combined_status(page, switched);
}

int fps(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() > 1)
        return kUsage;
    apply_saved_game_folder();
    const bool present = refresh_fps_display();
    if (args.empty()) {
        std::cout << ctx.ui.text(ui::kMain, tf::kFpsEdit) << "\n";
        return kDone;
    }
    Outcome page = Outcome::done();
    Outcome outcome = Outcome::done();
    if (args[0] == "restore") {
        if (!present) {
            std::cerr << "xybox-cli: no frame-rate limit is set\n";
            return kRefused;
        }
        outcome = restore_fps_limit();
    } else {
        // Without an override "确定" needs the template from the tools data file.
        if (!present)
            page = open_tools_page();
        ctx.ui.set_focus(ui::kMain, tf::kFpsEdit);
        ctx.ui.set_text(ui::kMain, tf::kFpsEdit, args[0]);
        outcome = set_fps_limit();
    }
    std::cout << "status=" << ctx.ui.text(ui::kMain, tf::kFpsStatus) << "\n"
              << "fps=" << ctx.ui.text(ui::kMain, tf::kFpsEdit) << "\n";
    return combined_status(page, outcome);
}

int convert(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 2)
        return kUsage;
    const char* box = args[0] == "yuan"     ? tf::kYuanEdit
                      : args[0] == "gold"   ? tf::kGoldEdit
                      : args[0] == "silver" ? tf::kSilverEdit
                                            : nullptr;
    if (box == nullptr)
        return kUsage;
    apply_saved_game_folder();
    // The rates come with the tools page's parameters; the data file is not needed here.
    if (const Result<std::string> parameters = fetch_tools_parameters(); !parameters) {
        ctx.ui.inform(parameters.error().message);
        return exit_status(parameters.error());
    }
    ctx.ui.set_focus(ui::kMain, box);
    ctx.ui.set_text(ui::kMain, box, args[1]);
    std::cout << "yuan=" << ctx.ui.text(ui::kMain, tf::kYuanEdit) << "\n"
              << "gold=" << ctx.ui.text(ui::kMain, tf::kGoldEdit) << "\n"
              << "silver=" << ctx.ui.text(ui::kMain, tf::kSilverEdit) << "\n";
    return kDone;
}

}  // namespace

void add_tools_commands(std::vector<Command>& table) {
    table.push_back({"tools", "",
                     "open the tools page: fetch the rates and the tools data file, print the "
                     "rates and the effect switches",
                     tools});
    table.push_back({"effect", "CODE on|off",
                     "switch a visual effect (xj ch wq yun bz mz pk jh) on or off", effect});
    table.push_back({"fps", "[VALUE|restore]",
                     "print the frame-rate limit, set it to VALUE, or remove the override", fps});
    table.push_back({"convert", "yuan|gold|silver AMOUNT",
                     "type AMOUNT into that converter box and print all three", convert});
}

}  // namespace xybox::cli
