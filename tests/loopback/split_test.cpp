// One big file over several connections: while its body comes slowly, an
// idle connection asks for the second half of what is left of it, If-Range
// its kept Last-Modified value. Whatever the server answers to that range,
// the file ends whole with the run ending as it would on one connection, or
// its part file holds the right bytes wherever its kept ranges say, for a
// later run to ask only for the rest.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <regex>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/noise.h"
#include "support/part_value.h"
#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/static_file.h"
#include "support/temp_dir.h"

namespace {

using testsupport::fetch_set;
using testsupport::field_of;
using testsupport::file_size;
using testsupport::kBlock;
using testsupport::keep_value;
using testsupport::kept_value;
using testsupport::noise;
using testsupport::Reply;
using testsupport::same_bytes;
using testsupport::ScriptedServer;
using testsupport::StaticFile;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::ToolOptions;
using testsupport::ToolProcess;
using testsupport::ToolResult;
using testsupport::wait_until;

constexpr char kMagic[] = "SpLt42";
const std::string kBase = std::string("/") + kMagic + "/";
const std::string kIndex = kBase + "index.txt";
const std::string kFile = kBase + "a.fits";
constexpr char kPart[] = "a.fits.plumfetch-part";
const std::string kStamp = "Tue, 15 Dec 2026 09:00:00 GMT";
const std::string kNewStamp = "Wed, 16 Dec 2026 09:00:00 GMT";
// Each answer's Date an hour after its Last-Modified: the date is a strong
// validator, kept with the part file.
const std::string kDate = "Tue, 15 Dec 2026 10:00:00 GMT";
const std::string kNewDate = "Wed, 16 Dec 2026 10:00:00 GMT";
const std::string kDated = "Last-Modified: " + kStamp + "\r\nDate: " + kDate + "\r\n";
const std::string kNewDated = "Last-Modified: " + kNewStamp + "\r\nDate: " + kNewDate + "\r\n";
// A bound for a hung run only, far beyond what a slow machine takes.
constexpr int kEventMs = 20000;

constexpr std::int64_t kLength = 4 << 20;
// After its first block, the file's first answer sends kNudges times
// kNudge bytes, each once the test has seen the ones before written.
constexpr std::size_t kNudge = 1000;
constexpr int kNudges = 4;
// Where the first piece begins: the file's first answer holds back from
// below 128 KiB on, so the middle of what is left, rounded down to 64 KiB,
// is 2 MiB wherever the split finds it.
constexpr std::int64_t kMid = 2 << 20;

// The index, answered after a while. The run takes its answer's wait for
// the quickest a request is answered, and stops adding connections (pieces
// among them) when a later request waits several times as long: on a busy
// machine a loopback answer may take that long, so the first one waits.
Reply index_reply(const std::string& lines) {
    Reply r = Reply::Http(200, lines);
    r.steps.insert(r.steps.begin(), Step::Pause(100));
    return r;
}

// A server's file: its bytes and its Last-Modified value.
struct Served {
    std::string body;
    std::string stamp;
};

// What a static web server holding `f` answers: the range asked for while
// If-Range names the file as it is, else the whole file.
StaticFile static_file(const Served& f) {
    return {.body = f.body,
            .last_modified = f.stamp,
            .date = f.stamp == kStamp ? kDate : kNewDate,
            .if_range_required = true};
}

using Span = std::pair<std::int64_t, std::int64_t>;  // from, to (not included)

// The bytes a request's "Range: bytes=A-B" or "bytes=A-" asks for, within
// a file of `length`; {-1, -1} when it has none.
Span range_of(const std::string& request, std::int64_t length = kLength) {
    const std::string range = field_of(request, "Range");
    if (range.rfind("bytes=", 0) != 0) return {-1, -1};
    const std::size_t dash = range.find('-');
    const std::int64_t from = std::stoll(range.substr(6, dash - 6));
    const std::string last = range.substr(dash + 1);
    return {from, last.empty() ? length : std::stoll(last) + 1};
}

std::string head(const std::string& status, const std::string& fields) {
    return "HTTP/1.1 " + status + "\r\n" + fields + "\r\n";
}

std::string partial_head(std::int64_t from, std::int64_t to, std::int64_t complete, const std::string& lm) {
    return head("206 Partial Content", "Content-Length: " + std::to_string(to - from) + "\r\n" +
                                           "Content-Range: bytes " + std::to_string(from) + "-" +
                                           std::to_string(to - 1) + "/" + std::to_string(complete) + "\r\n" + lm);
}

std::string whole_head(const Served& f) { return static_file(f).head(); }

// Marks that set the file's first answer going: "nudge<i>" for its few
// bytes, `go` for the rest once the piece has been answered.
struct Marks {
    TempDir dir;
    std::string go = dir / "go";
    std::string nudge(int i) const { return dir / ("nudge" + std::to_string(i)); }
};

// Body bytes of the first block of the first answer.
std::size_t first_block(const Served& f) { return kBlock - whole_head(f).size(); }

// The file's first answer: a block, then a few bytes at a time as the test
// lets them go, then nothing until `go`. Its pace is far below what
// loopback carries, and it stops below 128 KiB.
Reply slow_start(const Served& f, const Marks& m) {
    std::size_t at = first_block(f);
    Reply r{{Step::Send(whole_head(f) + f.body.substr(0, at))}};
    for (int i = 0; i < kNudges; ++i, at += kNudge) {
        r.steps.push_back(Step::Await(m.nudge(i)));
        r.steps.push_back(Step::Send(f.body.substr(at, kNudge)));
    }
    r.steps.push_back(Step::Await(m.go));
    r.steps.push_back(Step::Send(f.body.substr(at)));
    r.steps.push_back(Step::Close());
    return r;
}

// The answers for a.fits: `first` to its first plain request, `piece` to
// its first range request (the piece's), and to every later request what a
// static server holding `later` answers.
std::function<Reply(const std::string&)> answers(Reply first, Reply piece, const Served& later) {
    return [first = std::move(first), piece = std::move(piece), later = static_file(later), plain = false,
            ranged = false](const std::string& request) mutable {
        const bool has_range = field_of(request, "Range") != "(none)";
        if (!has_range && !plain) {
            plain = true;
            return first;
        }
        if (has_range && !ranged) {
            ranged = true;
            return piece;
        }
        return later(request);
    };
}

// The data set's server: an index of a.fits alone, answered so.
ScriptedServer data_set(Reply first, Reply piece, const Served& later) {
    return ScriptedServer({{kIndex, index_reply("a.fits\n")},
                           {kFile, {}, answers(std::move(first), std::move(piece), later)}},
                          Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
}

// The exact request for `range` of a.fits, If-Range the kept value.
std::string range_request(const ScriptedServer& server, const std::string& range) {
    return "GET " + kFile + " HTTP/1.1\r\nAccept-Encoding: identity\r\nConnection: close\r\nHost: " +
           server.address() + "\r\nUser-Agent: Mozilla/4.0 (compatible; webhaul 1.93)\r\nRange: " + range +
           "\r\nIf-Range: " + kStamp + "\r\n\r\n";
}

const std::string kPieceRange = "bytes=" + std::to_string(kMid) + "-" + std::to_string(kLength - 1);

// The requests for a.fits that carry a Range, in order.
std::vector<std::string> range_requests(ScriptedServer& server) {
    std::vector<std::string> out;
    for (const std::string& r : server.requests()) {
        if (r.rfind("GET " + kFile + " ", 0) == 0 && field_of(r, "Range") != "(none)") out.push_back(r);
    }
    return out;
}

// Waits until the run has asked for a piece. A run that never does is let
// go on (its first answer no longer waits) so that it ends.
::testing::AssertionResult piece_asked(ScriptedServer& server, const Marks& marks) {
    if (wait_until([&] { return !range_requests(server).empty(); }, kEventMs)) {
        return ::testing::AssertionSuccess();
    }
    marks.dir.write("go", "");
    return ::testing::AssertionFailure() << "no range was asked for while the file's body waited";
}

// Lets the file's first answer (slow_start) go on by a few bytes each time
// the tool has written the ones before, until the run asks for a piece. A
// body that only waits is to be split as well (see
// ABodyThatWaitsAfterItsFirstBytesIsSplit); these bytes, milliseconds
// apart at least, also show the tool a pace far below loopback's wherever
// it judges it.
::testing::AssertionResult split_as_it_goes(ScriptedServer& server, const TempDir& dir, const Served& f,
                                            const Marks& marks) {
    auto want = static_cast<long long>(first_block(f));
    for (int i = 0; i < kNudges; ++i, want += kNudge) {
        // A piece's bytes make the part file longer too.
        if (!wait_until([&] { return file_size(dir / kPart) >= want; }, kEventMs)) {
            return ::testing::AssertionFailure() << "the part file holds " << file_size(dir / kPart)
                                                 << " bytes, not " << want;
        }
        if (!range_requests(server).empty()) {
            for (int rest = i; rest < kNudges; ++rest) marks.dir.write("nudge" + std::to_string(rest), "");
            return ::testing::AssertionSuccess();
        }
        marks.dir.write("nudge" + std::to_string(i), "");
    }
    return piece_asked(server, marks);
}

// --- What is kept with the part file --------------------------------------

// The ranges a split file's kept value lists; empty when it lists none
// (or is not a split file's value of the file at kLength, kStamp).
std::vector<Span> held_ranges(const std::string& path) {
    const std::string value = kept_value(path);
    const std::string first = std::to_string(kLength) + " " + kStamp + "\n";
    std::vector<Span> held;
    if (value.rfind(first, 0) != 0) return held;
    static const std::regex range(R"((\d+)-(\d+))");
    const std::string list = value.substr(first.size());
    for (auto it = std::sregex_iterator(list.begin(), list.end(), range); it != std::sregex_iterator(); ++it) {
        held.emplace_back(std::stoll(it->str(1)), std::stoll(it->str(2)));
    }
    return held;
}

bool holds(const std::vector<Span>& held, Span want) {
    for (const Span& h : held) {
        if (h.first <= want.first && want.second <= h.second) return true;
    }
    return false;
}

// The part file holds the server's bytes wherever its kept value says, and
// that value is a split file's: ranges in order, apart, within the file.
void expect_held_bytes(const TempDir& dir, const std::string& body) {
    const std::string value = kept_value(dir / kPart);
    static const std::regex form(R"(\d+ [^\n]+\n\d+-\d+( \d+-\d+)*)");
    EXPECT_TRUE(std::regex_match(value, form)) << value;
    const std::vector<Span> held = held_ranges(dir / kPart);
    ASSERT_FALSE(held.empty()) << value;
    const std::string part = dir.read(kPart);
    std::int64_t after = -1;
    for (const auto& [from, to] : held) {
        EXPECT_LT(after, from) << value;
        EXPECT_LT(from, to) << value;
        after = to;
        EXPECT_TRUE(same_bytes(part.substr(std::min<std::size_t>(part.size(), static_cast<std::size_t>(from)),
                                           static_cast<std::size_t>(to - from)),
                               body.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))))
            << "held range " << from << "-" << to;
    }
    EXPECT_LE(after, kLength) << value;
}

