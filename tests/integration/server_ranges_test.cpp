// SPDX-License-Identifier: GPL-3.0-or-later
// How xybox-server serves downloads, seen with a plain HTTP exchange (no code of the box): a stable
// ETag and Last-Modified, Range answered 206, 416 past the end, If-Range honoured, and the test
// switches that break a body off or give a file a new validator.
#include <gtest/gtest.h>

#include <string>

#include "support/server_fixture.h"

namespace xybox {
namespace {

using test::HttpReply;
using test::ServerFixture;

constexpr const char* kArchive = "/uploads/plugins/crosshair_1.2.7z";

TEST(ServerRanges, RangesAreAnsweredAndIfRangeDecidesBetweenAPieceAndTheWhole) {
    ServerFixture server;
    ASSERT_TRUE(server.running());
    const HttpReply whole = server.get(kArchive);
    ASSERT_EQ(whole.status, 200);
    const std::string bytes = whole.body;
    const std::string n = std::to_string(bytes.size());
    const std::string etag = whole.header("ETag");
    const std::string modified = whole.header("Last-Modified");
    ASSERT_GT(bytes.size(), 300u);
    EXPECT_EQ(etag.front(), '"');
    EXPECT_TRUE(modified.ends_with(" GMT")) << modified;
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

    struct Case {
        const char* what;
        test::HeaderList headers;
        int status;
        std::string content_range;
        std::string body;
    } cases[] = {
        {"the box's first request",
         {{"Range", "bytes=0-"}},
         206,
         "bytes 0-" + std::to_string(bytes.size() - 1) + "/" + n,
         bytes},
        {"the rest from 100",
         {{"Range", "bytes=100-"}},
         206,
         "bytes 100-" + std::to_string(bytes.size() - 1) + "/" + n,
         bytes.substr(100)},
        {"a closed range",
         {{"Range", "bytes=100-199"}},
         206,
         "bytes 100-199/" + n,
         bytes.substr(100, 100)},
        {"the last 50 bytes",
         {{"Range", "bytes=-50"}},
         206,
         "bytes " + std::to_string(bytes.size() - 50) + "-" + std::to_string(bytes.size() - 1) +
             "/" + n,
         bytes.substr(bytes.size() - 50)},
        {"nothing left after the end", {{"Range", "bytes=" + n + "-"}}, 416, "bytes */" + n, ""},
        {"the same file by tag",
         {{"Range", "bytes=100-"}, {"If-Range", etag}},
         206,
         "bytes 100-" + std::to_string(bytes.size() - 1) + "/" + n,
         bytes.substr(100)},
        {"the same file by date",
         {{"Range", "bytes=100-"}, {"If-Range", modified}},
         206,
         "bytes 100-" + std::to_string(bytes.size() - 1) + "/" + n,
         bytes.substr(100)},
        {"another file", {{"Range", "bytes=100-"}, {"If-Range", "\"0000\""}}, 200, "", bytes},
        {"a weak tag never matches",
         {{"Range", "bytes=100-"}, {"If-Range", "W/" + etag}},
         200,
         "",
         bytes},
        {"an older date",
         {{"Range", "bytes=100-"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}},
         200,
         "",
         bytes},
        {"several ranges get the whole file", {{"Range", "bytes=0-9,20-29"}}, 200, "", bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = server.request("GET", kArchive, c.headers);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Range"), c.content_range);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_TRUE(reply.body == c.body);
        EXPECT_EQ(reply.header("ETag"), etag);
    }

    const HttpReply head = server.request("HEAD", kArchive);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("ETag"), etag);
    EXPECT_EQ(head.header("Content-Length"), n);

    // The tag comes from the bytes: another start of the server gives the same one.
    ServerFixture other;
    ASSERT_TRUE(other.running());
    EXPECT_EQ(other.get(kArchive).header("ETag"), etag);
    // So does the tools data file.
    EXPECT_FALSE(server.get("/uploads/dat/xyBox_1.dat").header("ETag").empty());
}

TEST(ServerRanges, TestSwitchesBreakABodyOffAndGiveAFileANewValidator) {
    ServerFixture server;
    ASSERT_TRUE(server.running());
    const HttpReply whole = server.get(kArchive);
    const std::string etag = whole.header("ETag");

    // Cut after 100 bytes, once: the answer promises the whole length and stops short.
    ASSERT_TRUE(server.behave({.path = kArchive, .times = 1, .cut_after_bytes = 100}));
    const HttpReply cut = server.get(kArchive);
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.header("Content-Length"), std::to_string(whole.body.size()));
    EXPECT_TRUE(cut.body == whole.body.substr(0, 100));
    // Within a range the count starts at the range.
    ASSERT_TRUE(server.behave({.path = kArchive, .times = 1, .cut_after_bytes = 10}));
    const HttpReply cut_range = server.request("GET", kArchive, {{"Range", "bytes=200-"}});
    EXPECT_EQ(cut_range.status, 206);
    EXPECT_TRUE(cut_range.body == whole.body.substr(200, 10));
    EXPECT_TRUE(server.get(kArchive).ok) << "the cut was for one request only";

    // A new validator: the old one no longer names the file, so a range under it gets the whole.
    ASSERT_TRUE(server.behave({.path = kArchive, .times = 1, .change_validator = true}));
    const HttpReply changed =
        server.request("GET", kArchive, {{"Range", "bytes=100-"}, {"If-Range", etag}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_TRUE(changed.body == whole.body);
    const std::string new_etag = changed.header("ETag");
    EXPECT_NE(new_etag, etag);
    EXPECT_NE(changed.header("Last-Modified"), whole.header("Last-Modified"));
    EXPECT_EQ(
        server.request("GET", kArchive, {{"Range", "bytes=100-"}, {"If-Range", new_etag}}).status,
        206);
    // A reset forgets the change.
    ASSERT_TRUE(server.reset());
    EXPECT_EQ(server.get(kArchive).header("ETag"), etag);
}

}  // namespace
}  // namespace xybox
