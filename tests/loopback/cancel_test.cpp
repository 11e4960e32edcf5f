// Cancellation by real signals while the tool waits on a server that has gone
// silent: what is removed, what stays, what is printed and how the run ends.

#include <signal.h>

#include <string>
#include <tuple>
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

using testsupport::file_size;
using testsupport::kBlock;
using testsupport::Reply;
using testsupport::Route;
using testsupport::ScriptedServer;
using testsupport::StaticFile;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::ToolOptions;
using testsupport::ToolProcess;
using testsupport::wait_until;

const std::string kMagic = "cnc042";
// Bounds for a hung run only, far beyond what a slow machine takes: every
// wait below is for an event.
constexpr int kEventMs = 20000;        // for the tool to reach the moment we wait for
constexpr int kEndsWithinMs = 15000;   // from the signal to the end of the process

std::string route(const std::string& name) { return "/" + kMagic + "/" + name; }

std::string header(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A header announcing four blocks, then body bytes that fill exactly the
// first block, then silence with the connection open: the tool has written
// `written` bytes and waits for more, whether it reads in whole blocks or
// takes bytes as they come.
struct StalledMidBody {
    Reply reply;
    long long written;
};

StalledMidBody stalled_mid_body(char fill) {
    const std::string head = header(4 * kBlock);
    const std::string body(kBlock - head.size(), fill);
    return {Reply{{Step::Send(head + body), Step::Stall()}}, static_cast<long long>(body.size())};
}

struct Case {
    int sig;
    bool quiet;
};

class Cancel : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
    Case c() const { return {std::get<0>(GetParam()), std::get<1>(GetParam())}; }

    std::vector<std::string> args() const {
        if (c().quiet) return {kMagic, "-q"};
        return {kMagic};
    }

    ToolOptions options(const ScriptedServer& server) const {
        return testsupport::options_for(server.address(), dir.path());
    }

    std::string url(const ScriptedServer& server, const std::string& name) const {
        return "http://" + server.address() + route(name) + "\n";
    }

    // Waits until the turn of `next` has come: the file before it is
    // published and, unless quiet, `next`'s URL is out. A later file may be
    // fetched beside an earlier one, which stays the run's own (and is
    // removed by a signal) until its turn has published it.
    bool turn_of(ToolProcess& tool, const ScriptedServer& server, const std::string& published,
                 const std::string& next) const {
        return wait_until(
            [&] {
                return dir.exists(published) &&
                       (c().quiet || tool.output_so_far().find(url(server, next)) != std::string::npos);
            },
            kEventMs);
    }

    // Sends the case's signal and checks how the run ends.
    testsupport::ToolResult cancel(ToolProcess& tool) const {
        tool.signal(c().sig);
        const auto r = tool.wait(kEndsWithinMs);
        if (c().sig == SIGQUIT) {
            // A core file would land in the user's data folder; a plain exit instead.
            EXPECT_EQ(r.term_signal, 0);
            EXPECT_EQ(r.exit_code, 131);
        } else {
            // Death by the same signal, so a calling shell or script stops too.
            EXPECT_EQ(r.term_signal, c().sig);
        }
        return r;
    }

    // What stderr holds at the default level is `before` plus the message.
    std::string expected_err(const std::string& before) const {
        return c().quiet ? "" : before + "\nCancelled....\n";
    }

    TempDir dir;
};

