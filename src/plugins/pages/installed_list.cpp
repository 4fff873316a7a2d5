// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/installed_list.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/box_config.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/ui.h"
#include "plugins/pages/install_request.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/pages/plugin_updates.h"
#include "plugins/pages/progress_window.h"
#include "plugins/registry/plugin_changes.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_pictures.h"
#include "plugins/registry/plugin_registry.h"
#include "plugins/registry/plugin_sources.h"
#include "plugins/transaction/folder_lock.h"
#include "plugins/transaction/game_transaction.h"
#include "util/shutdown.h"
#include "util/text.h"

namespace xybox {
namespace {

namespace pf = plugin_forms;

std::mutex& state_mutex() {
    static std::mutex m;
    return m;
}

PluginListState& state_slot() {
    static PluginListState s;
    return s;
}

// What the rows of the page show, as far as the update check needs it. The generation changes
// with every fill, so a check that marked rows while the page was filled anew can tell and go
// over the new rows again.
struct ShownRow {
    std::string id;
    std::string version;
};
struct ShownPage {
    std::uint64_t generation = 0;
    std::array<std::optional<ShownRow>, pf::kRowsPerPage> rows;
};

std::mutex& page_mutex() {
    static std::mutex m;
    return m;
}

ShownPage& shown_page() {
    static ShownPage p;
    return p;
}

void set_shown_rows(const std::array<std::optional<ShownRow>, pf::kRowsPerPage>& rows) {
    std::lock_guard lock(page_mutex());
    ++shown_page().generation;
    shown_page().rows = rows;
}

// The version labels' own colour, read before the first one turned red, so that a row that shows
// an up-to-date plugin again gets it back. Unknown until a label was marked.
std::mutex& color_mutex() {
    static std::mutex m;
    return m;
}

std::optional<std::int64_t>& plain_color() {
    static std::optional<std::int64_t> c;
    return c;
}

// Writes row k's version label: the installed version, and the server's in red when it differs.
// The window is only touched with no lock of ours held (the Qt front end runs these calls on its
// own thread and waits for them).
void show_version(ui::Ui& u, int k, const std::string& version, const ServerVersion& server) {
    const bool mark = update_available(version, server);
    std::optional<std::int64_t> plain;
    {
        std::lock_guard lock(color_mutex());
        plain = plain_color();
    }
    if (mark && !plain) {
        const std::int64_t current =
            ui::to_int(u.get(ui::kMain, pf::row_version(k), ui::Prop::TextColor));
        std::lock_guard lock(color_mutex());
        if (!plain_color())
            plain_color() = current;
    }
    u.set_text(ui::kMain, pf::row_version(k), version_label(version, server));
    if (mark)
        u.set_text_color(ui::kMain, pf::row_version(k), kUpdateAvailableColor);
    else if (plain)
        u.set_text_color(ui::kMain, pf::row_version(k), *plain);
}

// Marks the rows that show an out-of-date plugin by the answers known now. A row is only
// written while its frame's tag still holds the plugin's ID. When the page was filled anew
// meanwhile, a mark may have landed on a row that shows another plugin by now: every row of the
// new page is written again.
void mark_shown_rows(ui::Ui& u, const std::stop_token& stop) {
    bool every_row = false;
    for (int pass = 0; pass < 8 && !stop.stop_requested(); ++pass) {
        ShownPage page;
        {
            std::lock_guard lock(page_mutex());
            page = shown_page();
        }
        for (int k = 1; k <= pf::kRowsPerPage && !stop.stop_requested(); ++k) {
            const std::optional<ShownRow>& row = page.rows[static_cast<size_t>(k - 1)];
            if (!row)
                continue;
            const ServerVersion server = cached_server_version(row->id);
            if (!every_row && !update_available(row->version, server))
                continue;
            if (u.tag(ui::kMain, pf::row_frame(k)) != row->id)
                continue;
            show_version(u, k, row->version, server);
        }
        std::lock_guard lock(page_mutex());
        if (shown_page().generation == page.generation)
            return;
        every_row = true;
    }
}

// The background check: one thread for the process, woken by check_plugin_updates. Requests made
// while it works are served by one more run.
class UpdateCheck {
  public:
    void request() {
        {
            std::lock_guard lock(mutex_);
            ++wanted_;
            if (!thread_.joinable())
                thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        }
        wake_.notify_all();
    }

    bool wait(int timeout_ms) {
        std::unique_lock lock(mutex_);
        return done_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [this] { return done_ == wanted_; });
    }

