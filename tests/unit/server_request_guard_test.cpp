/*
 * Checks the request guard's helpers: parsing Host values and URL hosts, telling loopback names
 * apart, matching an Origin against the Host, judging Host headers per listener, and a first pass
 * over the request line. Each test walks a table of inputs with their expected results, tracing
 * the input so a failing row names itself.
 */
#include <gtest/gtest.h>

#include "server/request_guard.hpp"

namespace rz {
namespace {

// Names are lowercased, IPv6 literals keep their brackets, and an empty port counts as none; ports
// above 65535, non-digits, bare IPv6, userinfo, paths and spaces are refused.
TEST(HostPort, Parsing) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;  // -1: none
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"LocalHost", true, "localhost", -1},
        {"x.example:", true, "x.example", -1},
        {"[::1]:9", true, "[::1]", 9},
        {"[::1]", true, "[::1]", -1},
        {"[0:0:0:0:0:0:0:1]:80", true, "[0:0:0:0:0:0:0:1]", 80},
        {"x:65535", true, "x", 65535},
        {"x:65536", false, "", 0},
        {"x:123456", false, "", 0},
        {"x:8a", false, "", 0},
        {"::1", false, "", 0},
        {"[::1", false, "", 0},
        {"[not-v6]:80", false, "", 0},
        {"[::1]x", false, "", 0},
        {"", false, "", 0},
        {":80", false, "", 0},
        {"a b", false, "", 0},
        {"user@host", false, "", 0},
        {"host/path", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto hp = parse_host_port(c.text);
        ASSERT_EQ(hp.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(hp->host, c.host);
        // An absent port becomes -1 so it compares with the table's int.
        EXPECT_EQ(hp->port ? int(*hp->port) : -1, c.port);
    }
}

// Scheme, userinfo, port, path, query and fragment are dropped and the name lowercased; a bare
// host:port works too, and text with no host gives nullopt.
TEST(HostPort, UrlHost) {
    EXPECT_EQ(url_host("https://Quiet-Lake.example"), "quiet-lake.example");
    EXPECT_EQ(url_host("http://me.example:9000/canvas?x#y"), "me.example");
    EXPECT_EQ(url_host("http://u:p@[::1]:8/"), "[::1]");
    EXPECT_EQ(url_host("me.example:9000"), "me.example");
    EXPECT_EQ(url_host("not a url"), std::nullopt);
    EXPECT_EQ(url_host("http:///path"), std::nullopt);
}

// Only exact loopback names pass, trailing dot, any 127.x address and the IPv4-mapped form
// included; lookalike suffixes, the any-address and the plain integer form fail.
TEST(HostPort, LoopbackNames) {
    for (const char* yes : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.255.0.9", "[::1]",
                            "[::ffff:127.0.0.1]"})
        EXPECT_TRUE(is_loopback_name(yes)) << yes;
    for (const char* no : {"localhost.example", "127.0.0.1.example", "0.0.0.0", "[::]", "10.0.0.1",
                           "[::2]", "2130706433", ""})
        EXPECT_FALSE(is_loopback_name(no)) << no;
}

TEST(OriginCheck, Table) {
    struct Case {
        const char* origin;
        const char* host;
        bool match;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"http://LOCALHOST:8080", "localhost:8080", true},
        {"http://[::1]:8080", "[::1]:8080", true},
        {"https://x.example", "x.example", true},
        {"https://x.example:443", "x.example", true},
        {"https://x.example", "x.example:443", true},
        {"http://x.example", "x.example", true},
        {"http://x.example", "x.example:80", true},
        {"http://x.example:80", "x.example", true},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"http://localhost:8080", "127.0.0.1:8080", false},
        {"https://x.example", "x.example:80", false},
        {"http://x.example", "x.example:443", false},
        {"https://x.example:8443", "x.example", false},
        {"null", "127.0.0.1:8080", false},
        {"", "127.0.0.1:8080", false},
        {"127.0.0.1:8080", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080", false},
        {"http://evil@127.0.0.1:8080", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(origin_matches_host(c.origin, c.host), c.match) << c.origin << " vs " << c.host;
}

TEST(HostCheck, Verdicts) {
    using V = HostVerdict;
    const std::vector<std::string> none, tunnel{"quiet-lake.example"};
    // Missing on 1.1, repeated on any version: malformed on every listener.
    EXPECT_EQ(check_host({}, 11, false, none), V::Malformed);
    // The arguments are the Host values seen, the version as 10 or 11, whether the listener is
    // loopback, and the extra names allowed.
    EXPECT_EQ(check_host({"a", "a"}, 10, false, none), V::Malformed);
    EXPECT_EQ(check_host({}, 10, true, none), V::Ok);
    // Any other listener serves every name.
    EXPECT_EQ(check_host({"evil.example"}, 11, false, none), V::Ok);
    // A loopback listener serves only this machine's names and the configured ones.
    EXPECT_EQ(check_host({"127.0.0.1:1"}, 11, true, none), V::Ok);
    EXPECT_EQ(check_host({"localhost"}, 11, true, none), V::Ok);
    EXPECT_EQ(check_host({"evil.example"}, 11, true, none), V::Refused);
    // Configured names match whole and regardless of case, so a longer name ending differently is
    // refused.
    EXPECT_EQ(check_host({"Quiet-Lake.example"}, 11, true, tunnel), V::Ok);
    EXPECT_EQ(check_host({"quiet-lake.example.evil"}, 11, true, tunnel), V::Refused);
    EXPECT_EQ(check_host({""}, 11, true, none), V::Refused);
}

// Only the first line is judged: it is Incomplete until its ending arrives, BareLineFeed if it
// ends in a lone line feed, and LacksVersion when the version part is empty or cut short, which
// wins even over a lone line feed.
TEST(RequestLineCheck, Table) {
    using L = RequestLine;
    const std::pair<const char*, L> cases[] = {
        {"", L::Incomplete},
        {"GET /x HTTP/1.1", L::Incomplete},
        {"GET /x HTTP/1.1\r", L::Incomplete},
        {"GET /x HTTP/1.1\r\n", L::Complete},
        {"GET /x HTTP/1.1\r\nHost: a\n\n", L::Complete},  // the parser judges the fields
        {"GET /x HTTP/1.1\nHost: a\r\n\r\n", L::BareLineFeed},
        {"GET /__health__ HTTP/1.1\nHost: 127.0.0.1\n\n", L::BareLineFeed},
        {"\n", L::BareLineFeed},
        {"GET / \r\n", L::LacksVersion},
        {"GET / \n", L::LacksVersion},
        {"GET /x HTTP/1\r\n", L::LacksVersion},
        {"GET /x\r\n", L::Complete},      // one space: the parser refuses it
        {"GARBAGE\r\n", L::Complete},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(check_request_line(text), want);
    }
}

}  // namespace
}  // namespace rz
