// SPDX-License-Identifier: GPL-3.0-or-later
// Plugins a player installs from files of his own: the layouts an archive may have, a .wotmod,
// the questions (installed already, made for another game version), what is refused, "重装" from
// the file, several files with one summary, and the progress window's cancel.
#include "plugins/pages/local_install.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "plugin_test_support.h"
#include "plugins/pages/download.h"
#include "plugins/pages/installed_list.h"
#include "plugins/pages/plugin_forms.h"
#include "plugins/registry/plugin_sources.h"
#include "util/text.h"

namespace xybox {
namespace {

namespace fsys = std::filesystem;
namespace pf = plugin_forms;
using test::ArchiveFormat;

// Binary mode keeps the bytes exactly as stored, so hashes and byte-for-byte comparisons against
// archive contents see no newline translation.
std::string read_host_file(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_host_file(const fsys::path& p, const std::string& bytes) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Lowercase hex of the SHA-256 digest, high nibble first, two characters per byte: a byte 0xa5
// becomes "a5", and the 32-byte digest gives 64 characters, the form compared with the fingerprint
// remembered_source returns.
std::string sha256_hex(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Each test gets a fresh game folder, a separate downloads folder outside the game prefix and a
// fake UI built from the plugin test forms, so records, staging and messages never carry over
// between tests.
class LocalInstallTest : public ::testing::Test {
  protected:
    // Download handlers are registered before any install runs; the button-and-drop test also
    // registers the local-install handlers itself.
    void SetUp() override { register_download_handlers(ui); }

    // Where the player keeps his downloads: outside the prefix, as anywhere on his disk.
    std::string file(const std::string& name) const { return (downloads.root() / name).string(); }
    // Writing again under the same name overwrites the archive at the same path, which is how the
    // same-name and reinstall tests change the contents while the plugin id stays the same.
    std::string archive(const std::string& name, const std::vector<test::TestEntry>& entries,
                        ArchiveFormat format = ArchiveFormat::SevenZip) {
        test::write_test_archive(file(name), format, entries);
        return file(name);
    }
    // Paths are relative to the game folder with backslash separators, the form in which the
    // records list their files.
    std::string game_file(const std::string& rel) const {
        return game.prefix.read(game.in_game(rel));
    }
    bool in_game(const std::string& rel) const { return game.prefix.exists(game.in_game(rel)); }
    // Records are reloaded from the plugin list file on every call, so each check sees what the
    // install wrote to disk.
    std::vector<PluginRecord> records() const {
        return load_plugin_records(game.paths().plugin_list_file);
    }
    // Nothing of a refused or cancelled install is left: no record, no staging, the mods as
    // they were.
    void expect_untouched(const std::string& why) {
        // The trace tags every failed expectation below with the case being checked.
        SCOPED_TRACE(why);
        EXPECT_TRUE(records().empty());
        // The trailing backslash names the staging directory itself; a refused or cancelled
        // install must remove it.
        EXPECT_FALSE(game.prefix.exists(game.paths().box_dir + "\\staging\\"));
        EXPECT_EQ(test::entries_of(game.host(game.paths().res_mods_dir)),
                  std::vector<std::string>{});
        EXPECT_EQ(test::entries_of(game.host(game.in_game("mods"))), std::vector<std::string>{});
        // The progress window must be closed again even when the install was refused.
        EXPECT_FALSE(ui.window_open(ui::kProgress));
    }

    test::GameFolder game;
    test::TempDir downloads;
    test::FakeUi ui{test::plugin_test_forms()};
};

TEST_F(LocalInstallTest, AnArchiveWithItsFoldersAtTheTopOrInOneWrappingFolderInstalls) {
    struct Case {
        const char* name;
        ArchiveFormat format;
        std::vector<test::TestEntry> entries;
        const char* id;
        const char* shown_name;
        const char* version;
        const char* left_out;  // "" when nothing is
    };
    // Three layouts: folders at the top; everything inside one wrapping folder MyMod_v2/ that is
    // stripped, with 说明.txt outside res_mods and mods counted in the summary; and a tar whose
    // top-level readme.txt is left out beside the wrap/ folder. Name "MyMod_v2" gives version "2",
    // "plain" gives none.
    const Case cases[] = {
        {"准星 1.2.0.7z",
         ArchiveFormat::SevenZip,
         {{"res_mods/1.10.0.4/gui/准星.xml", "cross"}, {"mods/1.10.0.4/a.wotmod", "a"}},
         "local:准星 1.2.0.7z",
         "准星 1.2.0",
         "1.2.0",
         ""},
        {"MyMod_v2.zip",
         ArchiveFormat::ZipCp936,
         {{"MyMod_v2/", "", AE_IFDIR},
          {"MyMod_v2/res_mods/1.10.0.4/scripts/伤害.py", "dmg"},
          {"MyMod_v2/mods/1.10.0.4/b.wotmod", "b"},
          {"MyMod_v2/说明.txt", "readme"}},
         "local:MyMod_v2.zip",
         "MyMod_v2",
         "2",
         "（压缩包中有 1 个文件不在 res_mods 或 mods 中，未安装）"},
        {"plain.tar",
         ArchiveFormat::Tar,
         {{"readme.txt", "r"}, {"wrap/res_mods/1.10.0.4/t.txt", "tar"}},
         "local:plain.tar",
         "plain",
         "",
         "（压缩包中有 1 个文件不在 res_mods 或 mods 中，未安装）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = archive(c.name, c.entries, c.format);
        const Outcome outcome = install_local_files({path});
        ASSERT_TRUE(outcome.ok()) << describe(outcome);
        // The finished message is the base text followed by the left-out note, or by nothing when
        // every file went in.
        EXPECT_EQ(ui.last_message(), std::string("安装完毕！") + c.left_out);
        EXPECT_FALSE(ui.window_open(ui::kProgress));

        const std::vector<PluginRecord> all = records();
        const auto it = std::find_if(all.begin(), all.end(),
                                     [&](const PluginRecord& r) { return r.id == c.id; });
        ASSERT_NE(it, all.end());
        EXPECT_EQ(it->name, c.shown_name);
        EXPECT_EQ(it->version, c.version);
        // The record's date is the archive's modification day in local time, formatted the same
        // way, so the check does not depend on when the test runs.
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        char day[16];
        std::tm tm{};
        const std::time_t t = st.st_mtime;
        localtime_r(&t, &tm);
        std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
        EXPECT_EQ(it->date, day);
        // Each file is where the game reads it, byte for byte, and the record lists exactly them.
        std::vector<std::string> expected;
        for (const test::TestEntry& e : c.entries) {
            std::string rel = e.name;
            const size_t top = rel.find("res_mods/") != std::string::npos ? rel.find("res_mods/")
                                                                          : rel.find("mods/");
            // Directory entries and files under neither top folder (MyMod_v2/, 说明.txt, readme.txt)
            // are not expected in the game.
            if (e.type != AE_IFREG || top == std::string::npos)
                continue;
            rel = rel.substr(top);
            std::replace(rel.begin(), rel.end(), '/', '\\');
            EXPECT_EQ(game_file(rel), e.data) << rel;
            expected.push_back(rel);
        }
        std::vector<std::string> listed = it->files;
        // Both lists are sorted because the order in which the record lists its files is not part
        // of what is checked.
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
        // Neither the wrapping folder nor the readme may appear in the game folder itself.
        EXPECT_FALSE(in_game("MyMod_v2"));
        EXPECT_FALSE(in_game("说明.txt"));
        // "重装" knows the file: where it is, how long and its fingerprint.
        const std::optional<PluginSource> source = remembered_source(game.paths(), c.id);
        // Each case must remember its source file, its size from stat and the SHA-256 of its
        // current bytes.
        ASSERT_TRUE(source);
        EXPECT_EQ(source->file, path);
        EXPECT_EQ(source->size, static_cast<std::uint64_t>(st.st_size));
        EXPECT_EQ(source->sha256, sha256_hex(read_host_file(path)));
    }
    // After all three installs no staging directory remains.
    EXPECT_FALSE(game.prefix.exists(game.paths().box_dir + "\\staging\\"));
}

TEST_F(LocalInstallTest, AWotmodGoesUnchangedIntoTheGamesModsFolder) {
    // Because 7 is odd, i*7 taken modulo 256 runs through every byte value, so the 300 KiB copy is
    // checked with all 256 byte values, zero included.
    std::string bytes(300 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    write_host_file(file("me.mod.wotmod"), bytes);
    ASSERT_TRUE(install_local_files({file("me.mod.wotmod")}).ok()) << ui.last_message();
    EXPECT_EQ(game_file("mods\\1.10.0.4\\me.mod.wotmod"), bytes);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].id, "local:me.mod.wotmod");
    // Only the .wotmod extension is dropped from the shown name: "me.mod.wotmod" becomes "me.mod".
    EXPECT_EQ(records()[0].name, "me.mod");
    EXPECT_EQ(records()[0].files, std::vector<std::string>{"mods\\1.10.0.4\\me.mod.wotmod"});
    // Its uninstall takes it out again.
    EXPECT_TRUE(uninstall_action("local:me.mod.wotmod", false).ok());
    EXPECT_FALSE(in_game("mods\\1.10.0.4\\me.mod.wotmod"));
}

// The same file name again is the same plugin: asked first; Cancel keeps the old copy whole, OK
// replaces it (a file only the old copy had goes with it).
TEST_F(LocalInstallTest, TheSameFileNameAgainAsksAndReplacesOnlyOnOk) {
    const std::string path =
        archive("crosshair.zip",
                {{"res_mods/1.10.0.4/a.txt", "old"}, {"res_mods/1.10.0.4/only_old.txt", "o"}},
                ArchiveFormat::Zip);
    ASSERT_TRUE(install_local_files({path}).ok());
    // The second archive has a.txt with new contents and no only_old.txt, at the same path.
    archive("crosshair.zip", {{"res_mods/1.10.0.4/a.txt", "new"}}, ArchiveFormat::Zip);

    // The scripted Cancel answers the already-installed question; nothing may change.
    ui.script_answers({ui::Answer::Cancel});
    EXPECT_EQ(install_local_files({path}).kind, OutcomeKind::Cancelled);
    EXPECT_EQ(game_file("res_mods\\1.10.0.4\\a.txt"), "old");
    EXPECT_TRUE(in_game("res_mods\\1.10.0.4\\only_old.txt"));

    ui.script_answers({ui::Answer::Ok});
    // OK replaces the old copy; the question must have been shown among the messages.
    ASSERT_TRUE(install_local_files({path}).ok()) << ui.last_message();
    const std::vector<std::string> texts = ui.message_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "这个插件您已经安装过了！您是否重复安装？"),
              texts.end());
    EXPECT_EQ(game_file("res_mods\\1.10.0.4\\a.txt"), "new");
    // A file only the old copy had is removed rather than left behind.
    EXPECT_FALSE(in_game("res_mods\\1.10.0.4\\only_old.txt"));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].files, std::vector<std::string>{"res_mods\\1.10.0.4\\a.txt"});
}

