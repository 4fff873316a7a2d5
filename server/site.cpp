// SPDX-License-Identifier: GPL-3.0-or-later
#include "site.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "json_writer.h"
#include "test_mode.h"
#include "text_util.h"

#ifndef XYBOX_SERVER_INSTALLED_SAMPLE_DIR
// An empty default makes sample_content_dir skip the installed candidate, because that function
// tests only whether the macro's first character is the terminating NUL.
#define XYBOX_SERVER_INSTALLED_SAMPLE_DIR ""
#endif

namespace xybox::server {
namespace fs = std::filesystem;
namespace {

// Reads the whole file as raw bytes into out, replacing what was there. The result only says
// whether the file could be opened: once it is open, the copy through rdbuf is taken as it comes
// and true is returned.
bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Names that may appear in an address and as one path component: no separators, no "..",
// nothing a shell or a browser would read differently.
bool is_safe_name(const std::string& name) {
    // The leading-dot test rejects ".", ".." and hidden names all at once. Since '/' is not in the
    // allowed set, a name can never reach into a second path component. Example: "a.png" passes,
    // "../x" fails on its first character, and "a/b" fails on the slash.
    if (name.empty() || name.size() > 128 || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::string mime_type(const std::string& name) {
    // Only the extension decides, lowercased first, so "LOGO.PNG" gives image/png. A name with no
    // extension, or one not listed here, is sent as application/octet-stream.
    std::string ext = to_lower(fs::path(name).extension().string());
    if (ext == ".png")
        return "image/png";
    if (ext == ".jpg" || ext == ".jpeg")
        return "image/jpeg";
    if (ext == ".gif")
        return "image/gif";
    if (ext == ".bmp")
        return "image/bmp";
    if (ext == ".ico")
        return "image/x-icon";
    if (ext == ".7z")
        return "application/x-7z-compressed";
    if (ext == ".zip")
        return "application/zip";
    if (ext == ".html" || ext == ".htm")
        return "text/html; charset=utf-8";
    if (ext == ".css")
        return "text/css; charset=utf-8";
    if (ext == ".js")
        return "application/javascript; charset=utf-8";
    if (ext == ".txt")
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// FNV-1a over the file's bytes: the archives are packed the same way at every start, so their
// tags stay the same from one start to the next and change only with their bytes.
bool hash_file(const fs::path& path, std::uint64_t& hash) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // The 64-bit FNV-1a offset basis. Each byte is XORed in first and then multiplied by the
    // 64-bit FNV prime, as the loop below does.
    hash = 14695981039346656037ull;
    std::vector<char> buf(1 << 16);
    // Reads in 64 KiB blocks. The last read falls short and sets eof, but the bytes it did get
    // (gcount) are still hashed before the loop ends.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<size_t>(in.gcount());
        for (size_t i = 0; i < n; ++i) {
            hash ^= static_cast<unsigned char>(buf[i]);
            hash *= 1099511628211ull;
        }
    }
    // True only when reading ran to the end of the file. A read that fails before that leaves eof
    // clear, so the caller treats the hash as unusable.
    return in.eof();
}

// The newest modification time of a file, or of the files and folders below a folder (links
// not followed).
std::time_t newest_change(const fs::path& path) {
    struct stat st {};
    // The path itself counts, so for a plain file its own time is the answer. lstat takes a link's
    // own time rather than its target's, and a path that cannot be stat'ed starts from 0.
    std::time_t newest = ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
    std::error_code ec;
    // Anything that is not a real folder (a link to a folder included) contributes only its own
    // time.
    if (!fs::is_directory(fs::symlink_status(path, ec)))
        return newest;
    // Any error ends the walk quietly, keeping the newest time seen so far. The iterator is built
    // without follow_directory_symlink, so linked folders are not entered.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) == 0)
            newest = std::max(newest, st.st_mtime);
    }
    return newest;
}

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string http_date(std::time_t when) {
    // The names come from fixed English tables rather than strftime, which would follow the
    // process locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[64];
    // The modulo keeps both table indexes in range even if gmtime_r fails and leaves tm at its
    // zeroed start. %02d and %04d pad to the fixed widths the format needs.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

// The size and hash describe the packed archive, but the time comes from the source folder.
// Last-Modified therefore follows the content the archive was built from, not the moment it was
// packed at this start.
bool publish_file(const fs::path& packed, const fs::path& source, PublishedFile& out,
                  std::string& error) {
    std::error_code ec;
    out.path = packed;
    out.size = fs::file_size(packed, ec);
    // Both a size that cannot be read and a file that cannot be hashed give the same message.
    // error is written only on failure.
    if (ec || !hash_file(packed, out.hash)) {
        error = "cannot read " + packed.string();
        return false;
    }
    out.modified = newest_change(source);
    return true;
}

// Streams `length` bytes of the file from `offset` on.
void stream_part(httplib::Response& res, const fs::path& path, std::uint64_t offset,
                 std::uint64_t length, const std::string& type) {
    // The stream is shared with the provider lambda, which httplib calls after this function has
    // returned. The shared pointer keeps the stream open until the last call is done.
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*in) {
        res.status = 404;
        res.set_content("not found\n", "text/plain");
        return;
    }
    // An empty part is sent as empty content, so a zero-length provider is never set up.
    if (length == 0) {
        res.set_content(std::string(), type);
        return;
    }
    res.set_content_provider(
        static_cast<size_t>(length), type,
        [in, offset](size_t at, size_t count, httplib::DataSink& sink) {
            std::vector<char> buf(std::min<size_t>(count, 65536));
            // clear drops the eof or fail state left by an earlier call. Without it, the seek and
            // the reads that follow would do nothing.
            in->clear();
            in->seekg(static_cast<std::streamoff>(offset + at));
            size_t left = count;
            while (left > 0) {
                const size_t n = std::min(left, buf.size());
                in->read(buf.data(), static_cast<std::streamsize>(n));
                // A short read, such as from a file shorter than its recorded size, or a write the
                // sink refuses, returns false. That ends the answer instead of sending fewer bytes
                // than announced.
                if (in->gcount() != static_cast<std::streamsize>(n) || !sink.write(buf.data(), n))
                    return false;
                left -= n;
            }
            return true;
        });
}

// A download: the whole file (200), or the one range asked for (206) unless If-Range names
// another version of it, in which case the whole file goes out so that the client does not
// append a piece of one file to a piece of another. A range that starts at or after the end is
// answered 416 with the size. Several ranges at once get the whole file (no client of ours asks
// for them). Test mode may have changed the file's validator.
void serve_published(const httplib::Request& req, httplib::Response& res, const PublishedFile& f) {
    // The generation comes from test mode. 0 keeps the plain hash tag and the real date; any other
    // value makes a different validator for the same bytes.
    const unsigned generation = validator_generation(req.path);
    // The buffer holds a quote, 16 hex digits, an optional '-' and the NUL, well within 40. The
    // generation number and the closing quote are appended below. Example: hash 0x1f with
    // generation 2 gives "000000000000001f-2" in quotes.
    char tag[40];
    std::snprintf(tag, sizeof tag, "\"%016llx%s", static_cast<unsigned long long>(f.hash),
                  generation == 0 ? "" : "-");
    std::string etag = tag;
    if (generation != 0)
        etag += std::to_string(generation);
    etag += "\"";
    // The generation is added in seconds, so each generation also moves Last-Modified. An If-Range
    // date taken under an earlier generation then stops matching.
    const std::string modified = http_date(f.modified + static_cast<std::time_t>(generation));
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", modified);
    res.set_header("Accept-Ranges", "bytes");
    const std::string type = mime_type(f.path.filename().string());

    // The range is answered here; httplib must not cut the answer a second time. The request
    // object is httplib's own (not const), handed to handlers as const only.
    auto& ranges = const_cast<httplib::Request&>(req).ranges;
    // Moving the ranges out and clearing the member leaves httplib nothing to cut. The 206 body
    // built here therefore goes out exactly as built.
    const httplib::Ranges asked = std::move(ranges);
    ranges.clear();
    // Only a single range is answered partially. No range, or several, give 200 with the whole
    // file.
    bool partial = asked.size() == 1;
    if (partial && req.has_header("If-Range")) {
        // A value starting with '"' is an entity tag and must equal etag exactly, so a weak W/ tag
        // never matches. Anything else is taken as a date and compared byte for byte with the
        // Last-Modified string. Any mismatch falls back to the whole file.
        const std::string condition = req.get_header_value("If-Range");
        // An entity tag is compared strongly (a weak one never matches), a date exactly.
        partial =
            !condition.empty() && condition[0] == '"' ? condition == etag : condition == modified;
    }
    if (!partial) {
        res.status = 200;
        stream_part(res, f.path, 0, f.size, type);
        return;
    }
    // A bound the client left out arrives negative, which is what the branches below test for. A
    // negative first means a suffix range.
    const auto size = static_cast<long long>(f.size);
    long long first = asked[0].first, last = asked[0].second;
    if (first < 0) {  // the last `last` bytes
        // Example with a 1000-byte file: bytes=-200 gives first 800 and last 999. bytes=-5000 is
        // capped at first 0. bytes=-0 sets first to size, which the check below answers with 416.
        first = last > 0 ? std::max(0LL, size - last) : size;
        last = size - 1;
    } else if (last < 0 || last >= size) {
        // An open or too-large end is cut back to the last byte. Example: bytes=900-5000 on 1000
        // bytes becomes 900-999.
        last = size - 1;
    }
    if (first >= size || last < first) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content(std::string(), "text/plain");
        return;
    }
    // Content-Range bounds are inclusive, so the length sent is last - first + 1. Example: 800-999
    // sends 200 bytes.
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                        "/" + std::to_string(size));
    stream_part(res, f.path, static_cast<std::uint64_t>(first),
                static_cast<std::uint64_t>(last - first + 1), type);
}

