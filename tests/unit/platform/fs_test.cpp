// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_prefix.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
  protected:
    test::TempPrefix prefix;
    std::string c() const { return prefix.root() + "/drive_c"; }
    std::string d() const { return prefix.root() + "/drive_d"; }
};

TEST_F(FsTest, MapsProgramPathsThroughTheDriveTable) {
    prefix.write("C:\\Games\\WOT\\version.xml", "x");
    struct Case {
        const char* program;
        std::string host;
    };
    const Case cases[] = {
        {"C:\\Games\\WOT\\version.xml", c() + "/Games/WOT/version.xml"},
        {"c:/Games//WOT\\\\version.xml", c() + "/Games/WOT/version.xml"},  // mixed, doubled
        {"C:\\Games\\WOT\\", c() + "/Games/WOT"},                          // trailing separator
        {"C:\\", c()},
        {"C:", c()},
        {"C:\\GAMES\\wot\\VERSION.XML", c() + "/Games/WOT/version.xml"},  // case resolved
        {"C:\\games\\New\\File.txt", c() + "/Games/New/File.txt"},        // missing kept
        {"D:\\a", d() + "/a"},
        {"Z:\\etc", "/etc"},  // Z: is the host root unless a link says otherwise
        {"Q:\\x", ""},        // no such drive
        {"Games\\WOT", ""},   // no drive at all
        {"", ""},
    };
    for (const Case& k : cases)
        EXPECT_EQ(fs::to_host(k.program), k.host) << k.program;
    // A path ends at its first NUL.
    EXPECT_EQ(fs::to_host(std::string("C:\\Games\0\\WOT", 14)), c() + "/Games");
    // Lookups that share their folders (as a plan's do) give the same, read from what it kept.
    fs::StableLookup lookup;
    for (int round = 0; round < 2; ++round)
        for (const Case& k : cases)
            EXPECT_EQ(lookup.to_host(k.program), k.host) << k.program << " (round " << round << ")";
    EXPECT_EQ(lookup.to_host(std::string("C:\\Games\0\\WOT", 14)), c() + "/Games");
    EXPECT_TRUE(lookup.stat("C:\\games\\WOT\\Version.xml"));
    EXPECT_FALSE(lookup.stat("C:\\games\\WOT\\other.xml"));
}

TEST_F(FsTest, MapsHostPathsBackLongestDriveFirst) {
    struct Case {
        std::string host;
        const char* program;
    };
    const Case cases[] = {
        {c() + "/Games/WOT", "C:\\Games\\WOT"},
        {c() + "//Games/./WOT/", "C:\\Games\\WOT"},
        {c(), "C:\\"},
        {d() + "/x", "D:\\x"},
        {"/usr/share", "Z:\\usr\\share"},  // only the catch-all drive holds it
        {"relative/path", ""},
    };
    for (const Case& k : cases)
        EXPECT_EQ(fs::to_program(k.host), k.program) << k.host;
}

TEST_F(FsTest, DriveTableFollowsThePrefixLinks) {
    // A link for Z: replaces the catch-all host root; a raw device entry ("c::") is no drive.
    stdfs::create_symlink(d(), prefix.root() + "/dosdevices/z:");
    stdfs::create_symlink("/dev/null", prefix.root() + "/dosdevices/c::");
    fs::reload_drive_table();
    EXPECT_EQ(fs::to_host("Z:\\a"), d() + "/a");
    EXPECT_EQ(fs::to_program("/usr"), "");
    EXPECT_EQ(fs::to_host("C:\\a"), c() + "/a");
    EXPECT_EQ(fs::wine_prefix(), prefix.root());
}

