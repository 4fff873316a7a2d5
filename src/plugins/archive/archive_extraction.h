// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The unpacker: plugin packages and effect packs unpacked into a folder with libarchive (7z, zip
// and whatever else it reads), with the archiver contract the rest of the box relies on: progress
// notifications (state 0 begins a file, 1 in progress, 2 the end, reported exactly once,
// synchronously on the calling thread before the call returns) and a result of 0 success, 1 error,
// 2 aborted.
//
// libarchive is the first decoder because it is the fast one, but the one Debian 12 ships cannot
// read two kinds of archive that players do bring: zip entries packed with Deflate64 (what
// Windows' own zipper and 7-Zip pick for large files) and RAR4 archives whose blocks switch
// between PPMd and LZSS (it stops with a CRC error). libunarr reads both, so it is the second
// decoder: when libarchive gives up on a zip with an unsupported compression method, or fails
// anywhere while reading a RAR4 archive, the whole extraction runs again with libunarr into the
// same destination. Files of the first pass are overwritten, the list of written files is the
// second pass's alone, and the end is still reported once. Everything below (refusals, caps, the
// names' code page) holds for both decoders; libunarr tells nothing but names and sizes, so the
// unpacker reads each entry's type, flags and host system from the archive's own headers.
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

namespace xybox {

enum ExtractResult : int { kExtractOk = 0, kExtractError = 1, kExtractAborted = 2 };

enum ArchiveState : int { kArchiveBegin = 0, kArchiveProgress = 1, kArchiveEnd = 2 };

// One notification: `written` of `size` bytes of the file being written (both 0 for state 2).
// Returning false aborts the extraction (result 2).
using ArchiveProgress = std::function<bool(int state, std::uint64_t written, std::uint64_t size)>;

// Why an extraction failed, for a message that helps the player more than "failed".
enum class ExtractFailure {
    None,               // success, or aborted by the display
    NotArchive,         // not an archive any decoder recognises (a text file named .7z)
    Encrypted,          // an entry or the whole archive is encrypted
    UnsupportedMethod,  // packed with a method neither decoder reads
    Damaged,            // the archive is cut short or its data is corrupt (a CRC error)
    RefusedEntry,       // a name or entry type the unpacker never writes (links, "..", ...)
    Write,              // the destination refused a write (see write_error)
    Limits,             // more entries, bytes or folder depth than the caps allow
};

struct ExtractReport {
    ExtractFailure failure = ExtractFailure::None;
    // For UnsupportedMethod: the method's name as the decoder gave it ("deflation-64-bit").
    std::string method;
    // The decoders' own words: libarchive's error text, and what failed in libunarr when it ran.
    std::string library_error;
    bool second_decoder_used = false;
};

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
    // Program path, or a host path (starting with '/', which no program path does) for an
    // archive the player brings from anywhere on the host.
    std::string archive_path;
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
    // When set, receives why the extraction failed (ExtractFailure::None when it did not).
    ExtractReport* report = nullptr;
};

// Runs one extraction. State 2 is reported once whatever the outcome (also when the archive
// could not be opened), so a display can always close.
int archive_command(const ExtractionRequest& request);

// Percent of a file for the display: written / size × 100 truncated; a file of size 0 counts
// as complete (100).
int progress_percent(std::uint64_t written, std::uint64_t size);

}  // namespace xybox
