// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/fs_internal.h"
#include "util/codepage.h"
#include "util/text.h"
namespace xybox::fs {

using namespace internal;

namespace {

// ---- entries --------------------------------------------------------------------------------

// Facts of `name` inside the folder `dir_fd` (or a full path with AT_FDCWD), link not followed.
std::optional<Entry> entry_at(int dir_fd, const char* name, std::string display_name) {
    struct stat lst;
    if (::fstatat(dir_fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    Entry e;
    e.name = codepage::sanitize_utf8(display_name);
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode)) {
        e.is_link = true;
        // Like a directory link on Windows, a link to a folder carries the folder mark; deletes
        // look at is_link first and never descend through it.
        if (::fstatat(dir_fd, name, &st, 0) != 0)
            st = lst;
    }
    e.is_dir = S_ISDIR(st.st_mode);
    e.read_only = (st.st_mode & S_IWUSR) == 0;
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    return e;
}

}  // namespace

namespace {

// Creates a new, unique temp file beside `host` (same folder, so the final rename is atomic).
// The file is created with 0666 so that the process's umask applies as for any new file.
int create_temp_beside(const std::string& host, std::string& temp_path) {
    static std::atomic<unsigned> counter{0};
    static const unsigned seed = std::random_device{}();
    std::string dir = host_dir_of(host);
    std::string base = host.substr(host.rfind('/') + 1);
    if (base.size() > 180)
        base.resize(180);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".xybox-tmp-%x-%x-%x",
                      static_cast<unsigned>(::getpid()), seed, counter.fetch_add(1));
        temp_path = join_host(dir, "." + base + suffix);
        int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void fsync_dir(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok())
        ::fsync(fd.get());
}

// Finishes a temp file: optional fsync, close, rename over the target. Removes the temp file
// on any failure.
bool commit_temp(Fd& fd, const std::string& temp, const std::string& target, bool durable) {
    bool ok = true;
    if (durable && ::fsync(fd.get()) != 0)
        ok = false;
    if (::close(fd.release()) != 0)
        ok = false;
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0)
        ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    if (durable)
        fsync_dir(host_dir_of(target));
    return true;
}

// ---- tree removal -------------------------------------------------------------------------

