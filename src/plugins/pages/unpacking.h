// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Unpacking shown in the progress window: "正在解压文件：N%" while the unpacker
// (archive_extraction.h) writes, the box's closing stopping it.
#include <string>
#include <vector>

#include "util/outcome.h"

namespace xybox {

// Runs one extraction of `archive_path` into `destination` (which must exist) and shows its
// percentage; the caller has opened the progress window. `write_error` and `written_files` as in
// ExtractionRequest (may be null). Gives the unpacker's result: kExtractOk, kExtractError, or
// kExtractAborted when the box is closing.
int unpack_with_display(const std::string& archive_path, const std::string& destination,
                        std::string* write_error, std::vector<std::string>* written_files);

// Unpacks a data file (the tools page's packs) into `destination`, made when missing, with the
// progress window open meanwhile; nothing is said to the user. Done; cancelled when the box is
// closing; failed with FolderUnwritable when the folder cannot be made, Disk when a write was
// refused (the path and the system's reason as the system error), BadLayout when the archive
// could not be read or holds an entry the unpacker refuses.
Outcome unpack_data_file(const std::string& archive_path, const std::string& destination);

}  // namespace xybox
