// Whole files through kills and second runs: data files written under a part
// name, continued from where a run stopped when the server's file is
// unchanged, one run per folder at a time, and names from the server shown
// without their control bytes; nothing is written through a symlink or FIFO
// planted at a part name.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/noise.h"
#include "support/part_value.h"
#include "support/run_tool.h"
#include "support/same_run.h"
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
using testsupport::same_bytes;
using testsupport::Reply;
using testsupport::Route;
using testsupport::ScriptedServer;
using testsupport::StaticFile;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::ToolProcess;
using testsupport::ToolResult;
using testsupport::wait_until;

constexpr char kMagic[] = "PqRsTu";
const std::string kBase = std::string("/") + kMagic + "/";
const std::string kIndex = kBase + "index.txt";
constexpr char kSuffix[] = ".plumfetch-part";
const std::string kStamp = "Tue, 15 Dec 2026 09:00:00 GMT";
// An answer's Date an hour after kStamp: the date is a strong validator.
const std::string kDate = "Tue, 15 Dec 2026 10:00:00 GMT";
const std::string kDated = "Last-Modified: " + kStamp + "\r\nDate: " + kDate + "\r\n";
// For the run to reach the moment waited for: a bound for a hung run, far
// beyond what a slow machine takes.
constexpr int kEventMs = 20000;

std::string status_head(const std::string& status, const std::string& fields) {
    return "HTTP/1.1 " + status + "\r\n" + fields + "\r\n";
}

// Serves `body` as a static web server does: whole, or the range asked for
// when "If-Range" names the file as it is. The body goes out in pieces with
// pauses, so that a run can be stopped anywhere in it.
StaticFile ranged(std::string body, std::size_t piece = 0, int pause_ms = 0) {
    return {.body = std::move(body),
            .last_modified = kStamp,
            .date = kDate,
            .piece = piece,
            .pause_ms = pause_ms,
            .if_range_required = true};
}

using testsupport::in_turn;

using DataSet = std::vector<std::pair<std::string, std::string>>;

std::vector<Route> routes_for(const DataSet& files, std::size_t piece, int pause_ms) {
    std::string index;
    std::vector<Route> routes;
    for (const auto& [name, body] : files) {
        index += name + "\n";
        routes.push_back({kBase + name, {}, ranged(body, piece, pause_ms)});
    }
    routes.push_back({kIndex, Reply::Http(200, index)});
    return routes;
}

// --- Kills at moments the run has reached --------------------------------

// The first `blocks` blocks of the 200 answer a static server gives for
// `body`, then nothing more with the connection open: a run fetching the
// file stops there, its part file holding exactly the body bytes of those
// blocks (a whole number of blocks, however the tool reads them).
Reply cut_after_blocks(const std::string& body, std::size_t blocks) {
    const std::string head = ranged(body).head();
    return Reply{{Step::Send(head + body.substr(0, blocks * kBlock - head.size())), Step::Stall()}};
}

std::size_t held_bytes(const std::string& body, std::size_t blocks) {
    return blocks * kBlock - ranged(body).head().size();
}

// Where a killed run stands. Every moment is one the run has certainly
// reached when the signal comes, never a time: either the server has
// recorded some requests, or the answers of `held` files stop after some
// blocks and the first of them (in the index's order, so that every file
// before it arrives and its turn comes) holds those blocks in its part file.
// What else is under way then, and how far, is up to the run.
struct KillMoment {
    const char* why;
    std::size_t requests = 0;                             // kill once this many are recorded
    std::vector<std::pair<std::size_t, std::size_t>> held = {};  // file, blocks its answer stops after
    bool index_held = false;                              // the index's answer stops half-way
};

class KilledRun : public ::testing::TestWithParam<int> {};

