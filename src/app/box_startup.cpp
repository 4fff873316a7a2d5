// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/box_startup.h"

#include <string>
#include <vector>

#include "net/box_config.h"
#include "net/web_request.h"
#include "platform/http.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "util/shutdown.h"

namespace xybox {
namespace {

constexpr const char* kQqLabel = "透明标签_下方QQ群";

void tell(const std::string& text) {
    ui::Message m;
    m.text = text;
    m.icon = ui::Icon::Information;
    ui::current().message_box(m);
}

std::vector<std::string> split_at_bars(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
        parts.push_back(text.substr(start, bar - start));
    parts.push_back(text.substr(start));
    return parts;
}

void show_chat_group(ui::Ui& ui, const std::string& qq_group) {
    if (qq_group.empty()) {
        ui.set_visible(ui::kMain, kQqLabel, false);
        return;
    }
    if (qq_group.find('|') == std::string::npos) {
        ui.set_text(ui::kMain, kQqLabel, qq_group);
        ui.set_underline(ui::kMain, kQqLabel, false);
        return;
    }
    std::vector<std::string> parts = split_at_bars(qq_group);
    update_box_config([&](BoxConfig& c) { c.qq_group_parts = parts; });
    // Only "label|link" is understood; any other shape keeps the form's own caption.
    if (parts.size() == 2) {
        ui.set_text(ui::kMain, kQqLabel, parts[0]);
        ui.set_underline(ui::kMain, kQqLabel, true);
    }
}

}  // namespace

bool fetch_box_config(const std::function<void()>& finish_startup) {
    ui::Ui& ui = ui::current();

    const BoxParameters parameters = fetch_box_parameters();
    // The window was closed while the request waited: the transfer was stopped for that, and a
    // failure message now would be a modal box that keeps the closing program alive.
    if (shutdown_requested())
        return false;
    if (parameters.status != 200) {
        tell("获取盒子参数信息失败，错误代码：" + std::to_string(parameters.status));
        ui.quit(0);
        return false;
    }
    const BoxConfig config = box_config();

    // The site address is also the base of the box's own requests, so it is kept as given; the
    // browser is only pointed at it when it is a web page.
    ui.navigate(ui::kMain, "超文本浏览框_插件",
                http::is_web_address(config.site_url) ? config.site_url : std::string());
    WebRequest logo;
    logo.url = config.logo_url;
    ui.set_picture(ui::kMain, "图片框1", web_request(logo));
    ui.set_text(ui::kMain, "透明标签_插件版本号", "插件版本号：" + config.mod_version);
    ui.navigate(ui::kMain, "超文本浏览框_首页", config.home_url);

    // Exact text: "v1.0 " or "V1.0" is another version as far as the server is concerned.
    if (parameters.latest != kBoxVersion) {
        tell("检测到新的版本，点击跳转下载地址！");
        // Only a web page is opened: a program path or another scheme from the server would
        // start something on this machine. Such an address is no update address.
        if (!shell::open_web_address(config.update_url))
            tell("更新地址为空！");
        ui.quit(0);
        return false;
    }

    show_chat_group(ui, config.qq_group);
    if (finish_startup)
        finish_startup();
    return true;
}

}  // namespace xybox
