// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// File and folder helpers shared by installing, uninstalling, clearing and tweaking. All paths are
// Windows-form program paths (see platform/fs.h). None of them shows a message; results are plain.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/xml_tree.h"
#include "platform/fs.h"

namespace xybox {

bool directory_exists(std::string_view path);
// True for an existing entry that is not a folder; wildcards in the last component match as the
// Windows first-match enumeration would (the first match decides).
bool file_exists(std::string_view path);
// Creates every missing folder of the chain ("/" counts as "\"); returns directory_exists after.
bool create_directory_chain(std::string_view path);

// Files (not folders) of `folder` matching the "|"-separated wildcard patterns; optionally with
// the folder prefix and recursive (files of a folder first, then each sub-folder depth first).
// `pump` runs after every entry and every sub-folder so a long search keeps the window alive;
// when empty, the installed ui port's process_events is used.
std::vector<std::string> find_files(std::string_view folder, std::string_view patterns,
                                    bool full_path, bool recursive,
                                    const std::function<void()>& pump = {});

// Merges the contents of `source` into `destination`, creating folders and overwriting files.
void copy_folder(std::string_view source, std::string_view destination);

// Deletes a folder tree; refuses a path beginning with "\" (and so the empty path). Never follows
// a symbolic link. True when the folder itself was removed.
bool delete_tree(std::string_view folder);

// Discards any document `tree` holds and reads the XML file (ModList.xml unless told otherwise:
// the kind sets how large a file is read at all); false (no document held) when it cannot be
// read or parsed.
bool load_xml_file(XmlTree& tree, std::string_view file_path,
                   fs::FileKind kind = fs::FileKind::PluginList);
// Writes the document atomically (temp file, then rename); the declaration names `encoding`,
// "gb18030" when empty. False when there is no document or the file cannot be written.
bool save_xml_file(const XmlTree& tree, std::string_view file_path, std::string_view encoding = {});

// Opens a file, folder or address with the desktop shell; show mode 0 normal, 1 hidden,
// 2 minimised, 3 maximised. False only when the file was not found.
bool shell_open_file(std::string_view file, std::string_view parameters, int show_mode);

}  // namespace xybox