bool remove_folder_at(int parent, const char* name) {
    Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok() && errno == EACCES) {
        // A folder without owner read/search permission: the Windows read-only mark on a folder
        // does not stop deleting its contents, so give the owner access back. fstatat first
        // makes sure this is a real folder, not a link we would chmod through.
        struct stat st;
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0) == 0)
            fd.reset(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.ok()) {
        struct stat st;
        if (::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);

        // Read the names first and close the stream, so deep trees hold one descriptor per level.
        std::vector<std::string> names;
        if (DirHandle stream = open_dir_stream(fd.get())) {
            while (dirent* e = ::readdir(stream.get()))
                if (e->d_name[0] != '\0' && !is_dot_or_dotdot(e->d_name))
                    names.emplace_back(e->d_name);
        }
        for (const std::string& child : names) {
            struct stat cst;
            if (::fstatat(fd.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(cst.st_mode)) {
                remove_folder_at(fd.get(), child.c_str());
                continue;
            }
            if (S_ISREG(cst.st_mode) && (cst.st_mode & S_IWUSR) == 0) {
                // Clear the read-only mark through a descriptor opened without following
                // links, so a swapped-in link cannot make us chmod its target.
                Fd file(::openat(fd.get(), child.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                struct stat fst;
                if (file.ok() && ::fstat(file.get(), &fst) == 0 && S_ISREG(fst.st_mode))
                    ::fchmod(file.get(), (fst.st_mode & 07777) | S_IWUSR);
            }
            ::unlinkat(fd.get(), child.c_str(), 0);
        }
    }
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

// ---- operations ---------------------------------------------------------------------------

std::optional<Entry> stat(std::string_view program_path) {
    std::string host = to_host(program_path);
    if (host.empty())
        return std::nullopt;
    std::string name = host == "/" ? "/" : host.substr(host.rfind('/') + 1);
    return entry_at(AT_FDCWD, host.c_str(), name);
}

StableLookup::Folder& StableLookup::folder(const std::string& program_folder) {
    auto [it, added] = folders_.try_emplace(program_folder);
    if (added) {
        it->second.host = fs::to_host(program_folder);
        struct stat st;
        it->second.exists = !it->second.host.empty() && ::lstat(it->second.host.c_str(), &st) == 0;
    }
    return it->second;
}

std::string StableLookup::to_host(std::string_view program_path) {
    std::string_view path = until_nul(program_path);
    size_t sep = path.size();
    while (sep > 0 && !is_separator(path[sep - 1]))
        --sep;
    // A drive or its root, or a path ending in a separator: the plain walk.
    if (sep <= 3 || sep == path.size())
        return fs::to_host(path);
    size_t parent_end = sep - 1;
    while (parent_end > 2 && is_separator(path[parent_end - 1]))
        --parent_end;
    const std::string_view leaf = path.substr(sep);
    Folder& f = folder(std::string(path.substr(0, parent_end)));
    if (f.host.empty())
        return "";
    std::string exact = join_host(f.host, leaf);
    // Below a folder that does not exist nothing does: the rest is taken as written.
    if (!f.exists)
        return exact;
    struct stat st;
    if (::lstat(exact.c_str(), &st) == 0)
        return exact;
    if (!f.names) {
        f.names.emplace();
        Fd fd(::open(f.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (DirHandle stream = fd.ok() ? open_dir_stream(fd.get()) : DirHandle{})
            while (dirent* e = ::readdir(stream.get()))
                if (!is_dot_or_dotdot(e->d_name))
                    f.names->emplace_back(e->d_name);
    }
    // As find_ignoring_case matches, in the folder's order.
    for (const std::string& name : *f.names) {
        if (iequals_ascii(name, leaf))
            return join_host(f.host, name);
        std::string clean = codepage::sanitize_utf8(name);
        if (clean != name && iequals_ascii(clean, leaf))
            return join_host(f.host, name);
    }
    return exact;
}

std::optional<Entry> StableLookup::stat(std::string_view program_path) {
    std::string host = to_host(program_path);
    if (host.empty())
        return std::nullopt;
    std::string name = host == "/" ? "/" : host.substr(host.rfind('/') + 1);
    return entry_at(AT_FDCWD, host.c_str(), name);
}

std::optional<std::vector<Entry>> list_dir(std::string_view program_path) {
    std::string host = to_host(program_path);
    if (host.empty())
        return std::nullopt;
    Fd fd(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok())
        return std::nullopt;
    DirHandle stream = open_dir_stream(fd.get());
    if (!stream)
        return std::nullopt;
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(stream.get())) {
        if (e->d_name[0] == '\0' || is_dot_or_dotdot(e->d_name))
            continue;
        if (std::optional<Entry> entry = entry_at(fd.get(), e->d_name, e->d_name))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

bool make_dir(std::string_view program_path) {
    std::string host = to_host(program_path);
    return !host.empty() && ::mkdir(host.c_str(), 0777) == 0;
}

bool remove_file(std::string_view program_path) {
    std::string host = to_host(program_path);
    struct stat st;
    if (host.empty() || ::lstat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    return ::unlink(host.c_str()) == 0;
}

bool remove_dir(std::string_view program_path) {
    std::string host = to_host(program_path);
    return !host.empty() && ::rmdir(host.c_str()) == 0;
}

bool set_read_only(std::string_view program_path, bool read_only) {
    std::string host = to_host(program_path);
    struct stat st;
    if (host.empty() || ::stat(host.c_str(), &st) != 0)
        return false;
    mode_t mode = st.st_mode & 07777;
    mode =
        read_only ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    return ::chmod(host.c_str(), mode) == 0;
}

bool rename(std::string_view from, std::string_view to) {
    std::string a = to_host(from);
    std::string b = to_host(to);
    return !a.empty() && !b.empty() && ::rename(a.c_str(), b.c_str()) == 0;
}

std::size_t max_file_size(FileKind kind) {
    switch (kind) {
        case FileKind::Picture:
            return 32u << 20;
        case FileKind::Marker:
            return 1u << 20;
        case FileKind::Settings:
            // The member cookie file keeps other sites' cookies too.
            return 64u << 20;
        case FileKind::PluginList:
            return 256u << 20;
        case FileKind::Registry:
            return 256u << 20;
        case FileKind::Record:
            // A libraryfolders.vdf naming thousands of libraries, each with its list of apps,
            // outgrows a megabyte; none of these records is anywhere near this.
            return 16u << 20;
    }
    return 0;
}

std::optional<std::string> read_host_file(const std::string& host, FileKind kind) {
    if (host.empty())
        return std::nullopt;
    const std::size_t cap = max_file_size(kind);
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; the type check
    // below then refuses it (and devices) before anything is read.
    Fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > cap) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        // A file that grows while it is read is held to the same cap.
        if (out.size() + static_cast<size_t>(n) > cap)
            return std::nullopt;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::optional<std::string> read_file(std::string_view program_path, FileKind kind) {
    return read_host_file(to_host(program_path), kind);
}

std::optional<std::string> Drives::read_file(std::string_view program_path, FileKind kind) const {
    return read_host_file(to_host(program_path), kind);
}

bool Drives::is_file(std::string_view program_path) const {
    const std::string host = to_host(program_path);
    struct stat st;
    return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool write_file_atomic(std::string_view program_path, std::string_view bytes) {
    std::string host = to_host(program_path);
    if (host.empty())
        return false;
    return write_file_atomic_host(host, bytes);
}

bool write_file_atomic_host(const std::string& host, std::string_view bytes) {
    struct stat old;
    bool existed = ::stat(host.c_str(), &old) == 0;
    // A read-only file stays as it is, as writing it on Windows would fail.
    if (existed && (S_ISDIR(old.st_mode) || (old.st_mode & S_IWUSR) == 0))
        return false;
    std::string temp;
    Fd fd(create_temp_beside(host, temp));
    if (!fd.ok())
        return false;
    bool ok = write_all(fd.get(), bytes);
    if (ok && existed)
        ::fchmod(fd.get(), old.st_mode & 07777);
    if (!ok) {
        fd.reset();
        ::unlink(temp.c_str());
        return false;
    }
    return commit_temp(fd, temp, host, true);
}

void sync_folder_of_host(const std::string& host_path) {
    fsync_dir(host_dir_of(host_path));
}

std::optional<std::uint64_t> free_space_host(const std::string& host_path) {
    struct statvfs st {};
    if (::statvfs(host_dir_of(host_path).c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool append_file(std::string_view program_path, std::string_view bytes) {
    std::string host = to_host(program_path);
    if (host.empty())
        return false;
    Fd fd(::open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    return fd.ok() && write_all(fd.get(), bytes);
}

bool copy_file(std::string_view from, std::string_view to) {
    std::string src = to_host(from);
    std::string dst = to_host(to);
    if (src.empty() || dst.empty())
        return false;
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in.ok() || ::fstat(in.get(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    struct stat dst_st;
    if (::stat(dst.c_str(), &dst_st) == 0 && S_ISDIR(dst_st.st_mode))
        return false;

    // Copy beside the target and rename, so a reader never sees half a file under its name.
    std::string temp;
    Fd out(create_temp_beside(dst, temp));
    if (!out.ok())
        return false;
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (!write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)))) {
            ok = false;
            break;
        }
    }
    if (ok)
        ::fchmod(out.get(), st.st_mode & 0777);
    if (!ok) {
        out.reset();
        ::unlink(temp.c_str());
        return false;
    }
    return commit_temp(out, temp, dst, false);
}

int move_file_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0)
        return 0;
    if (errno != EXDEV)
        return errno;
    Fd in(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!in.ok() || ::fstat(in.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EXDEV;
    static std::atomic<unsigned> counter{0};
    const std::string temp = "." + to + ".xybox-tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1));
    Fd out(::openat(to_dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 0777));
    if (!out.ok())
        return errno;
    int error = 0;
    char buffer[1 << 16];
    while (error == 0) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        if (!write_all(out.get(), std::string_view(buffer, static_cast<size_t>(n))))
            error = errno ? errno : EIO;
    }
    // The source goes only once the copy is on the disk under its name: the copy's data, then
    // the folder entry the rename made. Without both a power cut could lose the file entirely.
    if (error == 0 && ::fsync(out.get()) != 0)
        error = errno;
    if (error == 0 && ::close(out.release()) != 0)
        error = errno;
    out.reset();
    if (error == 0 && ::renameat(to_dir, temp.c_str(), to_dir, to.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlinkat(to_dir, temp.c_str(), 0);
        return error;
    }
    if (::fsync(to_dir) != 0)
        return errno;
    if (::unlinkat(from_dir, from.c_str(), 0) != 0 && errno != ENOENT)
        return errno;
    ::fsync(from_dir);
    return 0;
}

bool remove_tree_host(const std::string& host_path) {
    std::string path(until_nul(host_path));
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // Never the whole host file system, whatever a drive table says.
    if (path.empty() || normalize_host(path) == "/")
        return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return ::unlink(path.c_str()) == 0;  // the link goes, not its target
    if (!S_ISDIR(st.st_mode))
        return false;
    return remove_folder_at(AT_FDCWD, path.c_str());
}

bool is_contained_relative_path(std::string_view relative) {
    // A NUL would end the text for a check written against C strings while the whole path is
    // used afterwards, so a path with any control character in it is refused whole.
    for (unsigned char c : relative)
        if (c < 0x20 || c == 0x7f)
            return false;
    std::string_view path = relative;
    if (path.empty() || is_separator(path[0]))
        return false;
    if (path.size() >= 2 && path[1] == ':')
        return false;  // "C:..." names a drive
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = i;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        if (path.substr(i, end - i) == "..")
            return false;
        i = end + 1;
    }
    return true;
}

}  // namespace xybox::fs