TEST(FsWildcard, FollowsWindowsRules) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*.*", "README", true},  // no dot, still every name
        {"*.*", "a.b.c", true},
        {"*", "anything", true},
        {"*.txt", "Notes.TXT", true},
        {"*.txt", "notes.txt.bak", false},
        {"*.txt", "txt", false},
        {"xyBox_*.dat", "XYBOX_12.DAT", true},
        {"xyBox_*.dat", "xyBox_12.dat.part", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"?.dds", "雪.dds", true},  // "?" is one character, not one byte
        {"*.", "noext", true},      // "name." matches the name without an extension
        {"*.", "has.ext", false},
        {"readme.*", "README", true},
        {"*a*b", "xxaYYb", true},
        {"*a*b", "xxaYYbc", false},
        {"", "x", false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(fs::wildcard_match(k.pattern, k.name), k.match) << k.pattern << " ~ " << k.name;
}

TEST_F(FsTest, AtomicWriteReplacesContentAndLeavesNoTempFile) {
    ASSERT_TRUE(fs::write_file_atomic("C:\\state.ini", "old"));
    ASSERT_TRUE(fs::write_file_atomic("C:\\STATE.INI", "new content"));  // same file, any case
    EXPECT_EQ(prefix.read("C:\\state.ini"), "new content");
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(c()))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"state.ini"});

    EXPECT_FALSE(fs::write_file_atomic("C:\\missing\\state.ini", "x"));
    EXPECT_FALSE(fs::write_file_atomic("Q:\\state.ini", "x"));
}

// The forms on host paths serve files the box keeps outside the drives (a download's sidecar).
TEST_F(FsTest, HostPathFormsWriteAtomicallyAndTellTheFreeSpace) {
    const std::string state = c() + "/part.meta";
    ASSERT_TRUE(fs::write_file_atomic_host(state, "old"));
    ASSERT_TRUE(fs::write_file_atomic_host(state, "new"));
    EXPECT_EQ(prefix.read("C:\\part.meta"), "new");
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(c()))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"part.meta"});
    EXPECT_FALSE(fs::write_file_atomic_host(c() + "/missing/part.meta", "x"));

    const std::optional<std::uint64_t> free = fs::free_space_host(state);
    ASSERT_TRUE(free.has_value());
    // Others write on the same file system meanwhile: the two readings agree closely.
    const std::uint64_t available = stdfs::space(c()).available;
    EXPECT_LT(std::max(*free, available) - std::min(*free, available), 64u << 20);
    EXPECT_FALSE(fs::free_space_host(c() + "/missing/part.meta").has_value());
}

// A small file system of its own (tmpfs) below a folder, gone with the object: a move into it
// crosses file systems. The tests run as root in a mount namespace of their own.
class SmallDisk {
  public:
    SmallDisk(const std::string& at, const char* size) : at_(at) {
        stdfs::create_directories(at_);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (error_.empty())
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    const std::string& error() const { return error_; }

  private:
    std::string at_;
    std::string error_;
};

// Across file systems a move is a copy that must stand before the source goes; whatever step
// fails, the source stays whole and no temporary file is left beside the target.
TEST_F(FsTest, AMoveAcrossFileSystemsKeepsTheSourceUntilTheCopyStands) {
    const std::string big(48 << 10, 'x');
    auto read = [](const std::string& host) {
        return fs::read_host_file(host, fs::FileKind::Settings).value_or("(unreadable)");
    };
    struct Case {
        const char* what;
        std::string content;
        bool link;  // the source is a symbolic link
        int error;  // 0: moved
    };
    const Case cases[] = {
        {"a file that fits", "fits", false, 0},
        {"a file larger than the free space", big, false, ENOSPC},
        {"a link, which is not followed", "", true, ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string src_dir = prefix.root() + "/src", dst_dir = prefix.root() + "/dst";
        stdfs::remove_all(src_dir);
        stdfs::create_directories(src_dir);
        SmallDisk disk(dst_dir, "32k");
        ASSERT_EQ(disk.error(), "") << "cannot mount a small file system";
        test::write_host_file(dst_dir + "/b.dds", "the old one");
        if (c.link)
            stdfs::create_symlink("elsewhere", src_dir + "/a.dds");
        else
            test::write_host_file(src_dir + "/a.dds", c.content);
        ::chmod((src_dir + "/a.dds").c_str(), 0640);

        const int from = ::open(src_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int to = ::open(dst_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(from, 0);
        ASSERT_GE(to, 0);
        EXPECT_EQ(fs::move_file_at(from, "a.dds", to, "b.dds"), c.error);
        ::close(from);
        ::close(to);

        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(dst_dir))
            names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"b.dds"}) << "a temporary file was left";
        if (c.error == 0) {
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(src_dir + "/a.dds")));
            EXPECT_EQ(read(dst_dir + "/b.dds"), c.content);
            EXPECT_EQ(
                stdfs::status(dst_dir + "/b.dds").permissions(),
                stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
        } else {
            EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(src_dir + "/a.dds")));
            if (!c.link) {
                EXPECT_EQ(read(src_dir + "/a.dds"), c.content);
            }
            EXPECT_EQ(read(dst_dir + "/b.dds"), "the old one");
        }
    }
}

