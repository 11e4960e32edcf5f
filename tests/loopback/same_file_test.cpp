// One local file named two ways, a fault on one file among several, and a
// signal while part files of later turns stand in the folder: with several
// connections open at once a run prints, ends, asks the server and leaves
// what a run of one connection at a time does.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/left_files.h"
#include "support/noise.h"
#include "support/part_value.h"
#include "support/run_tool.h"
#include "support/same_run.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace {

using testsupport::chunked;
using testsupport::expect_same_folders;
using testsupport::expect_same_run;
using testsupport::held_until;
using testsupport::in_turn;
using testsupport::index_of;
using testsupport::keep_value;
using testsupport::kept_value;
using testsupport::plain_head;
using testsupport::readdressed;
using testsupport::then_touch;
using testsupport::fetch_set;
using testsupport::noise;
using testsupport::Reply;
using testsupport::Route;
using testsupport::same_bytes;
using testsupport::ScriptedServer;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::ToolOptions;
using testsupport::ToolProcess;
using testsupport::ToolResult;
using testsupport::wait_until;

constexpr char kMagic[] = "SaMe42";
const std::string kBase = std::string("/") + kMagic + "/";
const std::string kIndex = kBase + "index.txt";
constexpr char kSuffix[] = ".plumfetch-part";
// A bound for a hung run to reach the event waited for, far beyond what a
// slow machine takes.
constexpr int kEventMs = 20000;

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// `reply` with `step` put before its last step (the way it ends).
Reply before_end(Reply reply, Step step) {
    reply.steps.insert(reply.steps.end() - 1, std::move(step));
    return reply;
}

// `reply`, then `mark` made once the peer has been sent its end.
Reply marked_after(Reply reply, const std::string& mark) {
    reply.steps.push_back(Step::Touch(mark));
    return reply;
}

void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

long long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A run of one connection at a time.
ToolResult run_alone(const TempDir& dir, const ScriptedServer& server, const std::vector<std::string>& args) {
    ToolOptions opt;
    opt.env.push_back("PLUMFETCH_CONNECTIONS=1");
    return fetch_set(dir.path(), server, args, opt);
}

// Orders a reply after a turn: `mark` is made once `after` has been
// published in the run's folder, that is once its turn is over.
struct Gate {
    std::string after, mark;
};

// A run at the build's number of connections, its gate (if any) opened by
// the test when the run has come to it.
ToolResult run_beside(const TempDir& dir, const ScriptedServer& server, const std::vector<std::string>& args,
                      const Gate& gate = {}) {
    ToolProcess tool(args, testsupport::options_for(server.address(), dir.path()));
    if (!gate.mark.empty()) {
        EXPECT_TRUE(wait_until([&] { return dir.exists(gate.after); }, kEventMs))
            << gate.after << " was never published";
        touch(gate.mark);
    }
    return tool.wait();
}

// The request targets the server was asked for, each once and in no order
// (an answer that failed before its turn is asked for again at it), but
// those of `unseen`; a connection that asked nothing (opened for a later
// turn when the run ended) is none.
std::vector<std::string> asked(ScriptedServer& server, const std::vector<std::string>& unseen = {}) {
    std::vector<std::string> seen = testsupport::targets(server);
    std::erase_if(seen, [&](const std::string& target) {
        return target.empty() || std::find(unseen.begin(), unseen.end(), target) != unseen.end();
    });
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    return seen;
}

