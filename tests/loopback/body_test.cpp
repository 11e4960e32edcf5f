// Response bodies as they come off the wire: chunked decoding across the
// tool's 16384-byte read blocks, bodies that are not what their header says,
// and transfers cut short, which must leave no file behind.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/left_files.h"
#include "support/noise.h"
#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace {

using testsupport::kBlock;
using testsupport::left_only;
using testsupport::noise;
using testsupport::Reply;
using testsupport::Route;
using testsupport::ScriptedServer;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::ToolResult;
using testsupport::same_bytes;

constexpr char kMagic[] = "PqRsTu";
const std::string kBase = std::string("/") + kMagic + "/";
const std::string kIndex = kBase + "index.txt";

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kTeNotice = "server is using TE: chunked\n";
const std::string kFramingError = "body not chunked as claimed\n";


std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// A chunked header padded so that the first block holds exactly `body_bytes`
// bytes of the body: where a block ends is what the tool's decoder must cope with.
std::string padded_chunked_head(std::size_t body_bytes) {
    const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Pad: ";
    const std::string head =
        start + std::string(kBlock - body_bytes - start.size() - 4, 'p') + "\r\n\r\n";
    EXPECT_EQ(head.size() + body_bytes, kBlock);
    return head;
}

std::string plain_head(long long length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Serves `routes` and runs the tool on the data set in `dir`; the server's
// request targets go to `seen`.
ToolResult serve_and_fetch(const TempDir& dir, const std::vector<Route>& routes,
                           std::vector<std::string>* seen = nullptr, bool quiet = false) {
    ScriptedServer server(routes);
    std::vector<std::string> args{kMagic};
    if (quiet) args.push_back("-q");
    const ToolResult r = testsupport::fetch_set(dir.path(), server, args);
    if (seen != nullptr) *seen = testsupport::targets(server);
    return r;
}

// A data set of the single file a.fits, sent as `response`.
ToolResult fetch_one(const TempDir& dir, const std::string& response) {
    return serve_and_fetch(dir, {{kIndex, Reply::Http(200, "a.fits\n")},
                                 {kBase + "a.fits", Reply::Bytes(response)}});
}

struct DecodeCase {
    const char* why;
    std::string wire;  // the body as sent, after the header
    std::string file;  // what the file must hold
};

TEST(BodyTest, ChunkedBodiesAreSavedWithoutTheirFraming) {
    const std::string big = noise(40000, 1);
    const std::vector<DecodeCase> cases{
        {"chunks of many sizes over several blocks, with framing-like data",
         chunk("x") + chunk(noise(kBlock, 2)) + chunk(big) + chunk("0\r\n\r\n") +
             chunk(noise(0x1234, 3)) + "0\r\n\r\n",
         "x" + noise(kBlock, 2) + big + "0\r\n\r\n" + noise(0x1234, 3)},
        {"an extension after ';' is passed over",
         "5;name=value\r\nhello\r\n6;x\r\n world\r\n0;last\r\n\r\n", "hello world"},
        {"sizes in upper and lower case, with a 0x prefix or blanks before them",
         "A\r\n0123456789\r\n0xb\r\nabcdefghijk\r\n  3\r\nxyz\r\nC\r\n_upper_case_\r\n0\r\n\r\n",
         "0123456789abcdefghijkxyz_upper_case_"},
        {"the trailer is not written", chunk("hello") + "0\r\nExpires: never\r\nX-T: 1\r\n\r\n",
         "hello"},
        {"nothing after the last chunk is written, even blocks later",
         chunk("hello") + "0\r\n\r\n" + noise(3 * kBlock, 4), "hello"},
        {"a body may end right after the last size line", chunk("hello") + "0\r\n", "hello"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const ToolResult r = fetch_one(dir, kChunkedHead + c.wire);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "\n" + kTeNotice + "\n");  // and no complaint about the framing
        EXPECT_TRUE(same_bytes(dir.read("a.fits"), c.file));
    }
}

struct CutCase {
    const char* why;
    int unit;         // which piece of framing the first block's end falls in
    std::size_t at;   // offset of the cut within that piece
};

TEST(BodyTest, FramingCutByTheEndOfTheFirstBlockIsCarriedOver) {
    // The body's three pieces of framing: the first size line; the CR LF after
    // the first chunk's data together with the second size line; the CR LF
    // after the second chunk's data together with the last size line.
    const std::string data1 = noise(100, 5), data2 = noise(500, 6);
    const std::string units[3] = {"64\r\n", "\r\n1f4;name=v\r\n", "\r\n0\r\n"};
    const std::string body = units[0] + data1 + units[1] + data2 + units[2] + "X-T: y\r\n\r\n";
    const std::size_t starts[3] = {0, units[0].size() + data1.size(),
                                   units[0].size() + data1.size() + units[1].size() + data2.size()};
    const std::vector<CutCase> cases{
        {"inside the first size line's digits", 0, 1},
        {"between the first size line's CR and LF", 0, 3},
        {"right after a chunk's data", 1, 0},
        {"inside the CR LF after a chunk's data", 1, 1},
        {"right after that CR LF", 1, 2},
        {"inside the size line's digits", 1, 3},
        {"inside the size line's extension", 1, 8},
        {"between the size line's CR and LF", 1, 13},
        {"right after the size line", 1, 14},
        {"inside the CR LF before the last size line", 2, 1},
        {"inside the last size line", 2, 3},
        {"between the last size line's CR and LF", 2, 4},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const ToolResult r = fetch_one(dir, padded_chunked_head(starts[c.unit] + c.at) + body);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "\n" + kTeNotice + "\n");
        EXPECT_TRUE(same_bytes(dir.read("a.fits"), data1 + data2));
    }
}

