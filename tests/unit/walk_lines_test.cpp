/*
 * Follows an index line through the steps that turn it into a request: reading it from the file,
 * refusing unsafe names, matching it against the run's patterns and composing its URL. Reading and
 * the safety check work on counted bytes, so a NUL cannot hide the rest of a name. Matching
 * depends on the pattern list in the global run, which a test has to set up and clear again. The
 * URL step may still fail, since the escaped result has to fit the buffer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "plumfetch/run_state.h"
#include "plumfetch/walk.h"

namespace {

using plumfetch::run;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Sets the run's patterns for one test and clears them afterwards.
class Patterns {
 public:
    // The count goes back to 0 first, so the patterns replace whatever an earlier user of run left
    // there.
    explicit Patterns(std::vector<const char*> p) {
        run.checks = 0;
        for (const char* s : p) run.checklist[run.checks++] = s;
    }
    // Resetting the count is enough to drop the patterns, though the old entries stay in the
    // array. As a destructor it also runs when a failed ASSERT leaves the test early.
    ~Patterns() { run.checks = 0; }
};

// A name is judged by its parts between slashes: ".." as a whole part is refused, while "..a",
// "a.." followed by more, and "..." are ordinary names. A leading slash is refused, but " /x"
// starts with a blank and is relative.
TEST(IndexLine, UnsafeNamesArePassedOver) {
    struct Case {
        std::string_view line;
        bool unsafe;
    };
    // The sv suffix matters for the names with a NUL: a view made from a plain literal would end
    // at the first one, and the bytes after it would not be tested.
    const Case cases[] = {
        {"", true},          {"/etc/passwd", true},  {"..", true},        {"../x", true},
        {"a/../b", true},    {"a/..", true},         {"a.fits", false},   {"sub/a.fits", false},
        {"..a/b", false},    {"a../b", false},       {"a/...", false},    {"./a", false},
        {"a//b", false},     {" /x", false},
        // Part files of the tool's: a part of a name that ends in the suffix.
        {"a.fits.plumfetch-part", true},  {"d.plumfetch-part/a.fits", true},
        {".plumfetch-part", true},        {"a.fits.part", false},
        {"a.plumfetch-part.fits", false},
        // A NUL anywhere: the file system would see a shorter name.
        {"a\0b.fits"sv, true},           {"a.fits\0"sv, true},
        {"\0"sv, true},                  {"sub/\0/a.fits"sv, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(plumfetch::unsafe_line(c.line), c.unsafe);
    }
}

// The index read line by line: a line's bytes are counted as read, so that
// a NUL in it shows; a line longer than 1023 bytes comes in pieces.
TEST(IndexLine, LinesAreReadWithEveryByteCounted) {
    // The limit of 1023 bytes includes the line feed. With 1022 bytes before it, the line feed
    // still fits in the same read and is dropped; with 1023 it is left for the next read, which
    // then returns an empty line.
    struct Case {
        const char* why;
        std::string index;
        std::vector<std::string> lines;
    };
    const std::string full(1023, 'f');
    const std::vector<Case> cases{
        {"line feeds end lines and are not kept", "a.fits\nsub/b.fits\n", {"a.fits", "sub/b.fits"}},
        {"a NUL stays in the line", "a\0b.fits\nc.fits\n"s, {"a\0b.fits"s, "c.fits"}},
        {"a line of a NUL alone", "\0\n"s, {"\0"s}},
        {"a NUL in the last line, without a line feed", "a.fits\nz\0"s, {"a.fits", "z\0"s}},
        {"empty lines", "\n\na\n", {"", "", "a"}},
        {"a carriage return stays", "a.fits\r\n", {"a.fits\r"}},
        {"1023 bytes, then the line feed as a line of its own", full + "\n", {full, ""}},
        {"1022 bytes and the line feed: one line", full.substr(1) + "\nx\n", {full.substr(1), "x"}},
        {"a longer line in pieces", full + "tail\n", {full, "tail"}},
        {"an empty index", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string bytes = c.index;
        // The size is passed along, so NUL bytes in the index are read as data. The copy in bytes
        // is needed because fmemopen takes a pointer to non-const memory.
        std::FILE* index = fmemopen(bytes.data(), bytes.size(), "r");
        ASSERT_NE(index, nullptr);
        std::vector<std::string> lines;
        char line[plumfetch::name_buffer_size];
        // Only a negative result ends the loop: 0 is an empty line, and treating it as the end
        // would lose the rest of the index.
        for (long n; (n = plumfetch::read_index_line(index, line)) >= 0;) {
            // Has to be an ASSERT, since n indexes the buffer on the next line.
            ASSERT_LT(n, plumfetch::name_buffer_size);
            EXPECT_EQ(line[n], '\0');
            lines.emplace_back(line, static_cast<std::size_t>(n));
        }
        std::fclose(index);
        EXPECT_EQ(lines, c.lines);
    }
}

// The two tests differ in strictness: counted asks whether a pattern occurs anywhere in the line,
// selected whether its first occurrence is also the end of the name.
TEST(IndexLine, CountingAndSelection) {
    struct Case {
        const char* why;
        std::vector<const char*> patterns;
        const char* line;  // as read, line feed attached for counting
        bool counted;
        bool selected;     // of the line without its line feed
    };
    // For ".fits" in "a.fits.fits" the first occurrence is at offset 1 and more text follows it,
    // so the name is counted but not selected, although it does end in the pattern. An empty
    // pattern is found at offset 0, which is not the end of "a.fits", so by itself it counts the
    // line and selects nothing.
    const Case cases[] = {
        {"no patterns: every line", {}, "anything\n", true, true},
        {"no patterns: blank lines count", {}, "\n", true, true},
        {"suffix", {".fits"}, "sub/a.fits\n", true, true},
        {"only in the middle: counted, not fetched", {".fits"}, "a.fits.gz\n", true, false},
        {"first occurrence must be the end", {".fits"}, "a.fits.fits\n", true, false},
        {"stem", {"o.fits"}, "10009788o.fits\n", true, true},
        {"full name", {"10009788o.fits"}, "obj/10009788o.fits\n", true, true},
        {"case matters", {".FITS"}, "a.fits\n", false, false},
        {"second pattern matches", {".s", ".fits"}, "a.fits\n", true, true},
        {"carriage return stays in the name", {".fits"}, "a.fits\r\n", true, false},
        {"empty pattern counts everything", {""}, "a.fits\n", true, false},
        {"empty pattern with another", {"", ".fits"}, "a.fits\n", true, true},
        {"no pattern occurs", {".s"}, "a.fits\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Lives for one pass of the loop, so the patterns of one case are gone before the next
        // sets its own.
        Patterns p(c.patterns);
        EXPECT_EQ(plumfetch::counted(c.line), c.counted);
        std::string name = c.line;
        // Each line in the table ends in a line feed, and it must go before selected is asked, or
        // no suffix could be at the end.
        name.pop_back();
        EXPECT_EQ(plumfetch::selected(name.c_str()), c.selected);
    }
}

TEST(IndexLine, FileUrlEscapesWhatWouldAlterTheRequest) {
    struct Case {
        const char* why;
        std::string line;
        const char* url;
    };
    // The percent sign is escaped as well, so a name that contains "%20" is requested literally,
    // as "%2520". The slash stays, as it separates directories, while "?" and "#" would otherwise
    // begin a query or a fragment and cut the path short.
    const Case cases[] = {
        {"plain name", "sub/a.fits", "http://h/Ab12Cd/sub/a.fits"},
        {"blank", "a b.fits", "http://h/Ab12Cd/a%20b.fits"},
        {"carriage return", "a.fits\r", "http://h/Ab12Cd/a.fits%0D"},
        {"control characters and DEL", "\x01\x1f\x7f", "http://h/Ab12Cd/%01%1F%7F"},
        {"bytes of 0x80 and above", "\x80\xff", "http://h/Ab12Cd/%80%FF"},
        {"delimiters", "\"#%<>?[\\]^`{|}", "http://h/Ab12Cd/%22%23%25%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D"},
        {"kept as they are", "az_-.+,;=~!$&'()*:@/09", "http://h/Ab12Cd/az_-.+,;=~!$&'()*:@/09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        char url[plumfetch::name_buffer_size];
        ASSERT_TRUE(plumfetch::compose_file_url(url, "http://h/Ab12Cd/", c.line.c_str()));
        EXPECT_STREQ(url, c.url);
    }
}

// The prefix has 16 characters, so 1007 more make exactly 1023, and one further character is
// refused rather than cut off.
TEST(IndexLine, FileUrlMustFitIn1023Characters) {
    const std::string prefix = "http://h/Ab12Cd/";
    char url[plumfetch::name_buffer_size];
    const std::string fits(1023 - prefix.size(), 'a');
    EXPECT_TRUE(plumfetch::compose_file_url(url, prefix.c_str(), fits.c_str()));
    EXPECT_EQ(std::string(url).size(), 1023u);
    EXPECT_FALSE(plumfetch::compose_file_url(url, prefix.c_str(), (fits + "a").c_str()));
    // Escaping counts: one blank becomes three characters.
    const std::string escaped = std::string(1021 - prefix.size(), 'a') + " ";
    // Unescaped this would fit: 16 + 1005 + 1 is 1022. With the blank as %20 it comes to 1024, one
    // too many.
    EXPECT_FALSE(plumfetch::compose_file_url(url, prefix.c_str(), escaped.c_str()));
}

}  // namespace
