// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/manager_layouts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace xybox::test {
namespace {

using managers::Owner;

constexpr const char* kShortcutId = "3428719212";  // a game added to Steam by hand
constexpr const char* kSteamAppId = "1407200";
// Shared by the Lutris record's wine version and lutris_runner_path, so the runner the record
// names is the path the tests check.
constexpr const char* kLutrisVersion = "lutris-GE-Proton8-26-x86_64";

// The prefix at home/relative with the game installed by the game center, and its launcher.
std::string game_prefix(const TempHome& home, const std::string& relative) {
    // add_prefix takes a path relative to the home and returns the host folder; the game goes in
    // first, then the launcher beside it.
    const std::string prefix = home.add_prefix(relative);
    home.add_game(prefix, kLayoutGame);
    // Only the two-byte MZ signature is written, so the launcher exists as a file without being a
    // real program.
    write_host_file(prefix + "/drive_c/Games/World_of_Tanks_CN/wgc_api.exe", "MZ");
    return prefix;
}

// libraryfolders.vdf as Steam writes it today: tabs, quoted keys, one numbered block per library.
std::string library_folders(const std::vector<std::string>& libraries) {
    std::string out = "\"libraryfolders\"\n{\n";
    // Blocks are numbered from 0 in the given order, so {steam, library} yields blocks "0" and
    // "1". Every other field repeats the same fixed values in each block.
    int n = 0;
    for (const std::string& library : libraries) {
        out += "\t\"" + std::to_string(n++) + "\"\n\t{\n\t\t\"path\"\t\t\"" + library +
               "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"4212479562113744137\"\n"
               "\t\t\"totalsize\"\t\t\"0\"\n\t\t\"update_clean_bytes_tally\"\t\t\"3215358124\"\n"
               "\t\t\"time_last_update_verified\"\t\t\"1700000000\"\n\t\t\"apps\"\n\t\t{\n"
               "\t\t\t\"228980\"\t\t\"349945541\"\n\t\t}\n\t}\n";
    }
    return out + "}\n";
}

// A game record as Lutris' installer writes it (yaml.safe_dump: sorted keys, two-space indent).
std::string lutris_record(const std::string& prefix, bool with_slug) {
    // with_slug adds a top-level game_slug line that falls between game and name in sorted key
    // order; the native layout passes true and the Flatpak layout false.
    return "game:\n  arch: win64\n  exe: " + prefix +
           "/drive_c/Games/World_of_Tanks_CN/wgc_api.exe\n  prefix: " + prefix + "\n" +
           (with_slug ? "game_slug: world-of-tanks\n" : "") +
           "name: World of Tanks\nrequires: null\nscript:\n  files: []\n"
           "slug: world-of-tanks-cn\nsystem: {}\nvariables: {}\nversion: Installer\n"
           "wine:\n  version: " +
           kLutrisVersion + "\n";
}

// bottle.yml as Bottles writes it (PyYAML: sorted keys, four-space indent, lists unindented).
std::string bottle_record() {
    // Name matches the bottle name that layout_info and expected_launch use, and Path matches the
    // WoT-CN folder that lay_out creates.
    return "Arch: win64\nCreation_Date: '2024-03-02 10:11:12.123456'\nCustom_Path: false\n"
           "DLL_Overrides: {}\nDXVK: dxvk-2.3\nEnvironment: Gaming\nEnvironment_Variables: {}\n"
           "External_Programs: {}\nInstalled_Dependencies:\n- vcredist2019\n- allfonts\n"
           "LatencyFleX: latencyflex-v0.1.1\nName: WoT CN\nNVAPI: dxvk-nvapi-v0.6.4\n"
           "Parameters:\n    dxvk: true\n    dxvk_nvapi: false\n    vkd3d: true\n"
           "Path: WoT-CN\nRunner: soda-7.0-9\nState: 0\nUpdate_Date: '2024-03-02 10:11:12.123456'\n"
           "VKD3D: vkd3d-proton-2.11\nVersioning: false\nWindows: win10\nWorkingDir: ''\n";
}

// A GamesConfig file as Heroic writes it (JSON.stringify with two-space indent).
std::string heroic_record(const std::string& prefix, const std::string& bin) {
    // The top-level key Tanks matches the Tanks.json file and prefix folder used by lay_out, and
    // bin is the Heroic wine path, so the record and the expected launch agree.
    return "{\n  \"Tanks\": {\n    \"autoInstallDxvk\": true,\n    \"autoInstallVkd3d\": true,\n"
           "    \"preferSystemLibs\": false,\n    \"enableEsync\": true,\n"
           "    \"enableFsync\": true,\n    \"enviromentOptions\": [],\n"
           "    \"wrapperOptions\": [],\n    \"language\": \"\",\n    \"launcherArgs\": \"\",\n"
           "    \"targetExe\": \"\",\n    \"wineVersion\": {\n      \"bin\": \"" +
           bin +
           "\",\n      \"name\": \"Wine - Wine-GE-Proton8-26\",\n      \"type\": \"wine\"\n"
           "    },\n    \"winePrefix\": \"" +
           prefix +
           "\",\n    \"wineCrossoverBottle\": \"Heroic\"\n  },\n  \"version\": \"v0\",\n"
           "  \"explicit\": true\n}\n";
}

}  // namespace

