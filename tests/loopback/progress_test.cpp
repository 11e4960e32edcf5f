// The progress line: live and rewritten in place on a terminal, shortened
// on a narrow one, absent when standard error is a pipe, and silent
// altogether at -q; and the account a run gives on a terminal at its end.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace {

using testsupport::Reply;
using testsupport::Route;
using testsupport::ScriptedServer;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::ToolOptions;
using testsupport::ToolProcess;

const char* const kMagic = "prg042";
const std::string kIndex = "data/a.fits\ndata/big.fits\n";

constexpr int kPieces = 4;
constexpr int kPieceSize = 20000;  // more than a block, so each piece ends a read
constexpr int kBodySize = kPieces * kPieceSize;
constexpr int kRedrawMs = 250;     // longer than the tool's 0.2 s between redraws

std::string big_body() {
    std::string body;
    for (int i = 0; i < kPieces; ++i) body += std::string(kPieceSize, static_cast<char>('A' + i));
    return body;
}

// The file that lets the server send piece `i` (from 0).
std::string go_file(int i) { return "go" + std::to_string(i); }

// data/a.fits is already present and skipped, so the big file is the second
// of two. Given a folder for go files, its body comes in pieces, each held
// back until the test has seen the line show a new count, then for longer
// than the tool waits between redraws (a wait that load can only lengthen):
// every piece then arrives when the line is due and shows a count of its own.
// `index` and `announced` (the Content-Length sent) may be changed, for
// lines longer than usual.
std::vector<Route> routes(const TempDir* signals = nullptr, const std::string& index = kIndex,
                          const std::string& announced = std::to_string(kBodySize)) {
    Reply paced;
    paced.steps.push_back(
        Step::Send("HTTP/1.1 200 OK\r\nContent-Length: " + announced + "\r\n\r\n"));
    const std::string body = big_body();
    for (int i = 0; i < kPieces; ++i) {
        if (i > 0 && signals != nullptr) {
            paced.steps.push_back(Step::Await(*signals / go_file(i)));
            paced.steps.push_back(Step::Pause(kRedrawMs));
        }
        paced.steps.push_back(Step::Send(body.substr(i * kPieceSize, kPieceSize)));
    }
    paced.steps.push_back(Step::Close());
    return {{std::string("/") + kMagic + "/index.txt", Reply::Http(200, index)},
            {std::string("/") + kMagic + "/data/big.fits", paced}};
}

struct ProgressLine {
    int i = 0, n = 0;
    long long bytes = 0;
    long long length = 0;  // 0 when the line shows none
    std::string text;      // between the two carriage returns
    size_t begin = 0, end = 0;
};

std::vector<ProgressLine> progress_lines(const std::string& out) {
    static const std::regex line(
        R"(\r(\d+)/(\d+) +(\d+)(?:/(\d+))? bytes transferred in )"
        R"((?:\d+\.\d\d seconds \(\d+\.\d\d [km]B/sec\)\.|0\.0 seconds!\n) *\r)");
    std::vector<ProgressLine> found;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        ProgressLine p;
        p.i = std::stoi(m[1]);
        p.n = std::stoi(m[2]);
        p.bytes = std::stoll(m[3]);
        p.length = m[4].matched ? std::stoll(m[4]) : 0;
        p.text = m.str().substr(1, m.length() - 2);
        p.begin = static_cast<size_t>(m.position());
        p.end = p.begin + static_cast<size_t>(m.length());
        found.push_back(p);
    }
    return found;
}

// `text` with every time and rate of the line's long form as "<T>".
std::string timeless(const std::string& text) {
    static const std::regex time_and_rate(R"(\d+\.\d\d seconds \(\d+\.\d\d [km]B/sec\))");
    return std::regex_replace(text, time_and_rate, "<T>");
}

// Progress lines that follow each other with nothing between are one display
// rewritten in place. Returns the output with each display replaced by "<P>",
// so the surroundings can be compared whole, and the displays themselves.
std::string skeleton(const std::string& out, std::vector<std::vector<ProgressLine>>& displays) {
    std::string rest;
    size_t at = 0;
    for (const ProgressLine& p : progress_lines(out)) {
        if (!displays.empty() && p.begin == at) {
            displays.back().push_back(p);
        } else {
            rest += out.substr(at, p.begin - at) + "<P>";
            displays.push_back({p});
        }
        at = p.end;
    }
    return rest + out.substr(at);
}

