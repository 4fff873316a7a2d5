// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/archive/archive_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unarr.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/host_tree.h"
#include "util/codepage.h"
#include "util/crash_point.h"

namespace xybox {
namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// libarchive converts entry names (UTF-16 in 7z, CP936 or UTF-8 in zip) into the charset of the
// calling thread's locale. The box keeps names in UTF-8 whatever the process locale is, so the
// extracting thread runs under a UTF-8 locale for the duration; uselocale is per thread and
// leaves the rest of the program alone.
class Utf8LocaleScope {
  public:
    Utf8LocaleScope() {
        static locale_t utf8 = [] {
            for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
                if (locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t{}))
                    return l;
            }
            return locale_t{};
        }();
        if (utf8 != locale_t{})
            previous_ = uselocale(utf8);
    }
    ~Utf8LocaleScope() {
        if (previous_ != locale_t{})
            uselocale(previous_);
    }
    Utf8LocaleScope(const Utf8LocaleScope&) = delete;
    Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

  private:
    locale_t previous_{};
};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The folder components of an entry name, or nullopt when the name must be refused: absolute
// (leading separator or a drive), a ".." component, or a ":" anywhere (a drive or an alternate
// stream on the game's own system). "." and empty components are dropped.
std::optional<std::vector<std::string>> entry_components(std::string_view name) {
    if (name.empty() || is_separator(name[0]))
        return std::nullopt;
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= name.size()) {
        size_t end = i;
        while (end < name.size() && !is_separator(name[end]))
            ++end;
        std::string_view c = name.substr(i, end - i);
        i = end + 1;
        if (c.empty() || c == ".")
            continue;
        if (c == ".." || c.find(':') != std::string_view::npos)
            return std::nullopt;
        // No file name on the game's system holds a control character; one here is a trick.
        for (char ch : c)
            if (static_cast<unsigned char>(ch) < 0x20)
                return std::nullopt;
        out.emplace_back(c);
    }
    return out;
}

// Writes below one destination folder through folder handles only (openat/mkdirat with
// O_NOFOLLOW), so no link on disk is ever followed and no entry can land outside. Names are
// matched ignoring ASCII case as the game's file system does: an existing "Res_Mods" takes the
// files of an entry "res_mods\...".
using Destination = host::Tree;

bool all_selected(const ExtractionRequest& r) {
    if (r.names.empty())
        return true;
    for (const std::string& n : r.names)
        if (n == "*.*" || n == "*")
            return true;
    return false;
}

bool selected(const ExtractionRequest& r, const std::vector<std::string>& comps) {
    if (all_selected(r))
        return true;
    std::string joined;
    for (const std::string& c : comps)
        joined += (joined.empty() ? "" : "\\") + c;
    for (const std::string& pattern : r.names) {
        if (fs::wildcard_match(pattern, joined))
            return true;
        if (r.recursive && fs::wildcard_match(pattern, comps.back()))
            return true;
    }
    return false;
}

// Code page 437, the high half: libunarr gives zip names without the UTF-8 flag (and RAR names
// without the unicode flag) decoded as this DOS code page; the table maps them back to the
// bytes the archive holds.
constexpr std::array<char32_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The archive's bytes of a name libunarr decoded as code page 437, or nullopt when a character
// has no place in it.
std::optional<std::string> cp437_bytes(std::string_view utf8) {
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        size_t len;
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F;
            len = 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F;
            len = 3;
        } else {
            return std::nullopt;  // nothing in the table lies beyond three bytes
        }
        if (i + len > utf8.size())
            return std::nullopt;
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(utf8[i + k]);
            if ((b & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        i += len;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        const auto* found = std::find(kCp437High.begin(), kCp437High.end(), cp);
        if (found == kCp437High.end())
            return std::nullopt;
        out += static_cast<char>(0x80 + (found - kCp437High.begin()));
    }
    return out;
}

// Code page 936 bytes to UTF-8, or nullopt when they are not code page 936 (the conversion
// does not give them back), as libarchive refuses a name it cannot convert.
std::optional<std::string> cp936_name(std::string_view bytes) {
    std::string utf8 = codepage::cp936_to_utf8(bytes);
    if (codepage::utf8_to_cp936(utf8) != bytes)
        return std::nullopt;
    return utf8;
}

