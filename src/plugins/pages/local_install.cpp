// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/local_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/ui.h"
#include "plugins/archive/archive_extraction.h"
#include "plugins/pages/download.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/pages/progress_window.h"
#include "plugins/pages/unpacking.h"
#include "plugins/registry/plugin_changes.h"
#include "plugins/registry/plugin_context.h"
#include "plugins/registry/plugin_registry.h"
#include "plugins/registry/plugin_sources.h"
#include "plugins/transaction/folder_lock.h"
#include "plugins/transaction/game_transaction.h"
#include "plugins/transaction/package_commit.h"
#include "util/shutdown.h"
#include "util/text.h"

namespace xybox {
namespace {

namespace pf = plugin_forms;

// Local IDs start with this prefix; is_local_plugin_id also wants at least one character after it,
// so "local:" by itself is not a local ID.
constexpr std::string_view kLocalPrefix = "local:";
// With kSettingsPage, the control of the main window and the page index that install_local_files
// selects when no game folder has been chosen.
constexpr const char* kPages = "选择夹1";
constexpr int kSettingsPage = 4;

// Archive extensions a name may end in, longest first, so "x.tar.gz" loses ".tar.gz".
constexpr std::array<std::string_view, 12> kExtensions = {
    ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tgz", ".tbz2",
    ".txz",    ".7z",      ".zip",    ".rar",     ".tar", ".wotmod"};

// ASCII-only, case-insensitive suffix test: "A.ZIP" ends with ".zip". The size check comes first,
// so substr never starts past the end of a short name.
bool ends_with_ascii_ci(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() &&
           iequals_ascii(text.substr(text.size() - tail.size()), tail);
}

// Picks the plain-copy path in install_one_locked; every other name goes to the unpacker.
bool is_wotmod(std::string_view file_name) {
    return ends_with_ascii_ci(file_name, ".wotmod");
}

// A path that ends in '/' gives an empty name, which plain_component then refuses.
std::string file_name_of(const std::string& host_path) {
    return std::filesystem::path(host_path).filename().string();
}

// A name the game's file system can hold as one component: a '\' or ':' there would name a
// folder or a drive, and no file name there holds a control character.
bool plain_component(std::string_view name) {
    // "." and ".." would name a folder, not a file.
    if (name.empty() || name == "." || name == "..")
        return false;
    // '/' is refused as well, being the host's separator. Bytes from 0x80 up pass, so UTF-8 names
    // such as Chinese file names are accepted.
    for (char c : name)
        if (c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// The archive's modification day, as the catalogue gives its dates.
std::string file_date(const struct stat& st) {
    // Zeroed so that no field is left unset when localtime_r fills it.
    std::tm tm{};
    const std::time_t t = st.st_mtime;
    // Converted in the host's local time zone; a time that cannot be converted leaves the date
    // empty.
    if (::localtime_r(&t, &tm) == nullptr)
        return {};
    // "YYYY-MM-DD" needs 11 bytes including the NUL, which fits in 16. strftime returns 0 when the
    // text would not fit, and that also gives "".
    char buf[16];
    return std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) != 0 ? std::string(buf) : std::string();
}

// SHA-256 of a whole file in lower-case hexadecimal; "" when it cannot be read.
std::string sha256_of_file(const std::string& host_path) {
    Fd in(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok())
        return {};
    // The unique_ptr frees the digest context on every return below, the early ones included.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return {};
    // The file is read 1 MiB at a time, so an archive of any size is hashed without being held in
    // memory.
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        // A read cut short by a signal is retried, not reported as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return {};
    // Each digest byte becomes two digits, high nibble first (0xa5 gives "a5"), so SHA-256's 32
    // bytes give 64 characters.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// Copies a .wotmod into the staging folder unchanged, showing the percentage; the progress
// window's cancel stops it. kExtractOk, kExtractError (the system's reason in `error`) or
// kExtractAborted.
int copy_with_display(const std::string& from_host, const std::string& to_program,
                      std::uint64_t size, std::string& error) {
    Fd in(::open(from_host.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
        // The message joins the host path and the system's reason for the open failing.
        error = from_host + "：" + std::strerror(errno);
        return kExtractError;
    }
    // A program path with no host form skips the open and is handled as a failed open.
    const std::string to_host = fs::to_host(to_program);
    // O_EXCL and O_NOFOLLOW make the copy create a new file only: it never writes into an existing
    // file or through a link already at the destination.
    Fd out(to_host.empty() ? -1
                           : ::open(to_host.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.ok()) {
        error = to_program + "：" + std::strerror(errno);
        return kExtractError;
    }
    prepare_extraction_display(true);
    std::vector<char> buffer(1 << 20);
    std::uint64_t copied = 0;
    // Starts at -1 so that the first percentage computed is always shown.
    int shown = -1;
    while (true) {
        // Checked before each 1 MiB read, so a cancel or shutdown stops the copy within one chunk.
        // The partial file stays in staging, which the caller removes.
        if (shutdown_requested() || unpack_cancel_requested())
            return kExtractAborted;
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = from_host + "：" + std::strerror(errno);
            return kExtractError;
        }
        if (n == 0)
            break;
        if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
            error = to_program + "：" + std::strerror(errno);
            return kExtractError;
        }
        copied += static_cast<std::uint64_t>(n);
        // The window is redrawn only when the percentage changes, not once per chunk.
        const int percent = progress_percent(copied, size);
        if (percent != shown)
            show_extraction_percent(shown = percent);
    }
    // release hands the descriptor to ::close so that a failure close reports is caught, not
    // dropped by the destructor.
    if (::close(out.release()) != 0) {
        error = to_program + "：" + std::strerror(errno);
        return kExtractError;
    }
    // An empty file never reaches the display in the loop, so 100 is shown here.
    if (shown != 100)
        show_extraction_percent(100);
    return kExtractOk;
}

// The first component of a listed path ("res_mods" of "res_mods\1.0\a.txt") and the rest.
std::pair<std::string_view, std::string_view> split_first(std::string_view path) {
    // Only '\' separates components: "res_mods\1.0\a.txt" gives {"res_mods", "1.0\a.txt"}, and
    // "a.txt" gives {"a.txt", ""}.
    const size_t cut = path.find('\\');
    if (cut == std::string_view::npos)
        return {path, {}};
    return {path.substr(0, cut), path.substr(cut + 1)};
}

// True when the folder has a real subfolder (not a link) that is_placed_top_folder accepts. A
// folder that cannot be listed counts as having none.
bool has_placed_folder(const std::string& folder) {
    const std::optional<std::vector<fs::Entry>> entries = fs::list_dir(folder);
    if (!entries)
        return false;
    for (const fs::Entry& e : *entries)
        if (e.is_dir && !e.is_link && is_placed_top_folder(e.name))
            return true;
    return false;
}

// Takes one wrapping folder off: when the package's top holds no res_mods or mods but exactly
// one folder there does, that folder's res_mods and mods move up to the top, and the unpacker's
// list follows. Whatever else the package holds stays where it is and is left out by the
// commit. False when the package has no place for either folder (a bad layout).
bool unwrap_package(const std::string& staging, std::vector<std::string>& written) {
    // res_mods or mods is already at the top, so nothing is moved and the list stays as it is.
    if (has_placed_folder(staging))
        return true;
    const std::optional<std::vector<fs::Entry>> top = fs::list_dir(staging);
    if (!top)
        return false;
    std::string wrapper;
    // Only real top-level folders that hold a placed folder themselves can be the wrapper; links
    // and plain files are passed over.
    for (const fs::Entry& e : *top) {
        if (!e.is_dir || e.is_link || !has_placed_folder(staging + "\\" + e.name))
            continue;
        if (!wrapper.empty())
            return false;  // two candidates: nobody can say which one is the plugin
        wrapper = e.name;
    }
    // No folder at any level holds res_mods or mods.
    if (wrapper.empty())
        return false;
    const std::optional<std::vector<fs::Entry>> inner = fs::list_dir(staging + "\\" + wrapper);
    if (!inner)
        return false;
    // Only the names actually moved decide which list entries are rewritten below.
    std::set<std::string> moved;
    for (const fs::Entry& e : *inner) {
        if (!e.is_dir || e.is_link || !is_placed_top_folder(e.name))
            continue;
        // A failed move returns false at once, even when earlier folders were already moved; the
        // caller then discards the whole staging folder.
        if (!fs::rename(staging + "\\" + wrapper + "\\" + e.name, staging + "\\" + e.name))
            return false;
        moved.insert(e.name);
    }
    // With wrapper "MyMod_v2", "MyMod_v2\res_mods\x.txt" becomes "res_mods\x.txt", while
    // "MyMod_v2\readme.txt" keeps its entry because readme.txt was not moved.
    for (std::string& f : written) {
        const auto [first, rest] = split_first(f);
        if (first != wrapper)
            continue;
        const auto [second, below] = split_first(rest);
        if (moved.count(std::string(second)) != 0)
            f = std::string(rest);
    }
    return true;
}

// Moves every file of `from` into `to` (both below the staging folder), folder by folder; a
// file already in `to` is replaced, as the later one of two copies is in an archive.
bool merge_folder(const std::string& from, const std::string& to) {
    const std::optional<std::vector<fs::Entry>> entries = fs::list_dir(from);
    // The target chain is created first, so a folder that does not exist yet in `to` can take the
    // files.
    if (!entries || !create_directory_chain(to))
        return false;
    for (const fs::Entry& e : *entries) {
        const std::string a = from + "\\" + e.name, b = to + "\\" + e.name;
        // Links are moved as entries by rename and are never followed into.
        if (e.is_dir && !e.is_link) {
            if (!merge_folder(a, b))
                return false;
        } else if (!fs::rename(a, b)) {
            return false;
        }
    }
    // `from` is empty once every entry has moved, so removing it leaves only the merged copy.
    return delete_tree(from);
}

// The version folders below res_mods and mods (on-disk names) that name another game version.
std::set<std::string> other_version_folders(const std::string& staging, const std::string& game) {
    // A std::set, so a version found under both res_mods and mods (say "1.0") is collected once
    // and asked about once, in sorted order.
    std::set<std::string> versions;
    const std::optional<std::vector<fs::Entry>> top = fs::list_dir(staging);
    if (!top)
        return versions;
    for (const fs::Entry& t : *top) {
        if (!t.is_dir || t.is_link || !is_placed_top_folder(t.name))
            continue;
        const std::optional<std::vector<fs::Entry>> below = fs::list_dir(staging + "\\" + t.name);
        if (!below)
            continue;
        for (const fs::Entry& v : *below)
            if (v.is_dir && !v.is_link && is_plain_version_name(v.name) && v.name != game)
                versions.insert(v.name);
    }
    return versions;
}

// A package made for another game version: asked once per version it names; a Yes moves that
// version's folders to the game's own, and the list follows. Cancelled when a move fails.
bool offer_game_version(const std::string& staging, const std::string& game,
                        std::vector<std::string>& written) {
    // When the game's own version cannot be read there is nothing to offer, and the package keeps
    // its folders as packed.
    if (!is_plain_version_name(game))
        return true;
    for (const std::string& v : other_version_folders(staging, game)) {
        ui::Message ask;
        ask.text = "该插件是为游戏版本 " + v + " 制作的，是否安装到当前版本 " + game + " 的目录？";
        ask.icon = ui::Icon::Question;
        ask.buttons = ui::Buttons::YesNo;
        // After a No, that version's folders stay under their own name.
        if (ui::current().message_box(ask) != ui::Answer::Yes)
            continue;
        // The top is listed again for every accepted version, so each placed folder is handled on
        // its own.
        const std::optional<std::vector<fs::Entry>> top = fs::list_dir(staging);
        if (!top)
            return false;
        for (const fs::Entry& t : *top) {
            if (!t.is_dir || t.is_link || !is_placed_top_folder(t.name))
                continue;
            const std::string from = staging + "\\" + t.name + "\\" + v;
            const std::string to = staging + "\\" + t.name + "\\" + game;
            if (!directory_exists(from))
                continue;
            // If the game's version folder already exists, the other one is merged into it file by
            // file; if not, the whole folder is renamed.
            if (!(directory_exists(to) ? merge_folder(from, to) : fs::rename(from, to)))
                return false;
        }
        // With v "1.0" and game "1.1", "res_mods\1.0\a.txt" becomes "res_mods\1.1\a.txt". The bare
        // folder entry "res_mods\1.0" (empty `below`) is left unchanged.
        for (std::string& f : written) {
            const auto [first, rest] = split_first(f);
            const auto [version, below] = split_first(rest);
            if (is_placed_top_folder(first) && version == v && !below.empty())
                f = std::string(first) + "\\" + game + "\\" + std::string(below);
        }
    }
    return true;
}

// The message for an archive the unpacker could not read, by what it found.
Outcome unreadable_archive(const ExtractReport& report, const std::string& name,
                           const std::string& write_error) {
    // Only a write failure counts as a disk failure and carries write_error as its detail. Every
    // other finding is a refusal for the layout, with the archive's name in the message.
    switch (report.failure) {
        case ExtractFailure::Write:
            return Outcome::failed(Why::Disk, kInstallFailedMessage, write_error);
        case ExtractFailure::NotArchive:
            return Outcome::refused(Why::BadLayout, "无法识别的压缩包：" + name);
        case ExtractFailure::Encrypted:
            return Outcome::refused(Why::BadLayout, "压缩包设有密码，无法安装：" + name);
        case ExtractFailure::UnsupportedMethod:
            return Outcome::refused(
                Why::BadLayout,
                "不支持的压缩方式：" + (report.method.empty() ? name : report.method));
        default:
            return Outcome::refused(Why::BadLayout,
                                    "压缩包已损坏或含有不允许的内容，无法安装：" + name);
    }
}

// One file, the game folder's lock held by the caller. Shows nothing but questions and the
// progress window (opened and closed by the caller).
Outcome install_one_locked(const PluginPaths& paths, const std::string& host_path,
                           const struct stat& st) {
    const std::string name = file_name_of(host_path);
    // The name becomes the record's ID and, for a .wotmod, the name of the file in the game
    // folder, so it is checked before anything else.
    if (!plain_component(name))
        return Outcome::refused(Why::Invalid, "文件名无法用于游戏目录：" + name);
    PluginRecord record;
    // "MyMod_v1.2.zip" gives ID "local:MyMod_v1.2.zip", name "MyMod_v1.2" and version "1.2".
    record.id = local_plugin_id(name);
    record.name = local_plugin_name(name);
    record.version = version_in_name(record.name);
    record.date = file_date(st);
    record.pic = paths.box_dir + "\\pic\\";

    // The registry is read again from its file first, so the duplicate check sees the records that
    // are on disk now.
    with_registry([&](XmlTree& tree) { open_registry(tree, paths.plugin_list_file); });
    const bool installed =
        with_registry([&](const XmlTree& tree) { return find_record(tree, record.id) != 0; });
    if (installed) {
        ui::Message ask;
        ask.text = "这个插件您已经安装过了！您是否重复安装？";
        ask.icon = ui::Icon::Question;
        ask.buttons = ui::Buttons::OkCancel;
        if (ui::current().message_box(ask) != ui::Answer::Ok)
            return Outcome::cancelled();
        // The old copy stays until the new one has unpacked: commit_install replaces it in one
        // transaction.
    }

    // The file's fingerprint is taken on the other core while this one unpacks.
    std::future<std::string> fingerprint =
        std::async(std::launch::async, [host_path] { return sha256_of_file(host_path); });
    // future::get may be called only once; after that valid() is false and later calls return "".
    // Each way out waits here, so no hash is left running after the return.
    const auto wait_fingerprint = [&fingerprint] {
        return fingerprint.valid() ? fingerprint.get() : std::string();
    };

    // Without a staging folder nothing can be unpacked; this is logged and reported as a disk
    // failure against the box folder.
    const std::string staging = new_staging_folder(paths);
    if (staging.empty()) {
        wait_fingerprint();
        plugin_log_error("安装插件失败：" + paths.box_dir);
        return Outcome::failed(Why::Disk, kInstallFailedMessage, paths.box_dir);
    }
    std::string write_error;
    std::vector<std::string> written;
    ExtractReport report;
    int result = kExtractOk;
    if (is_wotmod(name)) {
        // A .wotmod is placed under mods\<game version>, so it cannot go in without a usable
        // version name.
        if (!is_plain_version_name(paths.game_version)) {
            wait_fingerprint();
            remove_staging_folder(staging);
            return Outcome::refused(Why::BadLayout, "无法读取游戏版本，不能安装 .wotmod 插件。");
        }
        const std::string folder = staging + "\\mods\\" + paths.game_version;
        if (!create_directory_chain(folder)) {
            result = kExtractError;
            write_error = folder;
        } else {
            result = copy_with_display(host_path, folder + "\\" + name,
                                       static_cast<std::uint64_t>(st.st_size), write_error);
        }
        // Set so that any failure in this branch maps to the disk message in unreadable_archive.
        report.failure = ExtractFailure::Write;
        // The single entry is added whatever the copy's result; it is used only when the copy
        // succeeded.
        written.push_back("mods\\" + paths.game_version + "\\" + name);
    } else {
        result = unpack_with_display(host_path, staging, &write_error, &written, true, &report);
    }
    if (result != kExtractOk) {
        wait_fingerprint();
        remove_staging_folder(staging);
        // A cancel shows nothing and logs nothing.
        if (result == kExtractAborted)
            return Outcome::cancelled();
        if (!report.library_error.empty())
            plugin_log_error("解压失败：" + host_path + "：" + report.library_error);
        Outcome why = unreadable_archive(report, name, write_error);
        // Only disk failures go to the log; a layout refusal reaches just the user's message.
        if (why.why == Why::Disk)
            plugin_log_error("安装插件失败：" + write_error);
        return why;
    }

    // The wrapper comes off first, so that offer_game_version finds the version folders under the
    // top-level res_mods and mods.
    if (!unwrap_package(staging, written)) {
        wait_fingerprint();
        remove_staging_folder(staging);
        return Outcome::refused(Why::BadLayout, kBadPackageMessage);
    }
    if (!offer_game_version(staging, paths.game_version, written)) {
        wait_fingerprint();
        remove_staging_folder(staging);
        plugin_log_error("安装插件失败：" + staging);
        return Outcome::failed(Why::Disk, kInstallFailedMessage, staging);
    }
    record.files = in_listing_order(std::move(written));

    PluginSource source;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(host_path, ec);
    // The stored path is made absolute and normalised so a later "重装" finds the file from any
    // working folder; if that fails, the path is kept as given.
    source.file = ec ? host_path : absolute.lexically_normal().string();
    source.size = static_cast<std::uint64_t>(st.st_size);
    // The hash is collected only now, after the unpacking it ran alongside.
    source.sha256 = wait_fingerprint();

    // When the commit fails, no source is written, so sources.ini names only plugins that were
    // committed.
    Outcome outcome = commit_package(paths, record, staging);
    if (!outcome.ok())
        return outcome;
    // The lock is still held: nobody writes sources.ini meanwhile. A source that cannot be
    // written costs only "重装", never the install.
    if (source.sha256.empty() || !remember_source(paths, record.id, source))
        plugin_log_error("记录插件文件失败：" + plugin_sources_file(paths));
    return outcome;
}

Outcome install_one(const std::string& host_path) {
    const std::string name = file_name_of(host_path);
    struct stat st;
    // Three checks, each refusing with NotFound: the path exists, it is a regular file and it can
    // be read. The first and third add the system's reason.
    if (::stat(host_path.c_str(), &st) != 0) {
        // errno is saved before the message is built, since building it can overwrite errno.
        const int error = errno;
        Outcome o = Outcome::refused(Why::NotFound, "找不到文件：" + host_path);
        o.system_error = std::strerror(error);
        return o;
    }
    if (!S_ISREG(st.st_mode))
        return Outcome::refused(Why::NotFound, "不是文件：" + host_path);
    if (::access(host_path.c_str(), R_OK) != 0) {
        const int error = errno;
        Outcome o = Outcome::refused(Why::NotFound, "无法读取文件：" + host_path);
        o.system_error = std::strerror(error);
        return o;
    }
    const PluginPaths paths = plugin_paths();
    Result<GameFolderLock> lock = GameFolderLock::try_acquire(paths);
    if (!lock)
        return lock.error();
    // A journal that cannot be finished would be written over by this install: nothing starts.
    if (std::optional<TransactionError> stuck = recover_game_folder(paths))
        return Outcome::failed(Why::Internal, kInstallFailedMessage,
                               stuck->path + "：" + stuck->message);
    // The window opens only after the lock is taken and recovery has passed, and it is closed
    // whatever install_one_locked returns.
    open_progress_window(name);
    Outcome outcome = install_one_locked(paths, host_path, st);
    close_progress_window();
    return outcome;
}

// g_worker_mutex guards starting and joining the worker. g_running is atomic because the worker
// clears it without that mutex. The outcome has its own mutex, so reading it never waits on a
// start or a join.
std::mutex g_worker_mutex;
std::thread g_worker;
std::atomic<bool> g_running{false};
std::mutex g_outcome_mutex;
// Done until the first install started on the worker finishes.
Outcome g_outcome = Outcome::done();

void set_outcome(Outcome outcome) {
    std::lock_guard lock(g_outcome_mutex);
    g_outcome = std::move(outcome);
}

std::string home_folder() {
    const char* home = std::getenv("HOME");
    // HOME is used only when it is an absolute path; otherwise the file dialog starts at "/".
    return home != nullptr && *home == '/' ? std::string(home) : std::string("/");
}

// The host paths of a drop: one a line.
std::vector<std::string> dropped_paths(std::string_view text) {
    // "a\n\nb\n" gives {"a", "b"}, since empty lines are skipped. A '\r' before a '\n' stays part
    // of its path.
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        if (!line.empty())
            out.emplace_back(line);
        if (cut == std::string_view::npos)
            break;
        text.remove_prefix(cut + 1);
    }
    return out;
}

}  // namespace

std::string local_plugin_id(std::string_view file_name) {
    return std::string(kLocalPrefix) + std::string(file_name);
}

bool is_local_plugin_id(std::string_view id) {
    return id.size() > kLocalPrefix.size() && id.substr(0, kLocalPrefix.size()) == kLocalPrefix;
}

std::string local_plugin_name(std::string_view file_name) {
    // The first match in kExtensions order wins. The size test keeps a file named just ".zip" as
    // it is, so a name is never left empty.
    for (std::string_view ext : kExtensions)
        if (file_name.size() > ext.size() && ends_with_ascii_ci(file_name, ext))
            return std::string(file_name.substr(0, file_name.size() - ext.size()));
    return std::string(file_name);
}

std::string version_in_name(std::string_view name) {
    // The version is taken after the last '_', ' ' or '-': "MyMod_v1.2" gives "1.2", "Mod-1.2.0"
    // gives "1.2.0", "Mod_v2" gives "2", and "Mod 2" gives "".
    const size_t cut = name.find_last_of("_ -");
    if (cut == std::string_view::npos)
        return {};
    std::string_view tail = name.substr(cut + 1);
    const bool marked = !tail.empty() && (tail[0] == 'v' || tail[0] == 'V');
    if (marked)
        tail.remove_prefix(1);
    // Digits in groups joined by single dots; a bare number counts only after a "v" ("_v2"),
    // since "Mod 2" is as likely a name as a version.
    if (!is_plain_version_name(tail) || (!marked && tail.find('.') == std::string_view::npos))
        return {};
    return std::string(tail);
}

Outcome install_local_files(const std::vector<std::string>& host_paths) {
    ui::Ui& u = ui::current();
    // An empty list is refused without a message.
    if (host_paths.empty())
        return Outcome::refused(Why::NotFound);
    // The install at the end of a download takes the folder when it ends: neither must find the
    // other in the middle of its work.
    if (download_running(kPluginDownload)) {
        u.inform(kOperationBusyMessage);
        return Outcome::refused(Why::Busy, kOperationBusyMessage);
    }
    // Checked before the game folder, so the user is asked to close the game even when no folder
    // is chosen yet.
    if (!plugin_confirm_game_closed())
        return Outcome::refused(Why::GameRunning);
    if (plugin_paths().game_dir.empty()) {
        u.select_page(ui::kMain, kPages, kSettingsPage);
        u.inform("请选择游戏目录！");
        return Outcome::refused(Why::NoGameFolder, "请选择游戏目录！");
    }

    std::vector<std::pair<std::string, Outcome>> results;
    bool changed = false;
    // Files are installed in the given order. A shutdown stops before the next file, and files not
    // reached are left out of the summary.
    for (const std::string& path : host_paths) {
        if (shutdown_requested())
            break;
        Outcome outcome = install_one(path);
        // A single success is enough for the one change notice sent after the loop.
        changed = changed || outcome.ok();
        results.emplace_back(file_name_of(path), std::move(outcome));
    }
    if (changed)
        notify_plugins_changed();

    // A cancelled file also counts as not gone in, so it can be the returned outcome.
    Outcome first = Outcome::done();
    for (const auto& [name, outcome] : results)
        if (!outcome.ok()) {
            first = outcome;
            break;
        }
    std::string text;
    // One file shows its own message; an empty one, as from a cancel, shows nothing.
    if (results.size() == 1) {
        text = results[0].second.message;
    } else if (!results.empty()) {
        size_t done = 0;
        for (const auto& [name, outcome] : results)
            done += outcome.ok();
        // With three files and one cancelled, the text gives the installed line with 2, then the
        // count of 1 not installed, then that file's name with "已取消", because a cancel carries no
        // message.
        text = std::string(kInstalledMessage) + "已安装 " + std::to_string(done) + " 个文件";
        if (done != results.size())
            text += "，未安装 " + std::to_string(results.size() - done) + " 个：";
        for (const auto& [name, outcome] : results)
            if (!outcome.ok())
                text += "\n" + name + "：" +
                        (outcome.message.empty() ? std::string("已取消") : outcome.message);
    }
    if (!text.empty())
        u.inform(text, first.ok() || first.kind == OutcomeKind::Cancelled ? ui::Icon::Information
                                                                          : ui::Icon::Exclamation);
    // The returned outcome carries the text that was shown, so the caller gets the summary and not
    // just the first file's own message.
    first.message = text;
    return first;
}

Outcome start_local_install(std::vector<std::string> host_paths) {
    // The check and the start happen under one lock, so two quick clicks cannot both start a
    // worker.
    std::lock_guard lock(g_worker_mutex);
    if (g_running) {
        ui::current().inform(kOperationBusyMessage);
        return Outcome::refused(Why::Busy, kOperationBusyMessage);
    }
    // An earlier, finished worker is joined before the thread object is assigned again; assigning
    // to a joinable std::thread calls std::terminate.
    if (g_worker.joinable())
        g_worker.join();
    g_running = true;
    g_worker = std::thread([paths = std::move(host_paths)] {
        // The outcome is stored before g_running is cleared, so anyone who sees false afterwards
        // reads this install's outcome.
        set_outcome(install_local_files(paths));
        g_running = false;
    });
    return Outcome::done();
}

void join_local_install() {
    std::lock_guard lock(g_worker_mutex);
    if (g_worker.joinable())
        g_worker.join();
}

Outcome local_install_outcome() {
    std::lock_guard lock(g_outcome_mutex);
    return g_outcome;
}

Outcome reinstall_local_plugin(std::string_view id, bool async) {
    const std::optional<PluginSource> source = remembered_source(plugin_paths(), id);
    // Only a remembered source of a file installed from the host counts; a plugin without one
    // cannot be reinstalled this way.
    if (!source || !source->local()) {
        ui::current().inform("无法重装：未记录该插件的文件。");
        return Outcome::refused(Why::NotFound, "无法重装：未记录该插件的文件。");
    }
    struct stat st;
    // Only the path is checked here; the size and hash are not compared with the recorded ones.
    if (::stat(source->file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const std::string text = "无法重装：插件文件已不在原处：" + source->file;
        ui::current().inform(text);
        return Outcome::refused(Why::NotFound, text);
    }
    if (async)
        return start_local_install({source->file});
    return install_local_files({source->file});
}

void register_local_install_handlers(ui::Ui& ui) {
    ui.on(ui::kMain, pf::kInstallFromFileButton, ui::EventKind::Clicked, [](ui::Event&) {
        ui::Ui& u = ui::current();
        std::string start = plugin_last_file_folder();
        std::error_code ec;
        // The remembered folder is used only when it is absolute and still a folder; otherwise the
        // dialog starts in the home folder.
        if (start.empty() || start.front() != '/' || !std::filesystem::is_directory(start, ec))
            start = home_folder();
        std::vector<std::string> chosen =
            u.pick_files("选择插件文件", pf::kPluginArchiveFilter, start, ui::kMain);
        if (chosen.empty())
            return;
        // The folder of the first chosen file is remembered for the next dialog.
        plugin_remember_file_folder(std::filesystem::path(chosen.front()).parent_path().string());
        (void)start_local_install(std::move(chosen));  // the user is told how it went
    });
    // The handler belongs to the main window itself, not to a control, so files dropped anywhere
    // on it are installed.
    ui.on(ui::kMain, "", ui::EventKind::FilesDropped, [](ui::Event& e) {
        std::vector<std::string> paths = dropped_paths(e.text);
        if (!paths.empty())
            (void)start_local_install(std::move(paths));  // the user is told how it went
    });
}

}  // namespace xybox