TEST_F(LocalInstallTest, APackageForAnotherGameVersionAsksWhereItGoes) {
    const std::string question =
        "该插件是为游戏版本 1.10.0.3 制作的，是否安装到当前版本 1.10.0.4 的目录？";
    const std::string path = archive(
        "old.7z", {{"Old/res_mods/1.10.0.3/gui/x.xml", "x"}, {"Old/mods/1.10.0.3/y.wotmod", "y"}});
    struct Case {
        ui::Answer answer;
        const char* folder;
    };
    // Yes moves the files to the current version's folder; No keeps the folder the archive names.
    for (const Case& c : {Case{ui::Answer::Yes, "1.10.0.4"}, Case{ui::Answer::No, "1.10.0.3"}}) {
        SCOPED_TRACE(c.folder);
        // The second pass uninstalls first, so it asks only the version question and not the
        // already-installed one.
        if (!records().empty()) {
            ASSERT_TRUE(uninstall_action("local:old.7z", false).ok());
        }
        ui.script_answers({c.answer});
        ASSERT_TRUE(install_local_files({path}).ok()) << ui.last_message();
        const std::vector<std::string> texts = ui.message_texts();
        // Message texts accumulate across both passes, so after the second pass the question has
        // been shown twice.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), question),
                  c.answer == ui::Answer::Yes ? 1 : 2);
        const std::string v = c.folder;
        EXPECT_EQ(game_file("res_mods\\" + v + "\\gui\\x.xml"), "x");
        EXPECT_EQ(game_file("mods\\" + v + "\\y.wotmod"), "y");
        ASSERT_EQ(records().size(), 1u);
        std::vector<std::string> listed = records()[0].files;
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, (std::vector<std::string>{"mods\\" + v + "\\y.wotmod",
                                                    "res_mods\\" + v + "\\gui\\x.xml"}));
    }
}