std::uint32_t le16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}
std::uint32_t le32(const unsigned char* p) {
    return le16(p) | le16(p + 2) << 16;
}

// The name libarchive gives the zip method it cannot read: "Unsupported ZIP compression method
// (9: deflation-64-bit)" gives "deflation-64-bit".
std::optional<std::string> zip_unsupported_method(std::string_view error) {
    constexpr std::string_view kPrefix = "Unsupported ZIP compression method (";
    const size_t at = error.find(kPrefix);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = error.substr(at + kPrefix.size());
    rest = rest.substr(0, rest.find(')'));
    const size_t colon = rest.find(": ");
    return std::string(colon == std::string_view::npos ? rest : rest.substr(colon + 2));
}

struct UnarrStreamClose {
    void operator()(ar_stream* s) const { ar_close(s); }
};
struct UnarrArchiveClose {
    void operator()(ar_archive* a) const { ar_close_archive(a); }
};

// Reading an entry's data failed in the decoder (not in the destination): the decoder's pass
// says why, with what it knows of the archive.
constexpr int kDataFailed = 100;

enum class EntryKind { File, Folder, Refused };

struct Entry {
    const char* name = nullptr;  // UTF-8; null when the archive's name could not be converted
    EntryKind kind = EntryKind::File;
    std::uint64_t size = 0;  // 0 when the archive does not say
};

// Gives an entry's data piece by piece: the number of bytes put into the buffer, 0 at the end,
// -1 when the decoder failed.
using DataReader = std::function<std::int64_t(char* buffer, size_t capacity)>;

enum class SecondDecoder { None, Zip, Rar };

class Extraction {
  public:
    explicit Extraction(const ExtractionRequest& r) : r_(r), dest_(false) {}

    int run() {
        Utf8LocaleScope locale;
        // A host path is taken as it is: program paths never start with '/'.
        archive_host_ = !r_.archive_path.empty() && r_.archive_path[0] == '/'
                            ? r_.archive_path
                            : fs::to_host(r_.archive_path);
        std::string dest_host = fs::to_host(r_.destination);
        if (archive_host_.empty())
            return fail(ExtractFailure::NotArchive);
        if (dest_host.empty() || !dest_.open(dest_host))
            return fail(ExtractFailure::Write);

        const size_t listed = r_.written_files ? r_.written_files->size() : 0;
        SecondDecoder second = SecondDecoder::None;
        int result = libarchive_pass(second);
        if (result == kExtractOk || second == SecondDecoder::None)
            return result;

        // The second pass stands as if it were the only one.
        if (r_.written_files)
            r_.written_files->resize(listed);
        entries_ = 0;
        bytes_ = 0;
        report.second_decoder_used = true;
        report.failure = ExtractFailure::None;
        return unarr_pass(second);
    }

    ExtractReport report;

  private:
    int fail(ExtractFailure why) {
        if (report.failure == ExtractFailure::None)
            report.failure = why;
        return kExtractError;
    }

    void note_library_error(std::string_view what) {
        if (!report.library_error.empty())
            report.library_error += "; ";
        report.library_error += what;
    }

    // ---- the first decoder: libarchive ----

    int libarchive_pass(SecondDecoder& second) {
        ArchivePtr a(archive_read_new());
        if (!a)
            return fail(ExtractFailure::Damaged);
        archive_read_support_format_all(a.get());
        archive_read_support_filter_all(a.get());
        // Zip names without the UTF-8 flag come from Chinese Windows: code page 936.
        archive_read_set_options(a.get(), "zip:hdrcharset=CP936");
        if (!r_.password.empty())
            archive_read_add_passphrase(a.get(), r_.password.c_str());
        if (archive_read_open_filename(a.get(), archive_host_.c_str(), 64 * 1024) != ARCHIVE_OK) {
            note_libarchive_error(a.get());
            return fail(ExtractFailure::NotArchive);
        }

        while (true) {
            archive_entry* entry = nullptr;
            int rc = archive_read_next_header(a.get(), &entry);
            if (rc == ARCHIVE_EOF)
                return kExtractOk;
            if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
                return libarchive_failed(a.get(), second);
            if (archive_entry_is_encrypted(entry) && r_.password.empty()) {
                note_libarchive_error(a.get());
                return fail(ExtractFailure::Encrypted);
            }
            int result = libarchive_entry(a.get(), entry);
            if (result == kDataFailed) {
                if (archive_entry_is_encrypted(entry))
                    return fail(ExtractFailure::Encrypted);
                return libarchive_failed(a.get(), second);
            }
            if (result != kExtractOk)
                return result;
        }
    }

