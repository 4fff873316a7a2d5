// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/archive/archive_extraction.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "plugin_test_support.h"
#include "plugins/pages/package_install.h"
#include "plugins/pages/progress_window.h"
#include "plugins/pages/unpacking.h"
#include "plugins/transaction/game_transaction.h"

namespace xybox {
namespace {

using test::ArchiveFormat;
using test::TestEntry;

// One call of the extraction progress callback: the state, and the bytes written so far of the
// current file's size.
struct Note {
    int state;
    std::uint64_t written, size;
};

class ExtractionTest : public ::testing::Test {
  protected:
    test::TempPrefix prefix;
    const std::string stage = "C:\\stage";

    // The archive is written under C:\in with the default name "pack.bin", so a later call with
    // the same name overwrites the earlier archive. Callers that need several archives at once
    // pass distinct names.
    std::string archive(ArchiveFormat format, const std::vector<TestEntry>& entries,
                        const std::string& name = "pack.bin") {
        std::string program = "C:\\in\\" + name;
        prefix.make_dirs("C:\\in");
        test::write_test_archive(prefix.host(program), format, entries);
        return program;
    }

    // Creates the staging folder and routes every progress report into `notes`. The callback
    // returns false only for a state equal to abort_at_state, and that is how a test asks
    // archive_command to stop.
    int extract(const std::string& archive_path, std::vector<Note>* notes = nullptr,
                ExtractLimits limits = {}, int abort_at_state = -1) {
        prefix.make_dirs(stage);
        ExtractionRequest r;
        r.archive_path = archive_path;
        r.destination = stage;
        r.limits = limits;
        r.progress = [&, notes](int state, std::uint64_t w, std::uint64_t s) {
            if (notes)
                notes->push_back({state, w, s});
            return state != abort_at_state;
        };
        return archive_command(r);
    }
};

TEST_F(ExtractionTest, SevenZipAndZipUnpackWithFolders_ProgressPerFileAndOneEnd) {
    const std::string big(5000, 'x');
    const std::vector<TestEntry> entries = {
        {"res_mods", "", AE_IFDIR},
        {"res_mods/1.0/gui/中文名.txt", "hello"},
        {"mods/big.dat", big},
        {"mods/empty.txt", ""},
    };
    // ZipCp936 runs the same entries through a zip whose names use that code page, so the Chinese
    // file name must come out the same as from 7z and plain zip.
    for (ArchiveFormat f : {ArchiveFormat::SevenZip, ArchiveFormat::Zip, ArchiveFormat::ZipCp936}) {
        SCOPED_TRACE(static_cast<int>(f));
        // The staging folder is cleared for each format, so every checked file comes from this
        // run.
        std::filesystem::remove_all(prefix.host(stage));
        std::vector<Note> notes;
        ASSERT_EQ(extract(archive(f, entries), &notes), kExtractOk);

        EXPECT_EQ(prefix.read(stage + "\\res_mods\\1.0\\gui\\中文名.txt"), "hello");
        EXPECT_EQ(prefix.read(stage + "\\mods\\big.dat"), big);
        EXPECT_TRUE(prefix.exists(stage + "\\mods\\empty.txt"));

        // Every file begins with state 0 at 0 bytes, ends with all its bytes written, and the
        // end is reported once, last.
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes.back().state, kArchiveEnd);
        EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                [](const Note& n) { return n.state == kArchiveEnd; }),
                  1);
        int begins = 0;
        // The loop stops before the last note, which was already checked to be the single end
        // report. Every other note must be a begin or a progress.
        for (size_t i = 0; i + 1 < notes.size(); ++i) {
            if (notes[i].state == kArchiveBegin) {
                ++begins;
                EXPECT_EQ(notes[i].written, 0u);
            } else {
                ASSERT_EQ(notes[i].state, kArchiveProgress);
                EXPECT_LE(notes[i].written, notes[i].size);
            }
        }
        // There are four entries but one is a folder, so only the three files report a begin.
        EXPECT_EQ(begins, 3);
        // The search runs from the back, so it finds big.dat's final progress report, and that
        // report must show all 5000 bytes written.
        auto last_of_big = std::find_if(notes.rbegin(), notes.rend(), [&](const Note& n) {
            return n.state == kArchiveProgress && n.size == big.size();
        });
        ASSERT_NE(last_of_big, notes.rend());
        EXPECT_EQ(last_of_big->written, big.size());
    }
}