// Each of these is refused with a message that says why, and leaves nothing behind.
TEST_F(LocalInstallTest, WhatCannotBeAPluginIsRefusedAndLeavesNothing) {
    // Plain text under an archive's name, which no reader recognises.
    write_host_file(file("notes.7z"), "just some text, no archive at all\n");
    // A directory whose name looks like a zip, refused as not a file.
    fsys::create_directories(file("folder.zip"));
    archive("readme-only.zip", {{"README.txt", "no plugin here"}}, ArchiveFormat::Zip);
    // An entry whose path climbs out of res_mods with "..", checked after the loop to have written
    // nothing above the downloads folder.
    archive("climbs.zip", {{"res_mods/../../evil.txt", "x"}}, ArchiveFormat::Zip);
    // A symbolic link entry whose target is an absolute host path.
    archive("link.tar", {{"res_mods/1.10.0.4/l", "", AE_IFLNK, "/etc/passwd"}}, ArchiveFormat::Tar);
    // Two top folders, each with its own res_mods, so there is no single plugin root.
    archive("two.7z", {{"a/res_mods/x.txt", "a"}, {"b/res_mods/x.txt", "b"}});
    // Source tree packed by 7z below into the password-protected archive.
    write_host_file(downloads.root() / "src" / "res_mods" / "1.10.0.4" / "s.txt", "secret");
    // A zip method neither decoder reads (IBM's LZ77): its method fields patched.
    archive("method19.zip", {{"res_mods/1.10.0.4/a.txt", std::string(500, 'a')}},
            ArchiveFormat::Zip);
    {
        // In the zip format the method field sits at offset 8 of the local file header and offset
        // 10 of the central directory header; both are patched so whichever one a reader uses
        // shows the same unreadable method.
        std::string bytes = read_host_file(file("method19.zip"));
        const size_t local = bytes.find("PK\x03\x04"), central = bytes.find("PK\x01\x02");
        ASSERT_NE(local, std::string::npos);
        ASSERT_NE(central, std::string::npos);
        bytes[local + 8] = 19;
        bytes[central + 10] = 19;
        write_host_file(file("method19.zip"), bytes);
    }
    const std::string encrypted = file("locked.7z");
    // -p sets a password and -mhe=on also encrypts the headers; the command needs 7z on the PATH
    // and fails the test if it returns nonzero.
    const std::string command = "cd '" + (downloads.root() / "src").string() +
                                "' && 7z a -pSECRET -mhe=on '" + encrypted +
                                "' res_mods >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    struct Case {
        std::string path;
        std::string message;
        Why why;
    };
    const Case cases[] = {
        {file("gone.7z"), "找不到文件：" + file("gone.7z"), Why::NotFound},
        {file("folder.zip"), "不是文件：" + file("folder.zip"), Why::NotFound},
        {file("notes.7z"), "无法识别的压缩包：notes.7z", Why::BadLayout},
        {encrypted, "压缩包设有密码，无法安装：locked.7z", Why::BadLayout},
        {file("method19.zip"), "不支持的压缩方式：ibm-lz777", Why::BadLayout},
        {file("readme-only.zip"), "压缩包格式错误，请联系管理员！", Why::BadLayout},
        {file("two.7z"), "压缩包格式错误，请联系管理员！", Why::BadLayout},
        {file("climbs.zip"), "压缩包已损坏或含有不允许的内容，无法安装：climbs.zip",
         Why::BadLayout},
        {file("link.tar"), "压缩包已损坏或含有不允许的内容，无法安装：link.tar", Why::BadLayout},
    };
    for (const Case& c : cases) {
        const Outcome outcome = install_local_files({c.path});
        // Each refusal must say why in its own message, and none may invite a retry, since
        // retrying cannot help.
        EXPECT_EQ(outcome.kind, OutcomeKind::Refused) << c.path;
        EXPECT_EQ(outcome.why, c.why) << c.path;
        EXPECT_EQ(ui.last_message(), c.message);
        EXPECT_EQ(ui.last_message().find("请重试"), std::string::npos);
        expect_untouched(c.path);
    }
    EXPECT_FALSE(fsys::exists(downloads.root().parent_path() / "evil.txt"));
}

