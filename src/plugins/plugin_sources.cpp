// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/plugin_sources.h"

#include <mutex>
#include <vector>

#include "platform/fs.h"
#include "platform/http.h"
#include "plugins/game_transaction.h"
#include "plugins/plugin_context.h"
#include "util/codepage.h"
#include "util/text.h"

namespace xybox {
namespace {

std::mutex g_pending_mutex;
std::string g_pending_id;
std::optional<PluginSource> g_pending;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The section name of a line "[name]"; nullopt for any other line.
std::optional<std::string_view> section_of(std::string_view line) {
    line = trim(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']')
        return std::nullopt;
    return trim(line.substr(1, line.size() - 2));
}

// The file as UTF-8 lines; an empty list for a missing file, nullopt for one that exists but
// cannot be read (which must then not be written over with what little is known).
std::optional<std::vector<std::string>> read_lines(const std::string& file) {
    std::optional<std::string> bytes = fs::read_file(file, fs::FileKind::Settings);
    if (!bytes) {
        if (fs::stat(file))
            return std::nullopt;
        return std::vector<std::string>{};
    }
    const std::string text = codepage::gb18030_to_utf8(*bytes);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// [first, last) of the section's lines, its header included; first == last when it is missing.
std::pair<size_t, size_t> find_section(const std::vector<std::string>& lines,
                                       std::string_view name) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::optional<std::string_view> s = section_of(lines[i]);
        // Exact: two IDs that differ in letter case are two plugins.
        if (!s || *s != name)
            continue;
        size_t j = i + 1;
        while (j < lines.size() && !section_of(lines[j]))
            ++j;
        return {i, j};
    }
    return {lines.size(), lines.size()};
}

bool write_lines(const std::string& file, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return fs::write_file_atomic(file, codepage::utf8_to_gb18030(text));
}

// A value that the line format carries back unchanged, and that is an address at all.
bool storable(std::string_view address) {
    return !address.empty() && !http::has_control_characters(address) &&
           trim(address).size() == address.size();
}

// Takes out every section of this ID (a hand-edited file may hold two).
bool drop_sections(std::vector<std::string>& lines, std::string_view name) {
    bool dropped = false;
    for (;;) {
        const auto [first, last] = find_section(lines, name);
        if (first == last)
            return dropped;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first),
                    lines.begin() + static_cast<std::ptrdiff_t>(last));
        dropped = true;
    }
}

}  // namespace

std::string plugin_sources_file(const PluginPaths& paths) {
    return paths.box_dir + "\\sources.ini";
}

std::optional<PluginSource> remembered_source(const PluginPaths& paths, std::string_view id) {
    if (paths.box_dir.empty() || id.empty())
        return std::nullopt;
    const std::optional<std::vector<std::string>> lines = read_lines(plugin_sources_file(paths));
    if (!lines)
        return std::nullopt;
    const auto [first, last] = find_section(*lines, backup_name(id));
    PluginSource source;
    bool page = false, link = false;
    for (size_t i = first + 1; i < last; ++i) {
        const std::string& line = (*lines)[i];
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string_view key = trim(std::string_view(line).substr(0, eq));
        const std::string_view value = trim(std::string_view(line).substr(eq + 1));
        // The first of duplicate keys counts, as in the box's other settings files.
        if (!page && iequals_ascii(key, "Page")) {
            source.page = value;
            page = true;
        } else if (!link && iequals_ascii(key, "Link")) {
            source.link = value;
            link = true;
        }
    }
    if (!storable(source.page) || !storable(source.link))
        return std::nullopt;
    return source;
}

bool remember_source(const PluginPaths& paths, std::string_view id, const PluginSource& source) {
    if (paths.box_dir.empty() || id.empty() || !storable(source.page) || !storable(source.link))
        return false;
    const std::string file = plugin_sources_file(paths);
    std::optional<std::vector<std::string>> lines = read_lines(file);
    if (!lines)
        return false;
    const std::string name = backup_name(id);
    drop_sections(*lines, name);
    lines->push_back("[" + name + "]");
    lines->push_back("Page=" + source.page);
    lines->push_back("Link=" + source.link);
    return write_lines(file, *lines);
}

bool forget_source(const PluginPaths& paths, std::string_view id) {
    if (paths.box_dir.empty() || id.empty())
        return false;
    const std::string file = plugin_sources_file(paths);
    std::optional<std::vector<std::string>> lines = read_lines(file);
    if (!lines)
        return false;
    if (!drop_sections(*lines, backup_name(id)))
        return true;
    return write_lines(file, *lines);
}

void set_pending_source(std::string_view id, PluginSource source) {
    std::lock_guard lock(g_pending_mutex);
    g_pending_id = std::string(id);
    g_pending = std::move(source);
}

bool commit_pending_source(const PluginPaths& paths, std::string_view id) {
    std::optional<PluginSource> source;
    {
        std::lock_guard lock(g_pending_mutex);
        if (g_pending_id != id)
            return true;
        source = g_pending;
    }
    return !source || remember_source(paths, id, *source);
}

}  // namespace xybox
