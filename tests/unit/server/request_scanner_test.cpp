// SPDX-License-Identifier: GPL-3.0-or-later
#include "request_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace xybox::server {
namespace {

using Status = RequestScanner::Status;
using namespace std::string_literals;

// The limits are small enough that short test strings can reach them: 256 bytes of head and 64 of
// body.
constexpr RequestScanner::Limits kLimits{.max_head = 256, .max_body = 64};

// Wraps header lines, each ending in CRLF, in a POST request line and a Host header, then closes
// the head with a blank line. head("") is 29 bytes.
std::string head(const std::string& lines) {
    return "POST /a HTTP/1.1\r\nHost: h\r\n" + lines + "\r\n";
}

struct Case {
    const char* name;
    std::string bytes;
    Status status;
    // Only Complete cases set it. It counts the head and the body but none of the bytes that
    // follow.
    size_t request_size = 0;  // for Complete: head and body
};

// Where a request ends, or why it is refused, for whole inputs and for the same bytes trickled
// in: a request must be judged the same however its bytes arrive.
const Case kCases[] = {
    {"no body without a length", "GET / HTTP/1.1\r\nHost: h\r\n\r\nNEXT", Status::Complete, 27},
    {"head not ended yet", "GET / HTTP/1.1\r\nHost: h\r\n", Status::NeedMore},
    {"a line feed alone ends no head", "GET / HTTP/1.1\nHost: h\n\n", Status::NeedMore},
    {"head over its limit", "GET /" + std::string(300, 'a'), Status::HeadTooLarge},
    {"length body whole, next request after it", head("Content-Length: 3\r\n") + "abcGET",
     Status::Complete, head("Content-Length: 3\r\n").size() + 3},
    {"length body short", head("Content-Length: 5\r\n") + "abc", Status::NeedMore},
    {"length over the body limit", head("Content-Length: 65\r\n"), Status::BodyTooLarge},
    {"length at the limit", head("Content-Length: 64\r\n") + std::string(64, 'x'), Status::Complete,
     head("Content-Length: 64\r\n").size() + 64},
    {"length name in any case, blanks around", head("cOnTeNt-LeNgTh:  2 \r\n") + "ab",
     Status::Complete, head("cOnTeNt-LeNgTh:  2 \r\n").size() + 2},
    {"two lengths that disagree", head("Content-Length: 1\r\nContent-Length: 2\r\n"),
     Status::BadFraming},
    {"two lengths that agree", head("Content-Length: 1\r\nContent-Length: 1\r\n") + "a",
     Status::Complete, head("Content-Length: 1\r\nContent-Length: 1\r\n").size() + 1},
    {"length that is no number", head("Content-Length: 1x\r\n"), Status::BadFraming},
    {"negative length", head("Content-Length: -1\r\n"), Status::BadFraming},
    {"length of twenty digits", head("Content-Length: 00000000000000000001\r\n"),
     Status::BadFraming},
    {"length beside chunked", head("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"),
     Status::BadFraming},
    {"coding other than chunked", head("Transfer-Encoding: gzip\r\n"), Status::Unsupported},
    {"two codings", head("Transfer-Encoding: gzip, chunked\r\n"), Status::Unsupported},
    {"chunked twice", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
     Status::Unsupported},
    {"chunked body whole",
     head("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\nA;x=y\r\n0123456789\r\n0\r\n\r\nGET",
     Status::Complete, head("Transfer-Encoding: chunked\r\n").size() + 32},
    {"chunked body with trailers",
     head("Transfer-Encoding: Chunked\r\n") + "1\r\na\r\n0\r\nX-T: 1\r\n\r\n", Status::Complete,
     head("Transfer-Encoding: Chunked\r\n").size() + 19},
    {"chunked body without its blank line", head("Transfer-Encoding: chunked\r\n") + "0\r\n",
     Status::NeedMore},
    {"chunk data not ended by a line end",
     head("Transfer-Encoding: chunked\r\n") + "3\r\nabcd\r\n0\r\n\r\n", Status::BadChunk},
    {"chunk size that is no number", head("Transfer-Encoding: chunked\r\n") + "zz\r\n",
     Status::BadChunk},
    {"chunk size with a 0x prefix", head("Transfer-Encoding: chunked\r\n") + "0x3\r\nabc\r\n",
     Status::BadChunk},
    {"chunk size line too long",
     head("Transfer-Encoding: chunked\r\n") + "1;" + std::string(5000, 'e'), Status::BadChunk},
    {"one chunk over the body limit", head("Transfer-Encoding: chunked\r\n") + "41\r\n",
     Status::BodyTooLarge},
    {"chunk size that overflows",
     head("Transfer-Encoding: chunked\r\n") + "fffffffffffffffffff1\r\n", Status::BodyTooLarge},
    {"chunks over the body limit together",
     head("Transfer-Encoding: chunked\r\n") + "20\r\n" + std::string(32, 'a') + "\r\n21\r\n",
     Status::BodyTooLarge},
};

// Every case runs twice, on a fresh scanner each time, so no state carries over between cases.
TEST(RequestScanner, JudgesEachRequestTheSameWholeOrTrickled) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RequestScanner whole(kLimits);
        EXPECT_EQ(whole.scan(c.bytes), c.status);
        if (c.status == Status::Complete) {
            // For "no body without a length" the size is 27, the head alone, so the trailing NEXT
            // belongs to the next request. In the chunked case, 32 covers "3\r\nabc\r\n" (8),
            // "A;x=y\r\n0123456789\r\n" (19) and "0\r\n\r\n" (5).
            EXPECT_EQ(whole.request_size(), c.request_size);
        }

        RequestScanner trickled(kLimits);
        Status seen = Status::NeedMore;
        // Each call hands the scanner every byte so far, not only the new ones, starting from an
        // empty view. The loop stops at the first verdict other than NeedMore, so a case that
        // never ends stays NeedMore after its last byte.
        for (size_t n = 0; n <= c.bytes.size() && seen == Status::NeedMore; ++n)
            seen = trickled.scan(std::string_view(c.bytes).substr(0, n));
        EXPECT_EQ(seen, c.status);
        if (seen == Status::Complete) {
            EXPECT_EQ(trickled.request_size(), c.request_size);
        }
        // A verdict stays, whatever follows.
        if (seen != Status::NeedMore) {
            // A scanner that has reached a verdict returns that same status for longer input, even
            // if the later bytes would read differently.
            EXPECT_EQ(trickled.scan(c.bytes + "more bytes"), seen);
        }
    }
}

