// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Unpacking shown in the progress window: "正在解压文件：N%" while the unpacker
// (archive_extraction.h) writes, the box's closing stopping it.
#include <string>
#include <vector>

#include "plugins/archive/archive_extraction.h"
#include "util/outcome.h"

namespace xybox {

// Runs one extraction of `archive_path` into `destination` (which must exist) and shows its
// percentage; the caller has opened the progress window. `write_error` and `written_files` as in
// ExtractionRequest (may be null). Gives the unpacker's result: kExtractOk, kExtractError, or
// kExtractAborted when the box is closing; `report` (may be null) says why one failed. A
// `cancellable` extraction keeps the progress window's cancel button enabled and stops, aborted, at
// the next report after request_unpack_cancel.
int unpack_with_display(const std::string& archive_path, const std::string& destination,
                        std::string* write_error, std::vector<std::string>* written_files,
                        bool cancellable = false, ExtractReport* report = nullptr);

// Asks the cancellable extraction that runs (if any) to stop; forgotten when the next one starts.
void request_unpack_cancel();
// Whether the last cancellable extraction was asked to stop.
bool unpack_cancel_requested();

// Unpacks a data file (the tools page's packs) into `destination`, made when missing, with the
// progress window open meanwhile; nothing is said to the user. Done; cancelled when the box is
// closing; failed with FolderUnwritable when the folder cannot be made, Disk when a write was
// refused (the path and the system's reason as the system error), BadLayout when the archive
// could not be read or holds an entry the unpacker refuses.
Outcome unpack_data_file(const std::string& archive_path, const std::string& destination);

}  // namespace xybox
