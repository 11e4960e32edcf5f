// Transfers side by side: with several connections open at once a run
// prints and leaves exactly what a run of one connection at a time does,
// whatever order the answers end in, and a server that takes one connection
// at a time still gets the whole data set.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/left_files.h"
#include "support/noise.h"
#include "support/run_tool.h"
#include "support/same_run.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace {

using testsupport::fetch_set;
using testsupport::chunked;
using testsupport::expect_same_folders;
using testsupport::expect_same_run;
using testsupport::held_until;
using testsupport::in_turn;
using testsupport::index_of;
using testsupport::plain_head;
using testsupport::then_touch;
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

constexpr char kMagic[] = "WiNdOw";
const std::string kBase = std::string("/") + kMagic + "/";
const std::string kIndex = kBase + "index.txt";

// A run with `connections` open at once (the build's number when 0).
ToolResult run_with(int connections, const TempDir& dir, const ScriptedServer& server,
                    const std::vector<std::string>& args) {
    ToolOptions opt;
    if (connections > 0) opt.env.push_back("PLUMFETCH_CONNECTIONS=" + std::to_string(connections));
    return fetch_set(dir.path(), server, args, opt);
}

// A data set served to a run of several connections and to a run of one.
// Marks (files in `marks`) order the replies of a concurrent server: a reply
// that awaits one ends only after the reply that touches it has arrived.
struct SetCase {
    const char* why;
    std::vector<std::string> args;
    // The routes for the run of several connections (`beside`) or of one,
    // which runs in `folder`.
    std::function<std::vector<Route>(bool beside, const std::string& marks, const std::string& folder)> routes;
    ScriptedServer::Limit limit;  // of the server for the run of several
    // Part files of turns after a fatal one that the run of several may
    // leave, each with its server file.
    std::map<std::string, std::string> later;
};

