/*
 * Reads and builds the plugin registry: an XmlTree whose root kRegistryRoot holds the records as
 * child elements, each reached by the path "<root>/@n" with n counted from 1. open_registry fills
 * a tree from a file or starts a bare root. find_record, read_record and append_record work on
 * such a tree by that index, while load_plugin_records reads a file through a tree of its own.
 */
#include "plugins/plugin_registry.h"

#include "util/files.h"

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
        tree.xml_load(file);
    else
        tree.xml_new(kRegistryRoot);
    // Also covers a file that failed to load and one whose root is not "ModList".
    if (tree.xml_child_count(kRegistryRoot).value_or(0) == 0)
        tree.xml_new(kRegistryRoot);
}

int record_count(const XmlTree& tree) {
    return tree.xml_child_count(kRegistryRoot).value_or(0);
}

// Compares IDs byte for byte, starting at index 1. The first match wins over later duplicates, and
// 0 means none, since no record has index 0.
int find_record(const XmlTree& tree, std::string_view id) {
    const int count = record_count(tree);
    for (int n = 1; n <= count; ++n) {
        std::optional<std::string> v = tree.xml_get_value(record_path(n) + "/ID");
        if (v && *v == id)
            return n;
    }
    return 0;
}

// Returns nullopt only when xml_child_count gives no value for the record path; a record that
// exists but lacks a field gets "" for it.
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
    // A file entry that cannot be read is kept as "", so the list still has one entry per FileList
    // child, in order.
    const int files = tree.xml_child_count(list).value_or(0);
    for (int j = 1; j <= files; ++j)
        r.files.push_back(tree.xml_get_value(list + "/@" + std::to_string(j)).value_or(""));
    return r;
}

// The new Package's index is taken as the count after adding it: with 3 records, the fields go
// under "<root>/@4". Only the Package's own add is checked.
bool append_record(XmlTree& tree, const PluginRecord& record) {
    if (!tree.xml_add_child(kRegistryRoot, "Package", ""))
        return false;
    const std::string base = record_path(record_count(tree));
    tree.xml_add_child(base, "ID", record.id);
    tree.xml_add_child(base, "Name", record.name);
    tree.xml_add_child(base, "Pic", record.pic);
    tree.xml_add_child(base, "Version", record.version);
    tree.xml_add_child(base, "Date", record.date);
    tree.xml_add_child(base, "FileList", "");
    const std::string list = base + "/FileList";
    for (const std::string& f : record.files)
        tree.xml_add_child(list, "File", f);
    return true;
}

// Uses a tree of its own, so the shared tree is left alone. A file that does not load gives the
// same empty list as one with no records.
std::vector<PluginRecord> load_plugin_records(std::string_view file) {
    XmlTree tree;
    if (!tree.xml_load(file))
        return {};
    std::vector<PluginRecord> out;
    const int count = record_count(tree);
    for (int n = 1; n <= count; ++n)
        if (std::optional<PluginRecord> r = read_record(tree, n))
            out.push_back(std::move(*r));
    return out;
}

}  // namespace xybox