TEST_P(Cancel, DuringTheIndexTransferRemovesThePartialIndex) {
    const StalledMidBody index = stalled_mid_body('x');
    ScriptedServer server({{route("index.txt"), index.reply}});

    ToolProcess tool(args(), options(server));
    const long long partial = index.written;
    ASSERT_TRUE(wait_until([&] { return file_size(dir / "index.txt") == partial; }, kEventMs))
        << "index.txt has " << file_size(dir / "index.txt") << " bytes, not " << partial;

    const auto r = cancel(tool);
    EXPECT_EQ(r.err, expected_err(""));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

TEST_P(Cancel, WorksWhenTheSignalsWereInheritedAsIgnored) {
    // A job started with nohup or in the background inherits "ignore"; the
    // tool's clean-up must still run and the run must still end.
    const StalledMidBody index = stalled_mid_body('x');
    ScriptedServer server({{route("index.txt"), index.reply}});
    ToolOptions opt = options(server);
    opt.ignored_signals = {SIGINT, SIGTERM, SIGQUIT};

    ToolProcess tool(args(), opt);
    const long long partial = index.written;
    ASSERT_TRUE(wait_until([&] { return file_size(dir / "index.txt") == partial; }, kEventMs));

    const auto r = cancel(tool);
    EXPECT_EQ(r.err, expected_err(""));
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

TEST_P(Cancel, DuringAFileTransferRemovesThatFileAndTheIndexButKeepsEarlierFiles) {
    const std::string a_body = "first file, fetched whole\n";
    const StalledMidBody b = stalled_mid_body('b');
    ScriptedServer server({
        {route("index.txt"), Reply::Http(200, "data/a.fits\ndata/b.fits\n")},
        {route("data/a.fits"), Reply::Http(200, a_body)},
        {route("data/b.fits"), b.reply},
    });

    ToolProcess tool(args(), options(server));
    const long long partial = b.written;
    // The file is written under its part name until it is whole.
    ASSERT_TRUE(wait_until([&] { return file_size(dir / "data/b.fits.plumfetch-part") == partial; }, kEventMs))
        << "data/b.fits.plumfetch-part has " << file_size(dir / "data/b.fits.plumfetch-part") << " bytes, not "
        << partial;
    ASSERT_TRUE(turn_of(tool, server, "data/a.fits", "data/b.fits"));

    const auto r = cancel(tool);
    // One line feed ends each finished transfer (the index and a.fits).
    EXPECT_EQ(r.err, expected_err("\n\n"));
    EXPECT_EQ(r.out, c().quiet ? "" : url(server, "data/a.fits") + url(server, "data/b.fits"));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"data", "data/a.fits"}));
    EXPECT_EQ(dir.read("data/a.fits"), a_body);
}

TEST_P(Cancel, AfterSkippingPresentFilesRemovesOnlyTheFileBeingFetched) {
    // b.fits gets no byte at all: the tool waits on the first block with the
    // file just created and still empty.
    const std::string index =
        "data/p1.fits\nother/p2.fits\ndata/a.fits\ndata/p3.fits\ndata/b.fits\n";
    const std::string a_body = "fetched before the present p3.fits was skipped\n";
    ScriptedServer server({
        {route("index.txt"), Reply::Http(200, index)},
        {route("data/a.fits"), Reply::Http(200, a_body)},
        {route("data/b.fits"), Reply{{Step::Stall()}}},
    });
    dir.write("data/p1.fits", "present one\n");
    dir.write("other/p2.fits", "present two\n");
    dir.write("data/p3.fits", "present three\n");

    ToolProcess tool(args(), options(server));
    ASSERT_TRUE(server.wait_requests(3, kEventMs));
    ASSERT_TRUE(wait_until([&] { return file_size(dir / "data/b.fits.plumfetch-part") == 0; }, kEventMs))
        << "data/b.fits.plumfetch-part was never created";
    ASSERT_TRUE(turn_of(tool, server, "data/a.fits", "data/b.fits"));

    const auto r = cancel(tool);
    EXPECT_EQ(r.err, expected_err("\n\n"));
    EXPECT_EQ(r.out, c().quiet ? ""
                               : "Skipping data/p1.fits\nSkipping other/p2.fits\n" +
                                     url(server, "data/a.fits") + "Skipping data/p3.fits\n" +
                                     url(server, "data/b.fits"));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"data", "data/a.fits", "data/p1.fits",
                                                    "data/p3.fits", "other", "other/p2.fits"}));
    EXPECT_EQ(dir.read("data/a.fits"), a_body);
    EXPECT_EQ(dir.read("data/p1.fits"), "present one\n");
    EXPECT_EQ(dir.read("other/p2.fits"), "present two\n");
    EXPECT_EQ(dir.read("data/p3.fits"), "present three\n");
}