// The ranges of the file not in `held`.
std::vector<Span> gaps(const std::vector<Span>& held) {
    std::vector<Span> out;
    std::int64_t at = 0;
    for (const auto& [from, to] : held) {
        if (at < from) out.emplace_back(at, from);
        at = to;
    }
    if (at < kLength) out.emplace_back(at, kLength);
    return out;
}

// No two of the ranges `asked` begin at the same byte: none was asked for
// twice. (A range split off another lies within what that one asked for,
// which then stops where it begins.)
::testing::AssertionResult asked_once(const std::vector<Span>& asked) {
    for (std::size_t i = 0; i < asked.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (asked[i].first != asked[j].first) continue;
            auto failure = ::testing::AssertionFailure();
            failure << "byte " << asked[i].first << " asked for twice; asked, in order:";
            for (const auto& [from, to] : asked) failure << " " << from << "-" << to;
            return failure;
        }
    }
    return ::testing::AssertionSuccess();
}

// A run over the part file a run left in `dir`, against a server that
// answers ranges right: it says where it resumes, asks only for the bytes
// not held (each range in turn, with one connection), and the file ends
// whole.
void expect_rerun_completes(const TempDir& dir, const std::string& body, int connections) {
    SCOPED_TRACE(connections == 1 ? "rerun on one connection" : "rerun on the built-in connections");
    const std::string before = kept_value(dir / kPart);
    const std::vector<Span> held = held_ranges(dir / kPart);
    ASSERT_FALSE(held.empty()) << before;
    const std::vector<Span> missing = gaps(held);
    ASSERT_FALSE(missing.empty());
    ScriptedServer server({{kIndex, index_reply("a.fits\n")}, {kFile, {}, static_file({body, kStamp})}},
                          Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
    ToolOptions opt;
    if (connections > 0) opt.env.push_back("PLUMFETCH_CONNECTIONS=" + std::to_string(connections));
    const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Beyond its first byte missing, the line says how much the file holds.
    long long total = 0;
    for (const auto& [from, to] : held) total += to - from;
    const bool from_start_only = held.size() == 1 && held[0].first == 0;
    EXPECT_EQ(r.out, "http://" + server.address() + kFile + "\nResuming at byte " +
                         std::to_string(held[0].first == 0 ? held[0].second : 0) +
                         (from_start_only ? std::string()
                                          : " (" + std::to_string(total) + " of " + std::to_string(kLength) +
                                                " bytes held)") +
                         "\n");
    EXPECT_EQ(dir.list(), std::vector<std::string>{"a.fits"});
    EXPECT_TRUE(same_bytes(dir.read("a.fits"), body));

    const std::vector<std::string> seen = server.requests();
    ASSERT_GE(seen.size(), 2u);
    // The file's own connection asks for the first range missing.
    const Span first = missing.front();
    EXPECT_EQ(seen[1], range_request(server, "bytes=" + std::to_string(first.first) + "-" +
                                                 (first.second == kLength ? "" : std::to_string(first.second - 1))));
    std::vector<Span> asked;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const Span s = range_of(seen[i]);
        EXPECT_TRUE(holds(missing, s)) << "asks for bytes held or none: " << seen[i];
        asked.push_back(s);
    }
    EXPECT_TRUE(asked_once(asked)) << "held before: " << before;
    if (connections == 1) {
        EXPECT_EQ(asked, missing);
    }
}