    void note_libarchive_error(archive* a) {
        const char* text = archive_error_string(a);
        note_library_error(text ? text : "libarchive failed without a message");
    }

    // libarchive stopped on the archive itself: says why, and whether libunarr should try.
    int libarchive_failed(archive* a, SecondDecoder& second) {
        note_libarchive_error(a);
        const int format = archive_format(a);
        if (archive_read_has_encrypted_entries(a) > 0)
            return fail(ExtractFailure::Encrypted);
        const std::string_view text = report.library_error;
        if ((format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP) {
            if (std::optional<std::string> method = zip_unsupported_method(text)) {
                report.method = *method;
                second = SecondDecoder::Zip;
                return fail(ExtractFailure::UnsupportedMethod);
            }
        } else if (format == ARCHIVE_FORMAT_RAR) {
            second = SecondDecoder::Rar;  // RAR4 only: RAR5 has a format of its own
        } else if (text.find("nsupported") != std::string_view::npos) {
            const char* name = archive_format_name(a);
            report.method = std::string(name ? name : "archive") + ": " + std::string(text);
            return fail(ExtractFailure::UnsupportedMethod);
        }
        return fail(format == 0 ? ExtractFailure::NotArchive : ExtractFailure::Damaged);
    }

    int libarchive_entry(archive* a, archive_entry* entry) {
        const mode_t type = archive_entry_filetype(entry);
        Entry e;
        e.name = archive_entry_pathname(entry);
        if (type == AE_IFDIR)
            e.kind = EntryKind::Folder;
        else if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
            e.kind = EntryKind::Refused;  // links, devices, fifos, sockets are never written
        e.size = archive_entry_size_is_set(entry)
                     ? static_cast<std::uint64_t>(archive_entry_size(entry))
                     : 0;
        return one_entry(e, [a](char* buffer, size_t capacity) -> std::int64_t {
            la_ssize_t n = archive_read_data(a, buffer, capacity);
            return n < 0 ? -1 : static_cast<std::int64_t>(n);
        });
    }

    // ---- the second decoder: libunarr ----

    int unarr_pass(SecondDecoder which) {
        // Entry headers are read from a descriptor of our own: libunarr's stream must not be
        // moved between an entry's parse and its data.
        Fd raw(::open(archive_host_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!raw.ok()) {
            note_library_error(std::string("libunarr: cannot open the archive: ") +
                               std::strerror(errno));
            return fail(ExtractFailure::NotArchive);
        }
        std::unique_ptr<ar_stream, UnarrStreamClose> stream(ar_open_file(archive_host_.c_str()));
        if (!stream) {
            note_library_error("libunarr: cannot open the archive");
            return fail(ExtractFailure::NotArchive);
        }
        std::unique_ptr<ar_archive, UnarrArchiveClose> ar(
            which == SecondDecoder::Zip ? ar_open_zip_archive(stream.get(), false)
                                        : ar_open_rar_archive(stream.get()));
        if (!ar) {
            note_library_error("libunarr: not an archive it reads");
            return fail(ExtractFailure::Damaged);
        }
        while (true) {
            if (!ar_parse_entry(ar.get())) {
                if (ar_at_eof(ar.get()))
                    return kExtractOk;
                note_library_error("libunarr: cannot read the next entry's header");
                return fail(ExtractFailure::Damaged);
            }
            std::optional<UnarrEntry> header = which == SecondDecoder::Zip
                                                   ? zip_header(raw.get(), ar.get())
                                                   : rar_header(raw.get(), ar.get());
            if (!header) {
                note_library_error("libunarr: an entry's header is not where it says");
                return fail(ExtractFailure::Damaged);
            }
            if (header->encrypted)
                return fail(ExtractFailure::Encrypted);
            int result = unarr_entry(ar.get(), *header);
            if (result == kDataFailed) {
                const char* name = ar_entry_get_name(ar.get());
                note_library_error(std::string("libunarr: cannot decode ") +
                                   (name ? name : "an entry"));
                if (header->unknown_method) {
                    if (report.method.empty())
                        report.method = "method " + std::to_string(header->method);
                    return fail(ExtractFailure::UnsupportedMethod);
                }
                return fail(ExtractFailure::Damaged);
            }
            if (result != kExtractOk)
                return result;
        }
    }

    struct UnarrEntry {
        bool encrypted = false;
        bool link_or_special = false;
        bool folder = false;
        bool utf8_name = false;  // else the name's bytes are code page 936
        bool unknown_method = false;
        std::uint32_t method = 0;
    };

    static bool read_at(int fd, std::int64_t offset, unsigned char* out, size_t size) {
        if (offset < 0)
            return false;
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // A Unix mode of a host that keeps one: anything but a file or a folder is refused.
    static bool special_mode(std::uint32_t mode) {
        const std::uint32_t type = mode & S_IFMT;
        return type != 0 && type != S_IFREG && type != S_IFDIR;
    }

    // libunarr's offset of a zip entry is its central directory header.
    static std::optional<UnarrEntry> zip_header(int fd, ar_archive* ar) {
        unsigned char h[46];
        if (!read_at(fd, ar_entry_get_offset(ar), h, sizeof h) || le32(h) != 0x02014b50)
            return std::nullopt;
        const std::uint32_t flags = le16(h + 8);
        const unsigned host = h[5];
        const std::uint32_t attributes = le32(h + 38);
        UnarrEntry e;
        e.encrypted = (flags & 0x0001) != 0;
        e.utf8_name = (flags & 0x0800) != 0;
        e.link_or_special = host == 3 && special_mode(attributes >> 16);
        e.method = le16(h + 10);
        // What libunarr decodes: stored, deflate, Deflate64, bzip2, LZMA, PPMd.
        e.unknown_method = e.method != 0 && e.method != 8 && e.method != 9 && e.method != 12 &&
                           e.method != 14 && e.method != 98;
        return e;
    }

    // For RAR4, the offset is the file header's: type 0x74, flags, then host system and
    // attributes at fixed places.
    static std::optional<UnarrEntry> rar_header(int fd, ar_archive* ar) {
        unsigned char h[32];
        if (!read_at(fd, ar_entry_get_offset(ar), h, sizeof h) || h[2] != 0x74)
            return std::nullopt;
        const std::uint32_t flags = le16(h + 3);
        const unsigned host = h[15];
        const std::uint32_t attributes = le32(h + 28);
        UnarrEntry e;
        e.encrypted = (flags & 0x0004) != 0;
        e.utf8_name = (flags & 0x0200) != 0;
        e.folder = (flags & 0x00E0) == 0x00E0;  // the dictionary bits all set mark a folder
        e.link_or_special = host == 3 && special_mode(attributes);
        return e;
    }

    int unarr_entry(ar_archive* ar, const UnarrEntry& header) {
        std::optional<std::string> name;
        if (const char* decoded = ar_entry_get_name(ar)) {
            if (header.utf8_name) {
                if (codepage::sanitize_utf8(decoded) == decoded)
                    name = decoded;
            } else if (std::optional<std::string> bytes = cp437_bytes(decoded)) {
                name = cp936_name(*bytes);
            }
        }
        Entry e;
        e.name = name ? name->c_str() : nullptr;
        e.kind = header.link_or_special ? EntryKind::Refused
                 : header.folder        ? EntryKind::Folder
                                        : EntryKind::File;
        e.size = ar_entry_get_size(ar);
        std::uint64_t left = e.size;
        return one_entry(e, [ar, &left](char* buffer, size_t capacity) -> std::int64_t {
            // libunarr wants exactly the entry's size read, and checks its CRC on the last piece.
            const size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, capacity));
            if (n == 0)
                return 0;
            if (!ar_entry_uncompress(ar, buffer, n))
                return -1;
            left -= n;
            return static_cast<std::int64_t>(n);
        });
    }

    // ---- writing, the same for both decoders ----

    int one_entry(const Entry& e, const DataReader& read) {
        if (e.name == nullptr)
            return fail(ExtractFailure::RefusedEntry);  // a name that could not be converted
        std::optional<std::vector<std::string>> comps = entry_components(e.name);
        if (!comps || e.kind == EntryKind::Refused)
            return fail(ExtractFailure::RefusedEntry);

        const bool is_dir = e.kind == EntryKind::Folder;
        if (comps->empty())
            return is_dir ? kExtractOk : fail(ExtractFailure::RefusedEntry);

        if (++entries_ > r_.limits.max_entries || comps->size() > r_.limits.max_depth)
            return fail(ExtractFailure::Limits);

        if (is_dir) {
            if (!r_.full_paths || !all_selected(r_))
                return kExtractOk;
            return dest_.folder(*comps, comps->size(), true) >= 0 ? kExtractOk
                                                                  : write_failed(*comps, errno);
        }
        if (!selected(r_, *comps))
            return kExtractOk;
        if (!r_.full_paths)
            comps->erase(comps->begin(), comps->end() - 1);

        const size_t parent = comps->size() - 1;
        int dir = dest_.folder(*comps, parent, true, r_.written_files ? &folder_on_disk_ : nullptr);
        if (dir < 0)
            return write_failed(*comps, errno);
        const std::string name = dest_.resolve_in(dir, *comps, parent, comps->back());

        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode))
                return fail(ExtractFailure::Write);
            if (r_.overwrite_mode == 2)
                return kExtractOk;
            // The old entry goes first (a link as a link), so the new file never writes through
            // a link or into a file hard-linked from elsewhere.
            if (::unlinkat(dir, name.c_str(), 0) != 0)
                return write_failed(*comps, errno);
        }
        crash_point();
        Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666));
        if (!out.ok())
            return write_failed(*comps, errno);
        dest_.remember_in(*comps, parent, name);

        int result = write_data(read, e.size, out.get(), *comps);
        // A full disk may only show when the file is closed.
        if (::close(out.release()) != 0 && result == kExtractOk)
            result = write_failed(*comps, errno);
        if (result != kExtractOk)
            ::unlinkat(dir, name.c_str(), 0);
        else if (r_.written_files)
            note_written(name);
        return result;
    }

    // One allocation per file: twenty thousand of them add up.
    void note_written(const std::string& name) {
        std::string path;
        path.reserve(folder_on_disk_.size() + 1 + name.size());
        if (!folder_on_disk_.empty()) {
            path += folder_on_disk_;
            path += '\\';
        }
        path += name;
        r_.written_files->push_back(std::move(path));
    }

    int write_data(const DataReader& read, std::uint64_t size, int out,
                   const std::vector<std::string>& comps) {
        std::uint64_t written = 0;
        if (!notify(kArchiveBegin, 0, size))
            return kExtractAborted;
        std::array<char, 64 * 1024> buffer;
        while (true) {
            const std::int64_t n = read(buffer.data(), buffer.size());
            if (n < 0)
                return kDataFailed;
            if (n == 0)
                return kExtractOk;
            bytes_ += static_cast<std::uint64_t>(n);
            if (bytes_ > r_.limits.max_bytes)
                return fail(ExtractFailure::Limits);
            if (!write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n))))
                return write_failed(comps, errno);
            written += static_cast<std::uint64_t>(n);
            if (!notify(kArchiveProgress, written, size))
                return kExtractAborted;
        }
    }

    // The destination refused a write (no space, no permission, an I/O error): the caller tells
    // the user that differently from a damaged archive.
    int write_failed(const std::vector<std::string>& comps, int error) {
        if (r_.write_error) {
            std::string path = r_.destination;
            for (const std::string& c : comps)
                path += "\\" + c;
            *r_.write_error = path + "：" + std::strerror(error);
        }
        return fail(ExtractFailure::Write);
    }

    bool notify(int state, std::uint64_t written, std::uint64_t size) {
        return !r_.progress || r_.progress(state, written, size);
    }

    const ExtractionRequest& r_;
    std::string archive_host_;
    Destination dest_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
    std::string folder_on_disk_;  // of the entry being written, when written files are listed
};

}  // namespace

int progress_percent(std::uint64_t written, std::uint64_t size) {
    if (size == 0)
        return 100;
    double percent = static_cast<double>(written) / static_cast<double>(size) * 100.0;
    if (percent > 100.0)
        percent = 100.0;
    return static_cast<int>(percent);
}

int archive_command(const ExtractionRequest& request) {
    Extraction extraction(request);
    int result = extraction.run();
    if (request.report)
        *request.report = std::move(extraction.report);
    if (request.progress)
        request.progress(kArchiveEnd, 0, 0);
    return result;
}

}  // namespace xybox
