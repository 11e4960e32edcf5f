/*
 * Pins down how numbers and URLs are read, from single digits up to the base address of an
 * archive. The decimal readers are lenient: they skip leading white space, stop at the first other
 * character and saturate at the limits of their width. parseurl is as lenient with ports, and
 * comes in two overloads, one giving host and port, the other an Origin that also tells whether
 * TLS is used. normal_base is the strict one: it either gives a cleaned base or a reason for
 * refusing the text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "fetch/http/decimal.h"
#include "fetch/fetch.h"

namespace {

// Both widths read the same text, and the expected values are held in 64 bits so that one table
// serves both. Where they differ, as for "6442450944", the 32-bit result is the nearest limit and
// not the low bits of the number.
TEST(ReadDecimal, FollowsTheScanRules) {
    struct Case {
        const char* why;
        const char* text;
        std::int64_t as32;
        std::int64_t as64;
    };
    const Case cases[] = {
        {"plain", "8080", 8080, 8080},
        {"leading white space of every kind", " \t\n\v\f\r42", 42, 42},
        {"plus sign", "+7", 7, 7},
        {"minus sign", "-12", -12, -12},
        {"stops at the first other character", "123abc", 123, 123},
        {"no digits give 0", "abc", 0, 0},
        {"a sign alone gives 0", "-", 0, 0},
        {"empty", "", 0, 0},
        {"blank between sign and digits ends it", "- 5", 0, 0},
        {"32-bit top", "2147483647", 2147483647, 2147483647},
        {"beyond 32 bits saturates there, not in 64", "2147483648", 2147483647, 2147483648LL},
        {"32-bit bottom", "-2147483648", std::numeric_limits<std::int32_t>::min(), -2147483648LL},
        {"below 32 bits", "-2147483649", std::numeric_limits<std::int32_t>::min(), -2147483649LL},
        {"several GiB", "6442450944", 2147483647, 6442450944LL},
        {"64-bit top", "9223372036854775807", 2147483647, std::numeric_limits<std::int64_t>::max()},
        {"beyond 64 bits", "99999999999999999999", 2147483647,
         std::numeric_limits<std::int64_t>::max()},
        {"below 64 bits", "-99999999999999999999", std::numeric_limits<std::int32_t>::min(),
         std::numeric_limits<std::int64_t>::min()},
        {"64-bit bottom exactly", "-9223372036854775808", std::numeric_limits<std::int32_t>::min(),
         std::numeric_limits<std::int64_t>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(fetch::read_decimal32(c.text), c.as32);
        EXPECT_EQ(fetch::read_decimal64(c.text), c.as64);
    }
}

// More digits follow the view in the same array, so a reader that ran on to the terminating NUL
// would give 12345 instead of 12.
TEST(ReadDecimal, ReadsNothingPastTheView) {
    const char text[] = "12345";
    EXPECT_EQ(fetch::read_decimal64(std::string_view(text, 2)), 12);
}

TEST(ParseUrl, SplitsHostPortAndPath) {
    struct Case {
        const char* why;
        const char* url;
        const char* host;
        std::uint16_t port;
        const char* path;
    };
    // A port is read as a 32-bit decimal and then cut to 16 bits: 65617 - 65536 leaves 81, and -1
    // becomes 65535. 99999999999 first saturates to 2147483647, whose low 16 bits are all ones,
    // hence 65535 again. An empty port has no digits and so gives 0, not the default 80.
    const Case cases[] = {
        {"index of a data set", "http://archive.example.org/Ab12Cd/index.txt",
         "archive.example.org", 80, "/Ab12Cd/index.txt"},
        {"explicit port", "http://127.0.0.1:8080/Ab12Cd/index.txt", "127.0.0.1", 8080,
         "/Ab12Cd/index.txt"},
        {"empty port", "http://host:/x", "host", 0, "/x"},
        {"colon only inside the path", "http://host/a:b/c", "host", 80, "/a:b/c"},
        {"nothing after the host", "http://host", "host", 80, "/"},
        {"port but no path", "http://host:81", "host", 81, "/"},
        {"port above 65535 keeps its low 16 bits", "http://host:65617/p", "host", 81, "/p"},
        {"negative port modulo 65536", "http://host:-1/p", "host", 65535, "/p"},
        {"port beyond 32 bits is first saturated", "http://host:99999999999/p", "host", 65535, "/p"},
        {"first colon splits", "http://host:12:34/p", "host", 12, "/p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string host;
        // No case expects port 1 or a null path, so an output that parseurl failed to set shows up
        // as a mismatch.
        std::uint16_t port = 1;
        const char* path = nullptr;
        fetch::parseurl(c.url, host, port, path);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_STREQ(path, c.path);
    }
}

TEST(ParseUrl, PathPointsIntoTheUrl) {
    const char url[] = "http://h/x/y";
    std::string host;
    std::uint16_t port = 0;
    const char* path = nullptr;
    fetch::parseurl(url, host, port, path);
    EXPECT_EQ(path, url + 8);
}

}  // namespace

// The colons inside brackets belong to the address, so only one after the closing bracket starts a
// port, and the brackets are left out of host. Without a port the scheme decides: 443 for https,
// 80 for http.
TEST(ParseUrl, TakesHttpsAndBracketedAddresses) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        std::uint16_t port;
        const char* path;
    };
    const Case cases[] = {
        {"https://h/p", true, "h", 443, "/p"},
        {"https://h:8443", true, "h", 8443, "/"},
        {"http://[::1]:8080/a:b", false, "::1", 8080, "/a:b"},
        {"https://[2001:db8::7]/x", true, "2001:db8::7", 443, "/x"},
        {"http://[::1]/x", false, "::1", 80, "/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        fetch::Origin o;
        const char* path = nullptr;
        fetch::parseurl(c.url, o, path);
        EXPECT_EQ(o.tls, c.tls);
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.port, c.port);
        EXPECT_STREQ(path, c.path);
    }
}

// An empty return value means accepted, with the result in base; otherwise it holds the reason. An
// accepted base has a lower-case scheme, http when none was given, and no slash at its end.
TEST(NormalBase, TakesTheFormsAnArchiveIsNamedIn) {
    struct Case {
        const char* text;
        const char* base;  // null: refused
    };
    // Ports that parseurl would cut, saturate or read in part are refused here: 0, 65536, "8o" and
    // an empty one. A blank, line break, query, fragment or byte beyond ASCII is refused too,
    // while an escape already present, such as %20, is kept as it stands.
    const Case cases[] = {
        {"archive.example.org", "http://archive.example.org"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://h:80/pub/data", "http://h:80/pub/data"},
        {"HTTPS://h/pub/data///", "https://h/pub/data"},
        {"https://[::1]:8443/pub/", "https://[::1]:8443/pub"},
        {"http://[fe80::1]", "http://[fe80::1]"},
        {"https://h/a%20b", "https://h/a%20b"},
        {"", nullptr},
        {"ftp://h", nullptr},
        {"https://", nullptr},
        {"http://:80", nullptr},
        {"h:", nullptr},
        {"h:0", nullptr},
        {"h:65536", nullptr},
        {"h:8o", nullptr},
        {"h:99999999999999999999", nullptr},
        {"http://user:pw@h", nullptr},
        {"http://h h", nullptr},
        {"http://h\r\nX: y", nullptr},
        {"http://h/a b", nullptr},
        {"http://h/p?q=1", nullptr},
        {"http://h/p#f", nullptr},
        {"http://h/\xc3\xa9", nullptr},
        {"http://[::1", nullptr},
        {"http://[nothere]", nullptr},
        {"http://[::1]x", nullptr},
        {"http://[::1]:", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string base;
        const std::string why = fetch::normal_base(c.text, base);
        // What base holds after a refusal is not checked, so callers should not rely on it.
        if (c.base == nullptr) {
            EXPECT_FALSE(why.empty());
        } else {
            EXPECT_EQ(why, "");
            EXPECT_EQ(base, c.base);
        }
    }
}