TEST_P(Cancel, WithSeveralTransfersUnderWayRemovesEveryPartFile) {
    // Four answers stall mid-body, each read as far as it came.
    const StalledMidBody stalled = stalled_mid_body('s');
    const std::vector<std::string> names{"data/a.fits", "data/b.fits", "c.fits", "data/d.fits"};
    std::vector<Route> routes{{route("index.txt"),
                               Reply::Http(200, "data/a.fits\ndata/b.fits\nc.fits\ndata/d.fits\n")}};
    for (const std::string& name : names) routes.push_back({route(name), stalled.reply});
    ScriptedServer server(routes, Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);

    ToolProcess tool(args(), options(server));
    // A run opens two connections at once before the server has shown it
    // takes more; how many more it adds depends on how fast answers come,
    // so only those two are waited for. Whatever else is under way when the
    // signal comes must go too.
    for (const std::string& name : {names[0], names[1]}) {
        const std::string part = dir / (name + ".plumfetch-part");
        ASSERT_TRUE(wait_until([&] { return file_size(part) == stalled.written; }, kEventMs))
            << part << " has " << file_size(part) << " bytes, not " << stalled.written;
    }
    // Every transfer the server has been asked for by now has its first
    // block written too, so that the signal finds each under way as far as
    // its answer came (one asked after this look is caught starting).
    ASSERT_TRUE(wait_until(
        [&] {
            for (const std::string& target : testsupport::targets(server, 1)) {
                const std::string name = target.substr(route("").size());
                if (file_size(dir / (name + ".plumfetch-part")) != stalled.written) return false;
            }
            return true;
        },
        kEventMs));

    const auto r = cancel(tool);
    // Only the first turn's messages were out; the others' never come.
    EXPECT_EQ(r.err, expected_err("\n"));
    EXPECT_EQ(r.out, c().quiet ? "" : url(server, "data/a.fits"));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"data"}));
}

// --- A part file the next run can continue ---------------------------------

// What a static server answers for `body`, dated a day before the answers'
// Date (a value the tool keeps): the range asked for If-Range that date,
// else the whole file.
StaticFile served(std::string body) {
    return {.body = std::move(body),
            .last_modified = "Mon, 01 Jan 2024 00:00:00 GMT",
            .date = "Tue, 02 Jan 2024 00:00:00 GMT",
            .if_range_required = true};
}

// A file of four blocks whose first answer sends its first half and waits.
struct HalfSent {
    std::string body = testsupport::noise(4 * kBlock, 7);
    std::string head = served(body).head();
    Reply reply{{Step::Send(head + body.substr(0, 2 * kBlock)), Step::Stall()}};
    std::string part = "data/b.fits.plumfetch-part";
};

// Runs the tool again over what a cancelled run left in `dir`: it resumes at
// `held`, asks only for the rest, and ends with the file whole.
void expect_resumed(const TempDir& dir, const HalfSent& b, long long held) {
    ScriptedServer again({{route("index.txt"), Reply::Http(200, "data/b.fits\n")},
                          {route("data/b.fits"), {}, served(b.body)}});
    const testsupport::ToolResult r = testsupport::fetch_set(dir.path(), again, {kMagic});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "http://" + again.address() + route("data/b.fits") + "\nResuming at byte " +
                         std::to_string(held) + "\n");
    // The file is asked for from `held` on; a piece split off it asks for
    // bytes further on still.
    const std::vector<std::string> asked = again.requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_NE(asked[1].find("\r\nRange: bytes=" + std::to_string(held) + "-\r\n"), std::string::npos) << asked[1];
    for (std::size_t i = 2; i < asked.size(); ++i) {
        const std::size_t at = asked[i].find("\r\nRange: bytes=");
        ASSERT_NE(at, std::string::npos) << asked[i];
        EXPECT_GT(std::stoll(asked[i].substr(at + 15)), held) << asked[i];
    }
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"data", "data/b.fits"}));
    EXPECT_TRUE(testsupport::same_bytes(dir.read("data/b.fits"), b.body));
}

TEST_P(Cancel, KeepsAPartFileThatTheNextRunContinues) {
    const HalfSent b;
    ScriptedServer server({
        {route("index.txt"), Reply::Http(200, "data/b.fits\n")},
        {route("data/b.fits"), b.reply},
    });
    ToolProcess tool(args(), options(server));
    ASSERT_TRUE(wait_until([&] { return file_size(dir / b.part) == 2 * static_cast<long long>(kBlock); }, kEventMs))
        << file_size(dir / b.part);
    ASSERT_TRUE(turn_of(tool, server, "data", "data/b.fits"));

    const auto r = cancel(tool);
    EXPECT_EQ(r.err, expected_err("\n"));
    // The index goes; the part file stays, with what vouches for its bytes.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"data", b.part}));
    EXPECT_EQ(testsupport::kept_value(dir / b.part), std::to_string(4 * kBlock) + " Mon, 01 Jan 2024 00:00:00 GMT");
    expect_resumed(dir, b, 2 * static_cast<long long>(kBlock));
}

