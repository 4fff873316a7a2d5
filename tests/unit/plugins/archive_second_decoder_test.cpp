// SPDX-License-Identifier: GPL-3.0-or-later
// Archives the first decoder (libarchive) cannot read, made on the spot with 7z or taken from
// libarchive's own test files: the unpacker reads them through libunarr with the same refusals,
// and says why an extraction failed.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include "plugin_test_support.h"
#include "plugins/archive/archive_extraction.h"
#include "support/run_process.h"

#ifndef XYBOX_RAR4_DIR
#error "XYBOX_RAR4_DIR must name the folder of the RAR4 test archives (tests/CMakeLists.txt)"
#endif
#ifndef XYBOX_7Z_BIN
#error "XYBOX_7Z_BIN must name the 7z program (tests/CMakeLists.txt)"
#endif

namespace xybox {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const std::string& host_path) {
    std::ifstream in(host_path, std::ios::binary);
    EXPECT_TRUE(in) << host_path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::string& host_path, std::string_view bytes) {
    stdfs::create_directories(stdfs::path(host_path).parent_path());
    std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << host_path;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.flush()) << host_path;
}

// Replaces every occurrence of `from` by `to` (same length, so no offset moves): a name in both
// zip headers, or a method field.
void patch_all(std::string& bytes, std::string_view from, std::string_view to) {
    ASSERT_EQ(from.size(), to.size());
    size_t hits = 0;
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        bytes.replace(at, to.size(), to);
        ++hits;
    }
    ASSERT_GT(hits, 0u) << from;
}

std::uint32_t le16(const std::string& b, size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

// Sets the encryption bit of the named entry's general-purpose flags in both its zip headers
// (local: flags at +6, name length at +26, name at +30; central: +8, +28, +46).
void flag_encrypted(std::string& zip, std::string_view name) {
    int patched = 0;
    for (auto [signature, flags, length, at] :
         {std::tuple{"PK\x03\x04", 6, 26, 30}, std::tuple{"PK\x01\x02", 8, 28, 46}}) {
        for (size_t h = zip.find(signature); h != std::string::npos;
             h = zip.find(signature, h + 1)) {
            if (h + at + name.size() <= zip.size() && le16(zip, h + length) == name.size() &&
                zip.compare(h + at, name.size(), name) == 0) {
                zip[h + flags] = static_cast<char>(zip[h + flags] | 1);
                ++patched;
            }
        }
    }
    ASSERT_EQ(patched, 2) << name;
}

class SecondDecoderTest : public ::testing::Test {
  protected:
    test::TempPrefix prefix;
    const std::string stage = "C:\\stage";
    int made = 0;

    // Runs 7z in `folder` (a host folder) to pack `what` into a new archive; returns its host
    // path.
    std::string seven_zip(const std::string& folder, const std::vector<std::string>& options,
                          const std::string& what, const std::string& extension) {
        const std::string out = prefix.root() + "/made" + std::to_string(made++) + extension;
        std::vector<std::string> argv = {XYBOX_7Z_BIN, "a"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(out);
        argv.push_back(what);
        // 7z packs relative to its working folder: run it through the shell's cd.
        std::string command = "cd '" + folder + "' && exec";
        for (const std::string& a : argv)
            command += " '" + a + "'";
        const test::ProcessResult r = test::run_process({"/bin/sh", "-c", command});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(stdfs::is_regular_file(out)) << out;
        return out;
    }

    int extract(const std::string& archive_path, ExtractReport& report,
                std::vector<std::string>* written = nullptr) {
        stdfs::remove_all(prefix.host(stage));
        prefix.make_dirs(stage);
        ExtractionRequest r;
        r.archive_path = archive_path;
        r.destination = stage;
        r.report = &report;
        r.written_files = written;
        int ends = 0;
        r.progress = [&ends](int state, std::uint64_t, std::uint64_t) {
            ends += state == kArchiveEnd;
            return true;
        };
        const int result = archive_command(r);
        EXPECT_EQ(ends, 1);
        return result;
    }
};

// A plugin zipped with Deflate64 (7-Zip's and Windows' choice for big files), with a name stored
// in code page 936 without the UTF-8 flag, unpacks byte for byte; the small file that libarchive
// already wrote before giving up is listed once.
TEST_F(SecondDecoderTest, Deflate64ZipWithCodePage936NameUnpacksByteForByte) {
    const std::string src = prefix.root() + "/src";
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "line " + std::to_string(i) + " of a readme that compresses well\n";
    const std::string small = "ok";  // too small to compress: stored, which libarchive reads
    spit(src + "/MyMod_v2/0small.txt", small);
    spit(src + "/MyMod_v2/res_mods/1.10.0.4/gui/readme.txt", text);
    spit(src + "/MyMod_v2/res_mods/1.10.0.4/XXXXXX.txt", text + "again");
    const std::string zip = seven_zip(src, {"-tzip", "-mm=Deflate64"}, "MyMod_v2", ".zip");

    // 7z flags any non-ASCII name UTF-8, so the code page 936 bytes of "中文名" go in afterwards.
    std::string bytes = slurp(zip);
    patch_all(bytes, "XXXXXX.txt", "\xD6\xD0\xCE\xC4\xC3\xFB.txt");
    spit(zip, bytes);

    ExtractReport report;
    std::vector<std::string> written = {"listed before"};
    ASSERT_EQ(extract(zip, report, &written), kExtractOk) << report.library_error;
    EXPECT_TRUE(report.second_decoder_used);
    EXPECT_EQ(report.failure, ExtractFailure::None);
    EXPECT_EQ(prefix.read(stage + "\\MyMod_v2\\0small.txt"), small);
    EXPECT_EQ(prefix.read(stage + "\\MyMod_v2\\res_mods\\1.10.0.4\\gui\\readme.txt"), text);
    EXPECT_EQ(prefix.read(stage + "\\MyMod_v2\\res_mods\\1.10.0.4\\中文名.txt"), text + "again");
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{
                           "MyMod_v2\\0small.txt",
                           "MyMod_v2\\res_mods\\1.10.0.4\\gui\\readme.txt",
                           "MyMod_v2\\res_mods\\1.10.0.4\\中文名.txt",
                           "listed before",
                       }));
}