// Owns one descriptor and closes it when destroyed. The user-declared move constructor deletes
// copying, so a descriptor has exactly one owner.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Swapping hands this object's old descriptor to other, which closes it when it dies. In
        // open_below's loop, the temporary on the right closes the previous folder at the end of
        // the statement.
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Opens a regular file of the content folder by its path below it. No component below the
// folder may be a symbolic link: a link would reach a file outside the content, and checking
// the path first and opening it later would leave a moment to swap one in.
UniqueFd open_below(const fs::path& root, const std::vector<std::string>& parts) {
    // No parts means there is no file to name, so the answer is an invalid descriptor.
    if (parts.empty())
        return UniqueFd();
    // The content root itself is opened without O_NOFOLLOW, so links above or at the root are
    // allowed. Only the components below it are checked.
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Each part but the last is opened relative to the folder opened before it, with O_DIRECTORY
    // and O_NOFOLLOW. A link, or anything that is not a folder, fails the walk. Example:
    // {"plugins","a","p.png"} opens plugins, then a inside it, then p.png inside a.
    for (size_t i = 0; dir.get() >= 0 && i + 1 < parts.size(); ++i) {
        dir = UniqueFd(
            ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (dir.get() < 0)
        return UniqueFd();
    // Non-blocking, so that a fifo put in a file's place cannot hold the open.
    UniqueFd file(
        ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // fstat on the open descriptor checks the very file that will be read, not a name that could
    // change. Folders, devices and fifos are turned away here.
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return UniqueFd();
    return file;
}

// Fills out with the whole file found by open_below. It returns true only when reading ended at
// end of file (n == 0); a read error returns false.
bool read_below(const fs::path& root, const std::vector<std::string>& parts, std::string& out) {
    UniqueFd fd = open_below(root, parts);
    if (fd.get() < 0)
        return false;
    out.clear();
    char buf[65536];
    ssize_t n;
    // The O_NONBLOCK left from opening does not change reads of a regular file, which is all
    // open_below lets through.
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return n == 0;
}

// Streams a file opened with open_below, so what is sent is the file that was checked; false
// (the answer untouched) when there is no such file.
bool serve_below(httplib::Response& res, const fs::path& root,
                 const std::vector<std::string>& parts) {
    // The descriptor is shared with the provider, so it stays open for as long as httplib may
    // still call the provider.
    auto fd = std::make_shared<UniqueFd>(open_below(root, parts));
    struct stat st {};
    if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0)
        return false;
    std::string type = mime_type(parts.back());
    // The length is fixed from fstat now. The provider reads with pread at absolute offsets, so
    // calls never depend on a shared file position.
    auto size = static_cast<size_t>(st.st_size);
    if (size == 0) {
        res.set_content(std::string(), type);
        return true;
    }
    res.set_content_provider(
        size, type, [fd](size_t offset, size_t length, httplib::DataSink& sink) {
            std::vector<char> buf(std::min<size_t>(length, 65536));
            size_t left = length;
            while (left > 0) {
                size_t want = std::min(left, buf.size());
                ssize_t n = ::pread(fd->get(), buf.data(), want, static_cast<off_t>(offset));
                // n == 0 means the file is now shorter than its announced size. That, a read error
                // or a refused write all abort the answer.
                if (n <= 0 || !sink.write(buf.data(), static_cast<size_t>(n)))
                    return false;
                offset += static_cast<size_t>(n);
                left -= static_cast<size_t>(n);
            }
            return true;
        });
    return true;
}

// The message is escaped here, so callers may pass any text.
void not_found(httplib::Response& res, const std::string& what) {
    res.status = 404;
    res.set_content(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>404</title></head>"
        "<body><p>" +
            html_escape(what) + "</p></body></html>\n",
        "text/html; charset=utf-8");
}

// Makes a fresh folder with mkdtemp, which creates it mode 0700, under the system temp folder (or
// /tmp when none is known). It returns an empty path and sets error on failure.
fs::path make_temp_dir(std::string& error) {
    std::error_code ec;
    auto base = fs::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    std::string pattern = (base / "xybox-server-XXXXXX").string();
    // mkdtemp overwrites the six Xs in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        error = "cannot create a temp folder under " + base.string();
        return {};
    }
    return fs::path(buf.data());
}

}  // namespace

