// The report's JSON writer: any bytes make one valid line, read back as
// written where they are UTF-8.

#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plumfetch/json_line.h"

namespace {

using nlohmann::json;
using plumfetch::JsonLine;

TEST(JsonLine, StringsAreEscapedAndWhatIsNotUtf8IsReplaced) {
    const std::string fffd = "\xef\xbf\xbd";
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += fffd;
    struct Case {
        const char* why;
        std::string text;
        std::string written;  // between the quotes
        std::string read;     // as a JSON reader gives it back
    };
    const Case cases[] = {
        {"plain", "obj/a.fits", "obj/a.fits", "obj/a.fits"},
        {"quotes and backslashes", "a\"b\\c", "a\\\"b\\\\c", "a\"b\\c"},
        {"controls", std::string("\b\f\n\r\t\x01\x1f\x7f", 8), "\\b\\f\\n\\r\\t\\u0001\\u001f\x7f",
         std::string("\b\f\n\r\t\x01\x1f\x7f", 8)},
        {"a NUL", std::string("a\0b", 3), "a\\u0000b", std::string("a\0b", 3)},
        {"UTF-8 of two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xad", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xad",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xad"},
        {"a lone byte above 0x7f, and a lead byte cut short", "a\xff\xc3.", "a" + fffd + fffd + ".",
         "a" + fffd + fffd + "."},
        {"a sequence cut short counts once, the byte after it stands", "\xe2\x82(", fffd + "(", fffd + "("},
        {"cut short at the end", "x\xf0\x9f\x94", "x" + fffd, "x" + fffd},
        {"overlong, a surrogate, past U+10FFFF: each byte", "\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", nine,
         nine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string line = JsonLine().add("name", c.text).text();
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        const json j = json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        EXPECT_EQ(line, "{\"name\":\"" + c.written + "\"}");
        EXPECT_EQ(j["name"], c.read);
    }
}

TEST(JsonLine, ValuesKeepTheirKindAndMembersTheirOrder) {
    const std::optional<std::string> none;
    const std::optional<long long> size = 8;
    const std::string line = JsonLine()
                                 .add("kind", "file")
                                 .add("bytes", std::int64_t{1} << 40)
                                 .add("count", -3)
                                 .add("seconds", 0.412)
                                 .add("whole", 3.0)
                                 .add("rerun", true)
                                 .add("given", false)
                                 .add("message", none)
                                 .add("size", std::optional<std::int64_t>(size))
                                 .add("signal", nullptr)
                                 .text();
    EXPECT_EQ(line,
              "{\"kind\":\"file\",\"bytes\":1099511627776,\"count\":-3,\"seconds\":0.412,\"whole\":3.0,"
              "\"rerun\":true,\"given\":false,\"message\":null,\"size\":8,\"signal\":null}");
    EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded());
    EXPECT_EQ(JsonLine().text(), "{}");

    // Decimals in the fewest digits that read back the same.
    const std::pair<double, const char*> decimals[] = {
        {0.0, "0.0"}, {0.001, "0.001"}, {3.1, "3.1"}, {1234.567, "1234.567"}, {0.1 + 0.2, "0.30000000000000004"},
        {86400.0, "86400.0"}, {1e-20, "1e-20"},
    };
    for (const auto& [x, text] : decimals) {
        std::string out;
        plumfetch::append_json_decimal(out, x);
        EXPECT_EQ(out, text);
        EXPECT_EQ(json::parse(out).get<double>(), x);
    }
}

}  // namespace