// --- Answers to the piece's request ----------------------------------------

struct PieceCase {
    const char* why;
    std::string answer;   // the answer to the piece's request, before the server closes
    const Served* later;  // the server's file from then on
    bool written = false;  // the answer is the range asked for
};

// Whatever the piece's answer, the file arrives whole and of one version with
// status 0, as on one connection: the range goes back to the first answer
// while that still heads there, else it is asked for again, and a file the
// server replaced meanwhile is asked for whole.
TEST(Split, EachAnswerToThePieceLeavesTheFileWholeAndOfOneVersion) {
    const Served old{noise(kLength, 1), kStamp};
    // The file as it is once changed: longer, or of the same length and date
    // than the old one but another Last-Modified.
    const Served longer{noise(kLength + 3 * 65536, 2), kNewStamp};
    const Served redated{noise(kLength, 3), kNewStamp};
    const std::string rest = old.body.substr(kMid);
    const std::string l = std::to_string(kLength);
    const std::vector<PieceCase> cases{
        {"206 of the range asked: written at its place", partial_head(kMid, kLength, kLength, kDated) + rest, &old,
         true},
        {"200 of the same file: ranges ignored, the split given up", whole_head(old) + old.body, &old},
        {"206 of another range of the same file: given up",
         partial_head(kMid - 65536, kLength, kLength, kDated) + old.body.substr(kMid - 65536), &old},
        {"206 without Last-Modified: nothing shows its version", partial_head(kMid, kLength, kLength, "") + rest,
         &old},
        {"416 for the file's length: given up",
         head("416 Range Not Satisfiable", "Content-Range: bytes */" + l + "\r\n"), &old},
        {"503: the connection turned away", head("503 Service Unavailable", "Content-Length: 0\r\n"), &old},
        {"206 of a file of another length",
         partial_head(kMid, kLength, static_cast<std::int64_t>(longer.body.size()), "") +
             longer.body.substr(kMid, kLength - kMid),
         &longer},
        {"206 with another Last-Modified", partial_head(kMid, kLength, kLength, kNewDated) + redated.body.substr(kMid),
         &redated},
        {"206 cut short: the range goes back", partial_head(kMid, kLength, kLength, kDated) + rest.substr(0, 300000),
         &old},
    };
    // With two connections the piece is the only one; with more, the first
    // transfer's range may be split again before the piece's answer comes.
    for (const int connections : {2, 0}) {
        for (const PieceCase& c : cases) {
            SCOPED_TRACE(std::string(c.why) + (connections == 2 ? ", two connections" : ", the built-in number"));
            Marks marks;
            // The piece's answer lets the first one go on once it is out whole.
            ScriptedServer server = data_set(slow_start(old, marks),
                                             Reply{{Step::Send(c.answer), Step::Close(), Step::Touch(marks.go)}},
                                             *c.later);
            TempDir dir;
            ToolOptions opt = testsupport::options_for(server.address(), dir.path());
            if (connections > 0) opt.env.push_back("PLUMFETCH_CONNECTIONS=" + std::to_string(connections));
            ToolProcess tool({kMagic}, opt);
            EXPECT_TRUE(split_as_it_goes(server, dir, old, marks));
            const ToolResult r = tool.wait();
            EXPECT_EQ(r.exit_code, 0) << r.err;

            const std::vector<std::string> ranged = range_requests(server);
            ASSERT_FALSE(ranged.empty());
            EXPECT_EQ(ranged[0], range_request(server, kPieceRange));
            const std::string url = "http://" + server.address() + kFile + "\n";
            EXPECT_EQ(r.out, url);
            // As on one connection: a line feed after the index and the file.
            EXPECT_EQ(r.err, "\n\n");
            EXPECT_EQ(dir.list(), std::vector<std::string>{"a.fits"});
            // The first answer's file, or, once it went by, the one the server
            // has now, asked for whole: never some of each.
            const std::string got = dir.read("a.fits");
            EXPECT_TRUE(same_bytes(got, old.body) || (c.later != &old && same_bytes(got, c.later->body)));
            // Each range answered right was asked once; the file was asked for
            // whole at most once again.
            if (c.later == &old) {
                std::vector<Span> asked;
                for (std::size_t i = c.written ? 0 : 1; i < ranged.size(); ++i) asked.push_back(range_of(ranged[i]));
                EXPECT_TRUE(asked_once(asked));
            }
            const std::vector<std::string> all = server.requests();
            const auto plain = static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const std::string& q) {
                return q.rfind("GET " + kFile + " ", 0) == 0 && field_of(q, "Range") == "(none)";
            }));
            EXPECT_LE(plain, 2u);
        }
    }
}