LayoutInfo layout_info(Layout layout) {
    // The fields are a readable name, the owning manager, whether it is a Flatpak, and the id the
    // records use. Heroic and plain Wine have no id.
    switch (layout) {
        case Layout::SteamNative:
            return {"Steam in ~/.local/share/Steam", Owner::Steam, false, kShortcutId};
        case Layout::SteamLibrary:
            return {"a second Steam library", Owner::Steam, false, kSteamAppId};
        case Layout::SteamFlatpak:
            return {"Steam as a Flatpak", Owner::Steam, true, kSteamAppId};
        case Layout::LutrisNative:
            return {"Lutris, prefix outside ~/Games", Owner::Lutris, false, "world-of-tanks"};
        case Layout::LutrisFlatpak:
            return {"Lutris as a Flatpak", Owner::Lutris, true, "world-of-tanks"};
        case Layout::BottlesNative:
            return {"Bottles", Owner::Bottles, false, "WoT CN"};
        case Layout::BottlesFlatpak:
            return {"Bottles as a Flatpak", Owner::Bottles, true, "WoT CN"};
        case Layout::HeroicNative:
            return {"Heroic", Owner::Heroic, false, ""};
        case Layout::HeroicFlatpak:
            return {"Heroic as a Flatpak", Owner::Heroic, true, ""};
        case Layout::PlainWine:
            // PlainWine, and any value outside the enum, falls through to the ~/.wine entry after
            // the switch.
            break;
    }
    return {"~/.wine", Owner::Wine, false, ""};
}

std::vector<Layout> all_layouts() {
    // Lists each of the ten enumerators once, in declaration order, so a test looping over it
    // covers every layout.
    return {Layout::SteamNative,    Layout::SteamLibrary,  Layout::SteamFlatpak,
            Layout::LutrisNative,   Layout::LutrisFlatpak, Layout::BottlesNative,
            Layout::BottlesFlatpak, Layout::HeroicNative,  Layout::HeroicFlatpak,
            Layout::PlainWine};
}

std::string lutris_runner_path(const TempHome& home, bool flatpak) {
    // The Flatpak data folder replaces ~/.local/share, while the path below it
    // (runners/wine/<version>/bin/wine) stays the same.
    return home.root() +
           (flatpak ? "/.var/app/net.lutris.Lutris/data/lutris" : "/.local/share/lutris") +
           "/runners/wine/" + kLutrisVersion + "/bin/wine";
}

std::string heroic_wine_path(const TempHome& home, bool flatpak) {
    return home.root() +
           (flatpak ? "/.var/app/com.heroicgameslauncher.hgl/config/heroic" : "/.config/heroic") +
           "/tools/wine/Wine-GE-Proton8-26/bin/wine";
}

std::string lay_out(const TempHome& home, Layout layout) {
    const std::string& root = home.root();
    switch (layout) {
        case Layout::SteamNative: {
            // Kept relative because game_prefix wants a path below the home; write_host_file gets
            // it with root in front.
            const std::string steam = ".local/share/Steam";
            write_host_file(root + "/" + steam + "/steamapps/libraryfolders.vdf",
                            library_folders({root + "/" + steam}));
            return game_prefix(home, steam + "/steamapps/compatdata/" + kShortcutId + "/pfx");
        }
        case Layout::SteamLibrary: {
            // Absolute here, so the relative prefix path is spelled out again when calling
            // game_prefix below.
            const std::string steam = root + "/.local/share/Steam";
            const std::string library = root + "/mnt/disk2/SteamLibrary";
            write_host_file(steam + "/steamapps/libraryfolders.vdf",
                            library_folders({steam, library}));
            // The second library also gets its own libraryfolder.vdf, besides being listed in the
            // main libraryfolders.vdf.
            write_host_file(
                library + "/libraryfolder.vdf",
                "\"libraryfolder\"\n{\n\t\"contentid\"\t\t\"1\"\n\t\"label\"\t\t\"\"\n}\n");
            return game_prefix(home, std::string("mnt/disk2/SteamLibrary/steamapps/compatdata/") +
                                         kSteamAppId + "/pfx");
        }
        case Layout::SteamFlatpak: {
            const std::string steam = ".var/app/com.valvesoftware.Steam/.local/share/Steam";
            write_host_file(root + "/" + steam + "/steamapps/libraryfolders.vdf",
                            library_folders({root + "/" + steam}));
            return game_prefix(home, steam + "/steamapps/compatdata/" + kSteamAppId + "/pfx");
        }
        case Layout::LutrisNative: {
            // Lies outside ~/Games, so the prefix can be found only through the yml record.
            const std::string prefix = game_prefix(home, "mnt/games/world-of-tanks");
            write_host_file(root + "/.config/lutris/games/world-of-tanks-1700000000.yml",
                            lutris_record(prefix, true));
            return prefix;
        }
        case Layout::LutrisFlatpak: {
            const std::string prefix = game_prefix(home, "Games/Lutris/wot-flatpak");
            write_host_file(
                root +
                    "/.var/app/net.lutris.Lutris/data/lutris/games/world-of-tanks-1700000001.yml",
                lutris_record(prefix, false));
            return prefix;
        }
        case Layout::BottlesNative:
        case Layout::BottlesFlatpak: {
            // The two Bottles layouts differ only in the data root; in both, bottle.yml sits
            // inside the prefix folder itself.
            const std::string bottles =
                layout == Layout::BottlesNative
                    ? ".local/share/bottles/bottles"
                    : ".var/app/com.usebottles.bottles/data/bottles/bottles";
            const std::string prefix = game_prefix(home, bottles + "/WoT-CN");
            write_host_file(prefix + "/bottle.yml", bottle_record());
            return prefix;
        }
        case Layout::HeroicNative:
        case Layout::HeroicFlatpak: {
            const bool flatpak = layout == Layout::HeroicFlatpak;
            // Both Heroic layouts use the same prefix folder; only the config root, and with it
            // the recorded wine path, differs.
            const std::string prefix = game_prefix(home, "Games/Heroic/Prefixes/default/Tanks");
            const std::string config =
                flatpak ? root + "/.var/app/com.heroicgameslauncher.hgl/config/heroic"
                        : root + "/.config/heroic";
            write_host_file(config + "/GamesConfig/Tanks.json",
                            heroic_record(prefix, heroic_wine_path(home, flatpak)));
            return prefix;
        }
        case Layout::PlainWine:
            break;
    }
    // PlainWine and any unlisted value end here, with the game in ~/.wine.
    return game_prefix(home, ".wine");
}

