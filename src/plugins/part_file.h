// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The file a download writes and its sidecar: "<target>.xybox-part" and
// "<target>.xybox-part.meta" beside the target (host paths). Whatever was written stays when the
// download stops short, so that it can go on later; the file takes the target's name only when
// it is complete. Bytes go out through one buffer of 10240 bytes, enlarged only for a bigger chunk.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/download_policy.h"

namespace xybox {

inline constexpr const char* kPartialSuffix = ".xybox-part";
inline constexpr const char* kMetaSuffix = ".meta";

class PartFile {
  public:
    explicit PartFile(std::string host_target);
    ~PartFile() { close(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Size of the part on disk; -1 when there is none.
    std::int64_t size_on_disk() const;
    bool younger_than(std::chrono::seconds age) const;
    // What the sidecar says; nullopt when there is none or it is not one of ours.
    std::optional<PartInfo> info() const;
    // Bytes free for this process on the file system of the part's folder.
    std::optional<std::uint64_t> free_space() const;

    // Starts the part afresh for `info`: the sidecar first, so no part is ever without one.
    bool start(const PartInfo& info);
    // Goes on at the end of the part as it is on disk.
    bool append();
    bool write(std::string_view bytes);
    // Writes out what is buffered and closes the part; false when bytes could not be written.
    bool close();
    // Puts the complete file in place under the target name and drops the sidecar. A rename that
    // fails (the target is a folder, say) removes the part: its name cannot be taken later either.
    bool commit();
    // Drops the part and its sidecar; the target (if it existed) is left as it was.
    void discard();

  private:
    bool open(int mode);
    bool flush();

    std::string target_;
    std::string path_;
    std::string meta_;
    int fd_ = -1;
    bool failed_ = false;
    std::string buffer_;
};

}  // namespace xybox