// The piece may be asked for as soon as the first answer is seen to wait:
// a body that sends its first bytes and then nothing is slow whatever its
// pace before, so its second half goes to another connection while it
// waits.
TEST(Split, ABodyThatWaitsAfterItsFirstBytesIsSplit) {
    const Served file{noise(kLength, 5), kStamp};
    Marks marks;
    const std::size_t first = first_block(file) + 64 * 1024;
    ScriptedServer server = data_set(
        Reply{{Step::Send(whole_head(file) + file.body.substr(0, first)), Step::Await(marks.go),
               Step::Send(file.body.substr(first)), Step::Close()}},
        Reply{{Step::Send(partial_head(kMid, kLength, kLength, kDated) + file.body.substr(kMid)), Step::Close(),
               Step::Touch(marks.go)}},
        file);
    TempDir dir;
    ToolProcess tool({kMagic}, testsupport::options_for(server.address(), dir.path()));
    ASSERT_TRUE(wait_until([&] { return file_size(dir / kPart) >= static_cast<long long>(first); }, kEventMs));
    const bool split = piece_asked(server, marks);
    EXPECT_TRUE(split) << "nothing asked while the body waited, " << kEventMs << " ms";
    const ToolResult r = tool.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(same_bytes(dir.read("a.fits"), file.body));
    if (split) {
        EXPECT_EQ(range_requests(server)[0], range_request(server, kPieceRange));
    }
}

