// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/transaction_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "util/crash_point.h"

namespace xybox {
namespace {

// SHA-256 of a text, in hexadecimal: the tail that keeps the backup folders of two long IDs
// apart (a server chooses the IDs, so a weaker hash could be made to collide).
std::string sha256_hex(std::string_view data) {
    static const std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string msg(data);
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    msg.push_back(static_cast<char>(0x80));
    while (msg.size() % 64 != 56)
        msg.push_back('\0');
    for (int i = 7; i >= 0; --i)
        msg.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));
    auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (size_t at = 0; at < msg.size(); at += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] =
                static_cast<std::uint32_t>(static_cast<unsigned char>(msg[at + 4 * i])) << 24 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(msg[at + 4 * i + 1])) << 16 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(msg[at + 4 * i + 2])) << 8 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(msg[at + 4 * i + 3]));
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6],
                      hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 =
                hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 =
                (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::uint32_t v : h)
        for (int i = 28; i >= 0; i -= 4)
            out.push_back(hex[(v >> i) & 15]);
    return out;
}

}  // namespace

std::string backup_name(std::string_view id) {
    const bool plain =
        !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   c == '_' || c == '-';
        });
    // A plain ID keeps its own name, as it always had: players' backups are found where they
    // are. Any other ID is written out in hexadecimal after a "~", which no plain ID holds; one
    // too long for a file name keeps its first 64 bytes and adds the hash of the whole.
    if (plain)
        return std::string(id);
    static const char* hex = "0123456789abcdef";
    std::string out = "~";
    for (unsigned char c : id.substr(0, 64)) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    if (id.size() > 64)
        out += "~" + sha256_hex(id);
    return out;
}

namespace txn {

// res_xyBox\backup\<name of the ID's folder>, relative to the box folder.
std::string backup_folder(std::string_view id) {
    return std::string(kBackupFolder) + "\\" + backup_name(id);
}

int Tree::folder(const std::vector<std::string>& comps, size_t n, bool create,
                 std::string* resolved) {
    for (size_t i = 0; i < n && i < comps.size(); ++i) {
        if (comps[i] == "." || comps[i] == "..") {
            errno = EINVAL;
            return -1;
        }
    }
    return host::Tree::folder(comps, n, create, resolved);
}

std::string system_error_text(int error) {
    return std::strerror(error);
}

bool safe_relative_path(std::string_view rel) {
    return !http::has_control_characters(rel) && fs::is_contained_relative_path(rel);
}

TransactionError error_at_path(std::string path, int error) {
    return {std::move(path), system_error_text(error ? error : EIO)};
}

int move_file(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    crash_point();
    // Across file systems the copy is made durable before the source goes; a source that stays
    // is moved again by the next run of the same step.
    return fs::move_file_at(from_dir, from, to_dir, to);
}

std::string host_of(std::string_view program_path) {
    return fs::to_host(program_path);
}

std::string box_path(const PluginPaths& paths, std::string_view rel) {
    return paths.box_dir + "\\" + std::string(rel);
}

std::optional<PluginRecord> record_in_file(const PluginPaths& paths, int n) {
    return with_registry([&](XmlTree& tree) -> std::optional<PluginRecord> {
        if (!load_xml_file(tree, paths.plugin_list_file))
            return std::nullopt;
        return read_record(tree, n);
    });
}

bool same_record(const PluginRecord& a, const PluginRecord& b) {
    return a.id == b.id && a.files == b.files;
}

// Removes record n when it is still `record`; the tree is discarded afterwards. True when the
// file no longer holds it.
bool remove_record_from_file(const PluginPaths& paths, int n, const PluginRecord& record) {
    crash_point();
    return with_registry([&](XmlTree& tree) {
        if (!load_xml_file(tree, paths.plugin_list_file))
            return !file_exists(paths.plugin_list_file);
        std::optional<PluginRecord> at = read_record(tree, n);
        bool ok = true;
        if (at && same_record(*at, record)) {
            tree.xml_remove(std::string(kRegistryRoot) + "/@" + std::to_string(n));
            ok = save_xml_file(tree, paths.plugin_list_file);
        }
        tree.xml_discard();
        return ok;
    });
}

TransactionError registry_error(const PluginPaths& paths, int error) {
    return {paths.plugin_list_file, system_error_text(error ? error : EIO)};
}

}  // namespace txn
}  // namespace xybox
