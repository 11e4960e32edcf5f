// The ranges a part file holds: merged as they complete, and kept with the
// file in a form a later run reads back exactly, or not at all.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fetch/file/spans.h"
#include "fetch/file/record.h"
#include "support/temp_dir.h"

namespace {

using fetch::Span;

// The list add_span works on stays sorted, with a gap between neighbours. A range is half-open, so
// {0, 10} and {10, 20} meet without sharing a byte and become {0, 20}.
TEST(Spans, StayInOrderAndApart) {
    struct Case {
        const char* why;
        std::vector<Span> before;
        Span add;
        std::vector<Span> after;
    };
    // In "over several", {3, 20} overlaps 0-5 and swallows 8-9 and 12-15, so the three become {0,
    // 20}: the lowest start and the highest end. {40, 50} lies clear of it and stays.
    const Case cases[] = {
        {"into nothing", {}, {10, 20}, {{10, 20}}},
        {"an empty range adds nothing", {{10, 20}}, {30, 30}, {{10, 20}}},
        {"before the others", {{10, 20}}, {0, 5}, {{0, 5}, {10, 20}}},
        {"after the others", {{10, 20}}, {30, 40}, {{10, 20}, {30, 40}}},
        {"between two", {{0, 5}, {30, 40}}, {10, 20}, {{0, 5}, {10, 20}, {30, 40}}},
        {"meeting one's end", {{0, 10}}, {10, 20}, {{0, 20}}},
        {"meeting one's start", {{10, 20}}, {0, 10}, {{0, 20}}},
        {"filling the gap between two", {{0, 10}, {20, 30}}, {10, 20}, {{0, 30}}},
        {"over several", {{0, 5}, {8, 9}, {12, 15}, {40, 50}}, {3, 20}, {{0, 20}, {40, 50}}},
        {"inside one", {{0, 100}}, {10, 20}, {{0, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Span> spans = c.before;
        fetch::add_span(spans, c.add);
        EXPECT_EQ(spans, c.after);
    }
}

// hold splits the ranges into the run from byte 0, whose length becomes have, and the rest, which
// stay in held. until is where the first of the rest starts, the end of the gap to be filled next,
// or -1 when none is left.
TEST(Spans, WhatAPartFileHoldsAndAsksFor) {
    struct Case {
        const char* why;
        std::vector<Span> held;
        std::int64_t have;
        std::int64_t until;
        std::vector<Span> after;
    };
    // With 0-100 and 200-300 held, have is 100 and until 200, so bytes 100 to 199 are the gap.
    // With nothing at byte 0, have is 0 and the gap runs up to the first range.
    const Case cases[] = {
        {"nothing", {}, 0, -1, {}},
        {"its start", {{0, 100}}, 100, -1, {}},
        {"its start and a range after", {{0, 100}, {200, 300}}, 100, 200, {{200, 300}}},
        {"ranges after a missing start", {{50, 100}, {200, 300}}, 0, 50, {{50, 100}, {200, 300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fetch::PartFile part;
        fetch::hold(part, c.held);
        EXPECT_EQ(part.have, c.have);
        EXPECT_EQ(part.until, c.until);
        EXPECT_EQ(part.held, c.after);
    }
}

TEST(Spans, KeptWithThePartFileAndReadBack) {
    testsupport::TempDir dir;
    const std::string path = dir / "a.fits.plumfetch-part";
    dir.write("a.fits.plumfetch-part", std::string(3000, 'x'));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fetch::Kept kept;
    kept.validator = "Tue, 15 Dec 2026 09:00:00 GMT";
    kept.complete = 5000;
    kept.held = {{0, 1000}, {2000, 3000}};
    // keep stores the record as an extended attribute of the open file, so the 3000 bytes of
    // content are not touched by it.
    fetch::keep(fd, kept);
    ::close(fd);
    char raw[256];
    // getxattr gives a length and no terminating NUL, which is why the string below is built from
    // n.
    const ssize_t n = ::getxattr(path.c_str(), fetch::kept_attr, raw, sizeof raw);
    if (n < 0) GTEST_SKIP() << "this file system keeps no user attributes";
    // The form is the full length, a blank and the validator up to the line feed, then start-end
    // pairs with one blank between them. A change to it makes records left by earlier runs
    // unreadable.
    EXPECT_EQ(std::string(raw, static_cast<std::size_t>(n)), "5000 Tue, 15 Dec 2026 09:00:00 GMT\n0-1000 2000-3000");
    const fetch::Kept back = fetch::read_kept(path.c_str());
    EXPECT_EQ(back.validator, kept.validator);
    EXPECT_EQ(back.complete, 5000);
    EXPECT_EQ(back.held, kept.held);
}

// One flaw anywhere rejects the whole record: the validator is well formed in each of these
// values, yet it must come back empty along with the ranges.
TEST(Spans, ARecordThatDoesNotHoldTogetherVouchesForNothing) {
    testsupport::TempDir dir;
    const std::string path = dir / "b.fits.plumfetch-part";
    dir.write("b.fits.plumfetch-part", "");
    // Ranges that meet, such as 0-10 10-20, are refused because add_span would have joined them,
    // so a list kept in order never contains them.
    const char* const bad[] = {
        "5000 Tue, 15 Dec 2026 09:00:00 GMT\n",                // a line feed and no range
        "- Tue, 15 Dec 2026 09:00:00 GMT\n0-10",               // ranges of a file of no known length
        "5000 Tue, 15 Dec 2026 09:00:00 GMT\n0-6000",          // beyond the file's end
        "5000 Tue, 15 Dec 2026 09:00:00 GMT\n20-30 0-10",      // out of order
        "5000 Tue, 15 Dec 2026 09:00:00 GMT\n0-10 10-20",      // not apart
        "5000 Tue, 15 Dec 2026 09:00:00 GMT\n10-10",           // empty
        "5000 Tue, 15 Dec 2026 09:00:00 GMT\n0-10  20-30",     // two blanks
        "5000 Tue, 15 Dec 2026 09:00:00 GMT\n-5-10",           // a sign
        "5000 Tue, 15 Dec 2026 09:00:00 GMT\n0-10x",           // not a number
    };
    for (const char* value : bad) {
        SCOPED_TRACE(value);
        // Flags of 0 create the attribute or replace it, so each value overwrites the one before
        // on the same file.
        if (::setxattr(path.c_str(), fetch::kept_attr, value, std::strlen(value), 0) != 0) {
            GTEST_SKIP() << "this file system keeps no user attributes";
        }
        const fetch::Kept back = fetch::read_kept(path.c_str());
        EXPECT_EQ(back.validator, "");
        EXPECT_TRUE(back.held.empty());
    }
}

}  // namespace
