// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/registry/backup_name.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>

namespace xybox {
namespace {

constexpr const char* kHexDigits = "0123456789abcdef";

// SHA-256 of a text, in lower-case hexadecimal: the tail that keeps the backup folders of two
// long IDs apart (a server chooses the IDs, so a weaker hash could be made to collide).
std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // libcrypto fails here only when it cannot allocate its context; a name made without the
    // hash could be shared by two IDs, so none is made.
    if (SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest) == nullptr)
        std::abort();
    std::string out;
    out.reserve(2 * sizeof digest);
    for (unsigned char c : digest) {
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 15]);
    }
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
    std::string out = "~";
    for (unsigned char c : id.substr(0, 64)) {
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 15]);
    }
    if (id.size() > 64)
        out += "~" + sha256_hex(id);
    return out;
}

}  // namespace xybox
