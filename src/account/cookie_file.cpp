// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/cookie_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace xybox::account {
void load_member_cookies(std::string_view file) {
    if (auto text = fs::read_file(file, fs::FileKind::Settings))
        http::import_shared_cookies(*text);
}

bool save_member_cookies(std::string_view file) {
    // When the program path maps to no host path, the save fails before the store is read or any
    // file is created.
    const std::string host = fs::to_host(file);
    if (host.empty())
        return false;
    const std::string text = http::export_shared_cookies();
    // Splits at the last slash: "/a/b/c.txt" gives folder "/a/b/" and base "c.txt"; a bare name
    // gets folder ".", so the temp copy lands in the working directory.
    const size_t slash = host.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : host.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? host : host.substr(slash + 1);

    // The temp copy is made owner-only by open() itself: a copy that is readable by others for
    // even a moment hands the login to whoever watches the folder.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    // With O_EXCL, an existing name fails with EEXIST and the next counter value is tried. Any
    // other error ends the save, and 100 clashes in a row fail it.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder + "." + base + ".xybox-tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    // The data is synced before the rename, so the name never points at bytes not yet on disk. The
    // file is closed even after a failed write.
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), host.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. A folder that cannot be opened still
    // counts as a successful save.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace xybox::account