TEST_P(KilledRun, AndRunAgainLeavesEveryFileWholeAndFetchesOnlyWhatWasMissing) {
    const DataSet files{
        {"obj/a.fits", noise(40000, 1)}, {"obj/b.fits", noise(70000, 2)}, {"c.s", noise(3000, 3)},
        {"obj/d.fits", noise(100000, 4)}, {"e.fits", noise(20000, 5)},
    };
    const std::vector<KillMoment> moments{
        {"the index asked, its answer stopped half-way", 1, {}, true},
        {"2 requests recorded", 2},
        {"3 requests recorded", 3},
        {"4 requests recorded", 4},
        {"5 requests recorded", 5},
        {"every request recorded", 6},
        {"obj/a.fits held after 1 block", 0, {{0, 1}}},
        {"obj/a.fits held after 2 blocks", 0, {{0, 2}}},
        {"obj/b.fits held after 1 block", 0, {{1, 1}}},
        {"obj/b.fits held after 4 blocks", 0, {{1, 4}}},
        {"obj/d.fits held after 1 block", 0, {{3, 1}}},
        {"obj/d.fits held after 3 blocks", 0, {{3, 3}}},
        {"obj/d.fits held after 6 blocks", 0, {{3, 6}}},
        {"e.fits held after 1 block", 0, {{4, 1}}},
        {"obj/a.fits held after 1 block, obj/d.fits after 2", 0, {{0, 1}, {3, 2}}},
        {"obj/b.fits held after 2 blocks, e.fits after 1", 0, {{1, 2}, {4, 1}}},
    };
    int cut_mid_file = 0;
    for (const KillMoment& moment : moments) {
        SCOPED_TRACE(moment.why);
        // Every answer is served at once, in pieces with pauses: several
        // transfers are under way at the moment of the kill.
        std::vector<Route> routes = routes_for(files, 4096, 2);
        for (const auto& [f, blocks] : moment.held) {
            routes[f] = Route{kBase + files[f].first, cut_after_blocks(files[f].second, blocks)};
        }
        if (moment.index_held) {
            std::string index;
            for (const auto& file : files) index += file.first + "\n";
            routes.back() = Route{kIndex, Reply{{Step::Send(status_head("200 OK", "Content-Length: " +
                                                                                    std::to_string(index.size()) +
                                                                                    "\r\n") +
                                                            index.substr(0, index.size() / 2)),
                                                 Step::Stall()}}};
        }
        ScriptedServer server(routes, Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
        TempDir dir;
        {
            ToolProcess tool({kMagic}, testsupport::options_for(server.address(), dir.path()));
            if (moment.held.empty()) {
                ASSERT_TRUE(server.wait_requests(moment.requests, kEventMs));
            } else {
                const auto& [f, blocks] = moment.held.front();
                const std::string part = dir / (files[f].first + kSuffix);
                const auto want = static_cast<long long>(held_bytes(files[f].second, blocks));
                ASSERT_TRUE(wait_until([&] { return file_size(part) == want; }, kEventMs))
                    << part << " holds " << file_size(part) << " bytes, not " << want;
            }
            tool.signal(GetParam());
            tool.wait();
        }
        // Whatever the moment, a file under its own name is whole, and the
        // part file of one cut short is a start of it, with its validator. A
        // file whole in its first block keeps none: it may stand whole
        // under its part name when its turn had not come, to be fetched
        // again.
        std::vector<long long> held;
        for (const auto& [name, body] : files) {
            if (dir.exists(name)) {
                EXPECT_TRUE(same_bytes(dir.read(name), body)) << name;
            }
            const long long k = file_size(dir / (name + kSuffix));
            const bool first_block = body.size() + 200 < kBlock;
            held.push_back(first_block ? 0 : k);
            if (k > 0 && k < static_cast<long long>(body.size())) ++cut_mid_file;
            if (k > 0) {
                const std::string part = dir.read(name + kSuffix);
                EXPECT_EQ(body.compare(0, part.size(), part), 0) << name;
                EXPECT_EQ(kept_value(dir / (name + kSuffix)),
                          first_block ? "(none)" : std::to_string(body.size()) + " " + kStamp)
                    << name;
            }
        }
        // The file waited for was cut where its answer stopped.
        if (!moment.held.empty()) {
            const auto& [f, blocks] = moment.held.front();
            EXPECT_EQ(held[f], static_cast<long long>(held_bytes(files[f].second, blocks)));
        }

        // The rerun has a server of its own: the killed run's connections
        // may still be recorded by the first one at any moment.
        ScriptedServer rerun(routes_for(files, 4096, 2));
        const ToolResult again = fetch_set(dir.path(), rerun, {kMagic});
        ASSERT_EQ(again.exit_code, 0) << again.err;
        std::vector<std::string> want{"c.s", "e.fits", "obj", "obj/a.fits", "obj/b.fits",
                                      "obj/d.fits"};
        EXPECT_EQ(dir.list(), want);
        for (const auto& [name, body] : files) EXPECT_TRUE(same_bytes(dir.read(name), body)) << name;

        // A part file is continued from its last byte; nothing else is asked twice.
        const std::vector<std::string> seen = rerun.requests();
        for (std::size_t i = 1; i < seen.size(); ++i) {
            const std::string target = seen[i].substr(4, seen[i].find(' ', 4) - 4);
            for (std::size_t f = 0; f < files.size(); ++f) {
                if (target != kBase + files[f].first) continue;
                const std::string want_range =
                    held[f] > 0 ? "bytes=" + std::to_string(held[f]) + "-" : "(none)";
                EXPECT_EQ(field_of(seen[i], "Range"), want_range) << target;
            }
        }
    }
    // Each held moment cuts at least its file mid-way.
    EXPECT_GE(cut_mid_file, 10);
}

std::string signal_name(const ::testing::TestParamInfo<int>& sig) {
    return sig.param == SIGKILL ? "SIGKILL" : "SIGHUP";
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledRun, ::testing::Values(SIGKILL, SIGHUP), signal_name);

// --- Answers to a resumed request ----------------------------------------

struct ResumeCase {
    const char* why;
    std::string kept;                 // what the part file carries ("": nothing)
    std::vector<Reply> replies;       // to the requests for a.fits, in turn
    std::vector<std::string> ranges;  // the Range line of each request ("(none)": plain)
    int exit_code;
    std::string file;                 // what a.fits holds at the end
    std::string part;                 // what a.fits.plumfetch-part holds at the end ("" when gone)
};

TEST(Resume, EachAnswerToARangeRequestIsAppendedOrStartsTheFileAfresh) {
    const std::string body = noise(3000, 7);
    const std::string held = body.substr(0, 1000);
    const std::string& lm = kDated;
    const std::string changed = noise(2500, 8);
    const std::string replaced = noise(3000, 9);
    const std::string new_lm = "Last-Modified: Wed, 16 Dec 2026 09:00:00 GMT\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\n";
    const Reply whole = Reply::Http(200, body, lm);
    const Reply rest = Reply::Bytes(status_head("206 Partial Content",
                                                "Content-Length: 2000\r\n"
                                                "Content-Range: bytes 1000-2999/3000\r\n" + lm) +
                                    body.substr(1000));
    const std::string plain = "(none)";
    const std::string from_held = "bytes=1000-";
    const std::string kept = "3000 " + kStamp;
    const std::vector<ResumeCase> cases{
        {"206 from the byte held: appended", kept, {rest}, {from_held}, 0, body, ""},
        {"206 of a file whose length was not known: appended", "- " + kStamp, {rest}, {from_held},
         0, body, ""},
        {"206 of a file of another length: fetched again", kept,
         {Reply::Bytes(status_head("206 Partial Content",
                                   "Content-Range: bytes 1000-3499/3500\r\n" + lm) +
                       changed.substr(1000)),
          whole},
         {from_held, plain}, 0, body, ""},
        {"206 from another byte: fetched again", kept,
         {Reply::Bytes(status_head("206 Partial Content", "Content-Range: bytes 0-2999/3000\r\n") +
                       body),
          whole},
         {from_held, plain}, 0, body, ""},
        {"206 without a readable range: fetched again", kept,
         {Reply::Bytes(status_head("206 Partial Content", "Content-Range: 1000-2999\r\n") +
                       body.substr(1000)),
          whole},
         {from_held, plain}, 0, body, ""},
        {"200, the file changed: overwritten", kept, {Reply::Http(200, changed, lm)}, {from_held},
         0, changed, ""},
        {"416 for the length held: already whole", "1000 " + kStamp,
         {Reply::Bytes(status_head("416 Range Not Satisfiable", "Content-Range: bytes */1000\r\n"))},
         {from_held}, 0, held, ""},
        {"416 for the length held, another length kept: fetched again", kept,
         {Reply::Bytes(status_head("416 Range Not Satisfiable", "Content-Range: bytes */1000\r\n")),
          whole},
         {from_held, plain}, 0, body, ""},
        {"416 for another length: fetched again", kept,
         {Reply::Bytes(status_head("416 Range Not Satisfiable", "Content-Range: bytes */3000\r\n")),
          whole},
         {from_held, plain}, 0, body, ""},
        {"nothing kept: a plain request", "", {whole}, {plain}, 0, body, ""},
        {"404: the whole file asked for, no file", kept, {Reply::Http(404, "gone\n"), Reply::Http(404, "gone\n")},
         {from_held, plain}, 4, "", ""},
        // A server that ignores If-Range for a file replaced since.
        {"206 of another Last-Modified: fetched again", kept,
         {Reply::Bytes(status_head("206 Partial Content", "Content-Range: bytes 1000-2999/3000\r\n" + new_lm) +
                       replaced.substr(1000)),
          Reply::Http(200, replaced, new_lm)},
         {from_held, plain}, 0, replaced, ""},
        {"206 longer than its range, no length: the range written", kept,
         {Reply::Bytes(status_head("206 Partial Content", "Content-Range: bytes 1000-2999/3000\r\n" + lm) +
                       body.substr(1000) + "trailing bytes of something else")},
         {from_held}, 0, body, ""},
        {"206 whose length is not its range's: fetched again", kept,
         {Reply::Bytes(status_head("206 Partial Content", "Content-Length: 2032\r\n"
                                   "Content-Range: bytes 1000-2999/3000\r\n" + lm) +
                       body.substr(1000) + "trailing bytes of something else"),
          whole},
         {from_held, plain}, 0, body, ""},
        {"206 multipart: fetched again", kept,
         {Reply::Bytes(status_head("206 Partial Content", "Content-Type: multipart/byteranges; boundary=B\r\n" + lm) +
                       "--B\r\nContent-Range: bytes 1000-2999/3000\r\n\r\n" + body.substr(1000) + "\r\n--B--\r\n"),
          whole},
         {from_held, plain}, 0, body, ""},
        {"206 cut short: counted against the whole file", kept,
         {Reply::Bytes(status_head("206 Partial Content",
                                   "Content-Length: 2000\r\nContent-Range: bytes 1000-2999/3000\r\n" +
                                       lm) +
                       body.substr(1000, 500))},
         {from_held}, 3, "", body.substr(0, 1500)},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server({{kIndex, Reply::Http(200, "a.fits\n")},
                               {kBase + "a.fits", {}, in_turn(c.replies)}});
        TempDir dir;
        dir.write("a.fits.plumfetch-part", held);
        if (!c.kept.empty()) keep_value(dir / "a.fits.plumfetch-part", c.kept);

        const ToolResult r = fetch_set(dir.path(), server, {kMagic});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        const std::string url = "http://" + server.address() + kBase + "a.fits\n";
        EXPECT_EQ(r.out, url + (c.kept.empty() ? "Starting afresh: the part file's 1000 bytes carry no record to "
                                                 "continue from\n"
                                               : "Resuming at byte 1000\n"));

        const std::vector<std::string> seen = server.requests();
        ASSERT_EQ(seen.size(), c.ranges.size() + 1);
        const std::string plain_request = "GET " + kBase + "a.fits HTTP/1.1\r\n"
                                          "Accept-Encoding: identity\r\nConnection: close\r\n"
                                          "Host: " + server.address() + "\r\n"
                                          "User-Agent: Mozilla/4.0 (compatible; webhaul 1.93)\r\n";
        for (std::size_t i = 0; i < c.ranges.size(); ++i) {
            const std::string extra = c.ranges[i] == plain
                                          ? ""
                                          : "Range: " + c.ranges[i] + "\r\nIf-Range: " + kStamp + "\r\n";
            EXPECT_EQ(seen[i + 1], plain_request + extra + "\r\n") << "request " << i;
        }
        EXPECT_EQ(dir.exists("a.fits"), !c.file.empty());
        if (!c.file.empty()) {
            EXPECT_TRUE(same_bytes(dir.read("a.fits"), c.file));
            EXPECT_EQ(kept_value(dir / "a.fits"), "(none)") << "a published file keeps nothing";
        }
        EXPECT_EQ(dir.exists("a.fits.plumfetch-part"), !c.part.empty());
        if (!c.part.empty()) {
            EXPECT_TRUE(same_bytes(dir.read("a.fits.plumfetch-part"), c.part));
        }
    }
}

// A resumed answer cut short again: what it added is on record, so that the
// third run asks only for what is still missing, at either number of
// connections.
TEST(Resume, AResumeCutShortAgainLeavesWhatItAddedOnRecord) {
    const std::string body = noise(300000, 21);
    const std::string length = std::to_string(body.size());
    const auto cut_range = [&](std::size_t from, std::size_t to) {
        return Reply{{Step::Send(status_head("206 Partial Content",
                                             "Content-Length: " + std::to_string(body.size() - from) +
                                                 "\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                                 std::to_string(body.size() - 1) + "/" + length + "\r\n" + kDated) +
                                 body.substr(from, to - from)),
                      Step::Drain(), Step::Close()}};
    };
    for (const int connections : {1, 0}) {
        SCOPED_TRACE(connections == 1 ? "one connection" : "the built-in connections");
        // By what is asked: the first answer stops at 50000, the resume from
        // there at 170000; any other range (a piece) is turned away.
        const auto respond = [&](const std::string& request) {
            const std::string range = field_of(request, "Range");
            if (range == "(none)") {
                return Reply{{Step::Send(status_head("200 OK", "Content-Length: " + length + "\r\n" + kDated) +
                                         body.substr(0, 50000)),
                              Step::Drain(), Step::Close()}};
            }
            if (range == "bytes=50000-") return cut_range(50000, 170000);
            if (range == "bytes=170000-") return cut_range(170000, body.size());
            return Reply::Http(503, "");
        };
        ScriptedServer server({{kIndex, Reply::Http(200, "a.fits\n")}, {kBase + "a.fits", {}, respond}});
        TempDir dir;
        testsupport::ToolOptions opt;
        if (connections > 0) opt.env.push_back("PLUMFETCH_CONNECTIONS=" + std::to_string(connections));
        EXPECT_EQ(fetch_set(dir.path(), server, {kMagic}, opt).exit_code, 3);
        EXPECT_EQ(fetch_set(dir.path(), server, {kMagic}, opt).exit_code, 3);
        EXPECT_EQ(file_size(dir / "a.fits.plumfetch-part"), 170000);
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "http://" + server.address() + kBase + "a.fits\nResuming at byte 170000\n");
        EXPECT_TRUE(same_bytes(dir.read("a.fits"), body));
        // The file asked for whole once, then from where each run stopped.
        // A piece split off beside it, if the run tried one, asks for a
        // range with an end, and was turned away.
        std::vector<std::string> asked;
        for (const std::string& q : server.requests()) {
            if (q.rfind("GET " + kBase + "a.fits ", 0) != 0) continue;
            const std::string range = field_of(q, "Range");
            if (range.back() == '-' || range == "(none)") {
                asked.push_back(range);
            } else {
                EXPECT_TRUE(std::regex_match(range, std::regex(R"(bytes=\d+-\d+)"))) << range;
            }
        }
        EXPECT_EQ(asked, (std::vector<std::string>{"(none)", "bytes=50000-", "bytes=170000-"}));
    }
}

// A file resumed at half, on a terminal: its line counts the file's bytes
// against its whole length, and its rate is that of the bytes this run
// received. The rest comes in pieces, each followed by a pause that load can
// only lengthen, so the server sets the fastest pace the run can see.
TEST(Resume, OnATerminalTheRateIsThatOfTheBytesThisRunReceived) {
    constexpr std::size_t kPiece = 32768;
    constexpr int kPauseMs = 100;
    const std::string body = noise(8 * kPiece, 15);
    const std::string length = std::to_string(body.size());
    ScriptedServer server({{kIndex, Reply::Http(200, "a.fits\n")},
                           {kBase + "a.fits", {}, ranged(body, kPiece, kPauseMs)}});
    TempDir dir;
    dir.write("a.fits.plumfetch-part", body.substr(0, body.size() / 2));
    keep_value(dir / "a.fits.plumfetch-part", length + " " + kStamp);

    ToolProcess tool({kMagic}, testsupport::options_for(server.address(), dir.path()), /*on_pty=*/true);
    const ToolResult r = tool.wait();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(same_bytes(dir.read("a.fits"), body));
    EXPECT_EQ(field_of(server.requests().back(), "Range"), "bytes=" + std::to_string(body.size() / 2) + "-");

    static const std::regex line(R"(\r1/1 +(\d+)/(\d+) bytes transferred in \d+\.\d\d seconds )"
                                 R"(\((\d+\.\d\d) ([km])B/sec\)\. *\r)");
    std::smatch last;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
        last = *it;
    }
    ASSERT_FALSE(last.empty()) << r.out;
    EXPECT_EQ(last.str(1), length);
    EXPECT_EQ(last.str(2), length);
    const double rate = std::stod(last.str(3)) * (last.str(4) == "m" ? 1000 : 1);
    const double pace = static_cast<double>(kPiece) / 1024 / (kPauseMs / 1000.0);
    EXPECT_LE(rate, 1.4 * pace) << last.str();
}