TEST_F(ExtractionTest, ExistingFilesAreOverwrittenAndFoldersMatchedIgnoringCase) {
    prefix.write(stage + "\\Res_Mods\\a.txt", "old content");
    ASSERT_EQ(extract(archive(ArchiveFormat::Zip, {{"res_mods/a.txt", "new"}})), kExtractOk);
    EXPECT_EQ(prefix.read(stage + "\\Res_Mods\\a.txt"), "new");
    // The entry's lowercase res_mods matched the existing Res_Mods, so the stage still holds that
    // one folder and no second one was created.
    EXPECT_EQ(test::entries_of(prefix.host(stage)), std::vector<std::string>{"Res_Mods"});
}

// An install records the unpacker's list of what it wrote instead of reading the folder back:
// it must be exactly the folder walk's list, in its order, with the names as they are on disk.
TEST_F(ExtractionTest, TheListOfWrittenFilesIsWhatTheFolderWalkFinds) {
    const std::vector<TestEntry> entries = {
        {"Res_Mods/Zeta.xml", "1"},
        {"res_mods/alpha/one.xml", "2"},
        {"RES_MODS/ALPHA/One.XML", "3"},  // the same file again, under other letter cases
        {"res_mods/ab/x.xml", "4"},
        {"res_mods/a/y.xml", "5"},
        {"res_mods/a.xml", "6"},
        {"res_mods/A1", "7"},
        {"mods/한국/ö.txt", "8"},
        {"mods/B.txt", "9"},
        {"mods/a.txt", "10"},
        {"mods/empty", "", AE_IFDIR},
    };
    for (ArchiveFormat f : {ArchiveFormat::SevenZip, ArchiveFormat::Zip}) {
        SCOPED_TRACE(static_cast<int>(f));
        std::filesystem::remove_all(prefix.host(stage));
        prefix.make_dirs(stage);
        std::vector<std::string> written;
        ExtractionRequest r;
        r.archive_path = archive(f, entries);
        r.destination = stage;
        r.written_files = &written;
        ASSERT_EQ(archive_command(r), kExtractOk);
        // There are eleven entries, and leaving out the empty folder gives ten written names. The
        // two spellings of alpha/one.xml each count.
        EXPECT_EQ(written.size(), entries.size() - 1);
        const std::vector<std::string> walked = staged_files(stage);
        // The disk holds only nine files, because one.xml and One.XML are the same file under a
        // case-insensitive match.
        EXPECT_EQ(walked.size(), 9u);
        EXPECT_EQ(in_listing_order(written), walked);
    }
}

TEST_F(ExtractionTest, NamePatternsWithoutFoldersPutMatchingFilesFlat) {
    ExtractionRequest r;
    r.archive_path = archive(ArchiveFormat::SevenZip,
                             {{"a/one.txt", "1"}, {"b/c/two.TXT", "2"}, {"b/skip.dat", "x"}});
    r.destination = stage;
    // The pattern matches two.TXT despite the case, and skip.dat is left out. With full_paths off,
    // neither a nor b/c is created.
    r.names = {"*.txt"};
    r.full_paths = false;
    prefix.make_dirs(stage);
    ASSERT_EQ(archive_command(r), kExtractOk);
    EXPECT_EQ(test::entries_of(prefix.host(stage)),
              (std::vector<std::string>{"one.txt", "two.TXT"}));
}