std::string expected_launch(const TempHome& home, Layout layout, const std::string& bin,
                            const std::string& prefix) {
    const std::string launcher = prefix + "/drive_c/Games/World_of_Tanks_CN/wgc_api.exe";
    // Bottles gets the bottle name and the launcher's host path, which both Bottles entries below
    // reuse.
    const std::string bottles = "-b WoT CN -e " + launcher;
    switch (layout) {
        case Layout::SteamNative:
            return bin + "/steam|steam://rungameid/14726236882740445184|<unset>";
        case Layout::SteamLibrary:
            return bin + "/steam|steam://rungameid/1407200|<unset>";
        case Layout::SteamFlatpak:
            return bin + "/flatpak|run com.valvesoftware.Steam steam://rungameid/1407200|<unset>";
        case Layout::LutrisNative:
            return bin + "/lutris|lutris:rungame/world-of-tanks|<unset>";
        case Layout::LutrisFlatpak:
            return bin + "/flatpak|run net.lutris.Lutris lutris:rungame/world-of-tanks|<unset>";
        case Layout::BottlesNative:
            return bin + "/bottles-cli|run " + bottles + "|<unset>";
        case Layout::BottlesFlatpak:
            return bin + "/flatpak|run --command=bottles-cli com.usebottles.bottles run " +
                   bottles + "|<unset>";
        case Layout::HeroicNative:
        case Layout::HeroicFlatpak:
            return heroic_wine_path(home, layout == Layout::HeroicFlatpak) + "|start /unix " +
                   launcher + "|" + prefix;
        case Layout::PlainWine:
            break;
    }
    return bin + "/wine|start /unix " + launcher + "|" + prefix;
}

std::string owner_program(const TempHome& home, Layout layout) {
    // Flatpak layouts name flatpak, because the launch goes through it. Heroic names the full wine
    // path from its record rather than a bare program name.
    switch (layout) {
        case Layout::SteamNative:
        case Layout::SteamLibrary:
            return "steam";
        case Layout::LutrisNative:
            return "lutris";
        case Layout::BottlesNative:
            return "bottles-cli";
        case Layout::SteamFlatpak:
        case Layout::LutrisFlatpak:
        case Layout::BottlesFlatpak:
            return "flatpak";
        case Layout::HeroicNative:
        case Layout::HeroicFlatpak:
            return heroic_wine_path(home, layout == Layout::HeroicFlatpak);
        case Layout::PlainWine:
            break;
    }
    return "wine";
}

void write_standin(const std::string& path, const std::string& log) {
    write_host_file(path,
                    "#!/bin/bash\nprintf '%s|%s|%s|%s\\n' \"$0\" \"$*\" \"${WINEPREFIX-<unset>}\" "
                    "\"$$\" >> '" +
                        log +
                        "'\nexec -a 'C:\\Games\\World_of_Tanks_CN\\WorldOfTanks.exe' "
                        "/bin/sleep 30\n");
    if (::chmod(path.c_str(), 0755) != 0)
        ADD_FAILURE() << "cannot make " << path << " executable";
}

std::vector<std::string> home_environment(const TempHome& home, const std::string& path) {
    // PATH is the only variable given here; everything else in the environment comes from the
    // home.
    return home.environment({"PATH=" + path});
}

}  // namespace xybox::test
