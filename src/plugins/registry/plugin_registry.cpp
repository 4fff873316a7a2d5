// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/registry/plugin_registry.h"

#include <ctime>

#include "platform/files.h"
#include "platform/fs.h"

namespace xybox {
namespace {

std::string record_path(int n) {
    return std::string(kRegistryRoot) + "/@" + std::to_string(n);
}

}  // namespace

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

XmlTree& registry_tree_unlocked() {
    static XmlTree tree;
    return tree;
}

void open_registry(XmlTree& tree, std::string_view file) {
    if (file_exists(file))
        load_xml_file(tree, file);
    else
        tree.xml_new(kRegistryRoot);
    // Also covers a file that failed to load and one whose root is not "ModList".
    if (tree.xml_child_count(kRegistryRoot).value_or(0) == 0)
        tree.xml_new(kRegistryRoot);
}

int record_count(const XmlTree& tree) {
    return tree.xml_child_count(kRegistryRoot).value_or(0);
}

// Compares IDs byte for byte and returns the first matching index, or 0 when none matches.
int find_record(const XmlTree& tree, std::string_view id) {
    const int count = record_count(tree);
    for (int n = 1; n <= count; ++n) {
        std::optional<std::string> v = tree.xml_get_value(record_path(n) + "/ID");
        if (v && *v == id)
            return n;
    }
    return 0;
}

// Returns nullopt only when xml_child_count gives no value for the record path; missing fields and
// file entries read as "".
std::optional<PluginRecord> read_record(const XmlTree& tree, int n) {
    const std::string base = record_path(n);
    if (!tree.xml_child_count(base))
        return std::nullopt;
    auto field = [&](const char* name) {
        return tree.xml_get_value(base + "/" + name).value_or(std::string());
    };
    PluginRecord r;
    r.id = field("ID");
    r.name = field("Name");
    r.pic = field("Pic");
    r.version = field("Version");
    r.date = field("Date");
    const std::string list = base + "/FileList";
    const int files = tree.xml_child_count(list).value_or(0);
    for (int j = 1; j <= files; ++j)
        r.files.push_back(tree.xml_get_value(list + "/@" + std::to_string(j)).value_or(""));
    return r;
}

bool append_record(XmlTree& tree, const PluginRecord& record) {
    // Built apart and added whole: a package of twenty thousand files would otherwise look its
    // file list up by path once per file.
    auto child = [](const char* name, const std::string& text) {
        XmlElement e;
        e.name = name;
        e.text = text;
        return e;
    };
    XmlElement package;
    package.name = "Package";
    package.children = {child("ID", record.id),     child("Name", record.name),
                        child("Pic", record.pic),   child("Version", record.version),
                        child("Date", record.date), child("FileList", "")};
    // The file entries go under FileList, the last child. The reference stays valid because
    // package.children is not changed after this.
    std::vector<XmlElement>& list = package.children.back().children;
    list.reserve(record.files.size());
    for (const std::string& f : record.files)
        list.push_back(child("File", f));
    return tree.xml_add_element(kRegistryRoot, std::move(package));
}

// Returns nullopt when the file cannot be read or still parses. Otherwise it keeps the leading
// Package blocks that read as records, moves the damaged file aside, writes the rebuilt registry
// in its place and returns the backup's bare file name.
std::optional<std::string> salvage_damaged_registry(std::string_view file) {
    std::optional<std::string> bytes = fs::read_file(file, fs::FileKind::PluginList);
    if (!bytes)
        return std::nullopt;
    XmlTree probe;
    if (probe.xml_load_bytes(*bytes))
        return std::nullopt;

    // Complete records in order, up to the first that does not read: what follows the damage
    // cannot be trusted to be what it seems.
    XmlTree rebuilt;
    rebuilt.xml_new(kRegistryRoot);
    const std::string open_tag = "<Package>", close_tag = "</Package>";
    size_t at = 0;
    while (true) {
        // Blocks are found by text search, from each "<Package>" to the next "</Package>". Each
        // block is parsed on its own, so a broken block stops the loop without touching the
        // records already rebuilt.
        const size_t begin = bytes->find(open_tag, at);
        if (begin == std::string::npos)
            break;
        const size_t end = bytes->find(close_tag, begin);
        if (end == std::string::npos)
            break;
        at = end + close_tag.size();
        XmlTree one;
        // The block is wrapped in a declaration and a root of its own, which makes it record 1 of
        // a one-record tree for read_record.
        const std::string doc = "<?xml version=\"1.0\" encoding=\"gb18030\"?><ModList>" +
                                bytes->substr(begin, at - begin) + "</ModList>";
        std::optional<PluginRecord> record;
        if (one.xml_load_bytes(doc))
            record = read_record(one, 1);
        if (!record)
            break;
        append_record(rebuilt, *record);
    }

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = std::string(file) + ".damaged-" + stamp;
    std::string kept = base;
    for (int n = 2; fs::stat(kept) && n < 1000; ++n)
        kept = base + "-" + std::to_string(n);
    // The damaged file is moved aside before the rebuilt one is saved, so a failed rename leaves
    // it untouched. The save's result is not checked.
    if (fs::stat(kept) || !fs::rename(file, kept))
        return std::nullopt;
    save_xml_file(rebuilt, file);
    const size_t cut = kept.find_last_of("\\/");
    return cut == std::string::npos ? kept : kept.substr(cut + 1);
}

// Uses a tree of its own, so the shared registry tree is left alone. A file that does not load
// gives the same empty list as one with no records.
std::vector<PluginRecord> load_plugin_records(std::string_view file) {
    XmlTree tree;
    if (!load_xml_file(tree, file))
        return {};
    std::vector<PluginRecord> out;
    const int count = record_count(tree);
    for (int n = 1; n <= count; ++n)
        if (std::optional<PluginRecord> r = read_record(tree, n))
            out.push_back(std::move(*r));
    return out;
}

}  // namespace xybox