// --- A split file's part file when the run ends early ----------------------

// A run whose piece is answered right while the file's first answer waits
// for good: the file stays split, the piece's range whole and kept.
struct StaysSplit {
    Served file{noise(kLength, 6), kStamp};
    Marks marks;
    ScriptedServer server = data_set(
        slow_start(file, marks),
        Reply::Bytes(partial_head(kMid, kLength, kLength, kDated) + file.body.substr(kMid)), file);
    TempDir dir;

    ToolOptions options() const { return testsupport::options_for(server.address(), dir.path()); }

    // Once the piece's range is whole and kept with the part file.
    ::testing::AssertionResult split_held() {
        if (auto split = split_as_it_goes(server, dir, file, marks); !split) return split;
        if (!wait_until([&] { return holds(held_ranges(dir / kPart), {kMid, kLength}); }, kEventMs)) {
            return ::testing::AssertionFailure() << "the piece's range is not kept: " << kept_value(dir / kPart);
        }
        return ::testing::AssertionSuccess();
    }

    std::string url() const { return "http://" + server.address() + kFile + "\n"; }
};

void copy_part(const TempDir& from, const TempDir& to) {
    to.write(kPart, from.read(kPart));
    keep_value(to / kPart, kept_value(from / kPart));
}

TEST(Split, AKilledRunIsResumedAskingOnlyForTheBytesNotHeld) {
    StaysSplit run;
    ToolProcess tool({kMagic}, run.options());
    ASSERT_TRUE(run.split_held());
    tool.signal(SIGKILL);
    const ToolResult r = tool.wait();
    EXPECT_EQ(r.term_signal, SIGKILL);
    // What the kill left: the index, and the part file with its ranges.
    EXPECT_EQ(run.dir.list(), (std::vector<std::string>{"a.fits.plumfetch-part", "index.txt"}));
    expect_held_bytes(run.dir, run.file.body);

    TempDir again;
    copy_part(run.dir, again);
    expect_rerun_completes(run.dir, run.file.body, 0);
    expect_rerun_completes(again, run.file.body, 1);
}

