// A server that goes silent: with PLUMFETCH_STALL the connection ends as a
// network failure once nothing has arrived for that long, at any point of
// the answer, and the part file keeps what came so that a rerun resumes.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/left_files.h"
#include "support/noise.h"
#include "support/part_value.h"
#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/static_file.h"
#include "support/temp_dir.h"

namespace {

using testsupport::fetch_set;
using testsupport::kBlock;
using testsupport::kept_value;
using testsupport::noise;
using testsupport::Reply;
using testsupport::ScriptedServer;
using testsupport::StaticFile;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::ToolOptions;
using testsupport::ToolResult;

constexpr char kMagic[] = "St4llS";
const std::string kBase = std::string("/") + kMagic + "/";
const std::string kIndex = kBase + "index.txt";

// `body` as a static server holds it, dated so that a part file keeps what
// a rerun resumes by.
StaticFile served(std::string body) {
    return {.body = std::move(body),
            .last_modified = "Mon, 14 Dec 2026 09:00:00 GMT",
            .date = "Tue, 15 Dec 2026 10:00:00 GMT"};
}

ToolOptions stall_after(const char* seconds) {
    ToolOptions opt;
    opt.env = {std::string("PLUMFETCH_STALL=") + seconds};
    return opt;
}

struct SilentCase {
    const char* why;
    std::size_t sent;  // body bytes sent before the silence
    bool header;       // whether the header is sent at all
};

TEST(Stall, ASilentServerEndsTheRunWithStatus3AndARerunResumes) {
    const StaticFile file = served(noise(3 * kBlock, 7));
    const std::string& body = file.body;
    const std::string head = file.head();
    const std::vector<SilentCase> cases{
        {"silent before any answer", 0, false},
        {"silent after its header and a little of the body", 5000, true},
        {"silent after more than a block of the body", kBlock + 300, true},
    };
    for (const SilentCase& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string sent = c.header ? head + body.substr(0, c.sent) : "";
        const Reply silent{{Step::Send(sent), Step::Stall()}};
        TempDir dir;
        {
            ScriptedServer server({{kIndex, Reply::Http(200, "a.fits\n")}, {kBase + "a.fits", silent}});
            const auto began = std::chrono::steady_clock::now();
            const ToolResult r = fetch_set(dir.path(), server, {kMagic}, stall_after("2"));
            const auto took = std::chrono::steady_clock::now() - began;
            EXPECT_EQ(r.exit_code, 3) << r.err;
            EXPECT_NE(r.err.find("no data from " + server.address() + " for 2 seconds"), std::string::npos) << r.err;
            EXPECT_GE(took, std::chrono::seconds(2));
        }
        const std::string part = dir.path() + "/a.fits.plumfetch-part";
        ASSERT_EQ(testsupport::file_size(part), static_cast<long long>(c.sent));
        if (c.sent == 0) continue;
        EXPECT_NE(kept_value(part), "(none)");

        // The rerun asks for the rest and gets it.
        ScriptedServer again({{kIndex, Reply::Http(200, "a.fits\n")}, {kBase + "a.fits", {}, file}});
        const ToolResult r = fetch_set(dir.path(), again, {kMagic}, stall_after("2"));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("Resuming at byte " + std::to_string(c.sent) + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(dir.read("a.fits"), body);
    }
}

TEST(Stall, AFileSilentBehindAnotherEndsTheRunAlikeAtOneConnectionAndAtMany) {
    // b.fits goes silent after part of its body; a.fits before it is
    // whole. At many connections b.fits is begun before its turn, fails
    // there, and is made again at its turn, where its failure is final: the
    // same end as one connection at a time gives.
    const std::string a = noise(30000, 4);
    const std::string b = noise(3 * kBlock, 5);
    const std::string b_head = served(b).head();
    std::string first_out;
    for (const char* connections : {"1", ""}) {
        SCOPED_TRACE(*connections != '\0' ? "one connection" : "the built-in number");
        ScriptedServer server({{kIndex, Reply::Http(200, "a.fits\nb.fits\n")},
                               {kBase + "a.fits", Reply::Http(200, a)},
                               {kBase + "b.fits", Reply{{Step::Send(b_head + b.substr(0, 5000)), Step::Stall()}}}},
                              Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
        TempDir dir;
        ToolOptions opt = stall_after("2");
        if (*connections != '\0') opt.env.push_back(std::string("PLUMFETCH_CONNECTIONS=") + connections);
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
        EXPECT_EQ(r.exit_code, 3) << r.err;
        EXPECT_NE(r.err.find("no data from " + server.address() + " for 2 seconds"), std::string::npos) << r.err;
        EXPECT_EQ(dir.read("a.fits"), a);
        EXPECT_EQ(dir.read("b.fits.plumfetch-part"), b.substr(0, 5000));
        EXPECT_NE(kept_value(dir.path() + "/b.fits.plumfetch-part"), "(none)");
        // The same lines, but for the server's port.
        std::string out = r.out;
        for (std::size_t at; (at = out.find(server.address())) != std::string::npos;) {
            out.replace(at, server.address().size(), "HOST");
        }
        if (first_out.empty()) first_out = out;
        EXPECT_EQ(out, first_out);
    }
}

TEST(Stall, ZeroWaitsForEverAndBadValuesAreRefused) {
    // Refused before anything is asked of the server.
    for (const char* bad : {"", "-1", "2s", "1.5", "99999999"}) {
        SCOPED_TRACE(bad);
        ScriptedServer server({{kIndex, Reply::Http(200, "")}});
        TempDir dir;
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, stall_after(bad));
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("PLUMFETCH_STALL: cannot use \"" + std::string(bad) + "\""), std::string::npos) << r.err;
        EXPECT_TRUE(server.requests().empty());
    }
    // With 0, a server silent for longer than a limit would allow is waited for.
    const std::string body = noise(20000, 3);
    const Reply slow{{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"),
                      Step::Pause(1500), Step::Send(body), Step::Close()}};
    ScriptedServer server({{kIndex, Reply::Http(200, "a.fits\n")}, {kBase + "a.fits", slow}});
    TempDir dir;
    ToolOptions opt = stall_after("0");
    const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dir.read("a.fits"), body);
}

}  // namespace