// Ctrl-C typed on the terminal the tool runs on, half-way through a file,
// at one connection and at the built-in number.
TEST(CancelOnATerminal, CtrlCKeepsThePartFileAndTheRerunAsksOnlyForTheRest) {
    for (const char* connections : {"1", ""}) {
        SCOPED_TRACE(*connections != '\0' ? "one connection" : "the built-in connections");
        TempDir dir;
        const HalfSent b;
        ScriptedServer server({
            {route("index.txt"), Reply::Http(200, "data/b.fits\n")},
            {route("data/b.fits"), b.reply},
        });
        ToolOptions opt = testsupport::options_for(server.address(), dir.path());
        if (*connections != '\0') opt.env.push_back(std::string("PLUMFETCH_CONNECTIONS=") + connections);
        ToolProcess tool({kMagic}, opt, true);
        const long long half = 2 * static_cast<long long>(kBlock);
        ASSERT_TRUE(wait_until([&] { return file_size(dir / b.part) == half; }, kEventMs));
        const std::string url = "http://" + server.address() + route("data/b.fits") + "\n";
        ASSERT_TRUE(wait_until([&] { return tool.output_so_far().find(url) != std::string::npos; }, kEventMs))
            << tool.output_so_far();
        tool.type("\x03");
        const auto r = tool.wait(kEndsWithinMs);
        EXPECT_EQ(r.term_signal, SIGINT);  // a shell shows status 130
        EXPECT_NE(r.out.find("\nCancelled....\n"), std::string::npos) << r.out;
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"data", b.part}));
        expect_resumed(dir, b, 2 * static_cast<long long>(kBlock));
    }
}

// A part file whose answer gave nothing to vouch for its bytes cannot be
// continued: Ctrl-C says so, and why, as it removes it; a part file left
// without a record (by a kill) is said to start afresh at the rerun.
TEST(CancelOnATerminal, APartFileThatCannotBeContinuedIsSaidSo) {
    struct Unkept {
        const char* why;
        std::string fields;  // the answer's date fields
        std::string said;    // why it cannot be continued
    };
    const Unkept cases[] = {
        {"no date", "", "its answer had no Last-Modified and Date to vouch for its bytes"},
        {"changed a second before it was sent",
         "Last-Modified: Tue, 02 Jan 2024 00:00:00 GMT\r\nDate: Tue, 02 Jan 2024 00:00:01 GMT\r\n",
         "its file had changed less than a minute before it was sent, too new to trust"},
    };
    for (const Unkept& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(4 * kBlock) + "\r\n" +
                                 c.fields + "\r\n";
        ScriptedServer server({
            {route("index.txt"), Reply::Http(200, "data/b.fits\n")},
            {route("data/b.fits"), Reply{{Step::Send(head + std::string(kBlock, 'b')), Step::Stall()}}},
        });
        ToolProcess tool({kMagic}, testsupport::options_for(server.address(), dir.path()), true);
        ASSERT_TRUE(wait_until([&] { return file_size(dir / "data/b.fits.plumfetch-part") > 0; }, kEventMs));
        const std::string url = "http://" + server.address() + route("data/b.fits") + "\n";
        ASSERT_TRUE(wait_until([&] { return tool.output_so_far().find(url) != std::string::npos; }, kEventMs));
        tool.type("\x03");
        const auto r = tool.wait(kEndsWithinMs);
        EXPECT_EQ(r.term_signal, SIGINT);
        EXPECT_NE(r.out.find("data/b.fits.plumfetch-part cannot be continued: " + c.said + "; removed.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(dir.list(), std::vector<std::string>{"data"});
    }

    TempDir dir;
    dir.write("b.fits.plumfetch-part", "left by a kill");
    ScriptedServer server({{route("index.txt"), Reply::Http(200, "b.fits\n")}}, Reply::Http(200, "whole\n"));
    const testsupport::ToolResult r = testsupport::fetch_set(dir.path(), server, {kMagic});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "http://" + server.address() + route("b.fits") +
                         "\nStarting afresh: the part file's 14 bytes carry no record to continue from\n");
    EXPECT_EQ(dir.read("b.fits"), "whole\n");
}

std::string case_name(const ::testing::TestParamInfo<Cancel::ParamType>& param) {
    const int sig = std::get<0>(param.param);
    std::string name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGQUIT";
    return std::get<1>(param.param) ? name + "_quiet" : name;
}

INSTANTIATE_TEST_SUITE_P(Signals, Cancel,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM, SIGQUIT),
                                            ::testing::Bool()),
                         case_name);

}  // namespace
