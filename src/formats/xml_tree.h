// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box's XML document: the installed-plugin registry and the game's engine configuration are
// read and written through it. Elements are addressed by path texts:
//   - segments are separated by "/";
//   - the first segment is the root's name or "@1", otherwise the path addresses nothing;
//   - each further segment is "@N" (N >= 1, decimal digits: the N-th child element) or a name
//     (the first child with exactly that name);
//   - a segment that finds nothing makes the whole path address nothing.
//
// Reading decodes the file's bytes (UTF-8 when the declaration says so, GB18030 otherwise, which
// reads every code page 936 file as before)
// and the entities "&amp;" "&lt;" "&gt;" "&quot;" "&apos;" (and the misspelt "&quote;" that old
// files carry, and numeric references); the text of an element without children is kept exactly
// as it stands between its tags. Writing produces one fixed layout, byte for byte: the
// declaration, then every element on a new line (CR LF and one TAB per level), "<Name/>" for an
// element with neither text nor children, "<Name>text</Name>" for text only, and no line break
// after the root's end tag. Texts are written in GB18030 (code page 936 bytes for every character
// that code page has, so no name ever turns into "?") unless the declaration names UTF-8.
//
// Not thread-safe; the shared registry tree has its own lock (plugin_registry.h).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xybox {

struct XmlElement {
    std::string name;
    std::string text;
    bool cdata = false;  // text written inside a CDATA section
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<XmlElement> children;
};

class XmlTree {
  public:
    // Deepest nesting a loaded file may have; deeper files are refused.
    static constexpr int kMaxDepth = 256;

    void xml_new(std::string_view root_name);
    // Discards any document held and reads the bytes of a file; false (no document held) when
    // they do not parse.
    bool xml_load_bytes(std::string_view bytes);
    // The file's bytes, the declaration naming `encoding` ("gb18030" when empty; "" when no
    // document is held).
    std::string serialize(std::string_view encoding = {}) const;
    void xml_discard();
    bool has_document() const { return root_ != nullptr; }

    std::optional<int> xml_child_count(std::string_view path) const;
    std::optional<std::string> xml_get_value(std::string_view path) const;
    bool xml_add_child(std::string_view path, std::string_view name, std::string_view text);
    // Adds a whole element, built beforehand, as the last child of the addressed one.
    bool xml_add_element(std::string_view path, XmlElement element);
    // Removes the addressed element with everything under it (the root: the whole document).
    bool xml_remove(std::string_view path);
    bool xml_set_value(std::string_view path, std::string_view text);

    const XmlElement* root() const { return root_.get(); }

  private:
    XmlElement* find(std::string_view path, XmlElement** parent = nullptr,
                     size_t* index = nullptr) const;

    std::unique_ptr<XmlElement> root_;
};

// "&", "<", ">", '"' and "'" as entities.
std::string xml_escape(std::string_view text);
// The same, appended to `out`.
void append_escaped(std::string& out, std::string_view text);
// The five entities, "&quote;" and numeric references back to characters (UTF-8); anything else
// stays as written.
std::string xml_unescape(std::string_view text);

}  // namespace xybox