// --- What is kept with a part file --------------------------------------

struct ValidatorCase {
    const char* why;
    std::string head;   // status line and header, with the empty line
    std::string body;   // what follows; head and body fill the tool's first block
    std::string kept;   // the value kept with the part file, or "(none)"
};

TEST(Resume, APartFileKeepsTheLastModifiedValueOnlyWhileItHoldsTheFilesStart) {
    const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 90000\r\n";
    const std::string lm = "Last-Modified: " + kStamp + "\r\n";
    const auto date = [](const std::string& when) { return "Date: " + when + "\r\n"; };
    const std::string& dated = kDated;
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + dated + "\r\n";
    // 16 bytes of chunk data, then a size line that is none.
    const std::string broken = "10\r\n0123456789abcdef\r\nnot a size line\r\n";
    const std::string kept = "90000 " + kStamp;
    std::vector<ValidatorCase> cases{
        {"Last-Modified an hour before Date", plain + dated + "\r\n", "", kept},
        {"Last-Modified exactly 60 s before Date",
         plain + lm + date("Tue, 15 Dec 2026 09:01:00 GMT") + "\r\n", "", kept},
        {"Last-Modified 59 s before Date: the file may change unseen",
         plain + lm + date("Tue, 15 Dec 2026 09:00:59 GMT") + "\r\n", "", "(none)"},
        {"Last-Modified after Date", plain + date("Tue, 15 Dec 2026 08:00:00 GMT") + lm + "\r\n", "",
         "(none)"},
        {"no Date", plain + lm + "\r\n", "", "(none)"},
        {"a Date that is no date", plain + lm + date("yesterday") + "\r\n", "", "(none)"},
        {"a date of the obsolete forms",
         plain + "Last-Modified: Tuesday, 15-Dec-26 09:00:00 GMT\r\n" + date("Tue Dec 15 10:00:00 2026") +
             "\r\n",
         "", "90000 Tuesday, 15-Dec-26 09:00:00 GMT"},
        {"blanks around the value are not part of it",
         plain + "last-modified:   " + kStamp + " \r\n" + date("Tue, 15 Dec 2026 10:00:00 GMT") + "\r\n", "",
         kept},
        {"no Last-Modified", plain + date("Tue, 15 Dec 2026 10:00:00 GMT") + "\r\n", "", "(none)"},
        {"a control byte in the value", plain + "Last-Modified: Tue\x01 15 Dec\r\n\r\n", "",
         "(none)"},
        {"a chunked body that breaks its framing", chunked, broken, "(none)"},
    };
    for (ValidatorCase& c : cases) {
        SCOPED_TRACE(c.why);
        c.body += noise(kBlock - c.head.size() - c.body.size(), 9);
        ScriptedServer server({{kIndex, Reply::Http(200, "a.fits\n")},
                               {kBase + "a.fits", Reply{{Step::Send(c.head + c.body), Step::Stall()}}}});
        TempDir dir;
        ToolProcess tool({kMagic}, testsupport::options_for(server.address(), dir.path()));
        // The first block is written once it is full; then the tool waits.
        // A broken chunked body loses only its first size line.
        const long long written = static_cast<long long>(c.body.size()) - (c.head == chunked ? 4 : 0);
        ASSERT_TRUE(wait_until([&] { return file_size(dir / "a.fits.plumfetch-part") == written; }, kEventMs))
            << file_size(dir / "a.fits.plumfetch-part") << " bytes, not " << written;
        tool.signal(SIGKILL);
        tool.wait();
        EXPECT_EQ(kept_value(dir / "a.fits.plumfetch-part"), c.kept);
        EXPECT_FALSE(dir.exists("a.fits"));
    }
}

