// SPDX-License-Identifier: GPL-3.0-or-later
// The rules a download follows, one table each: when a part is continued, which retry a break
// leads to, how long a body of unknown length may grow, where a redirect may lead, and what the
// sidecar and a Content-Range say.
#include "plugins/download/download_policy.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace xybox {
namespace {

// The address stored in each part's sidecar; appending "?v=2" makes it count as another address.
constexpr const char* kAddress = "http://127.0.0.1:8930/uploads/plugins/a.zip";

// `resume_point` returns the offset to continue from, where 0 means start over. Continuing needs a
// sidecar, the same address, a whole size above 0, a non-empty validator (an entity tag or a
// date), a recent part, and a part size from 1 up to the whole size. A part of exactly 1000 bytes
// still continues at 1000.
TEST(DownloadPolicy, APartIsContinuedOnlyWithItsWholeSizeAndAValidator) {
    const PartInfo whole{kAddress, 1000, "\"abc\""};
    struct Case {
        const char* what;
        std::optional<PartInfo> info;
        std::int64_t size;
        std::string address;
        bool recent;
        std::int64_t from;
    } cases[] = {
        {"same address, size, validator, recent", whole, 400, kAddress, true, 400},
        {"a part of the whole size (the server answers 416)", whole, 1000, kAddress, true, 1000},
        {"a date as the validator", PartInfo{kAddress, 1000, "Sun, 06 Nov 1994 08:49:37 GMT"}, 400,
         kAddress, true, 400},
        {"no validator", PartInfo{kAddress, 1000, ""}, 400, kAddress, true, 0},
        {"no whole size", PartInfo{kAddress, 0, "\"abc\""}, 400, kAddress, true, 0},
        {"longer than the whole", whole, 1001, kAddress, true, 0},
        {"another address", whole, 400, std::string(kAddress) + "?v=2", true, 0},
        {"too old", whole, 400, kAddress, false, 0},
        {"no sidecar", std::nullopt, 400, kAddress, true, 0},
        {"an empty part", whole, 0, kAddress, true, 0},
        {"no part", whole, -1, kAddress, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resume_point(c.info, c.size, c.address, c.recent), c.from) << c.what;
}

// `retry_after_break` returns the next attempt number, where 0 means give up. Without progress it
// counts on: last 2 with budget 3 gives 3, and last 3 gives 0. Any progress restarts the count at
// 1, but a budget of 0 always gives 0.
TEST(DownloadPolicy, TheRetryBudgetCountsBreaksInARowWithoutProgress) {
    struct Case {
        const char* what;
        int last;
        int budget;
        bool progressed;
        int next;
    } cases[] = {
        {"the first break", 0, 3, false, 1},
        {"the first break, after bytes arrived", 0, 3, true, 1},
        {"the second in a row", 1, 3, false, 2},
        {"the third in a row", 2, 3, false, 3},
        {"a fourth in a row: spent", 3, 3, false, 0},
        {"a fourth after bytes arrived: the budget starts again", 3, 3, true, 1},
        {"a break after progress, the budget half used", 2, 3, true, 1},
        {"no retries at all", 0, 0, false, 0},
        {"no retries at all, even after progress", 0, 0, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(retry_after_break(c.last, c.budget, c.progressed), c.next) << c.what;
}

// The limit is the smaller of the cap and the free space. Unknown room gives the cap, and so does
// room above the largest signed 64-bit size.
TEST(DownloadPolicy, ABodyOfUnknownLengthIsCappedByTheCapAndTheFreeSpace) {
    constexpr std::int64_t kCap = 1000;
    struct Case {
        const char* what;
        std::optional<std::uint64_t> free_bytes;
        std::int64_t limit;
    } cases[] = {
        {"more room than the cap", 5000, kCap},
        {"less room than the cap", 300, 300},
        {"no room", 0, 0},
        {"room not known", std::nullopt, kCap},
        {"room beyond any signed size", UINT64_MAX, kCap},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unknown_length_limit(kCap, c.free_bytes), c.limit) << c.what;
}

// Only the scheme at the start counts, and its case is ignored. An "https" later in the address,
// or "https:" followed by a single slash, still allows both protocols.
TEST(DownloadPolicy, ARequestThatBeganOnHttpsIsRedirectedOnlyToHttps) {
    struct Case {
        const char* url;
        const char* protocols;
    } cases[] = {
        {"https://example.test/a.zip", "https"},
        {"HTTPS://example.test/a.zip", "https"},
        {"HtTpS://example.test/a.zip", "https"},
        {"http://example.test/a.zip", "http,https"},
        {"http://example.test/https://a.zip", "http,https"},
        {"https:/example.test", "http,https"},  // not an https address; refused by libcurl anyway
    };
    for (const Case& c : cases)
        EXPECT_STREQ(redirect_protocols(c.url), c.protocols) << c.url;
}

// The sidecar is four lines, each ending in \n: a header carrying format number 1, then the
// address, the total and the validator. Decoding the encoded text must give back every field.
TEST(DownloadPolicy, TheSidecarReadsBackWhatWasWrittenAndNothingElse) {
    const PartInfo info{kAddress, 123456, "\"tag\""};
    const std::string text = encode_part_info(info);
    EXPECT_EQ(text, std::string("xybox-part 1\naddress ") + kAddress +
                        "\ntotal 123456\nvalidator \"tag\"\n");
    const std::optional<PartInfo> back = decode_part_info(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address, info.address);
    EXPECT_EQ(back->total, info.total);
    EXPECT_EQ(back->validator, info.validator);

    // Decoding refuses a missing final line break, any other format number, a missing total or
    // address, a total that is not a number or is negative, and empty text.
    struct Case {
        const char* what;
        std::string text;
    } damaged[] = {
        {"cut before its last line break", text.substr(0, text.size() - 1)},
        {"another first line", "xybox-part 2\naddress a\ntotal 1\nvalidator v\n"},
        {"no total", "xybox-part 1\naddress a\nvalidator v\n"},
        {"no address", "xybox-part 1\ntotal 1\nvalidator v\n"},
        {"a total that is no number", "xybox-part 1\naddress a\ntotal 1x\nvalidator v\n"},
        {"a negative total", "xybox-part 1\naddress a\ntotal -1\nvalidator v\n"},
        {"empty", ""},
    };
    for (const Case& c : damaged)
        EXPECT_FALSE(decode_part_info(c.text)) << c.what;
}

TEST(DownloadPolicy, ContentRangeIsReadStrictly) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t first, last, total;
    } cases[] = {
        {"bytes 100-199/200", true, 100, 199, 200},
        {"bytes 0-0/1", true, 0, 0, 1},
        {"bytes 100-199/*", true, 100, 199, -1},
        {"bytes  5-9/10", true, 5, 9, 10},
        {"bytes 100-199/199", false, 0, 0, 0},  // the last byte lies past the whole
        {"bytes 200-100/300", false, 0, 0, 0},
        {"bytes */200", false, 0, 0, 0},
        {"items 0-1/2", false, 0, 0, 0},
        {"bytes 1-2", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::optional<ContentRange> r = parse_content_range(c.text);
        // On a case whose presence differs, the assertion stops the whole test, so later cases are
        // not run.
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (r) {
            EXPECT_EQ(r->first, c.first) << c.text;
            EXPECT_EQ(r->last, c.last) << c.text;
            EXPECT_EQ(r->total, c.total) << c.text;
        }
    }
}

}  // namespace
}  // namespace xybox
