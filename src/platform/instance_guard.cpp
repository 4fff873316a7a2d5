#include "platform/instance_guard.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace xybox {

bool claim_single_instance(std::string_view name) {
    static std::mutex mutex;
    // Never closed: the name lives as long as we do. The pid tells a forked child, which is
    // another process and must not take its parent's claim for its own, from the holder.
    static std::map<std::string, std::pair<int, pid_t>> held;
    std::lock_guard lock(mutex);
    std::string key = "xybox-instance:" + std::to_string(getuid()) + ":" + std::string(name);
    if (auto it = held.find(key); it != held.end()) {
        if (it->second.second == getpid()) return true;
        close(it->second.first);
        held.erase(it);
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // no way to tell; do not lock the user out
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract namespace: first byte NUL, the rest is the name (cut to fit).
    size_t len = std::min(key.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, key.data(), len);
    socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
        int err = errno;
        close(fd);
        return err != EADDRINUSE;
    }
    held[key] = {fd, getpid()};
    return true;
}

}  // namespace xybox
