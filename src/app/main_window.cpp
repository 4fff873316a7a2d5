// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/main_window.h"

#include <mutex>
#include <string>

#include "app/forms.h"
#include "app/game_detect.h"
#include "app/game_folder.h"
#include "app/game_process.h"
#include "net/box_config.h"
#include "plugins/pages/install_request.h"

namespace xybox {
namespace {

std::mutex g_hooks_mutex;
MainWindowHooks g_hooks;

MainWindowHooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

void run(const std::function<void()>& hook) {
    if (hook)
        hook();
}

struct NavButton {
    const char* name;
    int page;
};
constexpr NavButton kNavButtons[] = {
    {"超级按钮_导航_首页", forms::kHomePage},     {"超级按钮_导航_插件", forms::kCataloguePage},
    {"超级按钮_导航_管理", forms::kManagePage},   {"超级按钮_导航_工具", forms::kToolsPage},
    {"超级按钮_导航_设置", forms::kSettingsPage},
};

void navigation_clicked(const NavButton& button) {
    ui::Ui& ui = ui::current();
    if (button.page == forms::kHomePage)
        ui.navigate(ui::kMain, forms::kHomeBrowser, box_config().home_url);
    select_page(button.page, button.name);
    if (button.page == forms::kManagePage)
        run(hooks().manage_page_opened);
    if (button.page == forms::kToolsPage)
        run(hooks().tools_page_opened);
}

}  // namespace

void set_main_window_hooks(MainWindowHooks h) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(h);
}

void select_page(int index, std::string_view clicked_button) {
    ui::Ui& ui = ui::current();
    // The set is whatever the window holds under the prefix, not a fixed list.
    for (const auto& name : ui.controls_with_prefix(ui::kMain, forms::kNavPrefix))
        ui.set_checked(ui::kMain, name, false);
    ui.set_checked(ui::kMain, clicked_button, true);
    ui.select_page(ui::kMain, forms::kPages, index);
}

void install_main_window_handlers(ui::Ui& ui) {
    for (const NavButton& b : kNavButtons)
        ui.on(ui::kMain, b.name, ui::EventKind::Clicked,
              [&b](ui::Event&) { navigation_clicked(b); });
    ui.on(ui::kMain, "图形按钮_最小化", ui::EventKind::Clicked,
          [](ui::Event&) { ui::current().minimize_window(ui::kMain); });
    ui.on(ui::kMain, "图形按钮_关闭", ui::EventKind::Clicked,
          [](ui::Event&) { ui::current().close_window(ui::kMain); });
    ui.on(ui::kMain, "", ui::EventKind::WindowDestroyed, [](ui::Event&) {
        run(hooks().shutting_down);
        ui::current().quit(0);
    });
    ui.on(ui::kMain, "", ui::EventKind::MouseMove,
          [](ui::Event&) { ui::current().set_visible(ui::kMain, "标签_高亮条1", false); });
    // The browsers stay hidden until their first page begins to load; a page of the catalogue
    // may have logged the member in or out, so the member state is asked again.
    ui.on(ui::kMain, forms::kHomeBrowser, ui::EventKind::LoadStarted,
          [](ui::Event&) { ui::current().set_visible(ui::kMain, forms::kHomeBrowser, true); });
    // The home page's links lead to the same plugin pages as the catalogue: their download link
    // installs here too, under the catalogue's rules (the page and the link on the box's site;
    // only a user's click gets this far). Any other window the page asks for is left as before.
    ui.on(ui::kMain, forms::kHomeBrowser, ui::EventKind::NewWindow, [&ui](ui::Event& e) {
        std::string link = e.text;
        if (link.empty())
            link = ui::to_text(ui.get(ui::kMain, forms::kHomeBrowser, ui::Prop::StatusText));
        const std::string page = ui.address(ui::kMain, forms::kHomeBrowser);
        if (!catalogue_request_allowed(page, link, box_config().site_url))
            return;
        e.forbid = true;
        // Every outcome was shown to the user already.
        (void)install_request(page, link);
    });
    ui.on(ui::kMain, forms::kCatalogueBrowser, ui::EventKind::LoadStarted, [](ui::Event&) {
        ui::current().set_visible(ui::kMain, forms::kCatalogueBrowser, true);
        run(hooks().refresh_member_state);
    });
    ui.on(ui::kMain, "透明标签_登录", ui::EventKind::Clicked,
          [](ui::Event&) { run(hooks().login_label_clicked); });
}

void finish_startup() {
    ui::Ui& ui = ui::current();
    for (const auto& name : ui.controls_with_prefix(ui::kMain, forms::kNavPrefix))
        ui.set_check_mode(ui::kMain, name, true);
    // A saved folder is applied as it stands, even if it has gone since: the user sees it on
    // the settings page and can choose again.
    std::string saved = read_saved_game_folder();
    if (!saved.empty())
        set_game_folder(saved);
    else
        detect_game_folder();
    if (GameProcess::is_running("WorldOfTanks.exe"))
        ui.set_text(ui::kMain, forms::kStartGame, "结束游戏");
    run(hooks().refresh_member_state);
}

}  // namespace xybox