// --- Data names and part names ----------------------------------------

// An index may list a name that ends like a part file of the tool's old
// kind, before or after the file it would have been the part of: both are
// data, and each arrives whole under its own name, at any number of
// connections. An index line that names a part file of the tool's is passed
// over, so it can neither be fetched into one nor skip one.
TEST(PartFiles, DataNamesAndPartNamesNeverMeet) {
    const std::string x = noise(40000, 21);
    const std::string x_part = noise(30000, 22);
    for (const int connections : {1, 0}) {  // 0: the built-in number
        for (const bool part_first : {true, false}) {
            SCOPED_TRACE(std::string(part_first ? "x.fits.part first" : "x.fits first") + ", " +
                         (connections == 1 ? "one connection" : "the built-in number"));
            const std::string index = part_first ? "x.fits.part\nx.fits\nx.fits.plumfetch-part\n"
                                                 : "x.fits\nx.fits.part\nx.fits.plumfetch-part\n";
            ScriptedServer server({{kIndex, Reply::Http(200, index)},
                                   {kBase + "x.fits", {}, ranged(x)},
                                   {kBase + "x.fits.part", {}, ranged(x_part)}});
            TempDir dir;
            auto opt = testsupport::options_for(server.address(), dir.path());
            if (connections > 0) opt.env.push_back("PLUMFETCH_CONNECTIONS=1");
            const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(dir.list(), (std::vector<std::string>{"x.fits", "x.fits.part"}));
            EXPECT_TRUE(same_bytes(dir.read("x.fits"), x));
            EXPECT_TRUE(same_bytes(dir.read("x.fits.part"), x_part));
            EXPECT_EQ(kept_value(dir / "x.fits"), "(none)");
            EXPECT_EQ(kept_value(dir / "x.fits.part"), "(none)");
            EXPECT_EQ(r.out.find("Resuming"), std::string::npos) << r.out;
            EXPECT_EQ(server.requests().size(), 3u);
        }
    }

    // A run cut short during x.fits left its part file; a run that selects
    // "x.fits.part" fetches that data file and leaves the part file alone.
    ScriptedServer server({{kIndex, Reply::Http(200, "x.fits\nx.fits.part\n")},
                           {kBase + "x.fits.part", {}, ranged(x_part)}});
    TempDir dir;
    dir.write("x.fits.plumfetch-part", x.substr(0, 1000));
    keep_value(dir / "x.fits.plumfetch-part", "40000 " + kStamp);
    const ToolResult r = fetch_set(dir.path(), server, {kMagic, "-.part"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "http://" + server.address() + kBase + "x.fits.part\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"x.fits.part", "x.fits.plumfetch-part"}));
    EXPECT_TRUE(same_bytes(dir.read("x.fits.part"), x_part));
    EXPECT_EQ(dir.read("x.fits.plumfetch-part"), x.substr(0, 1000));
}

// --- One run per folder -------------------------------------------------

TEST(FolderLock, TwoRunsAtOnceBothEndWellWithEveryFileWhole) {
    const DataSet files{{"obj/a.fits", noise(50000, 11)}, {"obj/b.fits", noise(50000, 12)},
                        {"obj/c.fits", noise(50000, 13)}};
    // The first run's first file is held mid-way until the second run has
    // said that it waits: the two runs overlap, however slow the machine.
    TempDir marks;
    const std::string waiting = marks / "second-waits";
    std::vector<Route> routes = routes_for(files, 4096, 5);
    const std::string& a = files[0].second;
    routes[0] = Route{kBase + files[0].first,
                      Reply{{Step::Send(status_head("200 OK", "Content-Length: " + std::to_string(a.size()) +
                                                                  "\r\n" + kDated) +
                                        a.substr(0, 20000)),
                             Step::Await(waiting), Step::Send(a.substr(20000)), Step::Close()}}};
    ScriptedServer server(routes);
    TempDir dir;
    const auto opt = testsupport::options_for(server.address(), dir.path());
    ToolProcess first({kMagic}, opt);
    ASSERT_TRUE(server.wait_requests(2, kEventMs));  // the first run is fetching a file
    ToolProcess second({kMagic}, opt);
    const std::string said = "Waiting for another run in this folder...\n";
    ASSERT_TRUE(wait_until([&] { return second.errors_so_far().find(said) != std::string::npos; }, kEventMs))
        << second.errors_so_far();
    marks.write("second-waits", "");
    const ToolResult r1 = first.wait();
    const ToolResult r2 = second.wait();

    EXPECT_EQ(r1.exit_code, 0) << r1.err;
    EXPECT_EQ(r2.exit_code, 0) << r2.err;
    EXPECT_EQ(r2.err.find(said), 0u) << r2.err;
    EXPECT_EQ(r2.out, "Skipping obj/a.fits\nSkipping obj/b.fits\nSkipping obj/c.fits\n");
    for (const auto& [name, body] : files) EXPECT_TRUE(same_bytes(dir.read(name), body)) << name;
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"obj", "obj/a.fits", "obj/b.fits", "obj/c.fits"}));
    // The second run began only when the first had ended.
    EXPECT_EQ(server.requests().size(), 5u);
}