std::size_t times_asked(ScriptedServer& server, const std::string& target) {
    const std::vector<std::string> seen = testsupport::targets(server);
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), target));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An index line naming the file an earlier line named (or a folder it is
// in): a run of one connection at a time has published the earlier file
// when it reads the later line, so whatever it does then the window does.
struct SpellingCase {
    const char* why;
    std::string first, second;
    bool linked;  // the run's folder holds `obj` and `lnk -> obj` beforehand
};

TEST(SameFile, ALineNamingAnEarlierLinesFileIsTakenAsOneConnectionAtATimeTakesIt) {
    const std::string body = noise(2 << 20, 1), other = noise(30000, 2), small = noise(3000, 3);
    const std::vector<SpellingCase> cases{
        {"./ before the name", "x.fits", "./x.fits", false},
        {"a doubled slash", "obj/a.fits", "obj//a.fits", false},
        {"a ./ inside", "obj/a.fits", "obj/./a.fits", false},
        {"the folder, as obj/.", "obj/a.fits", "obj/.", false},
        {"a folder two levels above the later file's", "n1/x", "n1/x/y/z.fits", false},
        {"a /. after the file's name", "x.fits", "x.fits/.", false},
        {"through a symbolic link to its folder", "obj/a.fits", "lnk/a.fits", true},
    };
    struct SecondReply {
        const char* why;
        Reply reply;
    };
    const std::vector<SecondReply> seconds{
        {"its answer other bytes", Reply::Http(200, other)},
        {"its answer reset mid-body",
         Reply{{Step::Send(plain_head(other.size()) + other.substr(0, 20000)), Step::Drain(), Step::Reset()}}},
    };
    // Part files of the turns after the later line, which a run that ends
    // there may leave.
    const std::map<std::string, std::string> later{{std::string("m2.fits") + kSuffix, small + "2"},
                                                   {std::string("post.fits") + kSuffix, small + "p"}};
    for (const SpellingCase& c : cases) {
        for (const SecondReply& second : seconds) {
            SCOPED_TRACE(std::string(c.why) + ", " + second.why);
            // Beside, the first file's long answer ends only once m1.fits,
            // begun with it (a run begins two transfers at once), has
            // arrived: the later line comes to be read while the first
            // file is under way.
            const auto routes = [&](bool beside, const std::string& marks) {
                const std::string m1 = marks + "/m1";
                return std::vector<Route>{
                    {kIndex, Reply::Http(200, index_of({c.first, "m1.fits", c.second, "m2.fits", "post.fits"}))},
                    {kBase + c.first, beside ? held_until(plain_head(body.size()), body.substr(0, 50000),
                                                          body.substr(50000), m1)
                                             : Reply::Http(200, body)},
                    {kBase + "m1.fits",
                     beside ? then_touch(plain_head(small.size() + 1) + small + "1", m1) : Reply::Http(200, small + "1")},
                    {kBase + "m2.fits", Reply::Http(200, small + "2")},
                    {kBase + c.second, second.reply},
                    {kBase + "post.fits", Reply::Http(200, small + "p")},
                };
            };
            TempDir marks, beside, one;
            if (c.linked) {
                for (const TempDir* dir : {&beside, &one}) {
                    ASSERT_TRUE(std::filesystem::create_directory(*dir / "obj"));
                    std::filesystem::create_directory_symlink("obj", *dir / "lnk");
                }
            }
            ScriptedServer server(routes(true, marks.path()), Reply::Http(404, "not found\n"),
                                  ScriptedServer::Limit::concurrent);
            ScriptedServer reference(routes(false, marks.path()));
            const ToolResult got = run_beside(beside, server, {kMagic});
            const ToolResult want = run_alone(one, reference, {kMagic});
            expect_same_run(got, server, want, reference);
            expect_same_folders(beside, one, later);
            // After a fatal turn the window may have asked for later files too.
            const bool fatal = want.exit_code == 2 || want.exit_code == 3;
            const std::vector<std::string> unseen =
                fatal ? std::vector<std::string>{kBase + "m2.fits", kBase + "post.fits"} : std::vector<std::string>{};
            // A fatal turn's request may go out just before the run ends,
            // and be recorded a moment after: wait for it on both sides.
            const std::size_t seen = std::max(asked(server, unseen).size(), asked(reference, unseen).size());
            server.wait_requests(seen, 2000);
            reference.wait_requests(seen, 2000);
            EXPECT_EQ(asked(server, unseen), asked(reference, unseen));
            // The earlier line's file is whole, whatever the later one did.
            EXPECT_TRUE(same_bytes(beside.read(c.first), body));
        }
    }
}

// A fault on one file among several, met before its turn (while an earlier
// file is still being answered) or at its turn (once the earlier files have
// ended). Met at its turn it counts as it would one connection at a time,
// and the file is not asked for again; met before, the file is asked again
// at its turn, whose answer is the one a run of one connection at a time
// gets.
struct FaultCase {
    const char* why;
    Reply bad;                    // the faulty answer, ending with its fault
    Reply good;                   // the answer after one met before its turn
    bool at_turn;
    std::string once;             // a message stderr must hold exactly once ("": none)
    // A 503 on a connection opened beside others only says the server
    // limits connections: it is asked once more, alone.
    bool turned_away = false;
};

TEST(SameFile, AFaultOnOneFileLeavesWhatOneConnectionAtATimeLeaves) {
    // a.fits is long: once the fault before f.fits's turn is out, the rest
    // of a.fits takes the tool many reads.
    const std::string big = noise(4 << 20, 4), body = noise(300000, 5), coded = noise(40000, 6);
    const std::string c_body = noise(3000, 7), d_body = noise(5000, 8);
    const Reply reset{{Step::Send(plain_head(body.size()) + body.substr(0, 20000)), Step::Drain(), Step::Reset()}};
    std::string cut_chunks = chunked(coded.substr(0, 21000), 7000);
    cut_chunks.resize(cut_chunks.size() - 5);  // no last chunk: "0\r\n\r\n"
    const Reply cut{{Step::Send(kChunkedHead + cut_chunks), Step::Drain(), Step::Close()}};
    const Reply busy{{Step::Send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"), Step::Drain(),
                      Step::Close()}};
    const Reply plain = Reply::Http(200, body);
    const Reply whole_chunked = Reply::Bytes(kChunkedHead + chunked(coded, 7000));
    const std::string te = "server is using TE: chunked\n";
    const std::vector<FaultCase> cases{
        {"a body reset mid-way at its turn", reset, plain, true, ""},
        {"a body reset mid-way before its turn", reset, plain, false, ""},
        {"a chunked body cut short at its turn", cut, whole_chunked, true, te},
        {"a chunked body cut short before its turn", cut, whole_chunked, false, te},
        {"503 at its turn", busy, plain, true, "", true},
        {"503 before its turn", busy, plain, false, "", true},
    };
    const std::string f = kBase + "f.fits";
    const std::map<std::string, std::string> later{{std::string("c.fits") + kSuffix, c_body},
                                                   {std::string("d.fits") + kSuffix, d_body}};
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir marks, beside, one;
        const std::string asked_mark = marks / "asked", failed = marks / "failed", gate = marks / "gate";
        // Beside: a.fits ends only once f.fits has been asked for (and
        // waits on its gate), or once the fault of its answer is out.
        Reply faulty = c.at_turn ? before_end(c.bad, Step::Await(gate)) : marked_after(c.bad, failed);
        if (c.at_turn) faulty.steps.insert(faulty.steps.begin(), Step::Touch(asked_mark));
        const auto routes = [&](bool beside_run) {
            std::vector<Route> set{
                {kIndex, Reply::Http(200, index_of({"a.fits", "f.fits", "c.fits", "d.fits"}))},
                {kBase + "a.fits", beside_run ? held_until(plain_head(big.size()), big.substr(0, 1000), big.substr(1000),
                                                           c.at_turn ? asked_mark : failed)
                                              : Reply::Http(200, big)},
                {kBase + "c.fits", Reply::Http(200, c_body)},
                {kBase + "d.fits", Reply::Http(200, d_body)},
            };
            if (!beside_run) set.push_back({f, c.at_turn ? c.bad : c.good});
            else if (c.at_turn) set.push_back({f, faulty});
            else set.push_back({f, {}, in_turn({faulty, c.good})});
            return set;
        };
        ScriptedServer server(routes(true), Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
        ScriptedServer reference(routes(false));
        const ToolResult got = run_beside(beside, server, {kMagic}, c.at_turn ? Gate{"a.fits", gate} : Gate{});
        const ToolResult want = run_alone(one, reference, {kMagic});
        expect_same_run(got, server, want, reference);
        expect_same_folders(beside, one, later);
        EXPECT_EQ(times_asked(server, f), times_asked(reference, f) + (c.at_turn && !c.turned_away ? 0 : 1));
        if (!c.once.empty()) {
            EXPECT_EQ(occurrences(want.err, c.once), 1u) << want.err;
            EXPECT_EQ(occurrences(got.err, c.once), 1u) << got.err;
        }
    }
}

// A part file that stood in the folder before the run, of a turn the run
// has not come to, is left as it was by SIGINT, as a run of one connection
// at a time leaves it; the part files the run began go.
struct StandingCase {
    const char* why;
    std::string kept;  // the value kept with the part file ("": none)
    std::string sent;  // what the server sends for its file before going silent
};

TEST(SameFile, ASignalLeavesAPartFileOfALaterTurnThatStoodBeforeTheRun) {
    const std::string a_head = plain_head(4 * testsupport::kBlock);
    const std::string a_start(testsupport::kBlock - a_head.size(), 'a');
    // Long enough that the server has sent all but its last byte only once
    // the tool has read most of it: more than the socket buffers hold.
    const std::string b_body = noise(5000 + (16 << 20), 9);
    const std::string held = b_body.substr(0, 5000);
    const std::string stamp = "Tue, 15 Dec 2026 09:00:00 GMT";
    const std::string kept = std::to_string(b_body.size()) + " " + stamp;
    const std::string ranged = "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                               std::to_string(b_body.size() - held.size()) + "\r\nContent-Range: bytes " +
                               std::to_string(held.size()) + "-" + std::to_string(b_body.size() - 1) + "/" +
                               std::to_string(b_body.size()) + "\r\nLast-Modified: " + stamp +
                               "\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n\r\n";
    const std::vector<StandingCase> cases{
        {"kept value, the rest sent with 206 but its last byte", kept,
         ranged + b_body.substr(held.size(), b_body.size() - held.size() - 1)},
        {"kept value, never answered", kept, ""},
        {"no kept value, never answered", "", ""},
    };
    const std::string b_part = std::string("b.fits") + kSuffix;
    for (const StandingCase& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir marks;
        // Made once what is sent for b.fits has arrived at the tool (and
        // the rest of a 206 has been read).
        const std::string b_sent = marks / "b-sent";
        const std::vector<Route> routes{
            {kIndex, Reply::Http(200, index_of({"a.fits", "b.fits", "c.fits"}))},
            {kBase + "a.fits", Reply{{Step::Send(a_head + a_start), Step::Stall()}}},
            {kBase + "b.fits", Reply{{Step::Send(c.sent), Step::Drain(), Step::Touch(b_sent), Step::Stall()}}},
            {kBase + "c.fits", Reply{{Step::Send(a_head + a_start), Step::Stall()}}},
        };
        TempDir beside, one;
        for (const TempDir* dir : {&beside, &one}) {
            dir->write(b_part, held);
            if (!c.kept.empty()) {
                keep_value(*dir / b_part, c.kept);
            }
        }
        // Signalled once a.fits is under way, its URL out, and (beside)
        // b.fits asked for and sent what it gets: two transfers every run
        // begins at once.
        const auto cancelled = [&](const TempDir& dir, ScriptedServer& server, int connections) {
            ToolOptions opt = testsupport::options_for(server.address(), dir.path());
            if (connections > 0) opt.env.push_back("PLUMFETCH_CONNECTIONS=" + std::to_string(connections));
            ToolProcess tool({kMagic}, opt);
            const std::string a_url = "http://" + server.address() + kBase + "a.fits\n";
            const std::string a_part = dir / (std::string("a.fits") + kSuffix);
            EXPECT_TRUE(wait_until(
                [&] {
                    return file_size(a_part) == static_cast<long long>(a_start.size()) &&
                           tool.output_so_far().find(a_url) != std::string::npos;
                },
                kEventMs))
                << "a.fits is not under way";
            if (connections == 0) {
                EXPECT_TRUE(wait_until([&] { return ::access(b_sent.c_str(), F_OK) == 0; }, kEventMs))
                    << "b.fits was not asked for beside a.fits";
            }
            tool.signal(SIGINT);
            return tool.wait();
        };
        ScriptedServer server(routes, Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
        ScriptedServer reference(routes);
        const ToolResult got = cancelled(beside, server, 0);
        const ToolResult want = cancelled(one, reference, 1);
        EXPECT_EQ(want.term_signal, SIGINT);
        expect_same_run(got, server, want, reference);
        // The part file stays, still a start of its file with its value: the
        // rest a valid range brought may have been added to it.
        EXPECT_EQ(one.list(), std::vector<std::string>{b_part});
        EXPECT_EQ(beside.list(), one.list());
        EXPECT_EQ(one.read(b_part), held);
        const std::string left = beside.read(b_part);
        EXPECT_GE(left.size(), held.size());
        EXPECT_EQ(left, b_body.substr(0, left.size()));
        // Beside, the rest that came is on record up to where it was kept.
        const std::string kept_beside = kept_value(beside / b_part);
        EXPECT_EQ(kept_beside.substr(0, kept_value(one / b_part).size()), kept_value(one / b_part));
        if (kept_beside != kept_value(one / b_part)) {
            const std::string prefix = kept_value(one / b_part) + "\n0-";
            ASSERT_EQ(kept_beside.rfind(prefix, 0), 0u) << kept_beside;
            const long long to = std::stoll(kept_beside.substr(prefix.size()));
            EXPECT_GE(to, static_cast<long long>(held.size()));
            EXPECT_LE(to, static_cast<long long>(left.size()));
        }
    }
}

}  // namespace