// Resolves every link first, then checks each folder from / down to the target. Each must be a
// real folder owned by root or the effective user, and must not be open to writes from others or a
// foreign group unless sticky protects it. why names the first folder that fails.
bool is_trusted_folder(const fs::path& dir, std::string& why) {
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    if (ec) {
        why = dir.string() + ": " + ec.message();
        return false;
    }
    const uid_t me = ::geteuid();
    fs::path walked;
    // Iterating the canonical path yields "/" first and then each name. walked therefore grows as
    // /, /srv, /srv/x.
    for (const fs::path& part : real) {
        walked /= part;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            why = walked.string() + " is not a folder";
            return false;
        }
        // Owner root or this process's effective user only. A folder owned by anyone else could be
        // changed by them.
        if (st.st_uid != 0 && st.st_uid != me) {
            why = walked.string() + " belongs to another user";
            return false;
        }
        // A folder others may write to could have had anything below it swapped in, unless
        // its sticky bit keeps them from replacing entries that are not theirs (/tmp itself).
        const bool group_ok =
            (st.st_mode & S_IWGRP) == 0 || st.st_gid == 0 || st.st_gid == ::getegid();
        const bool others_ok = (st.st_mode & S_IWOTH) == 0;
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        // Sticky excuses only the folders above the target; the target itself may never be
        // writable by others. Example: /tmp (1777) passes on the way to /tmp/x, but /tmp/x itself
        // at 1777 fails. Group write is allowed when the group is root's or the process's own.
        if ((!group_ok || !others_ok) && !(sticky && walked != real)) {
            why = walked.string() + " may be changed by other users";
            return false;
        }
    }
    return true;
}