TEST(Window, ARunPrintsAndLeavesWhatARunOfOneConnectionDoes) {
    const std::string big1 = noise(300000, 1), big2 = noise(300000, 2), small = noise(3000, 3);
    const std::string coded = noise(40000, 4);
    const std::string chunked_reply =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(coded, 7000);
    const auto mixed = [&](bool, const std::string&, const std::string&) {
        return std::vector<Route>{
            {kIndex, Reply::Http(200, "s1.fits\nobj/big1.fits\nobj/big2.fits\nmissing.fits\n"
                                      "chunked.fits\npresent.fits\nobj/s2.fits\nskip.txt\ns3.fits\n"
                                      "cut.fits\nlast.fits\n")},
            {kBase + "s1.fits", Reply::Http(200, small)},
            {kBase + "obj/big1.fits", Reply::Http(200, big1)},
            {kBase + "obj/big2.fits", Reply::Http(200, big2)},
            {kBase + "missing.fits", Reply::Http(404, "no such file\n")},
            {kBase + "chunked.fits", Reply::Bytes(chunked_reply)},
            {kBase + "obj/s2.fits", Reply::Http(200, small + "2")},
            {kBase + "s3.fits", Reply::Http(200, small + "3")},
            // Cut short: the run ends there with status 3, the next turn never comes.
            {kBase + "cut.fits",
             Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + small.substr(0, 100))},
            {kBase + "last.fits", Reply::Http(200, "never reached\n")},
        };
    };
    const std::map<std::string, std::string> last{{"last.fits.plumfetch-part", "never reached\n"}};
    // The first file's answer ends only after the second's has arrived
    // whole. A run opens two connections at once before any answer has
    // come, so this waits on nothing the run may not do; the files after
    // them come as the run's connections allow.
    const auto later_first = [&](bool beside, const std::string& marks, const std::string&) {
        const std::string done = marks + "/second-done";
        std::vector<Route> routes{
            {kIndex, Reply::Http(200, index_of({"obj/big1.fits", "s1.fits", "chunked.fits",
                                                "missing.fits", "obj/s2.fits"}))},
            {kBase + "obj/big1.fits",
             beside ? held_until(plain_head(big1.size()), big1.substr(0, 100000), big1.substr(100000), done)
                    : Reply::Http(200, big1)},
            {kBase + "s1.fits",
             beside ? then_touch(plain_head(small.size()) + small, done) : Reply::Http(200, small)},
            {kBase + "chunked.fits", Reply::Bytes(chunked_reply)},
            {kBase + "missing.fits", Reply::Http(404, "no such file\n")},
            {kBase + "obj/s2.fits", Reply::Http(200, small)},
        };
        return routes;
    };
    // The second file fails once while the first is still under way; its
    // turn makes it again. The first answer goes on only once the failure
    // has been sent whole: the run, which sees every connection that is
    // ready at each look, meets it before the first file can end.
    const auto fails_early = [&](Reply first_try) {
        return [&, first_try](bool beside, const std::string& marks, const std::string&) {
            const std::string failed = marks + "/failed";
            const Reply second = Reply::Http(200, big2);
            Reply tried = first_try;
            tried.steps.push_back(Step::Touch(failed));
            return std::vector<Route>{
                {kIndex, Reply::Http(200, index_of({"a.fits", "b.fits", "c.fits"}))},
                {kBase + "a.fits",
                 beside ? held_until(plain_head(big1.size()), big1.substr(0, 1000), big1.substr(1000), failed)
                        : Reply::Http(200, big1)},
                {kBase + "b.fits", {}, in_turn(beside ? std::vector<Reply>{tried, second}
                                                      : std::vector<Reply>{second})},
                {kBase + "c.fits", Reply::Http(200, small)},
            };
        };
    };
    // The second file's first connection, opened beside the first's, is
    // reset unanswered only once the first file has been published: at its
    // turn. A connection turned away beside others is made again, alone.
    const auto turned_away_at_turn = [&](bool beside, const std::string&, const std::string& folder) {
        const Reply second = Reply::Http(200, big2);
        const Reply away{{Step::Await(folder + "/a.fits"), Step::Reset()}};
        return std::vector<Route>{
            {kIndex, Reply::Http(200, index_of({"a.fits", "b.fits", "c.fits"}))},
            {kBase + "a.fits", Reply::Http(200, big1)},
            {kBase + "b.fits", {}, in_turn(beside ? std::vector<Reply>{away, second} : std::vector<Reply>{second})},
            {kBase + "c.fits", Reply::Http(200, small)},
        };
    };
    const auto drained = [](std::string bytes, Step end) {
        return Reply{{Step::Send(std::move(bytes)), Step::Drain(), end}};
    };
    // One name listed twice: its second line waits for its first.
    const auto twice = [&](Reply first) {
        return [&, first](bool, const std::string&, const std::string&) {
            return std::vector<Route>{
                {kIndex, Reply::Http(200, index_of({"a.fits", "b.fits", "a.fits", "d", "d/x.fits"}))},
                {kBase + "a.fits", {}, in_turn({first, Reply::Http(200, small + "a")})},
                {kBase + "b.fits", Reply::Http(200, big2)},
                {kBase + "d", Reply::Http(200, small + "d")},
                {kBase + "d/x.fits", Reply::Http(200, small + "x")},
            };
        };
    };
    using Limit = ScriptedServer::Limit;
    const std::vector<SetCase> cases{
        {"a mixed set", {kMagic, "-.fits"}, mixed, Limit::none, last},
        {"a mixed set, -v -v", {kMagic, "-v", "-v"}, mixed, Limit::none, last},
        {"later answers end first", {kMagic}, later_first, Limit::concurrent, {}},
        {"later answers end first, -v -v", {kMagic, "-v", "-v"}, later_first, Limit::concurrent, {}},
        {"a reset before its turn", {kMagic},
         fails_early(drained(plain_head(big2.size()) + big2.substr(0, 20000), Step::Reset())),
         Limit::concurrent, {}},
        {"cut short before its turn", {kMagic, "-v", "-v"},
         fails_early(drained(plain_head(big2.size()) + big2.substr(0, 20000), Step::Close())),
         Limit::concurrent, {}},
        {"turned away before its turn", {kMagic}, fails_early(Reply{{Step::Reset()}}), Limit::concurrent, {}},
        {"503 before its turn", {kMagic},
         fails_early(drained("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", Step::Close())),
         Limit::concurrent, {}},
        {"turned away at its turn, beside others", {kMagic}, turned_away_at_turn, Limit::concurrent, {}},
        {"turned away at its turn, beside others, -v -v", {kMagic, "-v", "-v"}, turned_away_at_turn,
         Limit::concurrent, {}},
        {"a name listed twice, not found the first time", {kMagic}, twice(Reply::Http(404, "not yet\n")),
         Limit::concurrent, {}},
        {"a name listed twice, found the first time", {kMagic}, twice(Reply::Http(200, small)),
         Limit::concurrent, {}},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir marks, beside, one;
        for (const TempDir* dir : {&beside, &one}) dir->write("present.fits", "already here\n");
        ScriptedServer server(c.routes(true, marks.path(), beside.path()), Reply::Http(404, "not found\n"),
                              c.limit);
        ScriptedServer reference(c.routes(false, marks.path(), one.path()));
        const ToolResult got = run_with(0, beside, server, c.args);
        const ToolResult want = run_with(1, one, reference, c.args);
        expect_same_run(got, server, want, reference);
        expect_same_folders(beside, one, c.later);
    }
}

