#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plumfetch/run_state.h"
#include "plumfetch/walk.h"

namespace {

using plumfetch::run;

// Sets the run's patterns for one test and clears them afterwards.
class Patterns {
 public:
    explicit Patterns(std::vector<const char*> p) {
        run.checks = 0;
        for (const char* s : p) run.checklist[run.checks++] = s;
    }
    ~Patterns() { run.checks = 0; }
};

TEST(IndexLine, UnsafeNamesArePassedOver) {
    struct Case {
        const char* line;
        bool unsafe;
    };
    const Case cases[] = {
        {"", true},          {"/etc/passwd", true},  {"..", true},        {"../x", true},
        {"a/../b", true},    {"a/..", true},         {"a.fits", false},   {"sub/a.fits", false},
        {"..a/b", false},    {"a../b", false},       {"a/...", false},    {"./a", false},
        {"a//b", false},     {" /x", false},
        // Part files of the tool's: a part of a name that ends in the suffix.
        {"a.fits.plumfetch-part", true},  {"d.plumfetch-part/a.fits", true},
        {".plumfetch-part", true},        {"a.fits.part", false},
        {"a.plumfetch-part.fits", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(plumfetch::unsafe_line(c.line), c.unsafe);
    }
}

TEST(IndexLine, CountingAndSelection) {
    struct Case {
        const char* why;
        std::vector<const char*> patterns;
        const char* line;  // as read, line feed attached for counting
        bool counted;
        bool selected;     // of the line without its line feed
    };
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
        Patterns p(c.patterns);
        EXPECT_EQ(plumfetch::counted(c.line), c.counted);
        std::string name = c.line;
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

TEST(IndexLine, FileUrlMustFitIn1023Characters) {
    const std::string prefix = "http://h/Ab12Cd/";
    char url[plumfetch::name_buffer_size];
    const std::string fits(1023 - prefix.size(), 'a');
    EXPECT_TRUE(plumfetch::compose_file_url(url, prefix.c_str(), fits.c_str()));
    EXPECT_EQ(std::string(url).size(), 1023u);
    EXPECT_FALSE(plumfetch::compose_file_url(url, prefix.c_str(), (fits + "a").c_str()));
    // Escaping counts: one blank becomes three characters.
    const std::string escaped = std::string(1021 - prefix.size(), 'a') + " ";
    EXPECT_FALSE(plumfetch::compose_file_url(url, prefix.c_str(), escaped.c_str()));
}

}  // namespace
