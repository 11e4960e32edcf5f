#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fetch/progress.h"

namespace {

std::string line_for(const fetch::ProgressView& v) {
    char line[fetch::statline_size];
    std::memset(line, 'X', sizeof line);
    fetch::format_statline(line, v);
    return line;
}

std::string padded(std::string s, std::size_t width = 78) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

TEST(Statline, FormatsCountsTimeAndRate) {
    struct Case {
        const char* why;
        fetch::ProgressView view;
        std::string line;
    };
    const Case cases[] = {
        {"index transfer, no time yet", {0, 0, 0, 0, {0, 0}},
         padded("0/0      0 bytes transferred in 0.0 seconds!\n")},
        {"1 MiB in half a second is 2048 kB/s", {2, 5, 1048576, 1048576, {0, 500000}},
         padded("2/5 1048576/1048576 bytes transferred in 0.50 seconds (2.05 mB/sec).")},
        {"exactly 1000 kB/s stays in kB", {1, 1, 1024000, 0, {1, 0}},
         padded("1/1 1024000 bytes transferred in 1.00 seconds (1000.00 kB/sec).")},
        {"just above 1000 kB/s switches", {1, 1, 1024001, 0, {1, 0}},
         padded("1/1 1024001 bytes transferred in 1.00 seconds (1.00 mB/sec).")},
        {"no length announced: no slash part", {3, 4, 512, 0, {2, 0}},
         padded("3/4    512 bytes transferred in 2.00 seconds (0.25 kB/sec).")},
        {"a microsecond is not zero", {1, 1, 0, 10, {0, 1}},
         padded("1/1      0/10 bytes transferred in 0.00 seconds (0.00 kB/sec).")},
        {"several GiB", {7, 9, 6442450944LL, 6442450944LL, {60, 0}},
         padded("7/9 6442450944/6442450944 bytes transferred in 60.00 seconds (104.86 mB/sec).")},
        {"resumed at half: the bytes held count in the position, not in the rate",
         {1, 1, 4194304, 4194304, {2, 0}, 2097152},
         padded("1/1 4194304/4194304 bytes transferred in 2.00 seconds (1.02 mB/sec).")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(line_for(c.view), c.line);
    }
}

TEST(Statline, LongestLineFitsTheBuffer) {
    const fetch::ProgressView v{-2147483647 - 1, -2147483647 - 1, INT64_MIN, INT64_MIN, {0, 1}};
    const std::string line = line_for(v);
    EXPECT_LT(line.size(), static_cast<std::size_t>(fetch::statline_size));
    EXPECT_EQ(line.rfind("-2147483648/-2147483648 -9223372036854775808/", 0), 0u);
}

TEST(Statline, CutWhereItWouldReachTheTerminalsLastColumn) {
    const std::string line =
        padded("2/5 1048576/1048576 bytes transferred in 0.50 seconds (2.05 mB/sec).");
    const std::string first_transfer = padded("0/0      0 bytes transferred in 0.0 seconds!\n");
    struct Case {
        const char* why;
        std::string line;
        int columns;
        std::string shown;
    };
    const Case cases[] = {
        {"80 columns hold the padded line", line, 80, line},
        {"79 columns leave one column free", line, 79, line.substr(0, 78)},
        {"40 columns", line, 40, line.substr(0, 39)},
        {"one column leaves nothing", line, 1, ""},
        {"width unknown: whole", line, 0, line},
        {"a row cut before its line feed", first_transfer, 20, first_transfer.substr(0, 19)},
        {"the blanks after a line feed begin a row of their own", first_transfer, 50,
         first_transfer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string buf = c.line;
        fetch::cut_statline(buf.data(), c.columns);
        EXPECT_EQ(std::string(buf.c_str()), c.shown);
    }
}

TEST(Statline, ANarrowTerminalLosesTheWordsFirstAndKeepsThePlaceAndBytesLongest) {
    const fetch::ProgressView usual{2, 5, 1048576, 1048576, {0, 500000}};
    const std::string full = "2/5 1048576/1048576 bytes transferred in 0.50 seconds (2.05 mB/sec).";
    const fetch::ProgressView resumed{1, 1, 4194304, 4194304, {2, 0}, 2097152};
    const fetch::ProgressView huge{11, 11, 80000, 9000000000000000000LL, {0, 500000}};
    const fetch::ProgressView first_tick{0, 0, 0, 0, {0, 0}};
    struct Case {
        const char* why;
        fetch::ProgressView view;
        int columns;
        std::string shown;
    };
    const Case cases[] = {
        {"width unknown: the usual line", usual, 0, padded(full)},
        {"120 columns: the usual line", usual, 120, padded(full)},
        {"80 columns: the usual line", usual, 80, padded(full)},
        {"80 columns, a line too long: cut, as ever", huge, 80,
         "11/11  80000/9000000000000000000 bytes transferred in 0.50 seconds (156.25 kB/s"},
        {"69 columns still hold the words", usual, 69, full},
        {"68 columns: shorter words", usual, 68, padded("2/5 1048576/1048576 bytes in 0.50 s (2.05 mB/s)", 67)},
        {"40 columns: the numbers alone", usual, 40, padded("2/5 1048576/1048576 0.50s 2.05mB/s", 39)},
        {"40 columns, resumed: this run's rate", resumed, 40,
         padded("1/1 4194304/4194304 2.00s 1.02mB/s", 39)},
        {"30 columns: without the time", usual, 30, padded("2/5 1048576/1048576 2.05mB/s", 29)},
        {"25 columns: without the rate", usual, 25, padded("2/5 1048576/1048576", 24)},
        {"15 columns: without the length", usual, 15, padded("2/5 1048576", 14)},
        {"8 columns: the place and bytes, cut", usual, 8, "2/5 104"},
        {"40 columns, a line too long: the place and the bytes", huge, 40,
         padded("11/11 80000/9000000000000000000", 39)},
        {"40 columns, no time yet", first_tick, 40, padded("0/0 0 bytes in 0.0 s!", 39)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        char line[fetch::statline_size];
        fetch::fit_statline(line, c.view, c.columns);
        EXPECT_EQ(std::string(line), c.shown);
    }
}

TEST(ProgressDue, MoreThan199999MicrosecondsSinceTheLastLine) {
    struct Case {
        const char* why;
        timeval now, last;
        bool due;
    };
    const Case cases[] = {
        {"just under", {10, 199999}, {10, 0}, false},
        {"exactly 0.2 s", {10, 200000}, {10, 0}, true},
        {"borrowing from the seconds", {11, 100000}, {10, 900001}, false},
        {"borrowing, enough", {11, 100000}, {10, 900000}, true},
        {"an hour", {3600, 0}, {0, 0}, true},
        {"clock went back", {9, 0}, {10, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(fetch::progress_due(c.now, c.last), c.due);
    }
}

}  // namespace
