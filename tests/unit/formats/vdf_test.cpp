// SPDX-License-Identifier: GPL-3.0-or-later
// Steam's KeyValues text and the library folders it names.
#include "formats/vdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "managers/steam_library.h"

namespace xybox {
namespace {

using Strings = std::vector<std::string>;

// Both layouts give the same list: blocks with a "path" member, and older numbered keys whose
// value is the path itself. Keys that are not numbers are skipped, and so is a relative path. Any
// text that does not parse completely, including empty text, names no library.
TEST(Vdf, LibraryFoldersOfBothFormats) {
    struct Case {
        const char* what;
        std::string text;
        Strings libraries;
    };
    const Case cases[] = {
        {"current format: one block per library",
         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/p/.local/share/Steam\"\n"
         "\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"349945541\"\n\t\t}\n"
         "\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"/mnt/games/SteamLibrary\"\n\t}\n}\n",
         {"/home/p/.local/share/Steam", "/mnt/games/SteamLibrary"}},
        {"older format: numbered keys with paths, case of the root key ignored",
         "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1700000000\"\n"
         "\t\"ContentStatsID\"\t\t\"-1\"\n\t\"1\"\t\t\"/mnt/disk2/Steam Library\"\n}\n",
         {"/mnt/disk2/Steam Library"}},
        {"escapes, comments, unquoted words and a condition",
         "// written by hand\n\"libraryfolders\" {\n \"0\" { path \"/mnt/a\\\\\\\"b\" [$LINUX] }\n"
         " \"1\" { \"path\" \"relative/ignored\" }\n}",
         {"/mnt/a\\\"b"}},
        {"byte-order mark and CRLF line ends",
         "\xEF\xBB\xBF\"libraryfolders\"\r\n{\r\n\"0\"\r\n{\r\n\"path\" \"/x\"\r\n}\r\n}\r\n",
         {"/x"}},
        {"a file cut in the middle names nothing",
         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/mnt/a\"\n",
         {}},
        {"an unclosed quote", "\"libraryfolders\" { \"0\" { \"path\" \"/mnt/a } }", {}},
        {"a stray closing brace", "\"libraryfolders\" { } }", {}},
        {"a key without a value", "\"libraryfolders\"", {}},
        {"empty", "", {}},
    };
    // The paths come back in the order the file lists them.
    for (const Case& c : cases)
        EXPECT_EQ(managers::steam_library_paths(c.text), c.libraries) << c.what;
}

// A parse succeeds at exactly kVdfMaxDepth levels and fails one level deeper. Even a long run of
// open braces, with no keys, is rejected.
TEST(Vdf, NestingIsBoundedAndAnyPrefixOfAFileEndsCleanly) {
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "\"k\" { ";
        for (int i = 0; i < depth; ++i)
            text += "} ";
        return text;
    };
    EXPECT_TRUE(vdf::parse(nested(vdf::kVdfMaxDepth)));
    EXPECT_FALSE(vdf::parse(nested(vdf::kVdfMaxDepth + 1)));
    EXPECT_FALSE(vdf::parse(std::string(100000, '{')));  // no recursion without bound

    const std::string file =
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/a\"\n"
        "\t\t\"apps\"\n\t\t{\n\t\t\t\"1\"\t\t\"2\"\n\t\t}\n\t}\n}\n";
    // n stops at the index of the last brace, so every cut drops at least that brace; a path shows
    // up only when the whole file parses.
    for (size_t n = 0; n <= file.rfind('}'); ++n) {  // every cut before the last brace
        const Strings paths = managers::steam_library_paths(file.substr(0, n));
        EXPECT_TRUE(paths.empty()) << "cut at " << n;  // never half a path
    }
    EXPECT_EQ(managers::steam_library_paths(file), Strings{"/a"});
}

TEST(Vdf, RunAddressOfAnAppIdAndOfAGameAddedByHand) {
    // An id without the top bit set is used unchanged.
    EXPECT_EQ(managers::steam_run_address("1407200"), "steam://rungameid/1407200");
    // A non-Steam game's id has its top bit set; Steam runs it by id << 32 | 0x02000000.
    EXPECT_EQ(managers::steam_run_address("3428719212"), "steam://rungameid/14726236882740445184");
}

}  // namespace
}  // namespace xybox
