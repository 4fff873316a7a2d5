// SPDX-License-Identifier: GPL-3.0-or-later
// Heroic's GamesConfig records.
#include "managers/heroic_games.h"

#include <gtest/gtest.h>

#include "support/temp_prefix.h"

namespace xybox {
namespace {

// Only a top-level member that is an object with a winePrefix gives a record. "Other", "version"
// and "explicit" give none. The JSON escape \/ is decoded in bin. Empty text, an array, cut-off
// text and a bare string give no records.
TEST(HeroicRecords, EveryGameMemberWithAPrefix) {
    const auto records = managers::read_heroic_records(
        "{\n  \"Tanks\": {\n    \"winePrefix\": \"/h/Games/Heroic/Prefixes/default/Tanks\",\n"
        "    \"wineVersion\": {\n      \"bin\": \"/h/tools/wine/GE\\/bin\\/wine\",\n"
        "      \"name\": \"Wine - GE\",\n      \"type\": \"wine\"\n    }\n  },\n"
        "  \"Other\": {\"autoInstallDxvk\": true},\n  \"version\": \"v0\",\n"
        "  \"explicit\": true\n}\n");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].wine_prefix, "/h/Games/Heroic/Prefixes/default/Tanks");
    EXPECT_EQ(records[0].wine_bin, "/h/tools/wine/GE/bin/wine");
    EXPECT_EQ(records[0].wine_type, "wine");
    for (const char* broken : {"", "[]", "{\"a\": {\"winePrefix\": ", "\"x\"", "{]"})
        EXPECT_TRUE(managers::read_heroic_records(broken).empty()) << broken;
}

// A Proton record names Proton's compat-data folder; the prefix is its "pfx".
TEST(HeroicRecords, ProtonRecordTakesThePrefixBelowIt) {
    test::TempHome home;
    // The folder add_prefix returns is the "pfx" folder below the compat-data folder that the
    // record names.
    const std::string prefix = home.add_prefix("Games/Heroic/Prefixes/default/Tanks/pfx");
    test::write_host_file(home.root() + "/.config/heroic/GamesConfig/Tanks.json",
                          "{\"Tanks\": {\"winePrefix\": \"" + home.root() +
                              "/Games/Heroic/Prefixes/default/Tanks\", \"wineVersion\": "
                              "{\"bin\": \"/p/Proton-GE/proton\", \"type\": \"proton\"}}}");
    // HomeDirs::under points the search at the temporary home, so heroic_prefixes reads the
    // GamesConfig file written above.
    const auto found = managers::heroic_prefixes(managers::HomeDirs::under(home.root()));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].prefix, prefix);
    EXPECT_EQ(found[0].owner, managers::Owner::Heroic);
    // The runner is the record's wineVersion bin, the Proton script itself.
    EXPECT_EQ(found[0].runner, "/p/Proton-GE/proton");
}

}  // namespace
}  // namespace xybox