TEST(BodyTest, EachTransferOfARunStartsPlainWithFreshChunkState) {
    // The plain body looks like chunked data: were the decoder still on, the
    // file would hold "hello".
    const std::string plain = "5\r\nhello\r\n0\r\n\r\n";
    const std::string first = noise(20000, 7), second = noise(3000, 8);
    TempDir dir;
    const ToolResult r = serve_and_fetch(
        dir, {{kIndex, Reply::Bytes(kChunkedHead + chunk("c1.fits\np.fits\nc2.fits\n") + "0\r\n\r\n")},
              // The first body ends inside a chunk's data; the second then
              // must not take its start as the rest of that chunk.
              {kBase + "c1.fits", Reply::Bytes(kChunkedHead + chunk(first) + "0\r\n\r\n")},
              {kBase + "p.fits", Reply::Bytes(plain_head(plain.size()) + plain)},
              {kBase + "c2.fits", Reply::Bytes(kChunkedHead + chunk(second) + "0\r\n\r\n")}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, kTeNotice + "\n" + kTeNotice + "\n\n" + kTeNotice + "\n");
    EXPECT_TRUE(same_bytes(dir.read("c1.fits"), first));
    EXPECT_EQ(dir.read("p.fits"), plain);
    EXPECT_TRUE(same_bytes(dir.read("c2.fits"), second));
}

struct FalseChunkedCase {
    const char* why;
    std::string wire;             // also what the file must hold
    std::size_t first_block = 0;  // when not 0, the body bytes the first block holds
};

TEST(BodyTest, BodyFalselyAnnouncedAsChunkedIsSavedAsItArrived) {
    const std::vector<FalseChunkedCase> cases{
        {"no number at the start", "Greetings\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"a sign with no number", "-\r\nhello\r\n0\r\n\r\n"},
        {"a negative size", "-5\r\nhello\r\n0\r\n\r\n"},
        {"a size beyond 64 bits", "10000000000000000\r\nhello\r\n0\r\n\r\n"},
        {"no CR LF in the first block or after it", "5 " + std::string(3 * kBlock, 'z')},
        {"no number, over several blocks", "G" + noise(3 * kBlock, 9)},
        // The blanks are held over as the start of a size line; the framing
        // then turns out false, and they must not be lost.
        {"blanks cut by the first block's end, then no number",
         "   Greetings\r\n5\r\nhello\r\n0\r\n\r\n", 3},
    };
    for (const FalseChunkedCase& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const std::string head =
            c.first_block != 0 ? padded_chunked_head(c.first_block) : kChunkedHead;
        const ToolResult r = fetch_one(dir, head + c.wire);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "\n" + kTeNotice + kFramingError + "\n");
        EXPECT_TRUE(same_bytes(dir.read("a.fits"), c.wire));
    }
}

struct PlainCase {
    const char* why;
    std::string response;
    std::string file;
};

TEST(BodyTest, PlainBodiesAreWrittenWhole) {
    const std::string oversized =
        "HTTP/1.1 200 OK\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n" + noise(3000, 10);
    const std::vector<PlainCase> cases{
        {"a header longer than the first block: that block is dropped, the rest is body",
         oversized, oversized.substr(kBlock)},
        {"a body longer than its Content-Length", plain_head(3) + "abcdef", "abcdef"},
        // The head ends at its empty line, whatever bytes come before it.
        {"a NUL in a header field", "HTTP/1.1 200 OK\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n" + noise(20000, 11),
         noise(20000, 11)},
        {"100 Continue before the answer", "HTTP/1.1 100 Continue\r\n\r\n" + plain_head(20000) + noise(20000, 12),
         noise(20000, 12)},
        {"103 Early Hints, twice, before the answer",
         "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" + plain_head(9) +
             "123456789",
         "123456789"},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const ToolResult r = fetch_one(dir, c.response);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "\n\n");
        EXPECT_TRUE(same_bytes(dir.read("a.fits"), c.file));
    }
}