// Each pass adds "1;eeee\r\na\r\n": 11 bytes, of which 1 is data and 10 are framing. So the
// framing comes to 2.5 times kChunkFramingAllowance while the data is a quarter of it.
TEST(RequestScanner, ManyTinyChunksCannotHideABodyInTheirFraming) {
    // Each data byte costs a size line and two line ends: past the framing allowance the body
    // is refused, though its data alone stays under the limit.
    RequestScanner scanner({.max_head = 256, .max_body = 1024 * 1024});
    // The head stays far below its 256-byte limit, so only the body can cause the refusal.
    std::string bytes = head("Transfer-Encoding: chunked\r\n");
    for (size_t i = 0; i < RequestScanner::kChunkFramingAllowance / 4; ++i)
        bytes += "1;" + std::string(4, 'e') + "\r\na\r\n";
    EXPECT_EQ(scanner.scan(bytes), Status::BodyTooLarge);
}

// framing_of reads only the head. The Expect value is matched without regard to case, as
// 100-Continue shows.
TEST(RequestScanner, FramingNamesTheBodysEndAndAWaitingClient) {
    Framing f = framing_of(head("Content-Length: 12\r\nExpect: 100-Continue\r\n"));
    EXPECT_TRUE(f.valid);
    EXPECT_TRUE(f.has_length);
    EXPECT_EQ(f.length, 12u);
    EXPECT_TRUE(f.expects_continue);
    EXPECT_FALSE(f.chunked);

    // The request line is no header line, however it looks.
    f = framing_of("POST /Content-Length:5 HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(f.has_length);

    // Any Expect value other than 100-continue leaves expects_continue false, even beside a valid
    // chunked coding.
    f = framing_of(head("Transfer-Encoding: chunked\r\nExpect: something\r\n"));
    EXPECT_TRUE(f.chunked);
    EXPECT_FALSE(f.expects_continue);
}

}  // namespace
}  // namespace xybox::server