// libarchive's own RAR4 test archives whose blocks switch between PPMd and LZSS: libarchive
// stops with a CRC error, libunarr reads them with their CRC checked.
TEST_F(SecondDecoderTest, Rar4WithPpmdAndLzssBlocksIsReadByTheSecondDecoder) {
    struct Case {
        const char* archive;
        const char* file;
        std::uint64_t size;
    };
    for (const Case& c : {
             Case{"test_read_format_rar_multi_lzss_blocks.rar", "multi_lzss_blocks_test.txt",
                  20131111},
             Case{"test_read_format_rar_ppmd_lzss_conversion.rar", "ppmd_lzss_conversion_test.txt",
                  241647978},
         }) {
        SCOPED_TRACE(c.archive);
        const std::string archive = std::string(XYBOX_RAR4_DIR) + "/" + c.archive;
        ASSERT_TRUE(stdfs::is_regular_file(archive)) << archive << " (fetch-test-archives.sh)";
        ExtractReport report;
        ASSERT_EQ(extract(archive, report), kExtractOk) << report.library_error;
        EXPECT_TRUE(report.second_decoder_used);
        EXPECT_NE(report.library_error.find("CRC"), std::string::npos) << report.library_error;
        std::error_code ec;
        EXPECT_EQ(stdfs::file_size(prefix.host(stage + "\\" + c.file), ec), c.size);
        EXPECT_FALSE(ec) << ec.message();
    }
}