// Windows' archivers pack zips with Deflate64, which libarchive cannot read: the second decoder
// does, and the plugin goes in byte for byte from inside its wrapping folder.
TEST_F(LocalInstallTest, ADeflate64ZipInAWrappingFolderInstallsByteForByte) {
    // Over 400 KiB of repetitive text, so the Deflate64 stream holds real compressed data rather
    // than stored bytes.
    std::string text;
    for (int i = 0; text.size() < 400 * 1024; ++i)
        text += "line " + std::to_string(i % 977) + " of a config the game reads\n";
    const fsys::path src = downloads.root() / "made";
    write_host_file(src / "MyMod_v2" / "res_mods" / "1.10.0.4" / "gui" / "big.xml", text);
    write_host_file(src / "MyMod_v2" / "res_mods" / "1.10.0.4" / "gui" / "伤害面板.xml", "面板");
    write_host_file(src / "MyMod_v2" / "readme.txt", "r");
    const std::string zip = file("MyMod_v2.zip");
    // 7z is told to pack the zip with Deflate64, the method libarchive cannot read.
    const std::string command =
        "cd '" + src.string() + "' && 7z a -tzip -mm=Deflate64 '" + zip + "' MyMod_v2 >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const Outcome outcome = install_local_files({zip});
    ASSERT_TRUE(outcome.ok()) << describe(outcome);
    EXPECT_EQ(game_file("res_mods\\1.10.0.4\\gui\\big.xml"), text);
    EXPECT_EQ(game_file("res_mods\\1.10.0.4\\gui\\伤害面板.xml"), "面板");
    ASSERT_EQ(records().size(), 1u);
    // Two files: big.xml and 伤害面板.xml; readme.txt sits outside res_mods and is left out.
    EXPECT_EQ(records()[0].files.size(), 2u);
}

