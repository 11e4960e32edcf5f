#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fetch/http/header.h"
#include "fetch/file/record.h"

namespace {

TEST(ScanHeader, ReadsStatusEndAndFields) {
    struct Case {
        const char* why;
        std::string block;
        bool http;
        bool status_checked;
        bool status_ok;
        const char* status;
        const char* body;  // what follows the header; "" when it is the whole block
        bool has_length;
        long long length;
        int chunked_lines;
    };
    const Case cases[] = {
        {"ordinary 200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, true, true,
         "200", "hello", true, 5, 0},
        {"404 with body", "HTTP/1.1 404 Not Found\r\n\r\nno", true, true, false, "404", "no",
         false, 0, 0},
        {"no status line", "hello\r\n\r\nworld", false, false, true, "", "", false, 0, 0},
        {"HTTP/ must be exact", "http/1.1 200 OK\r\n\r\n", false, false, true, "", "", false, 0,
         0},
        {"bare line feeds end a header", "HTTP/1.0 200 OK\nContent-Length: 3\n\nabc", true, true,
         true, "200", "abc", true, 3, 0},
        {"the earlier of the two ends wins", "HTTP/1.1 200 OK\n\nx\r\n\r\n", true, true, true,
         "200", "x\r\n\r\n", false, 0, 0},
        {"CR LF empty line after a bare LF line does not end it", "HTTP/1.1 200 OK\n\r\nbody",
         true, true, true, "200", "", false, 0, 0},
        {"field names in any case", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:   42\r\n\r\nb", true,
         true, true, "200", "b", true, 42, 0},
        {"later length replaces earlier",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nb", true, true,
         true, "200", "b", true, 2, 0},
        {"length of several GiB", "HTTP/1.1 200 OK\r\nContent-Length: 6442450944\r\n\r\n", true,
         true, true, "200", "", true, 6442450944LL, 0},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n", true, true,
         true, "200", "5\r\n", false, 0, 1},
        {"chunked in upper case, with more after it",
         "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED, x\r\n\r\n", true, true, true, "200", "",
         false, 0, 1},
        {"no blank after the colon", "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n", true,
         true, true, "200", "", false, 0, 0},
        {"another coding first", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         true, true, true, "200", "", false, 0, 0},
        {"two chunked lines",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         true, true, true, "200", "", false, 0, 2},
        {"field in the body is not read", "HTTP/1.1 200 OK\r\n\r\nContent-Length: 9\r\n", true,
         true, true, "200", "Content-Length: 9\r\n", false, 0, 0},
        {"field not at a line start", "HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\n\r\n", true, true,
         true, "200", "", false, 0, 0},
        {"status line without a blank is judged further on",
         "HTTP/1.1\r\nServer: x 404\r\n\r\n", true, true, false, "x 4", "", false, 0, 0},
        {"no blank anywhere: no check", "HTTP/1.1\r\n\r\n", true, false, true, "", "", false, 0, 0},
        {"header never ends: the whole block is header", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n",
         true, true, true, "200", "", true, 7, 0},
        {"a NUL does not hide the header end", std::string("HTTP/1.1 200 OK\r\n\0\r\n\r\nbody", 26), true,
         true, true, "200", "body", false, 0, 0},
        {"NUL right after the blank", std::string("HTTP/1.1 \0" "00 OK\r\n\r\n", 18), true, true,
         false, "", "", false, 0, 0},
        {"status cut short by the end", "HTTP/1.1 20", true, true, false, "20", "", false, 0, 0},
        {"length value on the next line", "HTTP/1.1 200 OK\r\nContent-Length:\r\n 9\r\n\r\n", true,
         true, true, "200", "", true, 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fetch::HeaderInfo h = fetch::scan_header(c.block.data(), c.block.size());
        EXPECT_EQ(h.http, c.http);
        EXPECT_EQ(h.status_checked, c.status_checked);
        EXPECT_EQ(h.status_ok, c.status_ok);
        EXPECT_STREQ(h.status, c.status);
        const std::size_t body = std::string_view(c.body).size();
        EXPECT_EQ(h.header_len, c.http ? c.block.size() - body : 0u);
        EXPECT_EQ(h.has_length, c.has_length);
        EXPECT_EQ(h.content_length, c.length);
        EXPECT_EQ(h.chunked_lines, c.chunked_lines);
    }
}

// Fields read only to say more of an answer that is not "200": where a
// redirect points, and whether a 401 asks for a proxy's login.
TEST(ScanHeader, ReadsLocationAndWhoAsksForALogin) {
    struct Case {
        const char* why;
        std::string fields;
        std::string location;
        bool proxy_authenticate, www_authenticate, via;
    };
    const Case cases[] = {
        {"none", "Server: x\r\n", "", false, false, false},
        {"a location, blanks around it dropped, the last one kept",
         "Location: /first\r\nlocation:  https://b.example/x?y \r\n", "https://b.example/x?y", false, false, false},
        {"a proxy's login", "Proxy-Authenticate: Basic realm=\"p\"\r\n", "", true, false, false},
        {"an archive's login, forwarded", "WWW-Authenticate: Basic\r\nVIA: 1.1 proxy\r\n", "", false, true, true},
        {"names that only begin alike", "Locations: /x\r\nVia-X: y\r\nWWW-Authenticated: z\r\n", "", false, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string block = "HTTP/1.1 401 Unauthorized\r\n" + c.fields + "\r\nLocation: /body\r\n";
        const fetch::HeaderInfo h = fetch::scan_header(block.data(), block.size());
        EXPECT_EQ(h.location, c.location);
        EXPECT_EQ(h.proxy_authenticate, c.proxy_authenticate);
        EXPECT_EQ(h.www_authenticate, c.www_authenticate);
        EXPECT_EQ(h.via, c.via);
    }
}

TEST(ScanHeader, ReadsNothingPastTheBlock) {
    // The bytes after n would complete the status and the header end.
    const std::string text = "HTTP/1.1 200 OK\r\n\r\n";
    const fetch::HeaderInfo h = fetch::scan_header(text.data(), 10);
    EXPECT_STREQ(h.status, "2");
    EXPECT_FALSE(h.status_ok);
    EXPECT_EQ(h.header_len, 10u);
}

}  // namespace

namespace {

// What a resumed transfer reads from the header: the range sent, and the
// Last-Modified value to send back.
TEST(ScanHeader, ReadsContentRangeAndLastModified) {
    using fetch::ContentRange;
    struct Case {
        const char* why;
        std::string field;  // one header line, without its CR LF
        ContentRange::Kind kind;
        long long first, last, complete;
    };
    const Case ranges[] = {
        {"a range of a known length", "Content-Range: bytes 1000-2999/3000", ContentRange::bytes,
         1000, 2999, 3000},
        {"a range of an unknown length", "content-range: BYTES 5-9/*", ContentRange::bytes, 5, 9, -1},
        {"unsatisfiable", "Content-Range: bytes */1000", ContentRange::unsatisfied, 0, 0, 1000},
        {"blanks around the value", "Content-Range:   bytes 0-0/1  ", ContentRange::bytes, 0, 0, 1},
        {"no unit", "Content-Range: 1000-2999/3000", ContentRange::unreadable, 0, 0, 0},
        {"another unit", "Content-Range: items 1-2/3", ContentRange::unreadable, 0, 0, 0},
        {"last before first", "Content-Range: bytes 9-5/10", ContentRange::unreadable, 0, 0, 0},
        {"last past the length", "Content-Range: bytes 0-10/10", ContentRange::unreadable, 0, 0, 0},
        {"a sign", "Content-Range: bytes -5-9/10", ContentRange::unreadable, 0, 0, 0},
        {"beyond 64 bits", "Content-Range: bytes 0-99999999999999999999/*", ContentRange::unreadable,
         0, 0, 0},
        {"text after it", "Content-Range: bytes 0-1/2 x", ContentRange::unreadable, 0, 0, 0},
        {"none", "X-Other: 1", ContentRange::none, 0, 0, 0},
    };
    for (const Case& c : ranges) {
        SCOPED_TRACE(c.why);
        const std::string block = "HTTP/1.1 206 Partial Content\r\n" + c.field + "\r\n\r\n";
        const fetch::HeaderInfo h = fetch::scan_header(block.data(), block.size());
        EXPECT_EQ(h.range.kind, c.kind);
        if (c.kind == ContentRange::bytes || c.kind == ContentRange::unsatisfied) {
            EXPECT_EQ(h.range.complete, c.complete);
        }
        if (c.kind == ContentRange::bytes) {
            EXPECT_EQ(h.range.first, c.first);
            EXPECT_EQ(h.range.last, c.last);
        }
    }

    struct Stamp {
        const char* why;
        std::string field;
        std::string_view kept;  // "" when nothing is kept
    };
    const Stamp stamps[] = {
        {"as sent", "Last-Modified: Tue, 15 Dec 2026 09:00:00 GMT", "Tue, 15 Dec 2026 09:00:00 GMT"},
        {"blanks and tabs around it dropped", "last-modified: \t x y \t", "x y"},
        {"a control byte", "Last-Modified: a\x1b" "b", ""},
        {"empty", "Last-Modified:   ", ""},
        {"too long to send back", "Last-Modified: " + std::string(200, 'x'), ""},
    };
    for (const Stamp& c : stamps) {
        SCOPED_TRACE(c.why);
        const std::string block = "HTTP/1.1 200 OK\r\n" + c.field + "\r\n\r\n";
        EXPECT_EQ(fetch::scan_header(block.data(), block.size()).last_modified, c.kept);
    }
}

}  // namespace

namespace {

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    struct Case {
        const char* text;
        bool read;
        long long seconds;
    };
    // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"Sun Nov  6 08:49:37 1994", true, 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Tue, 29 Feb 2028 23:59:59 GMT", true, 1835481599},
        {"Wednesday, 15-Dec-21 09:00:00 GMT", true, 1639558800},
        {"Wed, 15-Dec-21 09:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
        {"Sun, 06 Nox 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 00 Nov 1994 08:49:37 GMT", false, 0},
        {"", false, 0},
        {"yesterday", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::int64_t seconds = -1;
        EXPECT_EQ(fetch::parse_http_date(c.text, seconds), c.read);
        if (c.read) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}

// What a part file may keep from the answer that began it.
TEST(KeptFor, OnlyAStrongValidatorWithTheFilesLength) {
    struct Case {
        const char* why;
        std::string fields;  // header lines, each with its CR LF
        std::string validator;
        long long complete;
    };
    const std::string lm = "Last-Modified: Tue, 15 Dec 2026 09:00:00 GMT\r\n";
    const std::string stamp = "Tue, 15 Dec 2026 09:00:00 GMT";
    const Case cases[] = {
        {"an old file with a length", "Content-Length: 3000\r\n" + lm + "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\n",
         stamp, 3000},
        {"chunked: the length is not known", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n" + lm +
                                                 "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\n",
         stamp, -1},
        {"changed 59 s before the answer", lm + "Date: Tue, 15 Dec 2026 09:00:59 GMT\r\n", "", -1},
        {"no Date", lm, "", -1},
        {"a Last-Modified that is no date", "Last-Modified: soon\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n",
         "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string block = "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n";
        const fetch::Kept kept = fetch::kept_for(fetch::scan_header(block.data(), block.size()));
        EXPECT_EQ(kept.validator, c.validator);
        if (!c.validator.empty()) {
            EXPECT_EQ(kept.complete, c.complete);
        }
    }
}

}  // namespace
