#include "support/temp_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/fs.h"

namespace xybox::test {
namespace stdfs = std::filesystem;

TempPrefix::TempPrefix() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    std::string templ = base + "/xybox-prefix-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed under " << base;
        std::abort();
    }
    root_ = buf.data();

    std::error_code ec;
    stdfs::create_directories(root_ + "/dosdevices", ec);
    stdfs::create_directories(root_ + "/drive_c", ec);
    stdfs::create_directories(root_ + "/drive_d", ec);
    stdfs::create_symlink("../drive_c", root_ + "/dosdevices/c:", ec);
    stdfs::create_symlink("../drive_d", root_ + "/dosdevices/d:", ec);
    if (ec)
        ADD_FAILURE() << "cannot build the prefix in " << root_ << ": " << ec.message();

    if (const char* old = std::getenv("WINEPREFIX")) {
        had_env_ = true;
        old_env_ = old;
    }
    old_prefix_ = fs::wine_prefix();
    setenv("WINEPREFIX", root_.c_str(), 1);
    fs::set_wine_prefix(root_);
}

TempPrefix::~TempPrefix() {
    if (had_env_)
        setenv("WINEPREFIX", old_env_.c_str(), 1);
    else
        unsetenv("WINEPREFIX");
    fs::set_wine_prefix(old_prefix_);

    // Tests leave read-only files and folders behind on purpose; give the owner write access
    // back (links are not followed) so that the tree can go.
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root_, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored))
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add,
                               ignored);
    }
    stdfs::remove_all(root_, ec);
}

std::string TempPrefix::host(std::string_view program_path) const {
    return fs::to_host(program_path);
}

void TempPrefix::write(std::string_view program_path, std::string_view bytes) const {
    std::string path = host(program_path);
    if (path.empty()) {
        ADD_FAILURE() << "cannot map " << program_path;
        return;
    }
    std::error_code ec;
    stdfs::create_directories(stdfs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

void TempPrefix::make_dirs(std::string_view program_path) const {
    std::string path = host(program_path);
    std::error_code ec;
    if (path.empty() || (!stdfs::create_directories(path, ec) && !stdfs::is_directory(path)))
        ADD_FAILURE() << "cannot create " << program_path;
}

std::string TempPrefix::read(std::string_view program_path) const {
    std::ifstream in(host(program_path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempPrefix::exists(std::string_view program_path) const {
    std::string path = host(program_path);
    if (path.empty())
        return false;
    std::error_code ec;
    auto type = stdfs::symlink_status(path, ec).type();
    return type != stdfs::file_type::not_found && type != stdfs::file_type::none;
}

}  // namespace xybox::test