// A split file whose own answer is cut at its turn fails alone: every range
// it holds stays on record, the next file arrives, and a rerun asks only
// for the bytes not held.
TEST(Split, AFileCutAtItsTurnKeepsItsRangesAndTheRunGoesOn) {
    const Served file{noise(kLength, 9), kStamp};
    Marks marks;
    Reply first = slow_start(file, marks);
    first.steps.resize(first.steps.size() - 2);  // after `go`, a reset instead of the rest
    first.steps.push_back(Step::Reset());
    ScriptedServer server(
        {{kIndex, index_reply("a.fits\nb.fits\n")},
         {kFile, {},
          answers(std::move(first), Reply::Bytes(partial_head(kMid, kLength, kLength, kDated) + file.body.substr(kMid)),
                  file)},
         {kBase + "b.fits", Reply::Http(200, "b\n")}},
        Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
    TempDir dir;
    ToolProcess tool({kMagic}, testsupport::options_for(server.address(), dir.path()));
    ASSERT_TRUE(split_as_it_goes(server, dir, file, marks));
    ASSERT_TRUE(wait_until([&] { return holds(held_ranges(dir / kPart), {kMid, kLength}); }, kEventMs))
        << kept_value(dir / kPart);
    marks.dir.write("go", "");
    const ToolResult r = tool.wait();
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(dir.read("b.fits"), "b\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.fits.plumfetch-part", "b.fits"}));
    expect_held_bytes(dir, file.body);
    std::filesystem::remove(dir / "b.fits");
    expect_rerun_completes(dir, file.body, 0);
}

// Ranges held far apart, as several killed runs may leave them: a run on
// one connection asks for each range missing in turn.
TEST(Split, ARunOnOneConnectionAsksForEachMissingRangeInTurn) {
    const std::string body = noise(kLength, 7);
    TempDir dir;
    std::string part(kLength, '\0');
    const std::vector<Span> held{{0, 100000}, {1 << 20, 2 << 20}, {3 << 20, (3 << 20) + 4096}};
    std::string value = std::to_string(kLength) + " " + kStamp + "\n";
    for (const auto& [from, to] : held) {
        part.replace(from, to - from, body.substr(from, to - from));
        value += std::to_string(from) + "-" + std::to_string(to) + " ";
    }
    value.pop_back();
    dir.write(kPart, part.substr(0, (3 << 20) + 4096));
    keep_value(dir / kPart, value);
    expect_rerun_completes(dir, body, 1);
}