TEST_F(ExtractionTest, NoPermissionBitsRestored) {
    std::vector<TestEntry> entries = {{"run.sh", "#!/bin/sh\n"}};
    std::string path = archive(ArchiveFormat::Tar, entries);
    ASSERT_EQ(extract(path), kExtractOk);
    struct stat st;
    ASSERT_EQ(::stat(prefix.host(stage + "\\run.sh").c_str(), &st), 0);
    // A tar entry carries a mode, yet none of the three execute bits may survive on the written
    // file.
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(ExtractionTest, FailuresAbortAndLimitsGiveTheirResults) {
    const std::vector<TestEntry> two = {{"a.txt", std::string(3000, 'a')}, {"b.txt", "bb"}};
    prefix.write("C:\\in\\garbage.7z", "7z\xBC\xAF this is not an archive");
    std::string deep_name;
    // There are 65 nested "d/" folders under the stage, which the default limits must refuse.
    for (int level = 0; level < 65; ++level)
        deep_name += "d/";
    const std::vector<TestEntry> deep = {{"a.txt", "a"}, {deep_name + "x.txt", "x"}};

    struct Case {
        const char* what;
        std::string archive;
        ExtractLimits limits;
        int abort_at_state;
        int result;
    };
    // Both limits cases use two entries holding 3002 bytes. {100, 1000} allows the two entries but
    // not the bytes, and {1, 1u << 20} allows the bytes but not the second entry. Only the first
    // archive uses the default name, so all of them exist together.
    const Case cases[] = {
        {"missing archive", "C:\\in\\none.7z", {}, -1, kExtractError},
        {"not an archive", "C:\\in\\garbage.7z", {}, -1, kExtractError},
        {"unmapped path", "Q:\\x.7z", {}, -1, kExtractError},
        {"aborted by the display",
         archive(ArchiveFormat::SevenZip, two),
         {},
         kArchiveProgress,
         kExtractAborted},
        {"too many bytes",
         archive(ArchiveFormat::Zip, two, "b.zip"),
         {100, 1000},
         -1,
         kExtractError},
        {"too many entries",
         archive(ArchiveFormat::Zip, two, "c.zip"),
         {1, 1u << 20},
         -1,
         kExtractError},
        {"too deep", archive(ArchiveFormat::Zip, deep, "d.zip"), {}, -1, kExtractError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(prefix.host(stage));
        std::vector<Note> notes;
        EXPECT_EQ(extract(c.archive, &notes, c.limits, c.abort_at_state), c.result);
        ASSERT_FALSE(notes.empty());
        // Even a failure found before anything is unpacked, such as a missing file or an unmapped
        // drive, must end with exactly one end report.
        EXPECT_EQ(notes.back().state, kArchiveEnd);
        EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                [](const Note& n) { return n.state == kArchiveEnd; }),
                  1);
        // An interrupted file is not left half written.
        if (c.result == kExtractAborted) {
            // The abort comes at the first progress report of a.txt, which is 3000 bytes, so the
            // partly written file must have been removed.
            EXPECT_FALSE(prefix.exists(stage + "\\a.txt"));
        }
    }
}