    // At the end of the program the check stops: the process is closing, so a request under
    // way ends at once (as every transfer does then) rather than being waited for.
    ~UpdateCheck() {
        if (!thread_.joinable())
            return;
        request_shutdown();
        thread_.request_stop();
        thread_.join();
    }

  private:
    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (wake_.wait(lock, stop, [this] { return done_ != wanted_; })) {
            const std::uint64_t serving = wanted_;
            lock.unlock();
            check_once(stop);
            lock.lock();
            done_ = serving;
            done_cv_.notify_all();
        }
    }

    static void check_once(const std::stop_token& stop) {
        const std::string site = box_config().site_url;
        const PluginPaths paths = plugin_paths();
        if (site.empty() || paths.plugin_list_file.empty() || !file_exists(paths.plugin_list_file))
            return;
        const std::vector<PluginRecord> records = load_plugin_records(paths.plugin_list_file);
        std::set<std::string> seen;
        for (const PluginRecord& r : records) {
            if (stop.stop_requested())
                return;
            bool asked = false;
            cached_server_version(r.id, &asked);
            if (asked || !seen.insert(r.id).second)
                continue;
            const ServerVersion server = server_version(site, r.id, stop);
            // Each answer shows at once: a slow server must not hold back the marks it gave.
            // The same plugin may be recorded more than once, in different versions.
            if (std::any_of(records.begin(), records.end(), [&](const PluginRecord& other) {
                    return other.id == r.id && update_available(other.version, server);
                }))
                mark_shown_rows(ui::current(), stop);
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable_any done_cv_;
    std::uint64_t wanted_ = 0;
    std::uint64_t done_ = 0;
    std::jthread thread_;
};

UpdateCheck& update_check() {
    static UpdateCheck check;
    return check;
}

void show_row(ui::Ui& u, int k, bool on) {
    for (const std::string& c :
         {pf::row_frame(k), pf::row_picture(k), pf::row_title(k), pf::row_version(k),
          pf::row_date(k), pf::row_uninstall(k), pf::row_reinstall(k)})
        u.set_visible(ui::kMain, c, on);
}

void hide_rows(ui::Ui& u) {
    for (int k = 1; k <= pf::kRowsPerPage; ++k)
        show_row(u, k, false);
}

std::string file_name_of(std::string_view path) {
    size_t sep = path.find_last_of("\\/");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// Shows one step of an uninstall. Small uninstalls show every step; large ones a few dozen a
// second and the last, so twenty thousand files do not flood the window.
class UninstallDisplay {
  public:
    explicit UninstallDisplay(ui::Ui& u) : u_(u) {}
    void operator()(const std::string& entry, int j, int n) {
        const auto now = std::chrono::steady_clock::now();
        if (n > 50 && j != n && now - last_ < std::chrono::milliseconds(30))
            return;
        last_ = now;
        u_.set_progress_max(ui::kProgress, pf::kProgressBar, n);
        u_.set_progress_pos(ui::kProgress, pf::kProgressBar, n - j);
        u_.set_text(ui::kProgress, pf::kFileLine, "清理文件：" + file_name_of(entry));
        u_.set_text(ui::kProgress, pf::kStatusLine, "正在卸载旧插件..." + std::to_string(n - j));
    }

  private:
    ui::Ui& u_;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

static std::string paging_text(int page, int pages, int count) {
    return "当前第" + std::to_string(page) + "页 / 共" + std::to_string(pages) + "页 / " +
           std::to_string(count) + "条";
}

PluginListState plugin_list_state() {
    std::lock_guard lock(state_mutex());
    return state_slot();
}

void refresh_plugin_list() {
    const PluginPaths paths = plugin_paths();
    if (paths.plugin_list_file.empty() || !file_exists(paths.plugin_list_file)) {
        with_registry([](XmlTree& tree) { tree.xml_discard(); });
        set_shown_rows({});
        hide_rows(ui::current());
        // No registry is no plugin: the count says so instead of keeping the last page's.
        {
            std::lock_guard lock(state_mutex());
            state_slot() = PluginListState{1, 0, 0};
        }
        ui::current().set_text(ui::kMain, pf::kPagingText, paging_text(1, 0, 0));
        return;
    }
    // Read once; a file that does not read is kept aside and rebuilt (which the user is told
    // about, so never under the registry's lock), then read again.
    auto load = [&] {
        return with_registry(
            [&](XmlTree& tree) { return load_xml_file(tree, paths.plugin_list_file); });
    };
    if (!load()) {
        check_registry(paths);
        load();
    }
    show_plugin_page(1);
    check_plugin_updates();
}

void show_plugin_page(int page) {
    ui::Ui& u = ui::current();
    hide_rows(u);

    // Copy what the page shows, then release the tree before touching the window.
    int count = 0;
    std::vector<std::optional<PluginRecord>> rows(pf::kRowsPerPage);
    with_registry([&](const XmlTree& tree) {
        count = record_count(tree);
        const int first = (page - 1) * pf::kRowsPerPage + 1;
        for (int k = 0; k < pf::kRowsPerPage; ++k) {
            const int r = first + k;
            if (r >= 1 && r <= count)
                rows[static_cast<size_t>(k)] = read_record(tree, r);
        }
    });
    const int pages = (count + pf::kRowsPerPage - 1) / pf::kRowsPerPage;
    {
        std::lock_guard lock(state_mutex());
        state_slot() = PluginListState{page, count, pages};
    }
    // Told before the rows change, so that a check marking rows meanwhile notices the new page.
    std::array<std::optional<ShownRow>, pf::kRowsPerPage> shown;
    for (size_t i = 0; i < shown.size(); ++i)
        if (rows[i])
            shown[i] = ShownRow{rows[i]->id, rows[i]->version};
    set_shown_rows(shown);

    const std::uint64_t answers = server_version_changes();
    for (int k = 1; k <= pf::kRowsPerPage; ++k) {
        const std::optional<PluginRecord>& rec = rows[static_cast<size_t>(k - 1)];
        if (!rec)
            continue;
        show_row(u, k, true);
        u.set_tag(ui::kMain, pf::row_frame(k), rec->id);
        u.set_text(ui::kMain, pf::row_title(k), rec->name);
        u.set_text(ui::kMain, pf::row_date(k), "安装日期：" + rec->date);
        std::optional<std::string> picture =
            rec->pic.empty() || http::has_control_characters(rec->pic)
                ? std::nullopt
                : fs::read_file(rec->pic, fs::FileKind::Picture);
        u.set_picture(ui::kMain, pf::row_picture(k), picture.value_or(std::string()));
        show_version(u, k, rec->version, cached_server_version(rec->id));
    }
    // An answer that came in while the rows were written may have been marked by the check and
    // then written over here: the labels are written once more from what is known now.
    if (server_version_changes() != answers) {
        for (int k = 1; k <= pf::kRowsPerPage; ++k)
            if (const std::optional<PluginRecord>& rec = rows[static_cast<size_t>(k - 1)])
                show_version(u, k, rec->version, cached_server_version(rec->id));
    }
    u.set_text(ui::kMain, pf::kPagingText, paging_text(page, pages, count));
}

void refresh_shown_plugin_list() {
    const PluginListState s = plugin_list_state();
    const PluginPaths paths = plugin_paths();
    if (s.page < 1 || paths.plugin_list_file.empty())
        return;
    const bool loaded =
        with_registry([&](XmlTree& tree) { return load_xml_file(tree, paths.plugin_list_file); });
    if (!loaded)
        return;
    const int count = with_registry([](const XmlTree& tree) { return record_count(tree); });
    const int pages = (count + pf::kRowsPerPage - 1) / pf::kRowsPerPage;
    show_plugin_page(std::clamp(s.page, 1, std::max(pages, 1)));
}

void show_next_plugin_page() {
    const PluginListState s = plugin_list_state();
    if (s.page + 1 > s.pages)
        return;
    show_plugin_page(s.page + 1);
}

void show_previous_plugin_page() {
    const PluginListState s = plugin_list_state();
    if (s.page <= 1)
        return;
    show_plugin_page(s.page - 1);
}

namespace {

// Tells the user an uninstall did not finish, with where and why in the error log.
Outcome uninstall_failed(const TransactionError& error) {
    plugin_log_error("卸载插件失败：" + error.path + "：" + error.message);
    ui::current().inform(kUninstallFailedMessage);
    return Outcome::failed(Why::FolderUnwritable, kUninstallFailedMessage,
                           error.path + "：" + error.message);
}

}  // namespace

Result<int> uninstall_plugin(std::string_view id, bool refresh) {
    ui::Ui& u = ui::current();
    const PluginPaths paths = plugin_paths();
    if (paths.plugin_list_file.empty())
        return 0;
    // Refused (busy, or a folder that cannot be written) is no "nothing to remove": the user
    // was told why, and the record is still there.
    Result<GameFolderLock> lock = lock_game_folder(paths);
    if (!lock)
        return lock.error();
    // A journal left by an earlier run is finished first; one that still cannot be finished
    // keeps this uninstall from writing over it.
    std::string finished;
    if (std::optional<TransactionError> stuck = recover_game_folder(paths, &finished))
        return uninstall_failed(*stuck);
    // The registry file is the truth: another process may have changed it since the list was
    // shown, and a record missing from a stale tree must never be saved away. Every record with
    // the ID goes, each in its own run; the number of runs is fixed at the start so that a
    // registry that cannot be saved (and so keeps the record) cannot loop.
    std::vector<PluginRecord> records = load_plugin_records(paths.plugin_list_file);
    if (records.empty()) {
        // Nothing read: perhaps a damaged file, which is kept aside and rebuilt first. (Looked
        // at only then, since a registry of many records takes a while to parse.)
        check_registry(paths);
        records = load_plugin_records(paths.plugin_list_file);
    }
    const int matches = static_cast<int>(std::count_if(
        records.begin(), records.end(), [&](const PluginRecord& r) { return r.id == id; }));
    // The journal's finished run was an uninstall of this very ID: it counts as one done.
    int removed = finished == id ? 1 : 0;
    for (int run = 0; run < matches; ++run) {
        if (run > 0)
            records = load_plugin_records(paths.plugin_list_file);
        const auto at = std::find_if(records.begin(), records.end(),
                                     [&](const PluginRecord& r) { return r.id == id; });
        if (at == records.end())
            break;
        const PluginRecord record = *at;
        const int n = static_cast<int>(at - records.begin()) + 1;

        open_progress_window();
        u.set_enabled(ui::kProgress, pf::kCancelButton, false);
        u.set_visible(ui::kProgress, pf::kFileLine, true);
        UninstallDisplay display(u);
        const std::optional<TransactionError> failed =
            commit_uninstall(paths, records, n, record, std::ref(display));
        // The picture goes only with its record, and only when no other record shows it.
        if (!failed)
            remove_unused_picture(paths, record.pic);
        if (refresh)
            refresh_plugin_list();
        else
            with_registry([&](XmlTree& tree) { load_xml_file(tree, paths.plugin_list_file); });
        close_progress_window();
        if (failed)
            return uninstall_failed(*failed);
        ++removed;
    }
    // The source goes with the plugin's last record: a later install of the ID records its own.
    if (removed > 0) {
        const std::vector<PluginRecord> left = load_plugin_records(paths.plugin_list_file);
        if (std::none_of(left.begin(), left.end(),
                         [&](const PluginRecord& r) { return r.id == id; }) &&
            !forget_source(paths, id))
            plugin_log_error("删除插件下载地址失败：" + plugin_sources_file(paths));
    }
    return removed;
}

Outcome uninstall_action(std::string_view id, bool refresh) {
    Result<int> removed = uninstall_plugin(id, refresh);
    if (!removed)
        return removed.error();
    if (*removed == 0)
        return Outcome::refused(Why::NotFound);
    return Outcome::done();
}

void check_plugin_updates() {
    // Without the site's address there is nobody to ask (the parameters are not in yet).
    if (box_config().site_url.empty())
        return;
    update_check().request();
}

bool wait_for_plugin_update_check(int timeout_ms) {
    return update_check().wait(timeout_ms);
}

void register_plugin_list_handlers(ui::Ui& u) {
    for (int k = 1; k <= pf::kRowsPerPage; ++k) {
        u.on(ui::kMain, pf::row_uninstall(k), ui::EventKind::Clicked, [k](ui::Event&) {
            ui::Ui& cur = ui::current();
            const std::string id = cur.tag(ui::kMain, pf::row_frame(k));
            // Deleting files the running game holds is what the guard is for.
            if (!plugin_confirm_game_closed())
                return;
            (void)uninstall_action(id, true);  // the user was told how it went
        });
    }
    for (int k = 1; k <= pf::kRowsPerPage; ++k) {
        // The same install request as the plugin page's link, from the link the plugin was
        // installed from: the download runs on its own thread and its end refreshes the page.
        u.on(ui::kMain, pf::row_reinstall(k), ui::EventKind::Clicked, [k](ui::Event&) {
            const std::string id = ui::current().tag(ui::kMain, pf::row_frame(k));
            if (!id.empty())
                (void)reinstall_request(id);  // the user was told how it went
        });
    }
    // Every install a download ends in (a catalogue link, a row's "重装", the console) is
    // followed by the page read again, once it was shown, so that a reinstalled row shows its
    // new version, and by the server asked about the plugin just installed.
    on_plugins_changed([] {
        refresh_shown_plugin_list();
        check_plugin_updates();
    });
    u.on(ui::kMain, pf::kNextPage, ui::EventKind::Clicked,
         [](ui::Event&) { show_next_plugin_page(); });
    u.on(ui::kMain, pf::kPreviousPage, ui::EventKind::Clicked,
         [](ui::Event&) { show_previous_plugin_page(); });
}

}  // namespace xybox
