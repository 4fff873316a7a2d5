// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box server's parameters: where the web site is, which pages and logo to show, which plugin
// version and chat group to announce, the currency rates, and which box version is current.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace xybox {

// The box's own version: the server must name exactly this text as its latest, or the box
// refuses to run and sends the user to the download page.
inline constexpr const char* kBoxVersion = "v1.0";

struct BoxConfig {
    std::string site_url;
    std::string mod_version;
    std::string logo_url;
    std::string tools_data_url;
    std::string home_url;
    std::string update_url;
    std::string qq_group;
    std::vector<std::string> qq_group_parts;
    std::int32_t currency_gold = 0;
    std::int32_t currency_silver = 0;
};

// A copy of the record (written by the start-up worker, read by UI handlers).
BoxConfig box_config();
void update_box_config(const std::function<void(BoxConfig&)>& change);
void reset_box_config_for_tests();

// The server's base address (a build constant; the front ends let a user point it elsewhere).
std::string box_server();
void set_box_server(std::string base_url);
std::string box_parameters_url();  // base + "/api/index.php?id=box"

// What asking the server for its parameters gave: the HTTP status (200 when they were read) and
// the box version the server names as current. What was read is applied to the record
// (box_config()); start-up shows it and decides (app/box_startup.h).
struct BoxParameters {
    int status = 0;
    std::string latest;
};
BoxParameters fetch_box_parameters();

}  // namespace xybox
