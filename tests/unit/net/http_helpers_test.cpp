// SPDX-License-Identifier: GPL-3.0-or-later
// The text helpers of the two request operations: header lines, addresses, cookie jars, Base64.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/cookies.h"
#include "net/web_request.h"
#include "net/winhttp_request.h"

namespace xybox {
namespace {

TEST(HttpHeaderLine, NameAndValueSplitAtFirstColonAndTrimBlanks) {
    struct Case {
        std::string line, name, value;
    } cases[] = {
        {"Accept: */*", "Accept", "*/*"},
        {"  Host :  a:8080  ", "Host", "a:8080"},  // the value keeps its own colons
        {"X-Empty:", "X-Empty", ""},
        {"no colon here", "", ""},
        {"", "", ""},
        {":only value", "", "only value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(header_name(c.line), c.name);
        EXPECT_EQ(header_value(c.line), c.value);
    }
}

TEST(HttpNormalizeHeaderNames, CapitalisesEachPieceAndDropsLinesWithoutColon) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"user-agent: x\r\ncontent-type: a/b", "User-Agent: x\r\nContent-Type: a/b"},
        {"accept: a-b: c", "Accept: a-b: c"},               // only the name changes
        {"x-fOO-bar: 1", "X-FOO-Bar: 1"},                   // other letters keep their case
        {"\r\naccept: 1\r\nbroken line\r\n", "Accept: 1"},  // empty and colon-less lines go
        {"no colon at all", ""},
        {"", ""},
        {"a--b: 1", "A--B: 1"},  // an empty piece between two dashes is kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_header_names(c.in), c.out);
    }
}

TEST(HttpUrlParts, HostPortAndPathOfAddresses) {
    struct Case {
        std::string url, host, host_with_port;
        int port;
        std::string path;
    } cases[] = {
        {"http://WWW.Example.COM:8080/Dir/Page.php?Q=AbC", "www.example.com",
         "www.example.com:8080", 8080, "/Dir/Page.php?Q=AbC"},
        {"https://secure.example.com", "secure.example.com", "secure.example.com", 443, "/"},
        {"HTTPS://Secure.example.com/", "secure.example.com", "secure.example.com", 443, "/"},
        {"example.com/x", "example.com", "example.com", 80, "/x"},
        {"127.0.0.1:8930/api/index.php?id=box", "127.0.0.1", "127.0.0.1:8930", 8930,
         "/api/index.php?id=box"},
        // A host that also occurs inside the scheme text still yields the real path.
        {"http://t/x/y", "t", "t", 80, "/x/y"},
        {"https://h:444/p", "h", "h:444", 444, "/p"},
        // A query straight after the host belongs to the path, not to the host.
        {"http://host?a=1", "host", "host", 80, "/?a=1"},
        // Without a scheme of its own, an address quoting another one is still plain http.
        {"site.cn/go?u=http://other.cn/", "site.cn", "site.cn", 80, "/go?u=http://other.cn/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_host(c.url), c.host);
        EXPECT_EQ(url_host(c.url, true), c.host_with_port);
        EXPECT_EQ(url_port(c.url), c.port);
        EXPECT_EQ(url_path(c.url), c.path);
    }
}

TEST(HttpMethodNumbers, OutOfRangeNumbersSendGet) {
    struct Case {
        int number;
        std::string verb;
    } cases[] = {{0, "GET"},     {1, "POST"},   {2, "HEAD"},  {3, "PUT"},
                 {4, "OPTIONS"}, {5, "DELETE"}, {6, "TRACE"}, {7, "CONNECT"},
                 {8, "PATCH"},   {9, "GET"},    {-1, "GET"},  {1000, "GET"}};
    for (const Case& c : cases) {
        EXPECT_EQ(method_verb(clamp_method(c.number)), c.verb) << c.number;
    }
}

TEST(HttpCookiesFromHeaders, TakesItemsOfSetCookieLinesWithAttributes) {
    struct Case {
        std::vector<std::string> lines;
        std::string jar;
    } cases[] = {
        {{"HTTP/1.1 200 OK", "Set-Cookie: a=1; path=/", "set-cookie:b=2;HttpOnly", ""}, "a=1; b=2"},
        {{"Set-Cookie: c=3"}, ""},  // no ";" after the item: not taken
        {{"SET-COOKIE:   d=4   ;x", "X-Set-Cookie: e=5; p"}, "d=4"},
        {{"Set-Cookie:;"}, ""},  // an empty item still adds nothing visible
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cookies_from_headers(c.lines), c.jar);
    }
}

TEST(HttpMergeCookieJars, FreshItemsFirstDeletionsAndDuplicatesGone) {
    struct Case {
        std::string old_jar, fresh, merged;
    } cases[] = {
        {"a=1; b=2", "b=9; c=3", "b=9; c=3; a=1"},
        {"a=1; b=2", "a=deleted", "b=2"},
        {"a=1;", "", "a=1"},
        {"", "", ""},
        {"x=1", "a=1; a=1; a=2", "a=1; a=2; x=1"},
        {"  a=1; a=2 ", "", "a=1"},              // of two old items with one name, the first
        {"a=1", "b=x=deleted", "a=1"},           // any item ending in "=deleted" goes
        {"a=1", "b=Deleted", "b=Deleted; a=1"},  // the test is case-sensitive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old_jar + " | " + c.fresh);
        std::string jar = c.old_jar;
        EXPECT_EQ(merge_cookie_jars(jar, c.fresh), c.merged);
        EXPECT_EQ(jar, c.merged);
    }
}

TEST(HttpCookieName, TextBeforeFirstEqualsTrimmed) {
    EXPECT_EQ(cookie_name(" sid =a=b"), "sid");
    EXPECT_EQ(cookie_name("  flag  "), "flag");
    EXPECT_EQ(cookie_name("=v"), "");
    EXPECT_EQ(cookie_name("Sid=1"), "Sid");  // no case folding
}

TEST(HttpBase64, MatchesRfc4648Vectors) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
        {"user:pass", "dXNlcjpwYXNz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    }
    // Long inputs stay on one line.
    EXPECT_EQ(base64_encode(std::string(300, 'a')).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace xybox