TEST_F(FsTest, FileOperationsOnProgramPaths) {
    EXPECT_TRUE(fs::make_dir("C:\\Dir"));
    EXPECT_FALSE(fs::make_dir("C:\\dir"));  // exists already (in another case)
    EXPECT_TRUE(fs::append_file("C:\\dir\\log.txt", "a"));
    EXPECT_TRUE(fs::append_file("C:\\dir\\log.txt", "b"));
    EXPECT_EQ(fs::read_file("C:\\DIR\\LOG.TXT", fs::FileKind::Settings).value_or("?"), "ab");
    EXPECT_FALSE(fs::read_file("C:\\dir", fs::FileKind::Settings).has_value());
    EXPECT_FALSE(fs::read_file("C:\\nothing", fs::FileKind::Settings).has_value());

    EXPECT_TRUE(fs::copy_file("C:\\dir\\log.txt", "D:\\copy.txt"));
    EXPECT_EQ(prefix.read("D:\\copy.txt"), "ab");
    EXPECT_TRUE(fs::rename("D:\\copy.txt", "D:\\moved.txt"));
    EXPECT_FALSE(prefix.exists("D:\\copy.txt"));

    auto st = fs::stat("C:\\dir\\log.txt");
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->name, "log.txt");
    EXPECT_EQ(st->size, 2u);
    EXPECT_FALSE(st->is_dir);
    EXPECT_TRUE(fs::set_read_only("C:\\dir\\log.txt", true));
    EXPECT_TRUE(fs::stat("C:\\dir\\log.txt")->read_only);
    EXPECT_FALSE(fs::write_file_atomic("C:\\dir\\log.txt", "x"));  // read-only stays as it is
    EXPECT_TRUE(fs::set_read_only("C:\\dir\\log.txt", false));
    EXPECT_FALSE(fs::stat("C:\\dir\\log.txt")->read_only);

    EXPECT_FALSE(fs::remove_file("C:\\dir"));  // a folder is no file
    EXPECT_FALSE(fs::remove_dir("C:\\dir"));   // not empty
    EXPECT_TRUE(fs::remove_file("C:\\dir\\log.txt"));
    EXPECT_TRUE(fs::remove_dir("C:\\dir"));
    EXPECT_FALSE(fs::stat("C:\\dir").has_value());
}

