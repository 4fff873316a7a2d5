// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box's INI files, the Windows private-profile format: "[section]" lines and "key=value"
// lines, kept in code page 936 (written as GB18030) on disk. A document holds the file's lines
// as bytes, so that every line the box does not change is written back exactly as it was read;
// lines are understood in UTF-8 because a GBK trail byte may look like "]" or "=". Names and
// values in and out are UTF-8, trimmed of blanks and tabs. Section names and keys are matched
// ignoring ASCII case unless told otherwise; keys are always. Files are read and written by the
// callers (config.ini by app/ini_file, sources.ini by plugins/plugin_sources).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xybox::ini {

// How a section's name is matched: as Windows does, or exactly (sources.ini's sections are
// plugin IDs, and two IDs that differ in letter case are two plugins).
enum class Names { IgnoreCase, Exact };

class Document {
  public:
    // The file's bytes as they stand on disk (a BOM an editor left is ignored).
    static Document parse(std::string_view bytes);

    // The value of `key` in the first section called `section`, the first of duplicate keys;
    // nullopt when the section or the key is missing.
    std::optional<std::string> value(std::string_view section, std::string_view key,
                                     Names names = Names::IgnoreCase) const;

    // Sets `key` in the first section called `section` (ignoring case), keeping the key as the
    // file spells it; a missing key goes after the section's last line that is not blank, a
    // missing section to the end after a blank line. False, with nothing changed, when a name or
    // the value would break the line format (line breaks, "=" in a key or a key beginning with
    // "[", "]" in a section name, an empty name).
    bool set(std::string_view section, std::string_view key, std::string_view value);

    // Takes out every section called `section` with its lines; true when there was one.
    bool remove_sections(std::string_view section, Names names);

    // Appends "[section]" and a "key=value" line per entry at the end, as they are given.
    void append_section(std::string_view section,
                        const std::vector<std::pair<std::string, std::string>>& entries);

    // The file's bytes: every line followed by CR LF.
    std::string bytes() const;

  private:
    struct Line {
        std::string raw;  // the bytes on disk, without the line break
        enum Type { Blank, Section, Entry } type = Blank;
        std::string name;   // section name or key, trimmed (UTF-8)
        std::string value;  // entry value, trimmed (UTF-8)
    };
    static Line parse_line(std::string raw, bool first);
    std::optional<size_t> find_section(std::string_view section, Names names) const;
    size_t section_end(size_t header) const;
    std::optional<size_t> find_key(size_t header, std::string_view key) const;

    std::vector<Line> lines_;
};

}  // namespace xybox::ini
