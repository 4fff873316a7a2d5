// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The file a download writes and its sidecar: "<target>.xybox-part" and
// "<target>.xybox-part.meta" beside the target (host paths). Whatever was written stays when the
// download stops short, so that it can go on later; the file takes the target's name only when
// it is complete. Bytes go out through one buffer of 10240 bytes, enlarged only for a bigger chunk.
//
// Two downloads of one file (two boxes, or a box and the console) must never write one part: the
// part is locked (flock) for the whole download, and while it is held the part is only truncated,
// never removed, so that a second download cannot take a fresh file of the same name meanwhile.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/download/download_policy.h"

namespace xybox {

inline constexpr const char* kPartialSuffix = ".xybox-part";
inline constexpr const char* kMetaSuffix = ".meta";

class PartFile {
  public:
    explicit PartFile(std::string host_target);
    ~PartFile() {
        close();
        release();
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    enum class Lock { Held, InUse, Failed };
    // Takes the part for this download (creating an empty one when there is none); InUse when
    // another download, of this process or another, holds it. Released by the destructor, which
    // also removes a part left empty.
    Lock lock();

    // Size of the part on disk; -1 when there is none.
    std::int64_t size_on_disk() const;
    bool younger_than(std::chrono::seconds age) const;
    // What the sidecar says; nullopt when there is none or it is not one of ours.
    std::optional<PartInfo> info() const;
    // Bytes free for this process on the file system of the part's folder.
    std::optional<std::uint64_t> free_space() const;

    // Starts the part afresh for `info`: the part is emptied before the new sidecar is written,
    // so a kill between the two never leaves the bytes of one version under the sidecar of
    // another (an empty part is never continued).
    bool start(const PartInfo& info);
    // Goes on at the end of the part as it is on disk.
    bool append();
    bool write(std::string_view bytes);
    // Writes out what is buffered and closes the part; false when bytes could not be written.
    bool close();
    // Puts the complete file in place under the target name and drops the sidecar. A rename that
    // fails (the target is a folder, say) removes the part: its name cannot be taken later either.
    bool commit();
    // Drops the part and its sidecar; the target (if it existed) is left as it was. While the
    // part is locked it is emptied rather than removed.
    void discard();
    // True once a write, a flush or the sidecar failed because the file system is full.
    bool disk_full() const { return disk_full_; }

  private:
    bool open(int mode);
    bool flush();
    bool empty_part();
    void note_failure(int error);
    bool holds_named_part() const;
    void release();

    std::string target_;
    std::string path_;
    std::string meta_;
    int fd_ = -1;
    int lock_fd_ = -1;
    bool failed_ = false;
    bool disk_full_ = false;
    std::string buffer_;
};

}  // namespace xybox
