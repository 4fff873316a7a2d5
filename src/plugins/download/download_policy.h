// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The decisions of a download that need neither the network nor the disk: what a part's sidecar
// says, what a partial answer's Content-Range says, whether a part can be continued, which retry
// a broken transfer gets, how long a body of unknown length may grow and where a redirect may
// lead. Pure functions, so that each rule is tested by a table of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xybox {

// What the sidecar of a part remembers: which address the part belongs to, how long the whole
// file is and the server's validator, so that only the same file is ever continued.
struct PartInfo {
    std::string address;
    std::int64_t total = 0;  // 0: unknown, the part cannot be continued
    std::string validator;   // ETag, else Last-Modified; empty: none given
};

// The sidecar's text, and back; nullopt for a sidecar that is damaged, cut or not one of ours.
std::string encode_part_info(const PartInfo& info);
std::optional<PartInfo> decode_part_info(std::string_view text);

struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t total = -1;  // -1: "*"
};
// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); nullopt when it is anything else.
std::optional<ContentRange> parse_content_range(std::string_view text);

// Where the next request for `address` begins, given the part on disk (`size` -1: none) and what
// its sidecar says: at the end of the part when the part can be continued, else at 0 (the part
// is then thrown away). A part is continued only when it belongs to that address, is recent, is
// not longer than the whole, and its sidecar names the whole size and the server's validator:
// the request for the rest names the validator, so a server whose file changed sends it whole.
// Without a validator nothing tells a same-size new file from the old one.
std::int64_t resume_point(const std::optional<PartInfo>& info, std::int64_t size,
                          std::string_view address, bool recent);

// The retry a broken transfer leads to, after `last` (0 before the first): the budget of
// `budget` retries counts breaks in a row without progress, so a break after the part moved on
// starts again at 1. 0 when the budget is spent: the download fails.
int retry_after_break(int last, int budget, bool progressed);

// The most a body of unknown length may hold: the cap, and no more than the room left on the
// download folder's file system (when known).
std::int64_t unknown_length_limit(std::int64_t cap, std::optional<std::uint64_t> free_bytes);

// The schemes a redirect of a request for `url` may lead to: a request that began on https
// stays there, whatever the letter case of its scheme.
const char* redirect_protocols(std::string_view url);

}  // namespace xybox