// Archives that try to leave the staging folder: each fails with result 1, and the canaries
// beside the staging folder are untouched.
TEST_F(ExtractionTest, HostileEntriesAreRefusedAndNothingLeavesTheDestination) {
    // The canary file and the outside folder sit beside the stage on C:, and each case checks them
    // after extraction.
    const std::string canary = "C:\\canary.txt";
    const std::string outside = "C:\\outside";
    const std::string canary_host = prefix.host(canary);
    const std::string outside_host = prefix.host(outside);

    struct Case {
        const char* what;
        ArchiveFormat format;
        std::vector<TestEntry> entries;
        bool link_in_stage = false;  // the staging folder already holds a link "sub" to outside
        int result = kExtractError;
    };
    const Case cases[] = {
        {"absolute host path", ArchiveFormat::Tar, {{canary_host, "evil"}}},
        {"absolute into outside", ArchiveFormat::Zip, {{outside_host + "/new.txt", "evil"}}},
        {"leading backslash", ArchiveFormat::Zip, {{"\\canary.txt", "evil"}}},
        {"drive letter", ArchiveFormat::Zip, {{"C:\\canary.txt", "evil"}}},
        {"dot dot", ArchiveFormat::Zip, {{"ok.txt", "fine"}, {"../canary.txt", "evil"}}},
        {"dot dot inside", ArchiveFormat::SevenZip, {{"a/../../canary.txt", "evil"}}},
        {"backslash dot dot", ArchiveFormat::Zip, {{"a\\..\\..\\canary.txt", "evil"}}},
        {"symlink then through it",
         ArchiveFormat::Tar,
         {{"sub", "", AE_IFLNK, outside_host}, {"sub/new.txt", "evil"}}},
        {"symlink to file", ArchiveFormat::Zip, {{"canary.txt", "", AE_IFLNK, canary_host}}},
        {"hard link", ArchiveFormat::Tar, {{"hl", "", AE_IFREG, canary_host, true}}},
        {"character device", ArchiveFormat::Tar, {{"dev", "", AE_IFCHR}}},
        {"fifo", ArchiveFormat::Tar, {{"fifo", "", AE_IFIFO}}},
        {"link already on disk", ArchiveFormat::Zip, {{"sub/new.txt", "evil"}}, true},
        {"file over a link already on disk",
         ArchiveFormat::Zip,
         {{"sub", "evil"}},
         true,
         // Replacing a link found on disk removes the link itself, never its target.
         kExtractOk},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(prefix.host(stage));
        prefix.write(canary, "canary");
        prefix.write(outside + "\\keep.txt", "keep");
        prefix.make_dirs(stage);
        if (c.link_in_stage)
            std::filesystem::create_directory_symlink(outside_host, prefix.host(stage) + "/sub");

        // Each case gets a fresh archive name (h0, h1, …), so no case reads an archive left by
        // another.
        const int result = extract(archive(c.format, c.entries, "h" + std::to_string(n++)));
        EXPECT_EQ(result, c.result);
        // A refused write leaves the link where it was. The one accepted case replaces the link
        // with a plain file named sub.
        if (c.link_in_stage) {
            EXPECT_EQ(std::filesystem::is_symlink(prefix.host(stage) + "/sub"),
                      c.result == kExtractError);
        }
        EXPECT_EQ(prefix.read(canary), "canary");
        EXPECT_EQ(test::entries_of(outside_host), std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(prefix.read(outside + "\\keep.txt"), "keep");
        // C: must still hold exactly its four entries, so nothing was created beside the stage.
        EXPECT_EQ(test::entries_of(prefix.root() + "/drive_c"),
                  (std::vector<std::string>{"canary.txt", "in", "outside", "stage"}));
    }
}

TEST(ProgressPercent, TruncatesAndCountsEmptyFilesAsComplete) {
    struct Case {
        std::uint64_t written, size;
        int percent;
    };
    // Percentages are truncated, not rounded, so 2047 of 2048 (99.95) gives 99. A zero-byte file
    // counts as 100 rather than dividing by zero.
    for (const Case& c : {Case{512, 2048, 25}, Case{2047, 2048, 99}, Case{2048, 2048, 100},
                          Case{0, 2048, 0}, Case{0, 0, 100}}) {
        EXPECT_EQ(progress_percent(c.written, c.size), c.percent) << c.written << "/" << c.size;
    }
}

TEST(ExtractionDisplay, ShowsPercentAndDisablesCancel) {
    test::FakeUi ui(test::plugin_test_forms());
    open_progress_window();
    EXPECT_TRUE(ui.window_open(ui::kProgress));
    EXPECT_EQ(ui.opacity(ui::kProgress), 230);
    // 512 of 2048 bytes is 25%, which must appear in both the status text and the bar position.
    show_extraction_progress(kArchiveProgress, progress_percent(512, 2048));
    EXPECT_EQ(ui.text(ui::kProgress, plugin_forms::kStatusLine), "正在解压文件：25%");
    EXPECT_EQ(ui::to_int(ui.get(ui::kProgress, plugin_forms::kProgressBar, ui::Prop::ProgressPos)),
              25);
    EXPECT_FALSE(ui.enabled(ui::kProgress, plugin_forms::kCancelButton));
    EXPECT_FALSE(ui.visible(ui::kProgress, plugin_forms::kFileLine));
}

// The box's own unpacking steps: window opened and closed, failures told when installing.
TEST(ExtractArchive, ClosesTheWindowAndReportsFailedPluginUnpacking) {
    test::GameFolder game;
    test::FakeUi ui(test::plugin_test_forms());
    const std::string pack = "C:\\dl\\pack.zip";
    test::write_test_archive(game.host(pack), ArchiveFormat::Zip, {{"fx/a.txt", "a"}});

    // An effect pack into its own folder: no installation, no message.
    EXPECT_TRUE(unpack_data_file(pack, "C:\\fx").ok());
    // The archive's own fx folder is recreated inside the destination C:\fx.
    EXPECT_EQ(game.prefix.read("C:\\fx\\fx\\a.txt"), "a");
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    // The status line keeps the last figure shown, 100%, after the window has closed.
    EXPECT_EQ(ui.text(ui::kProgress, plugin_forms::kStatusLine), "正在解压文件：100%");
    EXPECT_TRUE(ui.messages().empty());

    // A broken plugin download: window closed, the user told, nothing installed.
    game.prefix.write("C:\\dl\\broken.7z", "not an archive at all");
    const Outcome broken = unpack_and_install("C:\\dl\\broken.7z");
    EXPECT_EQ(broken.kind, OutcomeKind::Failed);
    EXPECT_EQ(broken.message, "解压失败，请重试！");
    EXPECT_FALSE(ui.window_open(ui::kProgress));
    EXPECT_EQ(ui.message_texts(), std::vector<std::string>{"解压失败，请重试！"});
    // A failed unpack must not go on to record an installed plugin list.
    EXPECT_FALSE(game.prefix.exists(game.paths().plugin_list_file));
}

}  // namespace
}  // namespace xybox
