// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/install_request.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "formats/json.h"
#include "net/box_config.h"
#include "net/server_addresses.h"
#include "net/web_request.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/ui.h"
#include "plugins/pages/download.h"
#include "plugins/pages/local_install.h"
#include "plugins/pages/package_install.h"
#include "plugins/pages/plugin_updates.h"
#include "plugins/pages/progress_window.h"
#include "plugins/registry/backup_name.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"
#include "plugins/registry/plugin_sources.h"
#include "plugins/transaction/folder_lock.h"
#include "plugins/transaction/game_transaction.h"
#include "util/text.h"

namespace xybox {
namespace {

// Names of the main window's controls this module touches (the application's form table holds
// them; the plugin code cannot include it).
constexpr const char* kCatalogueBrowser = "超文本浏览框_插件";
constexpr const char* kPages = "选择夹1";
constexpr int kSettingsPage = 4;

std::mutex g_download_dir_mutex;
std::string g_download_dir;

// The name of the file an address stands for: its last component when that is a plain file name
// and lies in the path ("http://host" names a host, not a file); "" otherwise.
std::string server_file_name(std::string_view address) {
    const size_t cut = address.find_last_of("/\\");
    const size_t scheme = address.find("://");
    if (scheme != std::string_view::npos && (cut == std::string_view::npos || cut < scheme + 3))
        return {};
    std::string name(cut == std::string_view::npos ? address : address.substr(cut + 1));
    return is_plain_file_name(name) ? name : std::string();
}

std::string with_site(const std::string& address) {
    if (address.find("http") != std::string::npos)
        return address;
    return box_config().site_url + address;
}

// The value of the response's Location line; nullopt when the block has none. Only a header
// line that begins with the name counts, so "Content-Location:" is not taken for it.
std::optional<std::string> location_of(std::string_view header_block) {
    size_t start = 0;
    while (start < header_block.size()) {
        size_t end = header_block.find("\r\n", start);
        if (end == std::string_view::npos)
            end = header_block.size();
        std::string_view line = header_block.substr(start, end - start);
        if (line.size() >= 9 && iequals_ascii(line.substr(0, 9), "location:")) {
            return std::string(trim(line.substr(9), kSpacesTabs));
        }
        start = end + 2;
    }
    return std::nullopt;
}

// Addresses typed by the server may hold non-ASCII bytes; on the wire they travel
// percent-encoded.
std::string wire_url(std::string address) {
    if (address.find("://") == std::string::npos)
        address = "http://" + address;
    return request_text::wire_path(address);
}

// Percent-decoding as a server reads a query's names and values ("+" is a space).
std::string query_decode(std::string_view text) {
    return percent_decode(text, true);
}

// The decoded values of every query parameter whose name reads `key` once percent-decoded, as
// the server sees them: "%61id" is "aid" there.
std::vector<std::string> decoded_query_values(std::string_view address, std::string_view key) {
    std::vector<std::string> out;
    const size_t question = address.find('?');
    if (question == std::string_view::npos)
        return out;
    std::string_view query = address.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (true) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t eq = pair.find('=');
        if (query_decode(pair.substr(0, eq)) == key)
            out.push_back(eq == std::string_view::npos ? std::string()
                                                       : query_decode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// Whether an address taken from the answer to `source` may be fetched: one from an https answer
// must itself be https.
bool stays_on_https(std::string_view source, std::string_view address) {
    return !http::starts_with_https(source) || http::starts_with_https(address);
}

// Picture files are named after the plugin's ID (two plugins whose server gave their pictures
// one name never share a file); the server's name gives only the kind, by its extension.
std::string picture_file_name(std::string_view id, std::string_view server_name) {
    std::string name = backup_name(id);
    const size_t dot = server_name.rfind('.');
    if (dot == std::string_view::npos)
        return name;
    const std::string_view ext = server_name.substr(dot);
    const bool plain =
        ext.size() >= 2 && ext.size() <= 6 && std::all_of(ext.begin() + 1, ext.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
    return plain ? name + std::string(ext) : name;
}

}  // namespace

bool plugin_ids_agree(std::string_view page_address, std::string_view link_address) {
    const std::vector<std::string> page = decoded_query_values(page_address, "aid");
    const std::vector<std::string> link = decoded_query_values(link_address, "aid");
    if (page.size() > 1 || link.size() > 1)
        return false;
    // The ID the box records is the one the server shows.
    const std::string id = query_decode(url_query_value(page_address, "aid"));
    if (page.size() == 1 && page[0] != id)
        return false;
    return link.empty() || link[0] == id;
}

void set_download_dir(std::string dir) {
    std::lock_guard lock(g_download_dir_mutex);
    g_download_dir = std::move(dir);
}

std::string download_dir() {
    std::lock_guard lock(g_download_dir_mutex);
    return g_download_dir;
}

std::string url_query_value(std::string_view address, std::string_view key) {
    const size_t question = address.find('?');
    const size_t slash =
        question == std::string_view::npos ? address.rfind('/') : address.rfind('/', question);
    std::string tail(slash == std::string_view::npos ? address : address.substr(slash + 1));
    const size_t q = tail.find('?');
    if (q != std::string::npos)
        tail[q] = '&';

    size_t amp = tail.find('&');
    while (amp != std::string::npos) {
        const size_t eq = tail.find('=', amp + 1);
        if (eq == std::string::npos)
            break;
        const size_t next = tail.find('&', eq + 1);
        const std::string_view name(tail.data() + amp + 1, eq - amp - 1);
        if (name == key)
            return tail.substr(eq + 1,
                               next == std::string::npos ? std::string::npos : next - eq - 1);
        amp = next;
    }
    return {};
}

bool download_to_file(const std::string& address, const std::string& target, bool replace) {
    if (!replace && file_exists(target))
        return true;
    // Checked before the address is percent-encoded for the wire, which would hide the bytes.
    if (http::has_control_characters(address))
        return false;
    http::Request request;
    request.url = wire_url(address);
    request.user_agent = std::string(kWebRequestAgent);
    http::Response response = http::perform(request);
    if (response.code != CURLE_OK || response.status < 200 || response.status > 299)
        return false;
    return fs::write_file_atomic(target, response.body) && file_exists(target);
}

bool resource_exists(const std::string& address) {
    if (http::has_control_characters(address))
        return false;
    http::Request request;
    request.url = wire_url(address);
    request.verb = "HEAD";
    request.user_agent = std::string(kWebRequestAgent);
    http::Response response = http::perform(request);
    return response.answered && response.status == 200;
}

namespace {

// The plugin's record as the server describes it (title, picture, date, version); its picture
// is fetched into the box's picture folder.
PluginRecord fetch_plugin_record(const PluginPaths& paths, const std::string& aid) {
    PluginRecord record;
    record.id = aid;
    WebRequest info;
    info.url = box_config().site_url + "/api/?id=" + aid;
    const std::string body = trim_spaces(web_request(info));
    JsonDocument doc;
    doc.clear();
    std::string picture_address;
    if (doc.parse_utf8(body)) {
        record.name = doc.get_text("title");
        picture_address = doc.get_text("pic");
        record.date = doc.get_text("date");
        record.version = doc.get_text("version");
    }
    doc.release();
    // The update check asks the same question: this answer serves it for the rest of the run.
    if (!body.empty())
        remember_server_version(
            aid, {record.version.empty() ? ServerVersion::Unknown : ServerVersion::Known,
                  record.version});

    // A picture name that is not a plain file name is no picture: nothing is fetched. Nor is a
    // picture on plain http named by an https answer.
    const std::string server_picture = stays_on_https(info.url, with_site(picture_address))
                                           ? server_file_name(picture_address)
                                           : std::string();
    const std::string picture_name =
        server_picture.empty() ? std::string() : picture_file_name(aid, server_picture);
    record.pic = paths.box_dir + "\\pic\\" + picture_name;
    // Without a picture name there is nothing to fetch (the address would be the site itself).
    // A reinstall fetches it again: the plugin's picture may have changed.
    if (!picture_name.empty())
        download_to_file(with_site(picture_address), record.pic, true);
    return record;
}

}  // namespace

Outcome install_request(std::string_view page_address, std::string_view link_address) {
    ui::Ui& u = ui::current();
    // What the user is told is what the caller learns.
    const auto tell = [&u](Outcome outcome) {
        u.inform(outcome.message);
        return outcome;
    };
    // The pending record and the registry belong to the download that runs until it has
    // installed its plugin; a second request must not change either (nor remove anything).
    if (download_running(kPluginDownload))
        return Outcome::refused(Why::Busy);
    // A page or a link that names the ID twice, or two different IDs, reads as one plugin to
    // the server and as another to the box, whose uninstall would then delete the wrong files.
    if (!plugin_ids_agree(page_address, link_address))
        return tell(Outcome::refused(Why::BadAddress, kBadPluginAddressMessage));

    if (!plugin_confirm_game_closed())
        return Outcome::refused(Why::GameRunning);

    const PluginPaths paths = plugin_paths();
    if (paths.game_dir.empty()) {
        u.select_page(ui::kMain, kPages, kSettingsPage);
        return tell(Outcome::refused(Why::NoGameFolder, "请选择游戏目录！"));
    }

    // Another program busy with the game folder, or a folder that cannot be written, would make
    // the whole download wasted: say so now rather than after it. The lock is held while the
    // registry is read and the user asked, so nobody changes the folder between the check and
    // the answer.
    std::optional<GameFolderLock> lock;
    if (Result<GameFolderLock> taken = GameFolderLock::try_acquire(paths))
        lock.emplace(std::move(taken).value());
    else
        return tell(taken.error());

    with_registry([&](XmlTree& tree) { open_registry(tree, paths.plugin_list_file); });
    const std::string aid = url_query_value(page_address, "aid");

    const bool installed =
        with_registry([&](const XmlTree& tree) { return find_record(tree, aid) != 0; });
    if (installed) {
        ui::Message ask;
        ask.text = "这个插件您已经安装过了！您是否重复安装？";
        ask.icon = ui::Icon::Question;
        ask.buttons = ui::Buttons::OkCancel;
        if (u.message_box(ask) != ui::Answer::Ok)
            return Outcome::cancelled();
        // The old copy stays until the new archive has arrived and unpacked: the install then
        // replaces it in one transaction (commit_install), so a cancelled or failed download,
        // or a kill, never leaves the player without either.
    }
    // The download runs without the lock (the install takes it again at its end).
    lock.reset();

    WebRequest link;
    link.url = std::string(link_address);
    link.no_redirect = true;
    web_request(link);
    std::optional<std::string> location = location_of(link.headers_out);
    if (!location)
        return tell(Outcome::failed(Why::Network, "网络文件名获取失败，请重试！"));
    const std::string archive = with_site(*location);
    // The server names the file the archive is saved as. Only a plain name is taken: "", "."
    // or ".." would name the download folder or its parent, and a control character in the
    // address would reach the request lines.
    const std::string archive_name = server_file_name(archive);
    if (location->empty() || http::has_control_characters(archive) || archive_name.empty())
        return tell(Outcome::failed(Why::BadAddress, "网络文件名获取失败，请重试！"));
    // What an https answer names is fetched over https only, as its redirects are: a plain http
    // address there would let anyone on the way hand the box an archive of their own.
    if (!stays_on_https(link_address, archive))
        return tell(Outcome::refused(Why::BadAddress, kInsecureArchiveMessage));
    const std::string target = download_dir() + "\\" + archive_name;

    set_pending_record(fetch_plugin_record(paths, aid));
    set_pending_source(aid, {std::string(page_address), std::string(link_address)});

    if (!resource_exists(archive))
        return tell(Outcome::failed(Why::NotFound, "文件资源不存在！"));
    if (download_dir().empty() || !download_plugin_archive(archive, target, true)) {
        if (download_running(kPluginDownload))
            return Outcome::refused(Why::Busy);
        return tell(Outcome::failed(Why::Internal, "下载失败，请重试！"));
    }
    return Outcome::done();
}

Outcome reinstall_request(std::string_view id) {
    const std::optional<PluginSource> source = remembered_source(plugin_paths(), id);
    // A plugin the player installed from a file is installed again from that file.
    if (is_local_plugin_id(id) || (source && source->local()))
        return reinstall_local_plugin(id, true);
    // The box installs only what the box server's own pages link to: a plugin that came from
    // another site (the server was changed since) is installed again from the plugin page.
    if (!source || !catalogue_request_allowed(source->page, source->link, box_config().site_url) ||
        url_query_value(source->page, "aid") != id) {
        ui::current().inform(kNoPluginSourceMessage);
        return Outcome::refused(Why::NotFound, kNoPluginSourceMessage);
    }
    return install_request(source->page, source->link);
}

bool catalogue_request_allowed(std::string_view page_address, std::string_view link_address,
                               std::string_view site_url) {
    return same_site(page_address, site_url) && same_site(link_address, site_url);
}

void register_catalogue_handlers(ui::Ui& ui) {
    ui.on(ui::kMain, kCatalogueBrowser, ui::EventKind::NewWindow, [&ui](ui::Event& e) {
        // The window never opens, whatever the request's outcome.
        e.forbid = true;
        std::string link = e.text;
        if (link.empty())
            link = ui::to_text(ui.get(ui::kMain, kCatalogueBrowser, ui::Prop::StatusText));
        const std::string page = ui.address(ui::kMain, kCatalogueBrowser);
        if (!catalogue_request_allowed(page, link, box_config().site_url))
            return;
        // Every outcome was shown to the user already.
        (void)install_request(page, link);
    });
    register_download_handlers(ui);
}

}  // namespace xybox