void expect_well_formed(const ProgressLine& p) {
    char head[64];
    std::snprintf(head, sizeof head, "%d/%d %6lld", p.i, p.n, p.bytes);
    std::string expected = head;
    if (p.length != 0) expected += "/" + std::to_string(p.length);
    expected += " bytes transferred in ";
    EXPECT_EQ(p.text.substr(0, expected.size()), expected);
    // Every piece here is short, so each line is padded to exactly 78.
    EXPECT_EQ(p.text.size(), 78u) << p.text;
    EXPECT_EQ(p.text.back(), ' ') << p.text;
}

// The highest count the line of file `place` has shown so far, or -1. Reads
// only the line's start, which a narrow terminal still shows.
long long big_file_count(const std::string& out, int place = 2) {
    static const std::regex start(R"(\r(\d+)/\d+ +(\d+))");
    long long most = -1;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), start);
         it != std::sregex_iterator(); ++it) {
        if (std::stoi((*it)[1]) == place) most = std::max(most, std::stoll((*it)[2]));
    }
    return most;
}

// Lets the big file's pieces go one by one, each once the line has shown a
// new count; `between(i)` runs before piece i is let go.
void feed_pieces(ToolProcess& tool, TempDir& signals, int place,
                 const std::function<void(int)>& between = [](int) {}) {
    long long shown = -1;
    for (int i = 1; i < kPieces; ++i) {
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                const long long now = big_file_count(tool.output_so_far(), place);
                if (now <= shown) return false;
                shown = now;
                return true;
            },
            10000))
            << "no new count after piece " << i << ": " << tool.output_so_far();
        between(i);
        signals.write(go_file(i), "");
    }
}

// The rows a terminal `columns` wide holds after `out`, trailing blanks
// dropped. It wraps as soon as a row is full, the stricter kind: a line as
// wide as the terminal already leaves the cursor on the next row.
std::vector<std::string> screen(const std::string& out, int columns) {
    std::vector<std::string> rows(1);
    size_t row = 0, column = 0;
    auto next_row = [&] {
        column = 0;
        if (++row == rows.size()) rows.emplace_back();
    };
    for (char c : out) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            next_row();
        } else {
            if (rows[row].size() <= column) rows[row].resize(column + 1, ' ');
            rows[row][column] = c;
            if (++column == static_cast<size_t>(columns)) next_row();
        }
    }
    for (std::string& r : rows) r.erase(r.find_last_not_of(' ') + 1);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

// What the tool wrote between carriage returns, where it begins with `head`.
std::vector<std::string> shown_lines(const std::string& out, const std::string& head) {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = out.find("\r" + head, at)) != std::string::npos) {
        const size_t end = out.find('\r', at + 1);
        if (end == std::string::npos) break;
        lines.push_back(out.substr(at + 1, end - at - 1));
        at = end;
    }
    return lines;
}

TEST(Progress, OnATerminalTheLineIsRewrittenInPlaceAndEachTransferEndsWithALineFeed) {
    TempDir signals;
    ScriptedServer server(routes(&signals));
    TempDir dir;
    dir.write("data/a.fits", "present\n");
    const ToolOptions opt = testsupport::options_for(server.address(), dir.path());

    ToolProcess tool({kMagic}, opt, /*on_pty=*/true);
    feed_pieces(tool, signals, 2);
    const auto r = tool.wait();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(dir.read("data/big.fits"), big_body());

    std::vector<std::vector<ProgressLine>> displays;
    const std::string url = "http://" + server.address() + "/" + kMagic + "/data/big.fits";
    // The account follows the last line.
    EXPECT_EQ(timeless(skeleton(r.out, displays)),
              "<P>\nSkipping data/a.fits\n" + url + "\n<P>\n" +
                  "Fetched: 1 file, 80000 bytes received in <T>.\nAlready present: 1 file.\n")
        << "terminal output: " << r.out;
    ASSERT_EQ(displays.size(), 2u) << r.out;

    // The index transfer is no file of the walk: "0/0".
    const long long index_size = static_cast<long long>(kIndex.size());
    for (const ProgressLine& p : displays[0]) {
        expect_well_formed(p);
        EXPECT_EQ(p.i, 0);
        EXPECT_EQ(p.n, 0);
        EXPECT_EQ(p.length, index_size);
    }
    EXPECT_EQ(displays[0].back().bytes, index_size);

    // The big file is the second of the two counted files; its count grows
    // block by block and ends at the announced length.
    const auto& big = displays[1];
    std::set<long long> counts;
    long long previous = 0;
    for (const ProgressLine& p : big) {
        expect_well_formed(p);
        EXPECT_EQ(p.i, 2);
        EXPECT_EQ(p.n, 2);
        EXPECT_EQ(p.length, kBodySize);
        EXPECT_GE(p.bytes, previous);
        previous = p.bytes;
        counts.insert(p.bytes);
    }
    EXPECT_GE(counts.size(), static_cast<size_t>(kPieces))
        << "the line was not refreshed while the body arrived: " << r.out;
    EXPECT_EQ(big.back().bytes, kBodySize);
}