// --- Names and bytes from the server, shown -----------------------------

struct ShownCase {
    const char* why;
    std::string index;
    std::vector<std::string> present;  // files made before the run
    Reply reply;                       // for every file fetched
    bool on_stdout;
    std::string want;                  // a line the run prints
};

TEST(ShownText, ControlBytesFromTheServerReachTheTerminalOnlyAsHexEscapes) {
    // Short enough for one index line, too long for a URL.
    const std::string long_name = "\x1b" + std::string(1000, 'n') + ".fits";
    const std::vector<ShownCase> cases{
        {"names of present files", "e\x1b[2J.fits\nc1\xc2\x85.fits\nx\x01\x7f\t.fits\n\xc3\xa9\xc2\xa0.fits\n",
         {"e\x1b[2J.fits", "c1\xc2\x85.fits", "x\x01\x7f\t.fits", "\xc3\xa9\xc2\xa0.fits"},
         Reply::Http(200, "unused"), true,
         "Skipping e\\x1B[2J.fits\nSkipping c1\\xC2\\x85.fits\nSkipping x\\x01\\x7F\\x09.fits\n"
         "Skipping \xc3\xa9\xc2\xa0.fits\n"},
        {"the status bytes", "a.fits\n", {}, Reply::Bytes("HTTP/1.1 \x1b" "c5 Odd\r\n\r\nbody"), false,
         "Header return val \"\\x1Bc5\"\n"},
        {"a line too long for a URL", long_name + "\n", {}, Reply::Http(200, "unused"), false,
         "URL too long, passed over: \\x1B" + std::string(1000, 'n') + ".fits\n"},
        {"a local file that cannot be created", "d\x1b/a.fits\n", {"d\x1b"}, Reply::Http(200, "x"), false,
         "d\\x1B/a.fits.plumfetch-part: Not a directory\n"},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server({{kIndex, Reply::Http(200, c.index)}}, c.reply);
        TempDir dir;
        for (const std::string& name : c.present) dir.write(name, "present\n");
        const ToolResult r = fetch_set(dir.path(), server, {kMagic});
        const std::string& text = c.on_stdout ? r.out : r.err;
        EXPECT_NE(text.find(c.want), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    }
}

// --- Odd things at a data file's name -----------------------------------

TEST(PartFiles, AFifoAtADataNameCountsAsPresentWithoutWaiting) {
    ScriptedServer server({{kIndex, Reply::Http(200, "a.fits\nb.fits\n")},
                           {kBase + "b.fits", Reply::Http(200, "bee\n")}});
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "a.fits").c_str(), 0644), 0);
    const ToolResult r = fetch_set(dir.path(), server, {kMagic});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("Skipping a.fits\n"), 0u) << r.out;
    EXPECT_EQ(dir.read("b.fits"), "bee\n");
}

