// SPDX-License-Identifier: GPL-3.0-or-later
// The box server's parameters.
#include <iostream>

#include "app/box_startup.h"
#include "cli/commands.h"
#include "net/box_config.h"

namespace xybox::cli {
namespace {

// Prints every parameter as a key=value line on standard output, for scripts to read.
int config(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    if (!fetch_box_config({}))
        return kRefused;
    BoxConfig c = box_config();
    std::string parts;
    // Joins the parts with "|": {"12","34","56"} gives "12|34|56", and no parts give an empty
    // value.
    for (size_t i = 0; i < c.qq_group_parts.size(); ++i)
        parts += (i ? "|" : "") + c.qq_group_parts[i];
    std::cout << "site_url=" << c.site_url << "\n"
              << "mod_version=" << c.mod_version << "\n"
              << "logo_url=" << c.logo_url << "\n"
              << "tools_data_url=" << c.tools_data_url << "\n"
              << "home_url=" << c.home_url << "\n"
              << "update_url=" << c.update_url << "\n"
              << "qq_group=" << c.qq_group << "\n"
              << "qq_group_parts=" << parts << "\n"
              << "currency_gold=" << c.currency_gold << "\n"
              << "currency_silver=" << c.currency_silver << "\n";
    return kDone;
}

}  // namespace

void add_config_commands(std::vector<Command>& table) {
    // The command takes no arguments; any argument gives the usage status.
    table.push_back({"config", "", "fetch the box server's parameters and print them", config});
}

}  // namespace xybox::cli