// Tries share/xybox/server-sample two levels above the running binary first, then the compiled-in
// folder. The first that holds site.conf and passes is_trusted_folder wins; the result is empty
// when none does.
std::string sample_content_dir() {
    std::vector<fs::path> candidates;
    std::error_code ec;
    // /proc/self/exe exists only on Linux. If it cannot be read, only the compiled-in candidate
    // remains.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        candidates.push_back(exe.parent_path().parent_path() / "share/xybox/server-sample");
    if (*XYBOX_SERVER_INSTALLED_SAMPLE_DIR != '\0')
        candidates.emplace_back(XYBOX_SERVER_INSTALLED_SAMPLE_DIR);
    for (const fs::path& candidate : candidates) {
        // A failed check, or a missing site.conf, just moves on to the next candidate.
        if (!fs::is_regular_file(candidate / "site.conf", ec))
            continue;
        std::string why;
        if (is_trusted_folder(candidate, why))
            return candidate.string();
        std::cerr << "xybox-server: not serving the sample content in " << candidate.string()
                  << ": " << why << "\n";
    }
    return {};
}

// Order matters: the temp folder must exist before plugins and tools are packed into it. On a
// failure after that point the unique_ptr frees the site, and its destructor removes the folder.
std::unique_ptr<Site> Site::load(const fs::path& dir, std::string& error) {
    auto site = std::make_unique<Site>();
    site->dir_ = dir;
    std::string text;
    if (!read_file(dir / "site.conf", text)) {
        error = "cannot read " + (dir / "site.conf").string();
        return nullptr;
    }
    site->conf_ = parse_conf(text);
    // make_temp_dir fills error itself when it fails.
    site->temp_dir_ = make_temp_dir(error);
    if (site->temp_dir_.empty())
        return nullptr;

    std::string logo = site->conf("logo");
    std::error_code ec;
    if (!logo.empty()) {
        // The logo must be one safe name lying directly in the content folder as a regular file,
        // found through open_below. The descriptor is closed at once; only the file's existence is
        // checked here.
        if (!is_safe_name(logo) || open_below(dir, {logo}).get() < 0) {
            error = "logo \"" + logo + "\" is not a file of the content folder";
            return nullptr;
        }
        // pictures_ maps each published name to its path parts below the content folder. The
        // routes and publish re-open the file from those parts.
        site->pictures_[logo] = {logo};
    }
    if (!site->load_plugins(error) || !site->load_tools(error))
        return nullptr;
    return site;
}

// Removes everything packed at load time; errors are ignored.
Site::~Site() {
    if (!temp_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(temp_dir_, ec);
    }
}

// Only a missing key gives fallback. A key that is present but empty returns the empty string.
std::string Site::conf(const std::string& key, const std::string& fallback) const {
    auto it = conf_.find(key);
    return it == conf_.end() ? fallback : it->second;
}

bool Site::load_plugins(std::string& error) {
    std::error_code ec;
    fs::path root = dir_ / "plugins";
    if (!fs::is_directory(root, ec))
        return true;
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(root, ec)) {
        if (e.is_symlink(ec)) {
            std::cerr << "xybox-server: skipping " << e.path() << " (a symbolic link)\n";
        } else if (e.is_directory(ec)) {
            folders.push_back(e.path());
        }
    }
    // Sorting by path fixes the order of plugins_, and with it the catalogue's order, whatever
    // order the directory lists.
    std::sort(folders.begin(), folders.end());
    fs::create_directories(temp_dir_ / "plugins", ec);
    for (const auto& folder : folders) {
        Plugin p;
        p.aid = folder.filename().string();
        std::string text;
        if (!is_safe_name(p.aid) || !read_file(folder / "plugin.conf", text)) {
            std::cerr << "xybox-server: skipping " << folder << " (no plugin.conf or bad name)\n";
            continue;
        }
        auto c = parse_conf(text);
        p.title = c["title"];
        p.date = c["date"];
        p.version = c["version"];
        p.description = c["description"];
        // Any value other than "relative", in any case, means absolute, and so does a missing key.
        p.absolute_location = to_lower(c["location"]) != "relative";
        p.absolute_picture = to_lower(c["picture_address"]) != "relative";
        ArchiveFormat format = ArchiveFormat::Zip;
        // A missing format key means zip; any value parse_archive_format rejects stops the load.
        if (!parse_archive_format(c.count("format") ? c["format"] : "zip", format)) {
            error = p.aid + ": format must be 7z or zip";
            return false;
        }
        p.archive_name =
            c.count("archive") ? c["archive"] : p.aid + "." + archive_extension(format);
        // archives_ is keyed by file name, so names must be unique across plugins. Example: two
        // plugins that both claim "a.zip" make the second one fail the load.
        if (!is_safe_name(p.archive_name) || archives_.count(p.archive_name)) {
            error = p.aid + ": archive name \"" + p.archive_name + "\" is unusable or taken";
            return false;
        }
        std::string picture = c["picture"];
        if (!picture.empty()) {
            if (!is_safe_name(picture) || open_below(dir_, {"plugins", p.aid, picture}).get() < 0) {
                error = p.aid + ": picture \"" + picture + "\" is not a file of the plugin";
                return false;
            }
            // Clients keep pictures by file name, so each plugin's gets its own.
            p.picture_name = p.aid + "_" + picture;
            // Example: plugin "foo" with picture "icon.png" is published as foo_icon.png.
            pictures_[p.picture_name] = {"plugins", p.aid, picture};
        }
        fs::path files = folder / "files";
        // symlink_status makes a files link count as no folder, so a link is never packed.
        if (!fs::is_directory(fs::symlink_status(files, ec))) {
            error = p.aid + ": no files folder";
            return false;
        }
        fs::path packed = temp_dir_ / "plugins" / p.archive_name;
        // pack_folder overwrites error when it fails; the plugin's aid is put in front of its
        // message here.
        if (!pack_folder(files, packed, format, error)) {
            error = p.aid + ": " + error;
            return false;
        }
        // The subscript creates the archives_ entry, which publish_file then fills. The time is
        // taken from the whole plugin folder, so editing plugin.conf also moves Last-Modified.
        if (!publish_file(packed, folder, archives_[p.archive_name], error)) {
            error = p.aid + ": " + error;
            return false;
        }
        plugins_.push_back(std::move(p));
    }
    return true;
}