// A symlink planted at a part file's name, to a file outside the run's
// folder or to a path outside it where nothing is: the file fails as a part
// file that cannot be opened fails, and nothing outside the folder is
// written, made, read as a record or has its record taken off. A FIFO there
// fails it the same way, without holding the run.
TEST(PartFiles, APlantedSymlinkOrFifoAtAPartNameIsNeverWrittenThrough) {
    enum class At { link_to_file, link_to_nothing, fifo };
    struct Case {
        const char* why;
        At at;
        std::string record;  // on the link's target ("": none)
        const char* error;   // after the part name
    };
    const char* const loop = ": Too many levels of symbolic links\n";
    const std::vector<Case> cases{
        {"a link to a file outside with a record that would resume it", At::link_to_file, "30000 " + kStamp, loop},
        {"a link to a file outside with a record of ranges it does not reach", At::link_to_file,
         "30000 " + kStamp + "\n0-8 100-200", loop},
        {"a link to a path outside where nothing is", At::link_to_nothing, "", loop},
        {"a FIFO nobody reads", At::fifo, "", ": No such device or address\n"},
    };
    const std::string a = noise(30000, 23);
    const std::string part = "b.fits.plumfetch-part";
    for (const int connections : {1, 0}) {  // 0: the built-in number
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.why) + (connections == 1 ? ", one connection" : ", the built-in number"));
            ScriptedServer server({{kIndex, Reply::Http(200, "a.fits\nb.fits\n")},
                                   {kBase + "a.fits", {}, ranged(a)},
                                   {kBase + "b.fits", {}, ranged(noise(30000, 24))}});
            TempDir outside, dir;
            const std::string target = outside / "target";
            if (c.at == At::link_to_file) outside.write("target", "outside\n");
            if (!c.record.empty()) keep_value(target, c.record);
            if (c.at == At::fifo) {
                ASSERT_EQ(::mkfifo((dir / part).c_str(), 0644), 0);
            } else {
                ASSERT_EQ(::symlink(target.c_str(), (dir / part).c_str()), 0);
            }

            auto opt = testsupport::options_for(server.address(), dir.path());
            if (connections > 0) opt.env.push_back("PLUMFETCH_CONNECTIONS=1");
            const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
            EXPECT_EQ(r.exit_code, 2) << r.err;
            EXPECT_NE(r.err.find(part + c.error), std::string::npos) << r.err;
            EXPECT_TRUE(same_bytes(dir.read("a.fits"), a));
            EXPECT_FALSE(dir.exists("b.fits"));
            // What was planted stays as it was.
            struct stat st {};
            ASSERT_EQ(::lstat((dir / part).c_str(), &st), 0);
            if (c.at == At::fifo) {
                EXPECT_TRUE(S_ISFIFO(st.st_mode));
            } else {
                char to[4096];
                const ssize_t n = ::readlink((dir / part).c_str(), to, sizeof to);
                EXPECT_EQ(std::string(to, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), target);
            }
            if (c.at == At::link_to_file) {
                EXPECT_EQ(outside.list(), std::vector<std::string>{"target"});
                EXPECT_EQ(outside.read("target"), "outside\n");
                EXPECT_EQ(kept_value(target), c.record.empty() ? "(none)" : c.record);
            } else {
                EXPECT_EQ(outside.list(), std::vector<std::string>{});
            }
            // Asked for whole: a record on the link's target speaks for nothing here.
            for (const std::string& request : server.requests()) {
                if (request.find(" " + kBase + "b.fits ") != std::string::npos) {
                    EXPECT_EQ(field_of(request, "Range"), "(none)");
                }
            }
        }
    }
}