// Several files: each asked about on its own, one summary at the end naming what did not go in.
TEST_F(LocalInstallTest, SeveralFilesGoInOneAfterAnotherWithOneSummary) {
    const std::string a = archive("a.7z", {{"res_mods/1.10.0.4/a.txt", "a"}});
    write_host_file(file("b.wotmod"), "b");
    write_host_file(file("bad.zip"), "no zip");
    // Only messages added by this call are counted.
    const size_t before = ui.message_texts().size();
    // The broken file sits in the middle, so the test also shows a refusal does not stop the files
    // after it.
    const Outcome outcome = install_local_files({a, file("bad.zip"), file("b.wotmod")});
    // The overall outcome is Refused when any file was refused, even though two went in.
    EXPECT_EQ(outcome.kind, OutcomeKind::Refused);
    const std::vector<std::string> texts = ui.message_texts();
    // Exactly one new message: the summary, with no separate message per file.
    ASSERT_EQ(texts.size(), before + 1) << ui.last_message();
    EXPECT_EQ(texts.back(),
              "安装完毕！已安装 2 个文件，未安装 1 个：\nbad.zip：无法识别的压缩包：bad.zip");
    EXPECT_EQ(game_file("res_mods\\1.10.0.4\\a.txt"), "a");
    EXPECT_EQ(game_file("mods\\1.10.0.4\\b.wotmod"), "b");
    EXPECT_EQ(records().size(), 2u);
}

