// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"

namespace xybox {
namespace {

// This is the capacity that write() flushes at: bytes gather until the next chunk would pass it,
// so the descriptor gets writes of roughly this size.
constexpr size_t kInitialBuffer = 10240;
// A sidecar is a few lines; anything larger is not one of ours.
constexpr size_t kMaxSidecar = 65536;

// Only a regular file is read (a fifo in its place must not hang the download), and only a
// small one.
std::optional<std::string> read_sidecar(const std::string& host_path) {
    // O_NOFOLLOW refuses a symlink in the sidecar's place, and O_NONBLOCK stops the open of a fifo
    // from waiting for a writer.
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
    // The size check used the fstat taken at open. If the file grows meanwhile, the loop stops
    // once 65536 bytes or more have gathered, and that text is refused below, as is a read error
    // (n < 0).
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

std::int64_t PartFile::size_on_disk() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

// Only whole seconds of the modification time count, and a missing part file is never younger.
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

// The sidecar is written before the part file is truncated. If that write fails, the existing part
// file is left as it was.
bool PartFile::start(const PartInfo& info) {
    close();
    if (!fs::write_file_atomic_host(meta_, encode_part_info(info)))
        return false;
    return open(O_TRUNC);
}

bool PartFile::append() {
    close();
    return open(O_APPEND);
}

// Take capacity 10240: with 8000 bytes buffered, a 4000-byte write flushes the 8000 first and then
// buffers the 4000. A single write larger than the capacity grows the reserve so it can be held.
// After a failed flush, each write returns false until close().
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

// failed_ and the buffer are cleared even when the final flush failed, so the unflushed bytes are
// dropped and only this return value reports it.
bool PartFile::close() {
    bool ok = true;
    if (fd_ >= 0) {
        ok = flush();
        if (::close(fd_) != 0)
            ok = false;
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
    // The part file is reopened only to fsync it, so its bytes are on disk before the rename makes
    // it the target. Any failure here discards both the part file and the sidecar.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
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
    ::unlink(path_.c_str());
    ::unlink(meta_.c_str());
    ::unlink((meta_ + ".tmp").c_str());  // the sidecar's temp name of earlier versions
}

bool PartFile::open(int mode) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | mode, 0644);
    if (fd_ < 0)
        return false;
    buffer_.reserve(kInitialBuffer);
    return true;
}

bool PartFile::flush() {
    if (failed_)
        return false;
    if (!fs::write_all(fd_, buffer_)) {
        failed_ = true;
        return false;
    }
    buffer_.clear();
    return true;
}

}  // namespace xybox