// What the report says, and that the second decoder refuses what the first one does.
TEST_F(SecondDecoderTest, FailuresAreReportedAndRefusalsHoldInTheSecondDecoder) {
    const std::string src = prefix.root() + "/src";
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "row " + std::to_string(i) + "\n";
    // The first entry needs the second decoder; the names patched below come after it, which
    // the first decoder never reaches.
    spit(src + "/plain/0first.txt", text);
    spit(src + "/plain/res_mods/a_big.txt", text);
    spit(src + "/link/res_mods/a_big.txt", text);
    // Listed after the Deflate64 file, so only the second decoder meets it.
    stdfs::create_symlink("/etc/passwd", src + "/link/res_mods/z_link");
    spit(src + "/stored/a_big.txt", text);
    spit(src + "/x.7z", "this is a text file, not an archive\n");

    const std::string deflate64 = seven_zip(src, {"-tzip", "-mm=Deflate64"}, "plain", ".zip");
    auto renamed = [&](std::string_view to) {
        std::string bytes = slurp(deflate64);
        patch_all(bytes, "plain/res_mods/a_big.txt", to);
        const std::string out = deflate64 + "." + std::to_string(made++) + ".zip";
        spit(out, bytes);
        return out;
    };
    std::string encrypted_later = slurp(deflate64);
    flag_encrypted(encrypted_later, "plain/res_mods/a_big.txt");
    spit(src + "/encrypted_later.zip", encrypted_later);

    struct Case {
        const char* what;
        std::string archive;
        ExtractFailure failure;
        bool second_decoder;
    };
    const Case cases[] = {
        {"symbolic link", seven_zip(src, {"-tzip", "-mm=Deflate64", "-snl"}, "link", ".zip"),
         ExtractFailure::RefusedEntry, true},
        {"climbs out", renamed("../../../../../a_big.txt"), ExtractFailure::RefusedEntry, true},
        {"control character",
         renamed("plain/res_mods/a\x01"
                 "big.txt"),
         ExtractFailure::RefusedEntry, true},
        {"drive", renamed("C:/in/res_mods/a_big.txt"), ExtractFailure::RefusedEntry, true},
        {"encrypted zip", seven_zip(src, {"-tzip", "-pSECRET"}, "plain", ".zip"),
         ExtractFailure::Encrypted, false},
        {"encrypted 7z", seven_zip(src, {"-t7z", "-pSECRET"}, "plain", ".7z"),
         ExtractFailure::Encrypted, false},
        {"encrypted 7z names", seven_zip(src, {"-t7z", "-pSECRET", "-mhe=on"}, "plain", ".7z"),
         ExtractFailure::Encrypted, false},
        // libarchive knows of the encrypted entry from the central directory: the player hears
        // of the encryption, not of the method, and the second decoder need not run.
        {"encrypted entry after a Deflate64 one", src + "/encrypted_later.zip",
         ExtractFailure::Encrypted, false},
        {"text named .7z", src + "/x.7z", ExtractFailure::NotArchive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExtractReport report;
        EXPECT_EQ(extract(c.archive, report), kExtractError);
        EXPECT_EQ(report.failure, c.failure) << report.library_error;
        EXPECT_EQ(report.second_decoder_used, c.second_decoder) << report.library_error;
        EXPECT_FALSE(report.library_error.empty());
        for (const auto& e : stdfs::recursive_directory_iterator(prefix.host(stage)))
            EXPECT_FALSE(e.is_symlink()) << e.path();
    }
}

// The method's name comes from the first decoder's words.
TEST_F(SecondDecoderTest, UnsupportedMethodNamesTheMethod) {
    const std::string src = prefix.root() + "/src";
    spit(src + "/stored/a.txt", std::string(2000, 'a'));
    std::string bytes = slurp(seven_zip(src, {"-tzip", "-mx=0"}, "stored/a.txt", ".zip"));
    // Local header: method at +8; central header: method at +10.
    const size_t local = bytes.find("PK\x03\x04");
    const size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    bytes[local + 8] = 19;
    bytes[central + 10] = 19;
    spit(src + "/m.zip", bytes);

    ExtractReport report;
    EXPECT_EQ(extract(src + "/m.zip", report), kExtractError);
    EXPECT_EQ(report.failure, ExtractFailure::UnsupportedMethod);
    EXPECT_EQ(report.method, "ibm-lz777");
    EXPECT_TRUE(report.second_decoder_used);
    EXPECT_FALSE(prefix.exists(stage + "\\stored\\a.txt"));
}

}  // namespace
}  // namespace xybox
