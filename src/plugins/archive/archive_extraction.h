// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Unpacking plugin packages and effect packs with libarchive (7z, zip and whatever else it
// reads), with the archiver contract the rest of the box relies on: progress notifications
// (state 0 begins a file, 1 in progress, 2 the end, reported exactly once, synchronously on the
// calling thread before the call returns) and a result of 0 success, 1 error, 2 aborted.
//
// Unpacking is confined to the destination: an entry whose name is absolute (leading separator
// or drive), climbs with "..", or is anything but a regular file or a folder (symbolic or hard
// link, device, fifo, socket) ends the extraction with result 1. Nothing is ever written through
// a symbolic link found on disk, no owner or permission bits are restored, and the entries and
// bytes actually written are capped.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/outcome.h"

namespace xybox {

enum ExtractResult : int { kExtractOk = 0, kExtractError = 1, kExtractAborted = 2 };

enum ArchiveState : int { kArchiveBegin = 0, kArchiveProgress = 1, kArchiveEnd = 2 };

// One notification: `written` of `size` bytes of the file being written (both 0 for state 2).
// Returning false aborts the extraction (result 2).
using ArchiveProgress = std::function<bool(int state, std::uint64_t written, std::uint64_t size)>;

struct ExtractLimits {
    std::uint64_t max_entries = 200'000;
    std::uint64_t max_bytes = std::uint64_t{8} << 30;  // 8 GiB
    // Components of one entry's name (its folders and itself). No game path comes near it, and
    // the folder walks of install and uninstall go no deeper.
    std::uint64_t max_depth = 64;
};

// The fields of an extraction request. Overwrite modes: 1 overwrites existing files, 2 keeps
// them; the other modes of the old archiver (3 to 5) overwrite like 1.
struct ExtractionRequest {
    std::string archive_path;        // program path
    std::string password;            // "" for none
    std::vector<std::string> names;  // wildcard patterns; empty means every entry ("*.*")
    bool recursive = true;           // a pattern matches the file name in every folder
    bool full_paths = true;          // keep the folder structure ("x"); off puts files flat ("e")
    std::string destination;         // program path of the folder; created when missing
    ArchiveProgress progress;        // may be empty
    int overwrite_mode = 1;
    ExtractLimits limits;
    // When set, a write the destination refused (no space, no permission, an I/O error) is
    // described here as the path, "：" and the system's error text.
    std::string* write_error = nullptr;
    // When set, receives the path of every file written, relative to the destination, as the
    // names stand on disk, joined by backslashes; in the archive's order, a file written twice
    // listed twice. Lets an install record its files without reading the folder back.
    std::vector<std::string>* written_files = nullptr;
};

// Runs one extraction. State 2 is reported once whatever the outcome (also when the archive
// could not be opened), so a display can always close.
int archive_command(const ExtractionRequest& request);

// Percent of a file for the display: written / size × 100 truncated; a file of size 0 counts
// as complete (100).
int progress_percent(std::uint64_t written, std::uint64_t size);

// The box's extraction step. Opens the progress window, unpacks `archive_path` and shows the
// percentage. With `install_after` (a downloaded plugin; `destination` is not used) it takes the
// game folder's lock, unpacks into a staging folder of its own and goes straight on to
// install_package, which tells the user; a failed unpacking says "解压失败，请重试！", or
// "安装失败，请重试！" when the disk refused a write, and another plugin operation in progress
// says "另一个插件操作正在进行，请稍后再试！". Without it the archive is unpacked into
// `destination` (required). The progress window is closed before returning in every case.
// Gives kExtractError also when the install after the unpacking did not end done.
int extract_archive(bool install_after, const std::string& archive_path,
                    const std::string& destination);

// The install_after path of extract_archive, giving how it ended: done, refused (busy, a folder
// that cannot be written, a bad layout), cancelled (the box closing mid-way) or failed, each with
// the message the user was shown. The caller has opened the progress window; it is closed.
Outcome install_downloaded_archive(const std::string& archive_path);

}  // namespace xybox
