// Faults injected around a real run: a disk that fills up, a destination
// that cannot be written, a server that resets or dribbles, a header too
// long for the first block, and an index written to do harm. Whatever
// happens, the tool must end with the right status, keep no truncated file
// under a data file's name and write nothing outside its folder.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/left_files.h"
#include "support/noise.h"
#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace {

using testsupport::fetch_set;
using testsupport::kBlock;
using testsupport::left_only;
using testsupport::chunked;
using testsupport::noise;
using testsupport::Reply;
using testsupport::Route;
using testsupport::ScriptedServer;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::ToolOptions;
using testsupport::ToolResult;
using testsupport::same_bytes;

constexpr char kMagic[] = "Fa17Lt";
const std::string kBase = std::string("/") + kMagic + "/";
const std::string kIndex = kBase + "index.txt";


// The body in chunks of `piece` bytes, framed as claimed.
std::string head(const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; }

std::string length_field(std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

const std::string kChunkedField = "Transfer-Encoding: chunked\r\n";

// The reply sent in pieces of `piece` bytes with a pause after each.
Reply dribbled(const std::string& bytes, std::size_t piece, int pause_ms) {
    Reply r;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        r.steps.push_back(Step::Send(bytes.substr(at, piece)));
        r.steps.push_back(Step::Pause(pause_ms));
    }
    r.steps.push_back(Step::Close());
    return r;
}

struct DiskFullCase {
    const char* why;
    long limit;         // largest file the tool may write
    std::string reply;  // the data file's whole response
};

TEST(Faults, DiskFillingUpMidFileEndsWithStatus2AndOnlyAPartFile) {
    const std::string big = noise(300000, 1);
    const std::vector<DiskFullCase> cases{
        // Past the first block the body takes the bulk path.
        {"plain body beyond the first block", 100000, head(length_field(big.size())) + big},
        {"plain body within the first block", 1000, head(length_field(5000)) + big.substr(0, 5000)},
        {"chunked body", 100000, head(kChunkedField) + chunked(big, 7000)},
    };
    for (const DiskFullCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server({{kIndex, Reply::Http(200, "big.fits\n")},
                               {kBase + "big.fits", Reply::Bytes(c.reply)}});
        TempDir dir;
        ToolOptions opt;
        opt.fsize_limit = c.limit;
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("file write error: "), std::string::npos) << r.err;
        // A fatal end leaves the index where it is, and what was written
        // under the part name: the start of the file.
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"big.fits.plumfetch-part", "index.txt"}));
        const std::string part = dir.read("big.fits.plumfetch-part");
        EXPECT_EQ(big.compare(0, part.size(), part), 0) << "the part file is not a start of the file";
    }
}

// Mode bits do not stop root, so the destination is made unwritable by its
// kind instead. (An index name taken by a directory is an index fetch test.)
TEST(Faults, DataFileWhoseDirectoryIsARegularFileEndsWithStatus2) {
    ScriptedServer server({{kIndex, Reply::Http(200, "sub/a.fits\n")}}, Reply::Http(200, "data\n"));
    TempDir dir;
    dir.write("sub", "kept\n");
    const ToolResult r = fetch_set(dir.path(), server, {kMagic});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("sub/a.fits.plumfetch-part: Not a directory\n"), std::string::npos) << r.err;
    // What stood in the way is left alone; the fatal end leaves the index.
    EXPECT_EQ(dir.read("sub"), "kept\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"index.txt", "sub"}));
}

struct ResetCase {
    const char* why;
    std::string sent;  // what arrives before the reset
};

TEST(Faults, ServerResettingMidBodyEndsWithStatus3AndOnlyAPartFile) {
    const std::string body = noise(60000, 2);
    const std::vector<ResetCase> cases{
        {"plain body with its length", head(length_field(body.size())) + body.substr(0, 30000)},
        {"plain body without a length", head("") + body.substr(0, 30000)},
        {"chunked body", head(kChunkedField) + chunked(body, 9000).substr(0, 30000)},
        {"within the first block", head(length_field(body.size())) + body.substr(0, 100)},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.why);
        // The bytes must have arrived before the reset, which would discard them.
        const Reply reply{{Step::Send(c.sent), Step::Drain(), Step::Reset()}};
        ScriptedServer server({{kIndex, Reply::Http(200, "a.fits\nb.fits\n")},
                               {kBase + "a.fits", reply}},
                              Reply::Http(200, "never asked for\n"));
        TempDir dir;
        const ToolResult r = fetch_set(dir.path(), server, {kMagic});
        EXPECT_EQ(r.exit_code, 3) << r.err;
        EXPECT_NE(r.err.find("network read error: "), std::string::npos) << r.err;
        // The cut file stands only under its part name; the run goes on to
        // the next, which arrives whole, and ends with 3 after it.
        EXPECT_NE(r.out.find("b.fits"), std::string::npos) << r.out;
        EXPECT_TRUE(left_only(dir, {"a.fits.plumfetch-part"}, {{"b.fits", "never asked for\n"}}));
    }
}

