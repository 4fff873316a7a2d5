// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Packs a folder into a 7z or zip archive with libarchive. The result depends only on the
// folder's names and bytes: entries in byte order of their paths, one fixed time stamp, owner
// 0 and plain permissions, so two starts of the server publish identical archives.
#include <filesystem>
#include <string>

namespace xybox::server {

enum class ArchiveFormat { SevenZip, Zip };

// "7z" or "zip" (any case); false for anything else.
bool parse_archive_format(const std::string& text, ArchiveFormat& out);
const char* archive_extension(ArchiveFormat format);

// Packs every regular file and folder under `folder` (paths relative to it, "/" separated);
// links and special files are left out. On failure `error` says why and no archive is left.
bool pack_folder(const std::filesystem::path& folder, const std::filesystem::path& archive,
                 ArchiveFormat format, std::string& error);

}  // namespace xybox::server
