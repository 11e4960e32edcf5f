// A report line is one JSON object whatever bytes a name holds.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plumfetch/report.h"

namespace {

using nlohmann::json;
using plumfetch::file_line;
using plumfetch::FileReport;

// Building the line must not depend on the name being valid text: each case is parsed back and
// compared, so both escaping and replacement are checked by their result.
TEST(ReportLine, AnyNameGivesOneLineOfJson) {
    struct Case {
        const char* why;
        std::string name;
        std::string shown;  // as the line's JSON gives it back
    };
    // In the last case neither 0xFF nor an 0xC3 without a continuation byte is UTF-8, so each
    // comes back as U+FFFD, the bytes EF BF BD.
    const Case cases[] = {
        {"plain", "obj/a.fits", "obj/a.fits"},
        {"quotes and backslashes", "a\"b\\c.fits", "a\"b\\c.fits"},
        {"a line feed and other controls", "a\nb\r\x01.fits", "a\nb\r\x01.fits"},
        {"UTF-8", "\xc3\xa9t\xc3\xa9.fits", "\xc3\xa9t\xc3\xa9.fits"},
        {"bytes that are not UTF-8", "a\xff\xc3.fits", "a\xef\xbf\xbd\xef\xbf\xbd.fits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FileReport f;
        f.name = c.name;
        f.result = "present";
        f.size = 8;
        const std::string line = file_line(f);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // With exceptions off a failed parse gives a discarded value, which the ASSERT stops at
        // before a member is read.
        const json j = json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        EXPECT_EQ(j["name"], c.shown);
        EXPECT_EQ(j["result"], "present");
        // These were left unset in f and must still be present as null, since operator[] on a
        // const json object requires the key to exist.
        EXPECT_EQ(j["url"], nullptr);
        EXPECT_EQ(j["status"], nullptr);
        EXPECT_EQ(j["seconds"], nullptr);
        EXPECT_EQ(j["size"], 8);
    }
}

}  // namespace
