// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An owned file descriptor, and the write loop every file the box writes by descriptor goes
// through.
#include <string_view>
#include <utility>

namespace xybox {

// Closes its descriptor when it goes; -1 holds none.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o)
            reset(std::exchange(o.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    explicit operator bool() const { return ok(); }
    // Hands the descriptor over; this one holds none afterwards.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (its close error is of no use here) and takes `fd`.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Writes all of `bytes` to an open file, going on after interruptions and short writes; false
// (errno set) on an error, or when the file takes nothing.
bool write_all(int fd, std::string_view bytes);

}  // namespace xybox