struct SlowCase {
    const char* why;
    std::string reply;
    std::size_t piece;  // bytes per send
    std::string file;   // what the file must hold
};

TEST(Faults, ServerSendingInSmallPiecesWithPausesGivesTheFileIntact) {
    const std::string small = noise(200, 3);
    const std::string large = noise(40000, 4);
    const std::vector<SlowCase> cases{
        {"a body one byte at a time", head(length_field(small.size())) + small, 1, small},
        {"a chunked body one byte at a time", head(kChunkedField) + chunked(small, 37), 1, small},
        // Odd pieces make the reads end anywhere, so blocks straddle chunks.
        {"a chunked body over several blocks", head(kChunkedField) + chunked(large, 3001), 997,
         large},
        {"a plain body over several blocks", head(length_field(large.size())) + large, 997, large},
    };
    for (const SlowCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server({{kIndex, Reply::Http(200, "s.fits\n")},
                               {kBase + "s.fits", dribbled(c.reply, c.piece, 1)}});
        TempDir dir;
        const ToolResult r = fetch_set(dir.path(), server, {kMagic});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(same_bytes(dir.read("s.fits"), c.file));
        EXPECT_EQ(r.err.find("not chunked"), std::string::npos) << r.err;
    }
}

struct LongHeaderCase {
    const char* why;
    std::string fields;  // before the padding line
};

// The header must fit in the first block; what runs over is taken as body,
// and a field in that overflow is not seen.
TEST(Faults, HeaderLongerThanTheFirstBlockHasItsTailWrittenAsBody) {
    const std::vector<LongHeaderCase> cases{
        {"a plain body", length_field(5)},
        {"chunked announced only past the first block", ""},
    };
    for (const LongHeaderCase& c : cases) {
        SCOPED_TRACE(c.why);
        std::string fields = c.fields + "X-Pad: " + std::string(kBlock, 'p') + "\r\n";
        if (c.fields.empty()) fields += kChunkedField;
        const std::string body = "5\r\nhello\r\n0\r\n\r\n";
        const std::string reply = head(fields) + body;
        ScriptedServer server({{kIndex, Reply::Http(200, "h.fits\n")},
                               {kBase + "h.fits", Reply::Bytes(reply)}});
        TempDir dir;
        const ToolResult r = fetch_set(dir.path(), server, {kMagic});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(dir.read("h.fits"), reply.substr(kBlock));
        EXPECT_EQ(r.err.find("TE: chunked"), std::string::npos) << r.err;
    }
}

struct HostileLine {
    std::string line;    // as it stands in the index (without its line feed)
    std::string target;  // requested below the data set's directory; "" when passed over
};

// Names that try to leave the folder, or to break the request, one per line.
// `outside` is an absolute name in the folder's parent.
std::vector<HostileLine> hostile_lines(const std::string& outside) {
    const std::string x1023(1023, 'x');
    return {
        {outside, ""},
        {"/", ""},
        {"//evil-root", ""},
        {"..", ""},
        {"../evil-up", ""},
        {"a/../../evil-a", ""},
        {"sub/..", ""},
        {"./../evil-dot", ""},
        {"ok.fits", "ok.fits"},
        {"", ""},
        // Pieces of 1023 bytes: the first makes a URL too long; the rest is a
        // line of its own, and here one that climbs.
        {x1023 + "../evil-long", ""},
        {"d/" + std::string(1100, 'y'), std::string(79, 'y')},
        // A NUL passes the whole line over: cut there, it would name another file.
        {std::string("nul\0/../../evil-nul", 19), ""},
        {std::string("\0../evil-nul2", 13), ""},
        {"cr.fits\r", "cr.fits%0D"},
        // A part that only looks like ".." is a name like any other.
        {"..\r/in", "..%0D/in"},
        {" ", "%20"},
        {"bl ank/na me.fits", "bl%20ank/na%20me.fits"},
        {"100%.fits", "100%25.fits"},
        {"%2e%2e/%2e%2e%2fevil-pct", "%252e%252e/%252e%252e%252fevil-pct"},
        {"sp\xc3\xa9" "c.fits", "sp%C3%A9c.fits"},
        {"hi\xff\x80", "hi%FF%80"},
        {"tab\there", "tab%09here"},
        {"q?x#y", "q%3Fx%23y"},
        {"last", "last"},
    };
}