// "重装" of a plugin from a file installs that file again while it is there, and says so when it
// is gone; the catalogue's reinstall request sends such a plugin the same way.
TEST_F(LocalInstallTest, ReinstallTakesTheFileAgainOrSaysItIsGone) {
    const std::string path = archive("skin.7z", {{"res_mods/1.10.0.4/skin.dds", "v1"}});
    ASSERT_TRUE(install_local_files({path}).ok());
    archive("skin.7z", {{"res_mods/1.10.0.4/skin.dds", "v2"}});
    // OK answers the already-installed question that reinstalling the same name raises.
    ui.script_answers({ui::Answer::Ok});
    ASSERT_TRUE(reinstall_local_plugin("local:skin.7z", false).ok()) << ui.last_message();
    EXPECT_EQ(game_file("res_mods\\1.10.0.4\\skin.dds"), "v2");
    // After reinstalling, the remembered fingerprint is that of the new file's bytes.
    EXPECT_EQ(remembered_source(game.paths(), "local:skin.7z")->sha256,
              sha256_hex(read_host_file(path)));

    fsys::remove(path);
    const Outcome gone = reinstall_local_plugin("local:skin.7z", false);
    EXPECT_EQ(gone.why, Why::NotFound);
    EXPECT_EQ(ui.last_message(), "无法重装：插件文件已不在原处：" + path);
    // A failed reinstall leaves the installed copy as it was.
    EXPECT_EQ(game_file("res_mods\\1.10.0.4\\skin.dds"), "v2");
}

// "从文件安装" opens the file dialog with the archives' filter, in the home folder the first time
// and in the folder of the last choice after; what is chosen, or dropped onto the window, installs
// on a worker of its own.
TEST_F(LocalInstallTest, TheButtonAndADropInstallWhatTheyAreGiven) {
    register_local_install_handlers(ui);
    const std::string a = archive("a.7z", {{"res_mods/1.10.0.4/a.txt", "a"}});
    write_host_file(file("b.wotmod"), "b");
    fsys::create_directories(downloads.root() / "home");
    const std::string home = (downloads.root() / "home").string();
    // HOME is pointed at a folder of the test's own; Restore's destructor puts the old value back,
    // or unsets it, even when an assertion ends the test early.
    const char* old_home = std::getenv("HOME");
    struct Restore {
        std::string value;
        bool had;
        ~Restore() { had ? ::setenv("HOME", value.c_str(), 1) : ::unsetenv("HOME"); }
    } restore{old_home != nullptr ? old_home : "", old_home != nullptr};
    ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);

    // The scripted pick is returned by the next file dialog.
    ui.script_files({a});
    ui.click(ui::kMain, pf::kInstallFromFileButton);
    // The install runs on a worker; joining it first makes the outcome and files safe to check.
    join_local_install();
    EXPECT_TRUE(local_install_outcome().ok()) << ui.last_message();
    EXPECT_EQ(game_file("res_mods\\1.10.0.4\\a.txt"), "a");

    // No pick is scripted, so the dialog returns nothing and no install follows.
    ui.click(ui::kMain, pf::kInstallFromFileButton);  // cancelled: nothing chosen
    join_local_install();
    const std::vector<test::FakeUi::FilePick> picks = ui.file_picks();
    ASSERT_EQ(picks.size(), 2u);
    EXPECT_EQ(picks[0].filter, pf::kPluginArchiveFilter);
    // The first dialog opens in HOME; the second opens in the folder where a.7z was chosen.
    EXPECT_EQ(picks[0].initial_host_dir, home);
    EXPECT_EQ(picks[1].initial_host_dir, downloads.root().string());

    ui.drop_files(ui::kMain, {file("b.wotmod")});
    join_local_install();
    EXPECT_TRUE(local_install_outcome().ok()) << ui.last_message();
    EXPECT_EQ(game_file("mods\\1.10.0.4\\b.wotmod"), "b");
    EXPECT_EQ(records().size(), 2u);
}