TEST(PartFiles, ANameTooLongForTheSuffixStillArrivesWholeAndResumes) {
    const std::string name = std::string(250, 'n') + ".fits";  // the longest a name may be
    const std::string body = noise(30000, 14);
    const std::string& lm = kDated;
    // The first answer stops half-way; later ones are a static server's.
    const auto rest = ranged(body);
    ScriptedServer server(
        {{kIndex, Reply::Http(200, name + "\n")},
         {kBase + name, {}, [&, n = 0](const std::string& request) mutable {
              if (n++ > 0) return rest(request);
              return Reply::Bytes(status_head("200 OK", "Content-Length: 30000\r\n" + lm) +
                                  body.substr(0, 20000));
          }}});
    TempDir dir;
    const ToolResult cut = fetch_set(dir.path(), server, {kMagic});
    EXPECT_EQ(cut.exit_code, 3) << cut.err;
    const std::vector<std::string> left = dir.list();
    ASSERT_EQ(left.size(), 1u);  // the part file alone
    const std::string& part = left[0];
    EXPECT_LE(part.size(), 255u);
    EXPECT_EQ(part.substr(0, 223), name.substr(0, 223));
    EXPECT_EQ(part.substr(part.size() - 15), kSuffix);
    EXPECT_EQ(file_size(dir / part), 20000);

    const ToolResult again = fetch_set(dir.path(), server, {kMagic});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("Resuming at byte 20000\n"), std::string::npos) << again.out;
    EXPECT_EQ(dir.list(), std::vector<std::string>{name});
    EXPECT_TRUE(same_bytes(dir.read(name), body));
}

}  // namespace