// The tools folder itself may not be a link. Without the folder, tools_name_ stays empty,
// parameters_json gives an empty dat, and /uploads/dat answers 404.
bool Site::load_tools(std::string& error) {
    std::error_code ec;
    fs::path root = dir_ / "tools";
    if (fs::is_symlink(fs::symlink_status(root, ec))) {
        error = "the tools folder is a symbolic link";
        return false;
    }
    if (!fs::is_directory(root, ec))
        return true;
    ArchiveFormat format = ArchiveFormat::Zip;
    if (!parse_archive_format(conf("tools_format", "zip"), format)) {
        error = "tools_format must be 7z or zip";
        return false;
    }
    std::string number = conf("tools_version", "1");
    // Example: tools_version 3 gives xyBox_3.dat. A version containing '/' or a space fails
    // is_safe_name.
    tools_name_ = "xyBox_" + number + ".dat";
    if (!is_safe_name(tools_name_)) {
        error = "tools_version \"" + number + "\" does not make a file name";
        return false;
    }
    // The data file holds one archive per effect pack, built from packs/<code>/, beside the
    // loose files of the tools folder (engine_config.xml, ready-made packs).
    fs::path stage = temp_dir_ / "tools_stage";
    // The stage lives in the temp folder, so packing never writes into the content.
    fs::create_directories(stage, ec);
    for (const auto& e : fs::directory_iterator(root, ec)) {
        std::string name = e.path().filename().string();
        // Only plain files directly in tools are copied. Links are left out, and so are folders;
        // packs is handled below.
        if (e.is_regular_file(ec) && !e.is_symlink(ec)) {
            fs::copy_file(e.path(), stage / name, ec);
            if (ec) {
                error = "cannot copy " + e.path().string();
                return false;
            }
        }
    }
    fs::path packs = root / "packs";
    if (fs::is_directory(fs::symlink_status(packs, ec))) {
        for (const auto& e : fs::directory_iterator(packs, ec)) {
            if (!e.is_directory(ec) || e.is_symlink(ec))
                continue;
            std::string code = e.path().filename().string();
            // Each pack folder becomes <code>.dat in the stage, packed in the same format as the
            // data file.
            if (!pack_folder(e.path(), stage / (code + ".dat"), format, error)) {
                error = "tools pack " + code + ": " + error;
                return false;
            }
        }
    }
    fs::create_directories(temp_dir_ / "dat", ec);
    const fs::path data_file = temp_dir_ / "dat" / tools_name_;
    // The stage, loose files and packed packs together, is packed once more into the single
    // published data file.
    if (!pack_folder(stage, data_file, format, error)) {
        error = "tools data: " + error;
        return false;
    }
    // The time is taken from the whole tools folder, so a change anywhere in it moves
    // Last-Modified.
    if (!publish_file(data_file, root, tools_file_, error)) {
        error = "tools data: " + error;
        return false;
    }
    return true;
}