// The player clicks the progress window's cancel while his archive unpacks: the install stops
// and leaves nothing.
class CancellingUi : public test::FakeUi {
  public:
    using test::FakeUi::FakeUi;
    void set(std::string_view window, std::string_view control, ui::Prop prop,
             const ui::Value& value) override {
        test::FakeUi::set(window, control, prop, value);
        // Cancel is clicked once, and only when the progress status line first reports unpacking,
        // so the install is stopped partway through unpacking.
        if (window == ui::kProgress && control == pf::kStatusLine && !clicked_ &&
            ui::to_text(value).starts_with("正在解压文件")) {
            clicked_ = true;
            click(ui::kProgress, pf::kCancelButton);
        }
    }

  private:
    // Keeps the click to a single one per install.
    bool clicked_ = false;
};

// A plain test rather than the fixture, because it needs CancellingUi instead of the fixture's
// FakeUi.
TEST(LocalInstallCancel, TheProgressWindowsCancelStopsTheUnpacking) {
    test::GameFolder game;
    test::TempDir downloads;
    CancellingUi ui{test::plugin_test_forms()};
    register_download_handlers(ui);
    std::vector<test::TestEntry> entries;
    // Fifty 4 KiB entries, so cancelling while unpacking is the path exercised here.
    for (int i = 0; i < 50; ++i)
        entries.push_back(
            {"res_mods/1.10.0.4/f" + std::to_string(i) + ".txt", std::string(4096, 'x')});
    const std::string path = (downloads.root() / "many.zip").string();
    test::write_test_archive(path, ArchiveFormat::Zip, entries);
    const Outcome outcome = install_local_files({path});
    EXPECT_EQ(outcome.kind, OutcomeKind::Cancelled) << describe(outcome);
    EXPECT_TRUE(load_plugin_records(game.paths().plugin_list_file).empty());
    EXPECT_EQ(test::entries_of(game.host(game.paths().res_mods_dir)), std::vector<std::string>{});
    EXPECT_FALSE(game.prefix.exists(game.paths().box_dir + "\\staging\\"));
}

TEST(LocalPluginNames, TheRecordTakesNameAndVersionFromTheFileName) {
    struct Case {
        const char* file;
        const char* name;
        const char* version;
    };
    // The version is taken from the name, not the file: "Mod-V3" gives "3", "Mod 2" gives none,
    // "pack.tar.gz" loses both extensions, and "x.1.2" and "mod_v1..2" give none.
    const Case cases[] = {
        {"MyMod_v1.2.zip", "MyMod_v1.2", "1.2"},
        {"准星 1.2.0.7z", "准星 1.2.0", "1.2.0"},
        {"Mod-V3.rar", "Mod-V3", "3"},
        {"Mod 2.7z", "Mod 2", ""},
        {"pack.tar.gz", "pack", ""},
        {"x.1.2.wotmod", "x.1.2", ""},
        {"noext", "noext", ""},
        {"mod_v1..2.zip", "mod_v1..2", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(local_plugin_name(c.file), c.name) << c.file;
        EXPECT_EQ(version_in_name(local_plugin_name(c.file)), c.version) << c.file;
    }
    // An id made from a file name is recognised as local; a bare "12" is not.
    EXPECT_TRUE(is_local_plugin_id(local_plugin_id("12.zip")));
    EXPECT_FALSE(is_local_plugin_id("12"));
}

}  // namespace
}  // namespace xybox