constexpr std::size_t kConnections = 32;  // the build's number of connections

struct LimitCase {
    const char* why;
    ScriptedServer::Limit limit;
};

TEST(Window, AServerTakingOneConnectionAtATimeStillGivesEveryFile) {
    const std::vector<LimitCase> cases{
        {"extra connections answered 503", ScriptedServer::Limit::busy},
        {"extra connections reset", ScriptedServer::Limit::reset},
    };
    std::string index;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 40; ++i) {
        files.emplace_back("f" + std::to_string(i) + ".fits", noise(2000 + 100 * i, i));
        index += files.back().first + "\n";
    }
    std::vector<Route> routes{{kIndex, Reply::Http(200, index)}};
    for (const auto& [name, body] : files) routes.push_back({kBase + name, Reply::Http(200, body)});
    ScriptedServer plain(routes);
    TempDir reference;
    const ToolResult want = run_with(1, reference, plain, {kMagic});
    ASSERT_EQ(want.exit_code, 0) << want.err;

    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server(routes, Reply::Http(404, "not found\n"), c.limit);
        TempDir dir;
        const ToolResult r = run_with(0, dir, server, {kMagic});
        expect_same_run(r, server, want, plain);
        expect_same_folders(dir, reference);

        // Connections opened beside the first were turned away when the
        // server first found two at once. Those already open then may meet
        // the same, but no more are opened: the run goes on one connection
        // at a time, well before its end.
        const std::vector<std::string> seen = server.requests();
        std::vector<std::size_t> turned_away;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].rfind("TURNED AWAY ", 0) == 0) turned_away.push_back(i);
        }
        ASSERT_FALSE(turned_away.empty()) << "nothing was opened beside the first";
        EXPECT_LT(turned_away.back(), turned_away.front() + kConnections);
    }
}

// A server that takes one connection at a time and leaves the others in a
// listen queue of 5, with a long answer among short ones: it blocks writing
// the long answer until the tool reads it, and connections beyond its queue
// are dropped until their SYN is sent again. Every file still arrives.
TEST(Window, AServerTakingOneConnectionAtATimeFromAShortQueueGivesEveryFile) {
    std::vector<std::string> names;
    std::vector<Route> routes;
    for (int i = 1; i <= 30; ++i) {
        names.push_back(i == 4 ? "long.fits" : "q" + std::to_string(i) + ".fits");
        const std::string body = i == 4 ? noise(8 << 20, 60) : noise(3000, 60 + i);
        routes.push_back({kBase + names.back(), Reply::Http(200, body)});
    }
    routes.push_back({kIndex, Reply::Http(200, index_of(names))});
    ScriptedServer reference(routes);
    TempDir one;
    const ToolResult want = run_with(1, one, reference, {kMagic});
    ASSERT_EQ(want.exit_code, 0) << want.err;

    ScriptedServer server(routes, Reply::Http(404, "not found\n"), ScriptedServer::Limit::queue, 5);
    TempDir dir;
    const ToolResult r = run_with(0, dir, server, {kMagic});
    expect_same_run(r, server, want, reference);
    expect_same_folders(dir, one);
}

}  // namespace

