// SPDX-License-Identifier: GPL-3.0-or-later
// The owners' record readers on their own: what each takes from a record, and what it does with
// records that are broken, partial or point elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "managers/bottles_list.h"
#include "managers/lutris_games.h"
#include "managers/managed_prefix.h"
#include "managers/steam_library.h"
#include "support/temp_prefix.h"

namespace xybox {
namespace {

namespace stdfs = std::filesystem;
using managers::Owner;

TEST(LutrisRecord, KeysSlugAndBrokenFiles) {
    struct Case {
        const char* what;
        std::string text, file;
        bool read;
        managers::LutrisRecord r;
    };
    const Case cases[] = {
        {"installer record with game_slug",
         "game:\n  exe: /g/p/drive_c/wgc_api.exe\n  prefix: /g/p\ngame_slug: world-of-tanks\n"
         "name: World of Tanks\nwine:\n  version: wine-ge-8-26-x86_64\n",
         "world-of-tanks-1700000000.yml",
         true,
         {"/g/p", "/g/p/drive_c/wgc_api.exe", "wine-ge-8-26-x86_64", "world-of-tanks"}},
        {"no game_slug: the file name without its number",
         "game:\n  prefix: /g/p\n",
         "tanks-cn-2-1700000000.yml",
         true,
         {"/g/p", "", "", "tanks-cn-2"}},
        {"a name without a number stays whole",
         "game:\n  prefix: /g/p\n",
         "tanks-cn.yml",
         true,
         {"/g/p", "", "", "tanks-cn"}},
        {"prefix of the wrong kind",
         "game:\n  prefix: [a, b]\n",
         "x-1.yml",
         true,
         {"", "", "", "x"}},
        {"no mapping", "- a\n- b\n", "x-1.yml", false, {}},
        {"broken YAML", "game: {prefix: /g/p\n", "x-1.yml", false, {}},
        {"empty", "", "x-1.yml", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = managers::read_lutris_record(c.text, c.file);
        ASSERT_EQ(r.has_value(), c.read);
        if (!r)
            continue;
        EXPECT_EQ(r->prefix, c.r.prefix);
        EXPECT_EQ(r->exe, c.r.exe);
        EXPECT_EQ(r->wine_version, c.r.wine_version);
        EXPECT_EQ(r->slug, c.r.slug);
    }
}

TEST(BottleRecord, NameAndRunnerOrNothing) {
    auto r = managers::read_bottle_record("Arch: win64\nName: 'WoT: CN'\nRunner: soda-7.0-9\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "WoT: CN");
    EXPECT_EQ(r->runner, "soda-7.0-9");
    for (const char* broken : {"", "[1, 2]", "Name: [\n", "\t- x"})
        EXPECT_FALSE(managers::read_bottle_record(broken)) << broken;
}

// A home as players have it: ~/.steam/steam a link to Steam's folder, Lutris records naming a
// prefix by "~" and leaning on Lutris' default runner, a folder in bottles/ without bottle.yml,
// a record naming a folder that is no prefix.
TEST(ManagerHomes, LinksDefaultsAndStrayFolders) {
    test::TempHome home;
    const managers::HomeDirs dirs = managers::HomeDirs::under(home.root());
    const std::string steam = home.root() + "/.local/share/Steam";
    const std::string proton = home.add_prefix(".local/share/Steam/steamapps/compatdata/10/pfx");
    home.add_prefix(".local/share/Steam/steamapps/compatdata/notanid/pfx");
    stdfs::create_directories(home.root() + "/.steam");
    stdfs::create_directory_symlink(steam, home.root() + "/.steam/steam");
    stdfs::create_directory_symlink(steam, home.root() + "/.steam/root");
    // libraryfolders.vdf names Steam's own folder again, by its link.
    test::write_host_file(
        steam + "/steamapps/libraryfolders.vdf",
        "\"libraryfolders\" { \"0\" { \"path\" \"" + home.root() + "/.steam/steam\" } }");

    const auto roots = managers::steam_roots(dirs);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].dir, steam);
    const auto steam_found = managers::steam_prefixes(dirs);
    ASSERT_EQ(steam_found.size(), 1u);  // one library, however many names lead to it
    EXPECT_EQ(steam_found[0].prefix, proton);
    EXPECT_EQ(steam_found[0].id, "10");

    const std::string lutris = home.add_prefix("Games/wot");
    test::write_host_file(home.root() + "/.config/lutris/games/wot-1.yml",
                          "game:\n  prefix: ~/Games/wot\ngame_slug: wot\n");
    test::write_host_file(home.root() + "/.config/lutris/games/gone-2.yml",
                          "game:\n  prefix: " + home.root() + "/nowhere\n");
    test::write_host_file(home.root() + "/.config/lutris/runners/wine.yml",
                          "wine:\n  version: lutris-7.2-2-x86_64\n");
    const auto lutris_found = managers::lutris_prefixes(dirs);
    ASSERT_EQ(lutris_found.size(), 1u);
    EXPECT_EQ(lutris_found[0].prefix, lutris);
    EXPECT_EQ(lutris_found[0].owner, Owner::Lutris);
    EXPECT_EQ(lutris_found[0].id, "wot");
    EXPECT_EQ(lutris_found[0].runner, "lutris-7.2-2-x86_64");
    // A version is one folder name: nothing outside the runners' folder is taken.
    EXPECT_EQ(managers::lutris_runner_wine(dirs, "../../../../bin", false), "");

    home.add_prefix(".local/share/bottles/bottles/no-record");
    const auto bottles_found = managers::bottles_prefixes(dirs);
    EXPECT_TRUE(bottles_found.empty());
}

// $XDG_DATA_HOME and $XDG_CONFIG_HOME move the native programs' folders, as they do for them.
TEST(ManagerHomes, XdgFoldersAreHonoured) {
    test::TempHome home;
    const managers::HomeDirs dirs = managers::HomeDirs::of_environment(
        {"HOME=" + home.root(), "XDG_DATA_HOME=" + home.root() + "/data",
         "XDG_CONFIG_HOME=relative/ignored"});
    EXPECT_EQ(dirs.data, home.root() + "/data");
    EXPECT_EQ(dirs.config, home.root() + "/.config");
    const std::string bottle = home.add_prefix("data/bottles/bottles/b");
    test::write_host_file(bottle + "/bottle.yml", "Name: B\nRunner: sys-wine-9.0\n");
    const auto found = managers::bottles_prefixes(dirs);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].prefix, bottle);
    EXPECT_EQ(found[0].id, "B");
    EXPECT_FALSE(found[0].flatpak);
}

}  // namespace
}  // namespace xybox