// Bytes of the part file that are written: a piece's range makes the file
// long at once, but only what arrived takes room on disk.
long long allocated(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

// A signal keeps a split file's part file, with every byte that arrived on
// record: here the file's own answer goes on after its piece's range is
// whole and kept, by less than the tool records on its own as it goes.
TEST(Split, ASignalWhileSplitKeepsThePartFileWithEveryByteOnRecord) {
    constexpr std::size_t kMore = 100000;
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        const Served file{noise(kLength, 8), kStamp};
        Marks marks;
        const std::string pieced = marks.dir / "pieced";
        const std::size_t first = first_block(file);
        ScriptedServer server = data_set(
            Reply{{Step::Send(whole_head(file) + file.body.substr(0, first)), Step::Await(pieced),
                   Step::Send(file.body.substr(first, kMore)), Step::Await(marks.go)}},
            Reply{{Step::Send(partial_head(kMid, kLength, kLength, kDated) + file.body.substr(kMid)), Step::Close(),
                   Step::Touch(pieced)}},
            file);
        TempDir dir;
        ToolProcess tool({kMagic}, testsupport::options_for(server.address(), dir.path()));
        ASSERT_TRUE(wait_until([&] { return holds(held_ranges(dir / kPart), {kMid, kLength}); }, kEventMs))
            << kept_value(dir / kPart);
        const long long written = static_cast<long long>(first + kMore) + (kLength - kMid);
        ASSERT_TRUE(wait_until([&] { return allocated(dir / kPart) >= written / 4096 * 4096; }, kEventMs))
            << allocated(dir / kPart) << " bytes written, not " << written;
        tool.signal(sig);
        const ToolResult r = tool.wait();
        EXPECT_EQ(r.term_signal, sig);
        EXPECT_EQ(r.out, "http://" + server.address() + kFile + "\n");
        // The index's line feed, then the message.
        EXPECT_EQ(r.err, "\n\nCancelled....\n");
        EXPECT_EQ(dir.list(), std::vector<std::string>{"a.fits.plumfetch-part"});
        EXPECT_EQ(held_ranges(dir / kPart),
                  (std::vector<Span>{{0, static_cast<std::int64_t>(first + kMore)}, {kMid, kLength}}));
        expect_held_bytes(dir, file.body);
        expect_rerun_completes(dir, file.body, 0);
    }
}

TEST(Split, ADiskThatFillsWhileSplitEndsWithStatus2AndTheHeldRangesRight) {
    StaysSplit run;
    ToolOptions opt = run.options();
    // The piece, writing from the middle on, reaches the limit first.
    opt.fsize_limit = 3 << 20;
    ToolProcess tool({kMagic}, opt);
    EXPECT_TRUE(split_as_it_goes(run.server, run.dir, run.file, run.marks));
    const ToolResult r = tool.wait();
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("file write error: File too large\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, run.url());
    EXPECT_EQ(run.dir.list(), (std::vector<std::string>{"a.fits.plumfetch-part", "index.txt"}));
    EXPECT_LE(file_size(run.dir / kPart), 3 << 20);
    expect_held_bytes(run.dir, run.file.body);
    expect_rerun_completes(run.dir, run.file.body, 0);
}

// The same before the file's turn, while the file before it still comes: a
// write that fails takes nothing from that file's answer, which arrives
// whole; the split one fails at its turn as it would on one connection.
TEST(Split, ADiskThatFillsWhileSplitBeforeItsTurnLeavesTheFileBeforeItWhole) {
    const Served file{noise(kLength, 8), kStamp};
    // Without Last-Modified: never split, and within the limit.
    const std::string before = noise(2500000, 9);
    const std::size_t sent = 500000;
    Marks marks;
    TempDir before_go;
    ScriptedServer server(
        {{kIndex, index_reply("0.fits\na.fits\n")},
         {kBase + "0.fits",
          Reply{{Step::Send(head("200 OK", "Content-Length: " + std::to_string(before.size()) + "\r\n") +
                            before.substr(0, sent)),
                 Step::Await(before_go / "go"), Step::Send(before.substr(sent)), Step::Close()}}},
         {kFile, {}, answers(slow_start(file, marks), Reply::Bytes(partial_head(kMid, kLength, kLength, kDated) +
                                                                   file.body.substr(kMid)),
                             file)}},
        Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
    TempDir dir;
    ToolOptions opt = testsupport::options_for(server.address(), dir.path());
    constexpr long kLimit = 3 << 20;
    opt.fsize_limit = kLimit;
    ToolProcess tool({kMagic}, opt);
    ASSERT_TRUE(wait_until([&] { return file_size(dir / "0.fits.plumfetch-part") >= static_cast<long long>(sent); },
                           kEventMs));
    EXPECT_TRUE(split_as_it_goes(server, dir, file, marks));
    // The piece has written up to the limit, and failed there.
    ASSERT_TRUE(wait_until([&] { return file_size(dir / kPart) == kLimit; }, kEventMs)) << file_size(dir / kPart);
    before_go.write("go", "");
    const ToolResult r = tool.wait();
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("file write error: File too large\n"), std::string::npos) << r.err;
    EXPECT_TRUE(same_bytes(dir.read("0.fits"), before));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"0.fits", "a.fits.plumfetch-part", "index.txt"}));
    expect_held_bytes(dir, file.body);
}

}  // namespace