struct TruncationCase {
    const char* why;
    bool of_index;        // the index transfer is cut, else the first data file's
    Reply reply;
    std::string message;  // on stderr
    bool quiet = false;
};

TEST(BodyTest, TruncatedTransferFailsAndLeavesOnlyAPartFile) {
    const std::string early = "incomplete body: chunked data ended early\n";
    const std::vector<TruncationCase> cases{
        {"a plain body shorter than its Content-Length", false,
         Reply::Bytes(plain_head(100) + std::string(40, 'b')), "incomplete body: 40 of 100 bytes\n"},
        {"the same at the quietest level", false,
         Reply::Bytes(plain_head(100) + std::string(40, 'b')), "incomplete body: 40 of 100 bytes\n",
         true},
        {"a plain body short by several blocks", false,
         Reply::Bytes(plain_head(200000) + noise(50000, 11)),
         "incomplete body: 50000 of 200000 bytes\n"},
        {"no body byte at all", false, Reply::Bytes(plain_head(10)), "incomplete body: 0 of 10 bytes\n"},
        {"a chunked body cut inside a chunk's data", false,
         Reply::Bytes(kChunkedHead + "5\r\nhel"), early},
        {"a chunked body cut inside a chunk's data, quietly", false,
         Reply::Bytes(kChunkedHead + "5\r\nhel"), early, true},
        {"a chunked body cut after a whole chunk", false,
         Reply::Bytes(kChunkedHead + chunk(noise(30000, 12))), early},
        {"a chunked body cut inside the last size line", false,
         Reply::Bytes(kChunkedHead + chunk("hello") + "0\r"), early},
        {"a chunked body with no chunk at all", false, Reply::Bytes(kChunkedHead), early},
        {"a size line that never ends is unfinished, not false, framing", false,
         Reply::Bytes(kChunkedHead + "5 hello"), early},
        {"a size beyond 32 bits is a size, and its data ends early", false,
         Reply::Bytes(kChunkedHead + "100000000\r\nabc"), early},
        {"a reset in the middle of the body", false,
         Reply{{Step::Send(plain_head(100000) + noise(20000, 13)), Step::Reset()}},
         "network read error"},
        {"the index cut short of its Content-Length", true,
         Reply::Bytes(plain_head(100) + "a.fits\n"), "incomplete body: 7 of 100 bytes\n"},
        {"the index cut inside a chunk", true, Reply::Bytes(kChunkedHead + "20\r\na.fits\n"), early},
    };
    for (const TruncationCase& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Route> routes{{kBase + "a.fits", c.reply}, {kBase + "b.fits", Reply::Http(200, "b")}};
        routes.push_back({kIndex, c.of_index ? c.reply : Reply::Http(200, "a.fits\nb.fits\n")});
        TempDir dir;
        std::vector<std::string> seen;
        const ToolResult r = serve_and_fetch(dir, routes, &seen, c.quiet);
        EXPECT_EQ(r.exit_code, 3) << r.err;
        if (c.quiet) {
            EXPECT_EQ(r.err, c.message);
        } else {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        // A cut index ends the run there, and stays. A cut file stands only
        // under its part name, where no run takes it as whole, and the run
        // goes on to the next file, which arrives whole.
        if (c.of_index) {
            EXPECT_EQ(seen.size(), 1u);
            EXPECT_TRUE(left_only(dir, {"index.txt"}));
        } else {
            if (!c.quiet) {
                EXPECT_NE(r.out.find("b.fits"), std::string::npos) << r.out;
            }
            EXPECT_TRUE(left_only(dir, {"a.fits.plumfetch-part"}, {{"b.fits", "b"}}));
        }
    }
}

struct RefusedCase {
    const char* why;
    bool of_index;
    std::vector<std::string> left;
};

TEST(BodyTest, ShortBodyOfAFailedStatusIsNoIncompleteBody) {
    const std::vector<RefusedCase> cases{
        {"the index", true, {}},
        {"a data file, after which the walk goes on", false, {"b.fits"}},
    };
    const Reply short404 =
        Reply::Bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nshort");
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Route> routes{{kBase + "a.fits", short404}, {kBase + "b.fits", Reply::Http(200, "b")}};
        routes.push_back({kIndex, c.of_index ? short404 : Reply::Http(200, "a.fits\nb.fits\n")});
        TempDir dir;
        std::vector<std::string> seen;
        const ToolResult r = serve_and_fetch(dir, routes, &seen);
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_EQ(r.err.find("incomplete"), std::string::npos) << r.err;
        EXPECT_EQ(seen.size(), c.of_index ? 1u : 3u);
        EXPECT_EQ(dir.list(), c.left);
    }
}

}  // namespace