namespace {

// Copies the open file `from` to `folder`/`name` under a temp name first, then renames it over
// the old one, so that a reader sees either the old or the new file whole.
bool put_published(int from, const fs::path& folder, const std::string& name, std::time_t modified,
                   std::string& error) {
    const fs::path final_path = folder / name;
    // The temp name starts with a dot and sits in the same folder, so the rename below replaces
    // the old file in one step. Any leftover from an earlier failed run is removed first.
    const fs::path temp = folder / (".publishing-" + name);
    ::unlink(temp.c_str());
    // O_EXCL with O_NOFOLLOW refuses to write through anything that appears at the temp name after
    // the unlink.
    UniqueFd to(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (to.get() < 0) {
        error = "cannot create " + temp.string() + ": " + std::strerror(errno);
        return false;
    }
    // The source is read from its start, whatever position an earlier read left it at.
    bool ok = ::lseek(from, 0, SEEK_SET) == 0;
    char buf[65536];
    while (ok) {
        ssize_t n = ::read(from, buf, sizeof buf);
        // Interrupted reads and writes are retried. A write that returns 0 counts as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(to.get(), buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    // The mode is set outright: a umask of the service must not hide the files from the front.
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    // The copy gets the given time, so the file's mtime matches the Last-Modified the server
    // itself sends. fsync comes before the rename so the final name never refers to unwritten
    // data.
    ok = ok && ::fchmod(to.get(), 0644) == 0 && ::futimens(to.get(), times) == 0 &&
         ::fsync(to.get()) == 0;
    // errno is saved right after the failed step. When only the rename failed, ok is still true
    // and the rename's own errno is reported instead.
    const int saved = errno;
    if (!ok || ::rename(temp.c_str(), final_path.c_str()) != 0) {
        error = "cannot write " + final_path.string() + ": " + std::strerror(ok ? errno : saved);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Copies every archive, the tools data file and every picture into root/uploads/plugins, dat and
// pic, then removes the other non-folder entries there. It stops at the first failure; files
// already copied stay in place.
bool Site::publish(const fs::path& root, std::string& error) const {
    std::error_code ec;
    const fs::path uploads = root / "uploads";
    std::map<std::string, std::set<std::string>> wanted;
    // The front reads what is published as another user, so the folders made here are open
    // to reading whatever the umask says. The folder given is the operator's: who may enter it
    // is theirs to say (a 0750 folder of nginx's group keeps everyone else out), so its mode
    // is set only when it is made here.
    const bool made_root = !fs::exists(root, ec);
    // Checked before anything is created, so only a root made here gets mode 0755.
    if (made_root) {
        fs::create_directories(root, ec);
        if (ec || ::chmod(root.c_str(), 0755) != 0) {
            error = "cannot make " + root.string() + ": " +
                    (ec ? ec.message() : std::string(std::strerror(errno)));
            return false;
        }
    }
    // uploads and its three folders get 0755 even when they already existed.
    for (const char* folder : {"plugins", "pic", "dat"}) {
        fs::create_directories(uploads / folder, ec);
        if (ec || ::chmod((uploads / folder).c_str(), 0755) != 0 ||
            ::chmod(uploads.c_str(), 0755) != 0) {
            error = "cannot make " + (uploads / folder).string() + ": " +
                    (ec ? ec.message() : std::string(std::strerror(errno)));
            return false;
        }
        // The subscript creates an empty set, so a folder with nothing to publish is still cleaned
        // below.
        wanted[folder];
    }
    auto put_packed = [&](const char* folder, const std::string& name, const PublishedFile& f) {
        UniqueFd from(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (from.get() < 0) {
            error = "cannot read " + f.path.string();
            return false;
        }
        wanted[folder].insert(name);
        return put_published(from.get(), uploads / folder, name, f.modified, error);
    };
    for (const auto& [name, file] : archives_) {
        if (!put_packed("plugins", name, file))
            return false;
    }
    if (!tools_name_.empty() && !put_packed("dat", tools_name_, tools_file_))
        return false;
    for (const auto& [name, parts] : pictures_) {
        // Pictures are re-opened through open_below at publish time, and each one's own mtime is
        // used.
        UniqueFd from = open_below(dir_, parts);
        struct stat st {};
        if (from.get() < 0 || ::fstat(from.get(), &st) != 0) {
            error = "cannot read the picture " + name;
            return false;
        }
        wanted["pic"].insert(name);
        if (!put_published(from.get(), uploads / "pic", name, st.st_mtime, error))
            return false;
    }
    // What an earlier start published and this one does not would stay downloadable.
    for (const auto& [folder, names] : wanted) {
        // A listing error sets ec and ends that folder's loop. Anything not wanted, leftover
        // .publishing- files included, is removed; folders are kept.
        for (const auto& e : fs::directory_iterator(uploads / folder, ec)) {
            if (!names.count(e.path().filename().string()) && !e.is_directory(ec))
                fs::remove(e.path(), ec);
        }
    }
    return true;
}

// These are used by base_url when site.conf gives no base_url.
void Site::set_bound_address(const std::string& host, int port) {
    bound_host_ = host;
    bound_port_ = port;
}

std::string Site::base_url(const httplib::Request& req) const {
    std::string configured = conf("base_url");
    if (!configured.empty()) {
        while (!configured.empty() && configured.back() == '/')
            configured.pop_back();
        return configured;
    }
    std::string host = bound_host_ + ":" + std::to_string(bound_port_);
    if (bound_host_ == "0.0.0.0" || bound_host_ == "[::]") {
        // Listening on every address: the client's own Host line says which one reaches us.
        std::string asked = req.get_header_value("Host");
        bool usable = !asked.empty() && asked.size() < 256 &&
                      std::all_of(asked.begin(), asked.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' ||
                                 c == ':' || c == '-' || c == '[' || c == ']';
                      });
        if (usable)
            host = asked;
    }
    return "http://" + host;
}

// Values with a scheme pass through unchanged. "/x" and "x" both become base + "/x". An empty
// value stays empty, so an absent picture stays "".
std::string Site::absolute(const httplib::Request& req, const std::string& value) const {
    if (value.empty() || value.find("://") != std::string::npos)
        return value;
    if (value[0] == '/')
        return base_url(req) + value;
    return base_url(req) + "/" + value;
}

// Returns the first plugin with that aid. Aids come from folder names in one folder, so they do
// not repeat.
const Plugin* Site::find_plugin(const std::string& aid) const {
    for (const auto& p : plugins_) {
        if (p.aid == aid)
            return &p;
    }
    return nullptr;
}

namespace {

// The JSON body shared by the 404 answers of both API routes.
std::string not_found_json() {
    JsonWriter json;
    json.begin_object().key("code").number(404).key("msg").string("not found");
    return json.end_object().finish();
}

}  // namespace

// Each address goes through absolute, so relative values from site.conf gain the base url. dat is
// empty when there are no tools.
std::string Site::parameters_json(const httplib::Request& req) const {
    std::string logo = conf("logo");
    // logo_url overrides the published logo path. With neither a logo nor logo_url, pic is empty.
    std::string pic = conf("logo_url", logo.empty() ? "" : "/uploads/pic/" + logo);
    std::string dat = tools_name_.empty() ? "" : "/uploads/dat/" + tools_name_;
    // The site address goes without a trailing "/": the box appends paths beginning with "/".
    std::string site = conf("site_url");
    site = site.empty() ? base_url(req) : absolute(req, site);
    JsonWriter json;
    json.begin_object().key("code").number(200).key("msg").string("ok");
    json.key("data").begin_object().key("app").begin_object();
    json.key("name").string(conf("site_name", "xybox"));
    json.key("url").string(site);
    json.key("version").string(conf("version", "v1.0"));
    json.key("mod_version").string(conf("mod_version"));
    json.key("pic").string(absolute(req, pic));
    json.key("dat").string(absolute(req, dat));
    json.key("home").string(absolute(req, conf("home_url", "/home.html")));
    json.key("update_box").string(absolute(req, conf("update_url", "/update.html")));
    json.key("Qqun").string(conf("qq_group"));
    json.end_object();
    json.key("currency").begin_object();
    json.key("gold").number_or_string(conf("currency_gold", "0"));
    json.key("silver").number_or_string(conf("currency_silver", "0"));
    json.end_object().end_object().end_object();
    return json.finish();
}

// Wraps a body in the shared page. The title is escaped here, but the body goes in as is, so
// callers must escape their own parts.
std::string Site::page_frame(const std::string& title, const std::string& body) const {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
           html_escape(title) +
           "</title>\n<style>body{font-family:sans-serif;margin:16px;background:#f4f6f8}"
           "li{margin:8px 0;list-style:none}img{vertical-align:middle;margin-right:8px}"
           ".download{display:inline-block;padding:6px 18px;background:#2a7ae2;color:#fff;"
           "text-decoration:none;border-radius:4px}</style>\n</head>\n<body>\n" +
           body + "</body>\n</html>\n";
}

// One list item per plugin, in load order, which is sorted by folder name. Every value from the
// configuration is escaped.
std::string Site::catalogue_page(const httplib::Request& req) const {
    std::string site_name = conf("site_name", "xybox");
    std::string body = "<h1>" + html_escape(site_name) + "</h1>\n<ul class=\"plugins\">\n";
    for (const auto& p : plugins_) {
        body += "<li><a href=\"/plugin/view.php?aid=" + html_escape(p.aid) + "\">";
        if (!p.picture_name.empty()) {
            body += "<img src=\"/uploads/pic/" + html_escape(p.picture_name) +
                    "\" width=\"48\" height=\"48\" alt=\"\">";
        }
        body += html_escape(p.title) + "</a> <span class=\"version\">" + html_escape(p.version) +
                "</span> <span class=\"date\">" + html_escape(p.date) + "</span></li>\n";
    }
    body += "</ul>\n";
    return page_frame(site_name, body);
}

// Builds the page from the plugin's fields plus a link back to the catalogue at "/".
std::string Site::plugin_page(const httplib::Request& req, const Plugin& p) const {
    std::string body = "<p><a href=\"/\">" + html_escape(conf("site_name", "xybox")) + "</a></p>\n";
    body += "<h1>" + html_escape(p.title) + "</h1>\n";
    if (!p.picture_name.empty()) {
        body += "<p><img src=\"/uploads/pic/" + html_escape(p.picture_name) + "\" alt=\"\"></p>\n";
    }
    body += "<p>版本：" + html_escape(p.version) + "　更新日期：" + html_escape(p.date) + "</p>\n";
    if (!p.description.empty())
        body += "<p>" + html_escape(p.description) + "</p>\n";
    // target="_blank": the box catches the new-window request and installs instead.
    body += "<p><a class=\"download\" id=\"download\" href=\"/plugin/download.php?aid=" +
            html_escape(p.aid) + "\" target=\"_blank\">下载安装</a></p>\n";
    return page_frame(p.title, body);
}

// The routes capture this and refer to members, so the Site must outlive the server.
void Site::install(httplib::Server& server) {
    server.Get("/api/index.php", [this](const httplib::Request& req, httplib::Response& res) {
        // Only id=box gets the parameters. Any other id, or none at all, gets the JSON 404.
        if (req.get_param_value("id") != "box") {
            res.status = 404;
            res.set_content(not_found_json(), "application/json; charset=utf-8");
            return;
        }
        res.set_content(parameters_json(req), "application/json; charset=utf-8");
    });

    server.Get("/api/", [this](const httplib::Request& req, httplib::Response& res) {
        // The id parameter is a plugin's aid; an unknown or missing one gets the JSON 404.
        const Plugin* p = find_plugin(req.get_param_value("id"));
        if (p == nullptr) {
            res.status = 404;
            res.set_content(not_found_json(), "application/json; charset=utf-8");
            return;
        }
        std::string pic = p->picture_name.empty() ? "" : "/uploads/pic/" + p->picture_name;
        if (p->absolute_picture)
            pic = absolute(req, pic);
        JsonWriter json;
        json.begin_object().key("id").string(p->aid).key("title").string(p->title);
        json.key("pic").string(pic).key("date").string(p->date).key("version").string(p->version);
        res.set_content(json.end_object().finish(), "application/json; charset=utf-8");
    });

    auto catalogue = [this](const httplib::Request& req, httplib::Response& res) {
        res.set_content(catalogue_page(req), "text/html; charset=utf-8");
    };
    // The same catalogue answers on all four paths.
    for (const char* path : {"/", "/index.php", "/plugin/", "/plugin/index.php"}) {
        server.Get(path, catalogue);
    }

    server.Get("/plugin/view.php", [this](const httplib::Request& req, httplib::Response& res) {
        const Plugin* p = find_plugin(req.get_param_value("aid"));
        if (p == nullptr)
            return not_found(res, "没有这个插件");
        res.set_content(plugin_page(req, *p), "text/html; charset=utf-8");
    });

    server.Get("/plugin/download.php", [this](const httplib::Request& req, httplib::Response& res) {
        const Plugin* p = find_plugin(req.get_param_value("aid"));
        if (p == nullptr)
            return not_found(res, "没有这个插件");
        // The download itself is a redirect to the published archive; absolute_location decides
        // whether Location carries the base url.
        std::string location = "/uploads/plugins/" + p->archive_name;
        if (p->absolute_location)
            location = absolute(req, location);
        res.status = 302;
        res.set_header("Location", location);
        res.set_content("<!DOCTYPE html><html><body><a href=\"" + html_escape(location) + "\">" +
                            html_escape(p->archive_name) + "</a></body></html>\n",
                        "text/html; charset=utf-8");
    });

    // The map is captured by reference into the handler, so it must live as long as the server, as
    // the member archives_ does.
    auto named_file = [](const std::map<std::string, PublishedFile>& files) {
        return [&files](const httplib::Request& req, httplib::Response& res) {
            auto it = files.find(req.matches[1].str());
            if (it == files.end())
                return not_found(res, "not found");
            serve_published(req, res, it->second);
        };
    };
    // Pictures are served live from the content folder through open_below. Archives, by contrast,
    // come from the copies packed at load.
    server.Get(R"(/uploads/pic/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                   auto it = pictures_.find(req.matches[1].str());
                   if (it == pictures_.end())
                       return not_found(res, "not found");
                   if (!serve_below(res, dir_, it->second))
                       not_found(res, "not found");
               });
    server.Get(R"(/uploads/plugins/([^/]+))", named_file(archives_));
    server.Get(R"(/uploads/dat/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                   // Only the current tools name is served; any other name under dat gets 404.
                   if (tools_name_.empty() || req.matches[1].str() != tools_name_) {
                       return not_found(res, "not found");
                   }
                   serve_published(req, res, tools_file_);
               });

    // The file is read from the content folder at each request, so edits show without a restart. A
    // missing or unreadable file gives a generated page instead.
    auto page = [this](const std::string& file, const std::string& title, const std::string& text) {
        return [this, file, title, text](const httplib::Request&, httplib::Response& res) {
            std::string content;
            if (!read_below(dir_, {file}, content)) {
                content = page_frame(title, "<h1>" + html_escape(title) + "</h1>\n<p>" +
                                                html_escape(text) + "</p>\n");
            }
            res.set_content(content, "text/html; charset=utf-8");
        };
    };
    // The title and text are taken at install time, so the site_name fallback is fixed here.
    server.Get("/home.html", page("home.html", conf("site_name", "xybox"), "欢迎使用星垣盒子"));
    server.Get("/update.html", page("update.html", "下载新版盒子", "请下载最新版本的盒子。"));

    // Style sheets and images of the pages; every component is checked and none may be a
    // symbolic link, so nothing outside the content's static folder can be reached.
    server.Get(R"(/static/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        // Splits the rest of the path on '/', and each part must be a safe name. An empty part
        // (from "//" or a trailing slash) and ".." both fail. Example: "css/a.css" gives
        // {"static","css","a.css"}.
        std::string rel = req.matches[1].str();
        std::vector<std::string> parts = {"static"};
        size_t pos = 0;
        // The <= lets the part after the last slash be taken. pos then becomes size + 1 and the
        // loop ends.
        while (pos <= rel.size()) {
            size_t slash = rel.find('/', pos);
            if (slash == std::string::npos)
                slash = rel.size();
            std::string part = rel.substr(pos, slash - pos);
            if (!is_safe_name(part))
                return not_found(res, "not found");
            parts.push_back(part);
            pos = slash + 1;
        }
        // serve_below walks the parts without following links and sends only a regular file.
        if (!serve_below(res, dir_, parts))
            not_found(res, "not found");
    });
}

}  // namespace xybox::server
