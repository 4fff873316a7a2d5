// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/archive/archive_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/host_tree.h"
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

class Extraction {
  public:
    explicit Extraction(const ExtractionRequest& r) : r_(r), dest_(false) {}

    int run() {
        Utf8LocaleScope locale;
        std::string archive_host = fs::to_host(r_.archive_path);
        std::string dest_host = fs::to_host(r_.destination);
        if (archive_host.empty() || dest_host.empty() || !dest_.open(dest_host))
            return kExtractError;

        ArchivePtr a(archive_read_new());
        if (!a)
            return kExtractError;
        archive_read_support_format_all(a.get());
        archive_read_support_filter_all(a.get());
        // Zip names without the UTF-8 flag come from Chinese Windows: code page 936.
        archive_read_set_options(a.get(), "zip:hdrcharset=CP936");
        if (!r_.password.empty())
            archive_read_add_passphrase(a.get(), r_.password.c_str());
        if (archive_read_open_filename(a.get(), archive_host.c_str(), 64 * 1024) != ARCHIVE_OK)
            return kExtractError;

        while (true) {
            archive_entry* entry = nullptr;
            int rc = archive_read_next_header(a.get(), &entry);
            if (rc == ARCHIVE_EOF)
                return kExtractOk;
            if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
                return kExtractError;
            int result = one_entry(a.get(), entry);
            if (result != kExtractOk)
                return result;
        }
    }

  private:
    int one_entry(archive* a, archive_entry* entry) {
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr)
            return kExtractError;  // a name that could not be converted
        std::optional<std::vector<std::string>> comps = entry_components(raw);
        if (!comps)
            return kExtractError;

        const mode_t type = archive_entry_filetype(entry);
        const bool is_dir = type == AE_IFDIR;
        if (!is_dir && (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr))
            return kExtractError;  // links, devices, fifos, sockets are never written
        if (comps->empty())
            return is_dir ? kExtractOk : kExtractError;

        if (++entries_ > r_.limits.max_entries || comps->size() > r_.limits.max_depth)
            return kExtractError;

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
                return kExtractError;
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

        int result = write_data(a, entry, out.get(), *comps);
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

    int write_data(archive* a, archive_entry* entry, int out,
                   const std::vector<std::string>& comps) {
        const std::uint64_t size = archive_entry_size_is_set(entry)
                                       ? static_cast<std::uint64_t>(archive_entry_size(entry))
                                       : 0;
        std::uint64_t written = 0;
        if (!notify(kArchiveBegin, 0, size))
            return kExtractAborted;
        std::array<char, 64 * 1024> buffer;
        while (true) {
            la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
            if (n < 0)
                return kExtractError;
            if (n == 0)
                return kExtractOk;
            bytes_ += static_cast<std::uint64_t>(n);
            if (bytes_ > r_.limits.max_bytes)
                return kExtractError;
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
        return kExtractError;
    }

    bool notify(int state, std::uint64_t written, std::uint64_t size) {
        return !r_.progress || r_.progress(state, written, size);
    }

    const ExtractionRequest& r_;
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
    int result = Extraction(request).run();
    if (request.progress)
        request.progress(kArchiveEnd, 0, 0);
    return result;
}

}  // namespace xybox
