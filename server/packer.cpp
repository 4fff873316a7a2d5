// SPDX-License-Identifier: GPL-3.0-or-later
#include "packer.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "text_util.h"

namespace xybox::server {
namespace fs = std::filesystem;
namespace {

// 2024-01-01 00:00:00 UTC: archives do not change with the checkout's file times.
constexpr time_t kFixedTime = 1704067200;

// Deleters that let unique_ptr free the libarchive writer and each entry on every return path,
// including the early failure returns.
struct ArchiveWriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// One entry to pack: name is its path relative to the packed folder in "/" form, and folder marks
// a directory, which gets a header but no data.
struct Item {
    std::string name;  // relative, "/" separated, UTF-8
    fs::path path;
    bool folder = false;
};

}  // namespace

// Trims and lowercases first, so " ZIP " gives Zip; on false, out is left as it was.
bool parse_archive_format(const std::string& text, ArchiveFormat& out) {
    std::string t = to_lower(trim(text));
    if (t == "7z") {
        out = ArchiveFormat::SevenZip;
        return true;
    }
    if (t == "zip") {
        out = ArchiveFormat::Zip;
        return true;
    }
    return false;
}

// Any value other than SevenZip gives "zip".
const char* archive_extension(ArchiveFormat format) {
    return format == ArchiveFormat::SevenZip ? "7z" : "zip";
}

bool pack_folder(const fs::path& folder, const fs::path& archive_path, ArchiveFormat format,
                 std::string& error) {
    std::error_code ec;
    std::vector<Item> items;
    // Listing errors land in ec and end the loop; the check after the loop turns them into the
    // error text.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
        // symlink_status looks at the link itself, not its target, so a link to a file or folder
        // is seen as a link and skipped.
        auto status = it->symlink_status(ec);
        if (ec)
            break;
        Item item;
        item.path = it->path();
        item.name = it->path().lexically_relative(folder).generic_string();
        // A link to a folder also has its recursion disabled, so nothing under it is listed.
        if (fs::is_directory(status)) {
            item.folder = true;
        } else if (!fs::is_regular_file(status)) {
            if (fs::is_symlink(status))
                it.disable_recursion_pending();
            continue;  // links and devices have no place in a game package
        }
        items.push_back(std::move(item));
    }
    if (ec) {
        error = "cannot list " + folder.string() + ": " + ec.message();
        return false;
    }
    // Directory listing order is unspecified, so names are sorted by byte value to make the entry
    // order repeatable; a folder "a" sorts before its contents "a/b" because a prefix compares
    // smaller.
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });

    std::unique_ptr<archive, ArchiveWriteDeleter> a(archive_write_new());
    int r = format == ArchiveFormat::SevenZip ? archive_write_set_format_7zip(a.get())
                                              : archive_write_set_format_zip(a.get());
    if (r == ARCHIVE_OK && format == ArchiveFormat::Zip) {
        r = archive_write_set_options(a.get(), "zip:compression=deflate");
    }
    if (r != ARCHIVE_OK ||
        archive_write_open_filename(a.get(), archive_path.c_str()) != ARCHIVE_OK) {
        error = std::string("cannot create archive: ") + archive_error_string(a.get());
        return false;
    }
    // Frees the writer before removing the file, so libarchive has closed it before it goes;
    // reusing ec drops any error from the removal.
    auto fail = [&](const std::string& what) {
        error = what;
        a.reset();
        fs::remove(archive_path, ec);
        return false;
    };

    // One 64 KiB buffer serves every file.
    std::vector<char> buffer(65536);
    for (const auto& item : items) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_pathname_utf8(entry.get(), item.name.c_str());
        // A fixed time, owner 0 and the fixed permissions below keep the archive's bytes dependent
        // only on names and contents.
        archive_entry_set_mtime(entry.get(), kFixedTime, 0);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        uintmax_t size = 0;
        if (item.folder) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
        } else {
            // The size goes into the header before any data is written, so it is taken here and
            // checked against what was read afterwards.
            size = fs::file_size(item.path, ec);
            if (ec)
                return fail("cannot read " + item.path.string());
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        }
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
            return fail(std::string("cannot add ") + item.name + ": " +
                        archive_error_string(a.get()));
        }
        if (item.folder)
            continue;
        std::ifstream in(item.path, std::ios::binary);
        if (!in)
            return fail("cannot read " + item.path.string());
        uintmax_t written = 0;
        // Reads until end of file; gcount gives the length of the last, shorter chunk, and a read
        // of zero bytes ends the loop.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            auto got = in.gcount();
            if (got <= 0)
                break;
            if (archive_write_data(a.get(), buffer.data(), static_cast<size_t>(got)) < 0) {
                return fail(std::string("cannot pack ") + item.name + ": " +
                            archive_error_string(a.get()));
            }
            written += static_cast<uintmax_t>(got);
        }
        // A file that grew or shrank between file_size and the read gives a different count: for
        // example, a header size of 100 with 120 bytes read fails here.
        if (written != size)
            return fail(item.path.string() + " changed while it was packed");
    }
    // Closing writes the archive's closing records; a failure here still removes the partial file
    // through fail.
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        return fail(std::string("cannot finish archive: ") + archive_error_string(a.get()));
    }
    return true;
}

}  // namespace xybox::server