// A whole-file read takes a regular file within its kind's cap and nothing else. A FIFO must not
// hang the reader (the box would sit on the game folder's lock) and a device must not feed it
// without end: both fail as an unreadable file does.
TEST_F(FsTest, WholeFileReadsTakeOnlyRegularFilesWithinTheirCap) {
    std::error_code ec;
    stdfs::create_symlink("/", prefix.root() + "/dosdevices/z:", ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::reload_drive_table();
    prefix.write("C:\\res_xyBox\\marker.txt", "on\r\n");
    ASSERT_EQ(::mkfifo((c() + "/res_xyBox/fifo.txt").c_str(), 0600), 0);
    const std::string big(fs::max_file_size(fs::FileKind::Marker) + 1, 'x');
    prefix.write("C:\\res_xyBox\\big.txt", big);

    struct Case {
        const char* what;
        std::string path;
        fs::FileKind kind;
        std::optional<std::string> expect;
    } cases[] = {
        {"a regular file", "C:\\res_xyBox\\marker.txt", fs::FileKind::Marker, "on\r\n"},
        {"a FIFO", "C:\\res_xyBox\\fifo.txt", fs::FileKind::Marker, std::nullopt},
        {"a device without end", "Z:\\dev\\zero", fs::FileKind::Picture, std::nullopt},
        {"a folder", "C:\\res_xyBox", fs::FileKind::Marker, std::nullopt},
        {"over the cap of its kind", "C:\\res_xyBox\\big.txt", fs::FileKind::Marker, std::nullopt},
        {"the same within a larger cap", "C:\\res_xyBox\\big.txt", fs::FileKind::Settings, big},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto reading =
            std::async(std::launch::async, [&k] { return fs::read_file(k.path, k.kind); });
        if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the read still waits";
            // Lets a reader stuck on the FIFO go, so the test ends.
            int writer = ::open((c() + "/res_xyBox/fifo.txt").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
            reading.wait();
            continue;
        }
        EXPECT_EQ(reading.get(), k.expect);
    }
    EXPECT_FALSE(fs::read_host_file("/dev/zero", fs::FileKind::Registry).has_value());
}

TEST_F(FsTest, RemoveTreeDoesNotFollowLinksAndClearsReadOnlyFiles) {
    // A canary outside the tree, reachable from inside through a link to its folder and a link
    // to the file itself.
    prefix.write("D:\\outside\\canary.txt", "alive");
    prefix.write("C:\\tree\\sub\\locked.txt", "x");
    prefix.write("C:\\tree\\plain.txt", "x");
    ASSERT_TRUE(fs::set_read_only("C:\\tree\\sub\\locked.txt", true));
    stdfs::create_symlink(d() + "/outside", c() + "/tree/sub/link_to_dir");
    stdfs::create_symlink(d() + "/outside/canary.txt", c() + "/tree/link_to_file");
    ASSERT_EQ(::chmod((c() + "/tree/sub").c_str(), 0555), 0);  // read-only folder too

    EXPECT_TRUE(fs::remove_tree_host(c() + "/tree/"));
    EXPECT_FALSE(prefix.exists("C:\\tree"));
    EXPECT_EQ(prefix.read("D:\\outside\\canary.txt"), "alive");

    // The tree root itself being a link: the link goes, the folder it names stays whole.
    stdfs::create_symlink(d() + "/outside", c() + "/alias");
    EXPECT_TRUE(fs::remove_tree_host(c() + "/alias/"));
    EXPECT_FALSE(prefix.exists("C:\\alias"));
    EXPECT_EQ(prefix.read("D:\\outside\\canary.txt"), "alive");

    EXPECT_FALSE(fs::remove_tree_host(d() + "/outside/canary.txt"));  // a file is no tree
    EXPECT_FALSE(fs::remove_tree_host(c() + "/missing"));
    EXPECT_FALSE(fs::remove_tree_host("/"));
    EXPECT_FALSE(fs::remove_tree_host(""));
}

TEST_F(FsTest, NamesThatAreNotUtf8StayReachable) {
    prefix.make_dirs("C:\\odd");
    const std::string raw = "bad\xff\xfe.txt";
    prefix.write("C:\\odd\\good.txt", "g");
    {
        FILE* f = std::fopen((c() + "/odd/" + raw).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("b", f);
        std::fclose(f);
    }
    auto entries = fs::list_dir("C:\\odd");
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> names;
    for (const auto& e : *entries)
        names.push_back(e.name);
    std::sort(names.begin(), names.end());
    const std::string shown = "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt";  // two U+FFFD
    EXPECT_EQ(names, (std::vector<std::string>{shown, "good.txt"}));

    // The shown name leads back to the real bytes: read and delete it through the program path.
    EXPECT_EQ(fs::read_file("C:\\odd\\" + shown, fs::FileKind::Settings).value_or(""), "b");
    EXPECT_TRUE(fs::remove_file("C:\\odd\\" + shown));
    EXPECT_FALSE(stdfs::exists(c() + "/odd/" + raw));

    // And a folder holding such a name can be deleted whole.
    prefix.make_dirs("C:\\odd\\" + std::string("\xc3(dir"));
    std::fclose(std::fopen((c() + "/odd/\xc3(dir/" + raw).c_str(), "wb"));
    EXPECT_TRUE(fs::remove_tree_host(c() + "/odd"));
    EXPECT_FALSE(prefix.exists("C:\\odd"));
}

TEST(FsRelative, ContainedPathsOnly) {
    struct Case {
        std::string_view path;
        bool contained;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"res_mods\\x\0..\\..\\..\\etc\\passwd"sv, false},
        {"res_mods\\x.dds\n"sv, false},
        {"res_mods\t\\x.dds"sv, false},
        {"res_mods\x7f"sv, false},
        {"res_mods\\1.0\\x.dds", true},
        {"a/b/c", true},
        {"..\\x", false},
        {"a\\..\\..\\x", false},
        {"a/../b", false},
        {"\\maps\\x.dds", false},
        {"/etc/passwd", false},
        {"C:\\x", false},
        {"c:x", false},
        {"..", false},
        {"", false},
        {"a\\..b\\c..", true},
    };
    for (const Case& k : cases)
        EXPECT_EQ(fs::is_contained_relative_path(k.path), k.contained) << k.path;
}

// ---- which prefix ------------------------------------------------------------------------------

TEST(FsPrefixes, UsualPlacesInTheirOrder) {
    test::TempHome home;
    // Made out of order on purpose: the list's order is the places', then the names'.
    const std::string pol = home.add_prefix(".PlayOnLinux/wineprefix/WoT");
    const std::string proton = home.add_prefix(".steam/steam/steamapps/compatdata/1407200/pfx");
    const std::string bottle = home.add_prefix(".local/share/bottles/bottles/Games");
    const std::string lutris_b = home.add_prefix("Games/world-of-tanks");
    const std::string lutris_a = home.add_prefix("Games/tanks-cn");
    const std::string wine = home.add_prefix(".wine");
    // Folders in those places that are no prefix: a Lutris game folder without drives or
    // registry, a Proton app folder whose pfx is missing.
    stdfs::create_directories(home.root() + "/Games/notes/drive_c_backup");
    stdfs::create_directories(home.root() + "/.steam/steam/steamapps/compatdata/228980");

    EXPECT_EQ(fs::usual_wine_prefixes(),
              (std::vector<std::string>{wine, lutris_a, lutris_b, bottle, proton, pol}));
    // Another home holds none of them.
    EXPECT_EQ(fs::usual_wine_prefixes(home.root() + "/Games"), std::vector<std::string>{});
}

TEST(FsPrefixes, PrefixHoldingAHostPath) {
    test::TempHome home;
    const std::string lutris = home.add_prefix("Games/wot");
    const std::string inner = home.add_prefix("Games/wot/drive_c/nested");
    const std::string bottle = home.add_prefix(".local/share/bottles/bottles/WoT");
    // A drive of the bottle that lives outside it, as a second disk would.
    stdfs::create_directories(home.root() + "/library/WOT");
    stdfs::create_symlink(home.root() + "/library", bottle + "/dosdevices/e:");
    stdfs::create_directories(home.root() + "/loose/WOT");
    const std::vector<std::string> known{bottle};

    struct Case {
        const char* what;
        std::string host;
        std::string prefix;
    };
    const Case cases[] = {
        {"inside drive_c", lutris + "/drive_c/Games/WOT", lutris},
        {"drive_c itself", lutris + "/drive_c", lutris},
        {"through a dosdevices link", bottle + "/dosdevices/d:/WOT", bottle},
        {"a drive folder a link names", bottle + "/drive_d/WOT", bottle},
        {"the innermost prefix wins", inner + "/drive_c/WOT", inner},
        {"outside, but a known prefix's drive holds it", home.root() + "/library/WOT", bottle},
        {"in no prefix", home.root() + "/loose/WOT", ""},
        {"the prefix folder itself is no drive", lutris, ""},
        {"relative", "Games/wot/drive_c", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fs::prefix_of_host_path(c.host, known), c.prefix) << c.what;
    // Without the prefix among the known ones, the outside folder belongs to none.
    EXPECT_EQ(fs::prefix_of_host_path(home.root() + "/library/WOT"), "");
}

TEST(FsPrefixes, AChosenPrefixYieldsToAPinnedOne) {
    test::TempHome home;
    const std::string a = home.add_prefix("Games/a");
    const std::string b = home.add_prefix("Games/b");
    ASSERT_FALSE(fs::wine_prefix_pinned());
    EXPECT_EQ(fs::wine_prefix(), home.root() + "/.wine");

    EXPECT_TRUE(fs::choose_wine_prefix(a));
    EXPECT_EQ(fs::wine_prefix(), a);
    EXPECT_EQ(fs::to_host("D:\\x"), a + "/drive_d/x");
    EXPECT_EQ(fs::to_program(a + "/drive_c/Games"), "C:\\Games");
    EXPECT_FALSE(fs::wine_prefix_pinned());

    // $WINEPREFIX pins: the box's choice no longer counts.
    setenv("WINEPREFIX", b.c_str(), 1);
    fs::clear_wine_prefix();
    EXPECT_TRUE(fs::wine_prefix_pinned());
    EXPECT_EQ(fs::wine_prefix(), b);
    EXPECT_FALSE(fs::choose_wine_prefix(a));
    EXPECT_EQ(fs::wine_prefix(), b);
    EXPECT_TRUE(fs::choose_wine_prefix(b));  // the pinned one itself is fine

    unsetenv("WINEPREFIX");
    fs::set_wine_prefix(a);  // given by the caller: pinned as well
    EXPECT_FALSE(fs::choose_wine_prefix(b));
    EXPECT_EQ(fs::wine_prefix(), a);
}

TEST(FsPrefixes, DrivesOfAnotherPrefixLeaveTheOneInUse) {
    test::TempHome home;
    const std::string a = home.add_prefix("Games/a");
    // A prefix Wine has not started in yet: drive_c without any dosdevices link.
    const std::string fresh = home.root() + "/Games/fresh";
    stdfs::create_directories(fresh + "/drive_c/Games/WOT");
    test::write_host_file(fresh + "/user.reg", "WINE REGISTRY Version 2\n");
    ASSERT_TRUE(fs::choose_wine_prefix(a));

    const fs::Drives drives(fresh);
    EXPECT_EQ(drives.prefix(), fresh);
    EXPECT_EQ(drives.to_host("c:\\games\\wot"), fresh + "/drive_c/Games/WOT");
    EXPECT_EQ(drives.to_host("D:\\x"), "");
    EXPECT_EQ(drives.to_host("Z:\\etc"), "/etc");
    EXPECT_EQ(drives.to_program(fresh + "/drive_c/Games/WOT"), "C:\\Games\\WOT");
    EXPECT_TRUE(drives.holds(fresh + "/drive_c/Games"));
    EXPECT_FALSE(drives.holds("/etc"));  // only the catch-all root holds it
    test::write_host_file(fresh + "/drive_c/Games/WOT/version.xml", "v");
    EXPECT_TRUE(drives.is_file("C:\\GAMES\\WOT\\VERSION.XML"));
    EXPECT_FALSE(drives.is_file("C:\\Games\\WOT"));
    EXPECT_EQ(drives.read_file("C:\\Games\\WOT\\version.xml", fs::FileKind::Settings).value_or(""),
              "v");

    EXPECT_EQ(fs::wine_prefix(), a);
    EXPECT_EQ(fs::current_drives().prefix(), a);
    EXPECT_EQ(fs::current_drives().to_host("C:\\x"), a + "/drive_c/x");
}

}  // namespace
}  // namespace xybox
