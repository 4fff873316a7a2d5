// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The settings accessor: reads and writes Windows private-profile INI files ("[section]" lines,
// "key=value" lines) kept in code page 936 on disk. Texts in and out are UTF-8; file names are
// program paths.
#include <string>
#include <string_view>

namespace xybox {

class IniFile {
  public:
    // The value of `key` in `section` (both matched ignoring case; the first of duplicates wins),
    // trimmed of blanks and of one pair of surrounding quotes; `default_value` without its
    // trailing blanks when the file, section or key is missing. At most buffer_size - 1 bytes of
    // the code-page-936 text are returned; a buffer size of 0 or less means 32767.
    std::string read_string(std::string_view file, std::string_view section, std::string_view key,
                            std::string_view default_value, int buffer_size) const;

    // read_string for a value that names a path or an address: "" when it holds a control
    // character, refused whole, since a NUL would end the text for one check while the whole text
    // is used afterwards.
    std::string read_path(std::string_view file, std::string_view section,
                          std::string_view key) const;

    // Sets `key` in `section`, creating the file, the section or the key as needed; every other
    // line is kept as it was. The file is replaced atomically. False when it cannot be written,
    // or when a name or the value would break the line format (line breaks, "=" in a key, "]" in
    // a section name, an empty name).
    bool write_string(std::string_view file, std::string_view section, std::string_view key,
                      std::string_view value) const;
};

}  // namespace xybox