namespace {

// Long answers go out one at a time: none is given up and asked for again.
TEST(Window, ADataSetOfLongFilesAsksForEachFileOnce) {
    std::string index;
    std::vector<Route> routes;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 8; ++i) {
        files.emplace_back("big" + std::to_string(i) + ".fits", noise(600000, 20 + i));
        index += files.back().first + "\n";
        routes.push_back({kBase + files.back().first, Reply::Http(200, files.back().second)});
    }
    routes.push_back({kIndex, Reply::Http(200, index)});
    ScriptedServer server(routes);
    TempDir dir;
    const ToolResult r = run_with(0, dir, server, {kMagic});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const auto& [name, body] : files) EXPECT_TRUE(same_bytes(dir.read(name), body)) << name;
    std::vector<std::string> want{kIndex};
    for (const auto& file : files) want.push_back(kBase + file.first);
    EXPECT_EQ(testsupport::targets(server), want);
}

}  // namespace

namespace {

// The descriptors process `pid` has open, or -1 once it has ended.
int descriptors_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    int n = 0;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return -1;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return -1;
        ++n;
    }
    // A process that has ended but is not yet reaped has no descriptors.
    return n == 0 ? -1 : n;
}

// A server that answers every request at once, each after a pause (its
// index too, so that the run knows how long an answer takes): it plays
// several replies together, never more than the run may have connections.
// With more than one connection allowed, the first file's answer waits
// until the second file is asked: the two connections every run opens at
// once are then certainly seen together, however slow the machine; how many
// more the run adds depends on how fast answers come, so no more are
// counted on. The tool's descriptors, looked at in /proc while it runs,
// stay within three per connection and a few (a look that races with a
// descriptor closed and another opened may count both).
TEST(Window, ARunHasUpToItsNumberOfConnectionsOpen) {
    const auto routes_for = [](bool hold, const std::string& asked) {
        std::string index;
        std::vector<Route> routes;
        for (int i = 1; i <= 40; ++i) {
            const std::string name = "s" + std::to_string(i) + ".fits";
            index += name + "\n";
            Reply reply = Reply::Http(200, noise(3000, 40 + i));
            reply.steps.insert(reply.steps.begin(), Step::Pause(20));
            if (hold && i == 1) reply.steps.insert(reply.steps.begin(), Step::Await(asked));
            if (hold && i == 2) reply.steps.insert(reply.steps.begin(), Step::Touch(asked));
            routes.push_back({kBase + name, reply});
        }
        Reply index_reply = Reply::Http(200, index);
        index_reply.steps.insert(index_reply.steps.begin(), Step::Pause(20));
        routes.push_back({kIndex, index_reply});
        return routes;
    };
    struct Case {
        int connections;   // 0: the build's number, 32
        int fewest, most;  // bounds of the most replies played together
    };
    for (const Case& c : {Case{0, 2, 32}, Case{3, 2, 3}, Case{1, 1, 1}}) {
        SCOPED_TRACE("connections " + std::to_string(c.connections));
        TempDir marks;
        ScriptedServer server(routes_for(c.connections != 1, marks / "second-asked"),
                              Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
        TempDir dir;
        ToolOptions opt = testsupport::options_for(server.address(), dir.path());
        if (c.connections > 0) opt.env.push_back("PLUMFETCH_CONNECTIONS=" + std::to_string(c.connections));
        ToolProcess tool({kMagic}, opt);
        int most_seen = 0;
        for (int n; (n = descriptors_of(tool.pid())) >= 0;) most_seen = std::max(most_seen, n);
        const ToolResult r = tool.wait();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_GE(server.most_connections(), c.fewest);
        EXPECT_LE(server.most_connections(), c.most);
        // Besides three per connection: the standard streams, the index,
        // the folder's lock, the body pipe, and a look's race.
        EXPECT_LE(most_seen, 3 * c.most + 10);
    }
}

}  // namespace