// The request line must carry the target as one word of printable ASCII.
bool clean_target(const std::string& target) {
    return std::none_of(target.begin(), target.end(), [](char ch) {
        const unsigned char u = static_cast<unsigned char>(ch);
        return u <= 0x20 || u >= 0x7f;
    });
}

TEST(Faults, HostileIndexLinesStayInTheFolderAndAreSentEscaped) {
    TempDir dir;  // the folder's parent: the tool runs in dir/cwd
    dir.write("cwd/.keep", "");
    const std::vector<HostileLine> lines = hostile_lines(dir / "evil-abs.fits");
    std::string listing;
    std::vector<std::string> wanted{kIndex};
    for (const HostileLine& l : lines) {
        listing += l.line + "\n";
        if (!l.target.empty()) wanted.push_back(kBase + l.target);
    }
    ScriptedServer server({{kIndex, Reply::Http(200, listing)}}, Reply::Http(200, "x\n"));

    const ToolResult r = fetch_set(dir / "cwd", server, {kMagic});
    EXPECT_EQ(r.exit_code, 0) << r.err;

    std::vector<std::string> got;
    for (const std::string& req : server.requests()) {
        const std::string line = req.substr(0, req.find("\r\n"));
        ASSERT_EQ(line.rfind("GET ", 0), 0u) << line;
        ASSERT_GE(line.size(), 4 + 9u) << line;
        ASSERT_EQ(line.substr(line.size() - 9), " HTTP/1.1") << line;
        const std::string target = line.substr(4, line.size() - 13);
        EXPECT_TRUE(clean_target(target)) << "raw byte in the request line: " << line;
        // Nothing of the name spills into the header either.
        EXPECT_EQ(std::count(req.begin(), req.end(), '\n'), 6) << req;
        got.push_back(target);
    }
    EXPECT_EQ(got, wanted);

    // Everything the tool made is below the folder.
    for (const std::string& entry : dir.list()) {
        EXPECT_EQ(entry.rfind("cwd", 0), 0u) << "made outside the folder: " << entry;
    }
    for (const HostileLine& l : lines) {
        if (l.target.empty()) continue;
        const std::string name = l.line.substr(0, l.line.find('\0'));
        const std::string local = name.size() > 1023 ? name.substr(1023) : name;
        EXPECT_EQ(dir.read("cwd/" + local), "x\n") << l.target;
    }
}

// On a terminal, a run that ends where a rerun alone cannot help says what
// to fix, and asks for no rerun: a folder a file stands in the way of, an
// archive's address where nothing listens.
TEST(Faults, OnATerminalAnEndNoRerunMendsSaysWhatToFix) {
    ScriptedServer server({{kIndex, Reply::Http(200, "d/x.fits\n")}}, Reply::Http(200, "x\n"));
    std::string dead;
    {
        ScriptedServer gone({});
        dead = gone.address();
    }
    struct Case {
        const char* why;
        std::string archive;
        int status;
        std::string end;  // the account's last lines
    };
    const Case cases[] = {
        {"a file where a folder must be", server.address(), 2,
         "Stopped at d/x.fits.\nA folder of its name could not be made: d: a file of that name is here.\n"},
        {"nothing listens at the archive's address", dead, 3,
         "Stopped at index.txt (" + dead + ").\nNothing takes connections at the archive's address: check "
         "PLUMFETCH_ARCHIVE, or whether the archive is up.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        dir.write("d", "a file\n");
        testsupport::ToolProcess tool({kMagic}, testsupport::options_for(c.archive, dir.path()), true);
        const ToolResult r = tool.wait();
        EXPECT_EQ(r.exit_code, c.status);
        ASSERT_GE(r.out.size(), c.end.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.end.size()), c.end) << r.out;
        EXPECT_EQ(r.out.find("run the same command"), std::string::npos) << r.out;
    }
}

}  // namespace
