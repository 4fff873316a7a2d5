// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/download/part_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/fs.h"

namespace xybox {
namespace {

constexpr size_t kInitialBuffer = 10240;
// A sidecar is a few lines; anything larger is not one of ours.
constexpr size_t kMaxSidecar = 65536;

// Only a regular file is read (a fifo in its place must not hang the download), and only a
// small one.
std::optional<std::string> read_sidecar(const std::string& host_path) {
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) >= kMaxSidecar) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < kMaxSidecar)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0 || out.size() >= kMaxSidecar)
        return std::nullopt;
    return out;
}

}  // namespace

PartFile::PartFile(std::string host_target)
    : target_(std::move(host_target)),
      path_(target_ + kPartialSuffix),
      meta_(path_ + kMetaSuffix) {}

PartFile::Lock PartFile::lock() {
    if (lock_fd_ >= 0)
        return Lock::Held;
    // The holder may rename (complete) or remove (empty) the part between our open and our
    // lock: the lock counts only when the name still leads to the file locked, else the name's
    // new file is taken. A few rounds are plenty; endless ones would mean something odd.
    for (int round = 0; round < 16; ++round) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            note_failure(errno);
            return Lock::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Lock::InUse : Lock::Failed;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            lock_fd_ = fd;
            return Lock::Held;
        }
        ::close(fd);
    }
    return Lock::Failed;
}

bool PartFile::holds_named_part() const {
    struct stat held {};
    struct stat named {};
    return lock_fd_ >= 0 && ::fstat(lock_fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// An empty part is worth nothing: it goes (with a sidecar it may have) before the lock does, and
// only when the name still leads to our file (after a commit it may be another download's).
void PartFile::release() {
    if (lock_fd_ < 0)
        return;
    struct stat held {};
    if (holds_named_part() && ::fstat(lock_fd_, &held) == 0 && held.st_size == 0) {
        ::unlink(meta_.c_str());
        ::unlink(path_.c_str());
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
}

void PartFile::note_failure(int error) {
    if (error == ENOSPC || error == EDQUOT)
        disk_full_ = true;
}

// Empties the part in place (it stays the file this download locked).
bool PartFile::empty_part() {
    if (lock_fd_ < 0) {
        const int fd =
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            note_failure(errno);
            return false;
        }
        return ::close(fd) == 0;
    }
    struct stat st {};
    if (::fstat(lock_fd_, &st) != 0)
        return false;
    if (st.st_size == 0)
        return true;
    // On disk before the sidecar that follows may be: the old bytes must not outlive it.
    return ::ftruncate(lock_fd_, 0) == 0 && ::fdatasync(lock_fd_) == 0;
}

std::int64_t PartFile::size_on_disk() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool PartFile::younger_than(std::chrono::seconds age) const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0)
        return false;
    const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    return std::chrono::system_clock::now() - written < age;
}

std::optional<PartInfo> PartFile::info() const {
    std::optional<std::string> text = read_sidecar(meta_);
    return text ? decode_part_info(*text) : std::nullopt;
}

std::optional<std::uint64_t> PartFile::free_space() const {
    return fs::free_space_host(target_);
}

bool PartFile::start(const PartInfo& info) {
    close();
    if (!empty_part())
        return false;
    errno = 0;
    if (!fs::write_file_atomic_host(meta_, encode_part_info(info))) {
        note_failure(errno);
        return false;
    }
    return open(O_TRUNC);
}

bool PartFile::append() {
    close();
    return open(O_APPEND);
}

bool PartFile::write(std::string_view bytes) {
    if (failed_ || fd_ < 0)
        return false;
    if (buffer_.size() + bytes.size() > buffer_.capacity() && !flush())
        return false;
    if (bytes.size() > buffer_.capacity())
        buffer_.reserve(bytes.size());
    buffer_.append(bytes);
    return true;
}

bool PartFile::close() {
    bool ok = true;
    if (fd_ >= 0) {
        ok = flush();
        if (::close(fd_) != 0) {
            note_failure(errno);
            ok = false;
        }
        fd_ = -1;
    }
    buffer_.clear();
    failed_ = false;
    return ok;
}

bool PartFile::commit() {
    if (!close()) {
        discard();
        return false;
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0 && !synced)
        note_failure(errno);
    if (fd >= 0)
        ::close(fd);
    if (!synced || ::rename(path_.c_str(), target_.c_str()) != 0) {
        discard();
        return false;
    }
    fs::sync_folder_of_host(target_);
    ::unlink(meta_.c_str());
    return true;
}

void PartFile::discard() {
    close();
    ::unlink(meta_.c_str());
    // A locked part stays as an empty file until the lock goes: removing it would let another
    // download make a new part of that name while this one still runs.
    if (holds_named_part()) {
        if (::ftruncate(lock_fd_, 0) != 0)
            ::unlink(path_.c_str());
    } else if (lock_fd_ < 0) {
        ::unlink(path_.c_str());
    }
    ::unlink((meta_ + ".tmp").c_str());  // the sidecar's temp name of earlier versions
}

bool PartFile::open(int mode) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | mode, 0644);
    if (fd_ < 0) {
        note_failure(errno);
        return false;
    }
    buffer_.reserve(kInitialBuffer);
    return true;
}

bool PartFile::flush() {
    if (failed_)
        return false;
    if (!write_all(fd_, buffer_)) {
        note_failure(errno);
        failed_ = true;
        return false;
    }
    buffer_.clear();
    return true;
}

}  // namespace xybox
