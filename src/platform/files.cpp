// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/files.h"

#include <algorithm>
#include <optional>

#include "platform/fs.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "util/codepage.h"
#include "util/text.h"

namespace xybox {
namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool has_wildcard(std::string_view name) {
    return name.find_first_of("*?") != std::string_view::npos;
}

// Folder entries in the order an NTFS enumeration gives them (names compared upper-cased), so
// that listings, registries and "first match" answers do not depend on the host's hash order.
std::vector<fs::Entry> sorted_entries(std::string_view folder) {
    std::optional<std::vector<fs::Entry>> entries = fs::list_dir(folder);
    if (!entries)
        return {};
    std::stable_sort(entries->begin(), entries->end(), [](const fs::Entry& a, const fs::Entry& b) {
        return ascii_upper(a.name) < ascii_upper(b.name);
    });
    return std::move(*entries);
}

// Splits "dir\pattern" at its last separator: the folder part keeps its trailing separator.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    size_t sep = path.find_last_of("\\/");
    if (sep == std::string_view::npos)
        return {std::string_view(), path};
    return {path.substr(0, sep + 1), path.substr(sep + 1)};
}

void find_files_in(const std::string& folder_in, const std::vector<std::string_view>& patterns,
                   bool full_path, bool recursive, const std::function<void()>& pump,
                   std::vector<std::string>& out) {
    std::string folder = folder_in;
    if (folder.empty() || folder.back() != '\\')
        folder.push_back('\\');

    for (std::string_view pattern : patterns) {
        // The pattern is joined to the folder as written, so a pattern such as "\xyBox_*.dat"
        // still names the files of this folder (the doubled separator is harmless).
        std::string joined = folder + std::string(pattern);
        auto [dir, wildcard] = split_last(joined);
        for (const fs::Entry& e : sorted_entries(dir)) {
            if (e.is_dir || !fs::wildcard_match(wildcard, e.name))
                continue;
            out.push_back(full_path ? folder + e.name : e.name);
            pump();
        }
    }
    if (!recursive)
        return;
    for (const fs::Entry& e : sorted_entries(folder)) {
        // A linked folder is not descended: a link back up the tree would never end.
        if (!e.is_dir || e.is_link)
            continue;
        find_files_in(folder + e.name, patterns, full_path, recursive, pump, out);
        pump();
    }
}

void copy_folder_into(const std::string& source, const std::string& destination,
                      const std::string& destination_host) {
    for (const fs::Entry& e : sorted_entries(source)) {
        std::string from = source + "\\" + e.name;
        std::string to = destination + "\\" + e.name;
        if (e.is_dir) {
            // Linked folders are not descended (they could loop or lead anywhere), and the
            // destination itself is skipped when it lies inside the source.
            if (e.is_link || fs::to_host(from) == destination_host)
                continue;
            fs::make_dir(to);
            copy_folder_into(from, to, destination_host);
        } else {
            fs::copy_file(from, to);
        }
    }
}

std::string strip_trailing_separators(std::string_view path) {
    std::string out(path);
    while (!out.empty() && is_separator(out.back()))
        out.pop_back();
    return out;
}

}  // namespace

bool directory_exists(std::string_view path) {
    std::optional<fs::Entry> e = fs::stat(until_nul(path));
    return e && e->is_dir;
}

bool file_exists(std::string_view path_in) {
    std::string_view path = until_nul(path_in);
    if (path.empty())
        return false;
    auto [dir, last] = split_last(path);
    if (last.empty())
        return false;  // "C:\x\" names no file, whatever x is
    if (!has_wildcard(last)) {
        std::optional<fs::Entry> e = fs::stat(path);
        return e && !e->is_dir;
    }
    // The first match decides, as a first-match enumeration would: a folder that sorts first
    // makes the answer false even when a matching file follows.
    for (const fs::Entry& e : sorted_entries(dir))
        if (fs::wildcard_match(last, e.name))
            return !e.is_dir;
    return false;
}

bool create_directory_chain(std::string_view path_in) {
    std::string_view path = until_nul(path_in);
    // Fewer than three characters (counted as UTF-16 units) is at most a drive: nothing to do.
    if (codepage::to_utf16(path, codepage::CodePage::Utf8).size() + 1 >= 4) {
        std::string prefix;
        bool first_separator = true;
        for (char c : path) {
            if (is_separator(c)) {
                // The part before the first separator is the drive ("C:").
                if (!first_separator)
                    fs::make_dir(prefix);
                first_separator = false;
                c = '\\';
            }
            prefix.push_back(c);
        }
        fs::make_dir(prefix);  // failures (mostly "exists already") are of no interest
    }
    return directory_exists(path);
}

std::vector<std::string> find_files(std::string_view folder, std::string_view patterns,
                                    bool full_path, bool recursive,
                                    const std::function<void()>& pump) {
    std::vector<std::string_view> list;
    size_t i = 0;
    while (true) {
        size_t bar = patterns.find('|', i);
        list.push_back(
            patterns.substr(i, bar == std::string_view::npos ? std::string_view::npos : bar - i));
        if (bar == std::string_view::npos)
            break;
        i = bar + 1;
    }
    std::function<void()> step = pump;
    if (!step)
        step = [] { ui::current().process_events(); };
    std::vector<std::string> out;
    find_files_in(std::string(until_nul(folder)), list, full_path, recursive, step, out);
    return out;
}

void copy_folder(std::string_view source, std::string_view destination) {
    std::string src = strip_trailing_separators(until_nul(source));
    std::string dst = strip_trailing_separators(until_nul(destination));
    if (!directory_exists(src))
        return;
    create_directory_chain(dst);
    copy_folder_into(src, dst, fs::to_host(dst));
}

bool delete_tree(std::string_view folder) {
    std::string path(until_nul(folder));
    if (path.empty() || path.back() != '\\')
        path.push_back('\\');
    // An empty path has become "\" here: refusing it keeps it from reaching a drive's root.
    if (path[0] == '\\')
        return false;
    // A whole drive ("C:\", "C:\\") is never a folder to delete, whatever the caller checked.
    if (path.size() >= 2 && path[1] == ':' && path.find_first_not_of("\\/", 2) == std::string::npos)
        return false;
    std::string host = fs::to_host(path);
    if (host.empty())
        return false;
    return fs::remove_tree_host(host);
}

bool load_xml_file(XmlTree& tree, std::string_view file_path, fs::FileKind kind) {
    tree.xml_discard();
    std::optional<std::string> bytes = fs::read_file(file_path, kind);
    return bytes && tree.xml_load_bytes(*bytes);
}

bool save_xml_file(const XmlTree& tree, std::string_view file_path, std::string_view encoding) {
    if (!tree.has_document())
        return false;
    return fs::write_file_atomic(file_path, tree.serialize(encoding));
}

bool shell_open_file(std::string_view file, std::string_view parameters, int show_mode) {
    return shell::shell_open(until_nul(file), until_nul(parameters), show_mode);
}

}  // namespace xybox
