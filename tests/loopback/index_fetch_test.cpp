// The index transfer, run against the built tool and a server that plays
// exact bytes: the request it sends, how it judges the response, and how it
// ends when the network or the local file fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

using namespace testsupport;

namespace {

const std::string kMagic = "Ab12Cd";
const std::string kIndexPath = "/" + kMagic + "/index.txt";

std::string expected_request(const std::string& host_line) {
    return "GET " + kIndexPath + " HTTP/1.1\r\n"
           "Accept-Encoding: identity\r\n"
           "Connection: close\r\n"
           "Host: " + host_line + "\r\n"
           "User-Agent: Mozilla/4.0 (compatible; webhaul 1.93)\r\n"
           "\r\n";
}

// The given text padded with 'x' to exactly n bytes.
std::string padded(std::string text, size_t n) {
    text.resize(n, 'x');
    return text;
}

ToolOptions options(const std::string& archive, const TempDir& cwd) {
    return testsupport::options_for(archive, cwd.path());
}

class IndexFetch : public ::testing::Test {
 protected:
    TempDir dir;
};

TEST_F(IndexFetch, RequestNamesThePortWhenItIsNot80) {
    ScriptedServer server({{kIndexPath, Reply::Http(200, "")}});
    const ToolResult r = run_tool({kMagic}, options(server.address(), dir));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(server.requests(), std::vector<std::string>{expected_request(server.address())});
}

// Port 80 needs a privileged bind; the test runs where that is allowed (as
// root) and skips elsewhere or when the port is taken.
TEST_F(IndexFetch, RequestLeavesOutPort80) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(80);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 4) != 0) {
        const int e = errno;
        close(lfd);
        GTEST_SKIP() << "cannot listen on 127.0.0.1:80: " << std::strerror(e);
    }
    struct Case {
        const char* why;
        std::string archive;
    };
    const std::vector<Case> cases = {
        {"no port in the archive address", "127.0.0.1"},
        {"port 80 named in the archive address", "127.0.0.1:80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir cwd;
        ToolProcess tool({kMagic}, options(c.archive, cwd));
        // Serve one request here; the tool waits for the reply, so this
        // cannot deadlock with it.
        pollfd pfd{lfd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "the tool did not connect to port 80";
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd rfd{fd, POLLIN, 0};
            if (poll(&rfd, 1, 10000) != 1) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(send(fd, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
        close(fd);
        const ToolResult r = tool.wait();
        EXPECT_EQ(request, expected_request("127.0.0.1"));
        EXPECT_EQ(r.exit_code, 0);
    }
    close(lfd);
}

// Responses that end the run normally: "index.txt" is removed whatever the
// status, and nothing else is asked for.
TEST_F(IndexFetch, ResponseDecidesTheStatus) {
    // Where the index transfer succeeds with a body, the run goes on to walk
    // the index; a pattern that no body line ends in keeps the walk from
    // fetching anything.
    const std::string no_walk = "-.fits";
    const std::string kLastChunk = "0\r\n\r\n";
    struct Case {
        const char* why;
        std::vector<std::string> args;
        Reply reply;
        int status;
        std::string err;
        std::vector<std::string> left = {};  // what the run leaves in its directory
    };
    const std::vector<Case> cases = {
        {"200 with an empty index", {}, Reply::Http(200, ""), 0, "\n"},
        {"200 at -q prints nothing", {"-q"}, Reply::Http(200, ""), 0, ""},
        {"404: status complaint, then the end of the transfer", {}, Reply::Http(404, "no such data set\n"),
         4, "Header return val \"404\"\n\n"},
        {"404 at -q: the complaint is a level-1 message", {"-q"}, Reply::Http(404, "no such data set\n"),
         4, ""},
        {"a redirect is not followed", {},
         Reply::Http(301, "moved\n", "Location: http://127.0.0.1:1/elsewhere/index.txt\r\n"), 4,
         "Header return val \"301\"\nLocation: http://127.0.0.1:1/elsewhere/index.txt\n\n"},
        {"a redirect's Location has its control bytes spelled out", {},
         Reply::Http(302, "moved\n", "Location: /x\x1b[2J\xc2\x9b\r\n"), 4,
         "Header return val \"302\"\nLocation: /x\\x1B[2J\\xC2\\x9B\n\n"},
        // Cut before the character the 257th byte is part of.
        {"a long Location is cut", {},
         Reply::Http(303, "moved\n", "Location: " + std::string(255, 'a') + "\xc3\xa9z\r\n"), 4,
         "Header return val \"303\"\nLocation: " + std::string(255, 'a') + "...\n\n"},
        {"307 says where", {}, Reply::Http(307, "", "Location: /b\r\n"), 4, "Header return val \"307\"\nLocation: /b\n\n"},
        {"308 says where", {}, Reply::Http(308, "", "Location: /b\r\n"), 4, "Header return val \"308\"\nLocation: /b\n\n"},
        {"a redirect without a Location", {}, Reply::Http(302, ""), 4, "Header return val \"302\"\n\n"},
        {"a Location beside no redirect is not shown", {}, Reply::Http(404, "", "Location: /b\r\n"), 4,
         "Header return val \"404\"\n\n"},
        {"at -q neither line", {"-q"}, Reply::Http(301, "", "Location: /b\r\n"), 4, ""},
        {"only the three characters after the first blank count", {},
         Reply::Bytes("HTTP/1.1 2000 OK\r\n\r\n"), 0, "\n"},
        {"no status line", {no_walk}, Reply::Bytes("just some text\n"), 0, "No header.\n\n"},
        {"no status line at -q still says so", {no_walk, "-q"}, Reply::Bytes("just some text\n"), 0,
         "No header.\n"},
        {"\"HTTP/\" must match exactly, case included", {no_walk},
         Reply::Bytes("http/1.1 404 Not Found\r\n\r\n"), 0, "No header.\n\n",
         {"http"}},  // the walk creates the directory that an index line names
        // Where the header ends shows in whether a Transfer-Encoding line
        // after the first empty line is taken as a header field. Each
        // response ends with a last chunk, so that it is complete whichever
        // way it is read.
        {"the TE line of a CRLF header is seen", {no_walk},
         Reply::Bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + kLastChunk), 0,
         "server is using TE: chunked\n\n"},
        {"a bare \"\\n\\n\" ends the header", {no_walk},
         Reply::Bytes("HTTP/1.1 200 OK\n\nTransfer-Encoding: chunked\r\n\r\n" + kLastChunk), 0, "\n"},
        {"an earlier \"\\r\\n\\r\\n\" wins over a later \"\\n\\n\"", {no_walk},
         Reply::Bytes("HTTP/1.1 200 OK\r\n\r\nTransfer-Encoding: chunked\n\n" + kLastChunk), 0, "\n"},
        {"CRLF after a bare LF line does not end the header", {no_walk},
         Reply::Bytes("HTTP/1.1 200 OK\n\r\nTransfer-Encoding: chunked\r\n\r\n" + kLastChunk), 0,
         "server is using TE: chunked\n\n"},
        {"404 with a bare \"\\n\\n\" header", {}, Reply::Bytes("HTTP/1.1 404 Not Found\n\nno\n"), 4,
         "Header return val \"404\"\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server({{kIndexPath, c.reply}});
        TempDir cwd;
        std::vector<std::string> args = c.args;
        args.push_back(kMagic);
        const ToolResult r = run_tool(args, options(server.address(), cwd));
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(cwd.list(), c.left) << "index.txt is removed";
        EXPECT_EQ(server.requests(), std::vector<std::string>{expected_request(server.address())});
    }
}

// A failed later read ends the run at once and leaves "index.txt" as written
// so far, which shows exactly what the tool took as body.
TEST_F(IndexFetch, LaterReadFailureLeavesTheBodyWritten) {
    const std::string crlf_head = "HTTP/1.1 200 OK\r\nServer: scripted\r\n\r\n";
    const std::string lf_head = "HTTP/1.1 200 OK\nServer: scripted\n\n";
    const std::string long_head = padded("HTTP/1.1 200 OK\r\nX-Filler: ", kBlock);
    struct Case {
        const char* why;
        std::string sent;  // what the server sends before the reset
        std::string body;
    };
    const std::vector<Case> cases = {
        {"CRLF header", padded(crlf_head + "line one\n", kBlock),
         padded(crlf_head + "line one\n", kBlock).substr(crlf_head.size())},
        {"bare LF header", padded(lf_head + "line one\n", kBlock),
         padded(lf_head + "line one\n", kBlock).substr(lf_head.size())},
        {"a header that fills the first block drops it; the rest is body",
         long_head + padded("\r\n\r\nsecond block\n", kBlock), padded("\r\n\r\nsecond block\n", kBlock)},
        {"bytes of a block the failure cut short are dropped",
         padded(crlf_head + "line one\n", kBlock) + padded("second\n", kBlock) + std::string(5000, 'x'),
         padded(crlf_head + "line one\n", kBlock).substr(crlf_head.size()) + padded("second\n", kBlock)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The reset would discard whatever the tool has not yet acknowledged.
        ScriptedServer server({{kIndexPath, Reply{{Step::Send(c.sent), Step::Drain(), Step::Reset()}}}});
        TempDir cwd;
        const ToolResult r = run_tool({kMagic}, options(server.address(), cwd));
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("network read error: ") + std::strerror(ECONNRESET) + "\n");
        EXPECT_EQ(cwd.list(), std::vector<std::string>{"index.txt"});
        EXPECT_TRUE(cwd.read("index.txt") == c.body)
            << "index.txt holds " << cwd.read("index.txt").size() << " bytes, expected " << c.body.size();
    }
}

TEST_F(IndexFetch, ConnectionEndedBeforeAnyByte) {
    struct Case {
        const char* why;
        Step end;
        std::string err_prefix;  // the error text after an orderly close is the tool's choice
        bool exact;
    };
    const std::vector<Case> cases = {
        {"orderly close", Step::Close(), "network read error: ", false},
        {"reset", Step::Reset(), std::string("network read error: ") + std::strerror(ECONNRESET) + "\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server({{kIndexPath, Reply{{c.end}}}});
        TempDir cwd;
        const ToolResult r = run_tool({"-q", kMagic}, options(server.address(), cwd));
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.out, "");
        if (c.exact) {
            EXPECT_EQ(r.err, c.err_prefix);
        } else {
            EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
        EXPECT_EQ(cwd.list(), std::vector<std::string>{"index.txt"}) << "a fatal end leaves the index";
        EXPECT_EQ(cwd.read("index.txt"), "");
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(IndexFetch, ConnectionRefused) {
    // A port bound but not listening refuses connections, and stays held
    // for the whole run: nothing else may bind it or take it as its own
    // end of a connection.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    const ToolResult r =
        run_tool({kMagic}, options("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), dir));
    close(fd);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("connect failed: ") + std::strerror(ECONNREFUSED) + "\n");
    EXPECT_EQ(dir.list(), std::vector<std::string>{}) << "the file is created only after connecting";
}

// The tool runs with no network at all, so the lookup fails at once and
// asks no resolver.
TEST_F(IndexFetch, ArchiveNameThatCannotBeFound) {
    if (!offline_allowed()) GTEST_SKIP() << "no network namespace of its own for the tool";
    ToolOptions opt = options("nosuch.invalid:80", dir);
    opt.offline = true;
    const ToolResult r = run_tool({kMagic}, opt);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "I can't locate host \"nosuch.invalid\".\n");
    EXPECT_EQ(dir.list(), std::vector<std::string>{}) << "nothing is created before the lookup";
}

// Off a terminal a failed index prints what it always did; on one, the
// account says what to check.
TEST_F(IndexFetch, OnATerminalAnIndexAnsweredOtherThan200SaysWhatToCheck) {
    ScriptedServer server({{kIndexPath, Reply::Http(404, "no such data set\n")}});
    const ToolResult off = run_tool({kMagic}, options(server.address(), dir));
    EXPECT_EQ(off.exit_code, 4);
    EXPECT_EQ(off.err, "Header return val \"404\"\n\n");
    ToolProcess tool({kMagic}, options(server.address(), dir), true);
    const ToolResult on = tool.wait();
    EXPECT_EQ(on.exit_code, 4);
    const std::string advice = "The index http://" + server.address() + kIndexPath +
                               " was answered \"404\": check the magic and PLUMFETCH_ARCHIVE.\n";
    EXPECT_NE(on.out.find(advice), std::string::npos) << on.out;
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

// The built-in archive of a build made to run at a site: when its name
// cannot be found, the account on a terminal says what names another.
TEST_F(IndexFetch, OnATerminalABuiltInArchiveNotFoundPointsAtPlumfetchArchive) {
    if (!offline_allowed()) GTEST_SKIP() << "no network namespace of its own for the tool";
    const std::string built_in = PLUMFETCH_TEST_BUILT_IN;
    if (built_in.find("://") != std::string::npos || built_in.empty() || std::isdigit(built_in[0]) != 0 ||
        built_in[0] == '[') {
        GTEST_SKIP() << "the built-in archive is not a host name: " << built_in;
    }
    ToolOptions opt = options("", dir);
    opt.offline = true;
    ToolProcess tool({kMagic}, opt, true);
    const ToolResult r = tool.wait();
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.out.find("PLUMFETCH_ARCHIVE names the archive to fetch from.\n"), std::string::npos) << r.out;
}

TEST_F(IndexFetch, IndexFileCannotBeCreated) {
    // A directory in the way fails the open for root too, where a read-only
    // directory would not.
    dir.write("index.txt/keep", "kept\n");
    ScriptedServer server({{kIndexPath, Reply::Http(200, "")}});
    const ToolResult r = run_tool({kMagic}, options(server.address(), dir));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("index.txt: ") + std::strerror(EISDIR) + "\n");
    // What stood in the way is left alone.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"index.txt", "index.txt/keep"}));
    EXPECT_EQ(dir.read("index.txt/keep"), "kept\n");
    // The request goes out before the file is opened; the tool may have
    // ended before the server has taken it in.
    EXPECT_TRUE(server.wait_requests(1));
    EXPECT_EQ(server.requests(), std::vector<std::string>{expected_request(server.address())});
}

}  // namespace