TEST(Progress, OnATerminalTheLineIsCutAtItsWidthSoEveryRefreshOverwritesTheLast) {
    // Ten files present before the big one make its place "11/11"; with a
    // 19-digit length announced its line is 82 or 83 characters, wider than
    // 80 columns. The body then ends short of that length: status 3.
    std::string many;
    for (int i = 0; i < 10; ++i) many += "data/p" + std::to_string(i) + ".fits\n";
    many += "data/big.fits\n";
    const std::string huge = "9000000000000000000";
    const std::string usual = std::to_string(kBodySize);
    const std::string number = R"(\d+\.\d\d)";
    struct Case {
        const char* why;
        int columns;
        int resized_to;  // 0: not resized during the run
        std::string index, announced, head;
        int place, status;
        bool cut;           // whether the line is cut at the last width
        std::string shape;  // what the last refresh shows, as a pattern
    };
    const Case cases[] = {
        {"40 columns, the usual line: its numbers without words", 40, 0, kIndex, usual, "2/2 ", 2,
         0, true, "2/2 80000/80000 " + number + "s " + number + "[km]B/s *"},
        {"40 columns, a long line: the place and the bytes", 40, 0, many, huge, "11/11 ", 11, 3,
         true, "11/11 80000/" + huge + " *"},
        {"80 columns, a long line: cut, its words kept", 80, 0, many, huge, "11/11 ", 11, 3, true,
         "11/11  80000/" + huge + " bytes transferred in .*"},
        {"120 columns show the long line whole", 120, 0, many, huge, "11/11 ", 11, 3, false,
         "11/11  80000/" + huge + " bytes transferred in " + number + " seconds \\(" + number +
             " [km]B/sec\\)\\."},
        {"a window narrowed mid-run: the width is asked again", 120, 40, many, huge, "11/11 ",
         11, 3, true, "11/11 80000/" + huge + " *"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir signals;
        ScriptedServer server(routes(&signals, c.index, c.announced));
        TempDir dir;
        dir.write("data/a.fits", "present\n");
        for (int i = 0; i < 10; ++i) dir.write("data/p" + std::to_string(i) + ".fits", "present\n");
        ToolOptions opt = testsupport::options_for(server.address(), dir.path());
        opt.pty_columns = c.columns;

        ToolProcess tool({kMagic}, opt, /*on_pty=*/true);
        size_t resized_at = 0;  // where in the output the narrower width holds
        feed_pieces(tool, signals, c.place, [&](int i) {
            if (i != 1 || c.resized_to == 0) return;
            tool.set_columns(c.resized_to);
            resized_at = tool.output_so_far().size();
        });
        const auto r = tool.wait();
        EXPECT_EQ(r.exit_code, c.status) << r.out;
        if (c.status == 0) {
            EXPECT_EQ(dir.read("data/big.fits"), big_body());
        }

        const int last_width = c.resized_to != 0 ? c.resized_to : c.columns;
        const std::vector<std::string> lines = shown_lines(r.out, c.head);
        ASSERT_GE(lines.size(), static_cast<size_t>(kPieces)) << r.out;
        for (const std::string& line : lines) {
            EXPECT_LT(line.size(), static_cast<size_t>(c.columns)) << line;
        }
        const std::vector<std::string> late = shown_lines(r.out.substr(resized_at), c.head);
        ASSERT_FALSE(late.empty());
        for (const std::string& line : late) {
            if (c.cut) {
                EXPECT_EQ(line.size(), static_cast<size_t>(last_width - 1)) << line;
            } else {
                EXPECT_EQ(line.substr(line.size() - 6), "/sec).") << "whole: " << line;
            }
        }
        EXPECT_TRUE(std::regex_match(late.back(), std::regex(c.shape))) << late.back();

        if (c.resized_to != 0) continue;  // a real terminal would reflow its rows
        // One row for the big file's line, however often it was refreshed.
        // The screen is taken as the last line left it, before any message
        // about the body's end.
        const std::string shown = r.out.substr(0, r.out.rfind('\r') + 1);
        int rows = 0;
        for (const std::string& row : screen(shown, c.columns)) {
            if (row.rfind(c.head, 0) == 0) ++rows;
        }
        EXPECT_EQ(rows, 1) << r.out;
    }
}

TEST(Progress, WithStandardErrorOnAPipeNoLineIsShownButEachTransferStillEndsWithALineFeed) {
    ScriptedServer server(routes());
    TempDir dir;
    dir.write("data/a.fits", "present\n");
    const ToolOptions opt = testsupport::options_for(server.address(), dir.path());

    const auto r = testsupport::run_tool({kMagic}, opt);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(dir.read("data/big.fits"), big_body());
    // One line feed per transfer (index and file), no "\r", no line.
    EXPECT_EQ(r.err, "\n\n");
}

// A run of each kind of line: a.fits fetched, c.fits answered "404", b.fits
// present, a line passed over, and d.fits, which arrives whole or is cut
// short and ends the run. On a terminal the account follows the last line,
// and a fatal message begins a row of its own; off a terminal, and with -q
// on one, the output is what it always was.
TEST(Progress, OnATerminalARunEndsWithItsAccountOffItTheOutputIsAsBefore) {
    const std::string index = "a.fits\nc.fits\nb.fits\n../up.fits\nd.fits\n";
    const std::string cut_short = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\ndelta\n";
    const std::string header_404 = "Header return val \"404\"\n";
    const std::string counts = "Already present: 1 file.\n"
                               "Answered other than \"200\": 1 file: c.fits\n"
                               "Passed over: 1 index line.\n";
    struct Case {
        const char* why;
        Reply d;
        int status;
        std::string piped_err;  // standard error off a terminal
        std::string end;        // on a terminal, after d.fits's line
        std::string quiet;      // on a terminal with -q
    };
    const Case cases[] = {
        {"every file ends", Reply::Http(200, "delta\n"), 4, "\n\n" + header_404 + "\n\n",
         "\nFetched: 2 files, 12 bytes received in <T>.\n" + counts, ""},
        {"d.fits is cut short", Reply::Bytes(cut_short), 3,
         "\n\n" + header_404 + "\nincomplete body: 6 of 20 bytes\n",
         "\nincomplete body: 6 of 20 bytes\nFetched: 1 file, 6 bytes received in <T>.\n"
         "Already present: 1 file.\n"
         "Answered other than \"200\": 1 file: c.fits\n"
         "Failed: 1 file: d.fits (incomplete body: 6 of 20 bytes)\n"
         "Passed over: 1 index line.\n"
         "Run the same command again to fetch the files that failed.\n",
         "incomplete body: 6 of 20 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server({{std::string("/") + kMagic + "/index.txt", Reply::Http(200, index)},
                               {std::string("/") + kMagic + "/a.fits", Reply::Http(200, "alpha\n")},
                               {std::string("/") + kMagic + "/d.fits", c.d}});
        const std::string base = "http://" + server.address() + "/" + kMagic + "/";
        for (const std::string way : {"pipe", "terminal", "terminal, quiet"}) {
            SCOPED_TRACE(way);
            TempDir dir;
            dir.write("b.fits", "present\n");
            const ToolOptions opt = testsupport::options_for(server.address(), dir.path());
            testsupport::ToolResult r;
            if (way == "pipe") {
                r = testsupport::run_tool({kMagic}, opt);
                EXPECT_EQ(r.out, base + "a.fits\n" + base + "c.fits\nSkipping b.fits\n" + base + "d.fits\n");
                EXPECT_EQ(r.err, c.piped_err);
            } else if (way == "terminal") {
                ToolProcess tool({kMagic}, opt, /*on_pty=*/true);
                r = tool.wait();
                std::vector<std::vector<ProgressLine>> displays;
                EXPECT_EQ(timeless(skeleton(r.out, displays)),
                          "<P>\n" + base + "a.fits\n<P>\n" + base + "c.fits\n" + header_404 +
                              "<P>\nSkipping b.fits\n" + base + "d.fits\n<P>" + c.end)
                    << r.out;
            } else {
                ToolProcess tool({kMagic, "-q"}, opt, /*on_pty=*/true);
                r = tool.wait();
                EXPECT_EQ(r.out, c.quiet);
            }
            EXPECT_EQ(r.exit_code, c.status);
            EXPECT_EQ(dir.read("a.fits"), "alpha\n");
        }
    }
}

}  // namespace
