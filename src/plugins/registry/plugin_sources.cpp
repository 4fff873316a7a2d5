// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/registry/plugin_sources.h"

#include <charconv>
#include <mutex>

#include "formats/ini.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "plugins/registry/backup_name.h"
#include "plugins/registry/plugin_context.h"

namespace xybox {
namespace {

// One pending pair for the whole process, guarded by g_pending_mutex: each set_pending_source
// replaces the ID and source together, and a commit does not clear them.
std::mutex g_pending_mutex;
std::string g_pending_id;
std::optional<PluginSource> g_pending;

// The file as a document; an empty one for a missing file, nullopt for one that exists but
// cannot be read (which must then not be written over with what little is known).
std::optional<ini::Document> read_sources(const std::string& file) {
    std::optional<std::string> bytes = fs::read_file(file, fs::FileKind::Settings);
    if (!bytes) {
        // The file exists but gave no bytes, so it counts as unreadable; returning nullopt stops
        // remember_source and forget_source from rewriting it from an empty document.
        if (fs::stat(file))
            return std::nullopt;
        return ini::Document{};
    }
    return ini::Document::parse(*bytes);
}

// A value that the line format carries back unchanged, and that is an address at all.
bool storable(std::string_view address) {
    // Only the two ends are checked for blanks: "/a b" is storable, " /a" is not.
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !address.empty() && !http::has_control_characters(address) && !blank(address.front()) &&
           !blank(address.back());
}

}  // namespace

std::string plugin_sources_file(const PluginPaths& paths) {
    return paths.box_dir + "\\sources.ini";
}

std::optional<PluginSource> remembered_source(const PluginPaths& paths, std::string_view id) {
    if (paths.box_dir.empty() || id.empty())
        return std::nullopt;
    const std::optional<ini::Document> doc = read_sources(plugin_sources_file(paths));
    if (!doc)
        return std::nullopt;
    const std::string name = backup_name(id);
    PluginSource source;
    // A non-empty File makes the entry local, and any Page or Link in the same section is ignored.
    source.file = doc->value(name, "File", ini::Names::Exact).value_or("");
    if (!source.file.empty()) {
        // A local path must start with '/', so "C:\x.zip" yields nullopt.
        if (!storable(source.file) || source.file.front() != '/')
            return std::nullopt;
        const std::string size = doc->value(name, "Size", ini::Names::Exact).value_or("");
        // from_chars leaves size at 0 when Size is missing or not a number, and stops at the first
        // non-digit, so "12kB" reads as 12.
        std::from_chars(size.data(), size.data() + size.size(), source.size);
        source.sha256 = doc->value(name, "SHA256", ini::Names::Exact).value_or("");
        return source;
    }
    source.page = doc->value(name, "Page", ini::Names::Exact).value_or("");
    source.link = doc->value(name, "Link", ini::Names::Exact).value_or("");
    // A section that is absent leaves both addresses empty, which fail storable; this is how "none
    // recorded" becomes nullopt.
    if (!storable(source.page) || !storable(source.link))
        return std::nullopt;
    return source;
}

bool remember_source(const PluginPaths& paths, std::string_view id, const PluginSource& source) {
    if (paths.box_dir.empty() || id.empty())
        return false;
    // These are the same checks remembered_source applies, so whatever is written here can be read
    // back.
    if (source.local() ? !storable(source.file) || source.file.front() != '/'
                       : !storable(source.page) || !storable(source.link))
        return false;
    const std::string file = plugin_sources_file(paths);
    std::optional<ini::Document> doc = read_sources(file);
    if (!doc)
        return false;
    const std::string name = backup_name(id);
    // Every section with this name goes, including duplicates from hand editing; the new entry is
    // then appended at the end of the file.
    doc->remove_sections(name, ini::Names::Exact);
    if (source.local())
        doc->append_section(name, {{"File", source.file},
                                   {"Size", std::to_string(source.size)},
                                   {"SHA256", source.sha256}});
    else
        doc->append_section(name, {{"Page", source.page}, {"Link", source.link}});
    return fs::write_file_atomic(file, doc->bytes());
}

bool forget_source(const PluginPaths& paths, std::string_view id) {
    if (paths.box_dir.empty() || id.empty())
        return false;
    const std::string file = plugin_sources_file(paths);
    std::optional<ini::Document> doc = read_sources(file);
    if (!doc)
        return false;
    // Nothing matched, so the file is left untouched and the answer is true because no entry
    // remains.
    if (!doc->remove_sections(backup_name(id), ini::Names::Exact))
        return true;
    return fs::write_file_atomic(file, doc->bytes());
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
        // A source noted for another ID is left pending and counts as nothing to record.
        if (g_pending_id != id)
            return true;
        // The source is copied out so the file write below runs without holding the mutex.
        source = g_pending;
    }
    return !source || remember_source(paths, id, *source);
}

}  // namespace xybox
