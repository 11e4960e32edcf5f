// The archive named at run time: every form of base URL PLUMFETCH_ARCHIVE
// takes (a host name or an address of either family, a path under which the
// data sets live, HTTPS), sent and printed exactly; and values of it and of
// PLUMFETCH_CONNECTIONS that cannot be used, which must end the run before
// it touches the server or the folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/noise.h"
#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using testsupport::chunked;
using testsupport::noise;
using testsupport::Reply;
using testsupport::Route;
using testsupport::same_bytes;
using testsupport::ScriptedServer;
using testsupport::TempDir;
using testsupport::ToolOptions;
using testsupport::ToolResult;
using testsupport::Transport;

constexpr char kMagic[] = "Ar6Url";

struct File {
    std::string name;
    std::string body;
    bool chunked = false;  // sent in chunked coding
};

const std::vector<File>& data_set() {
    // Bodies over several blocks, a chunked one and one in a folder: each
    // way a body reaches its file, over TLS too.
    static const std::vector<File> files{
        // More than a step of the loop reads at once: TLS holds the rest.
        {"a.fits", noise(3 << 20, 1)},
        {"obj/b.fits", noise(3000, 2)},
        {"c.s", noise(50000, 3), true},
    };
    return files;
}

std::vector<Route> routes_under(const std::string& prefix) {
    const std::string dir = prefix + "/" + kMagic + "/";
    std::string index;
    std::vector<Route> routes;
    for (const File& f : data_set()) {
        index += f.name + "\n";
        const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        routes.push_back({dir + f.name, f.chunked ? Reply::Bytes(chunked_head + chunked(f.body, 7000))
                                                  : Reply::Http(200, f.body)});
    }
    routes.push_back({dir + "index.txt", Reply::Http(200, index)});
    return routes;
}

// `text` with every "PORT" written as `port`.
std::string at_port(std::string text, unsigned port) {
    for (std::size_t at; (at = text.find("PORT")) != std::string::npos;) text.replace(at, 4, std::to_string(port));
    return text;
}

struct BaseCase {
    const char* why;
    bool tls;
    bool ipv6;
    std::string base;     // PLUMFETCH_ARCHIVE
    std::string prefix;   // the path every request target begins with
    std::string host;     // the Host line's value
    std::string printed;  // what each printed URL begins with
};

// Fetches the data set through the base and checks every byte the server
// got, every URL printed and every file.
void expect_whole_set(const BaseCase& c) {
    SCOPED_TRACE(c.why);
    Transport transport = c.tls ? testsupport::test_certs().good : Transport{};
    transport.ipv6 = c.ipv6;
    // Answers played at once, so that TLS records of several arrive together.
    ScriptedServer server(transport, routes_under(c.prefix), Reply::Http(404, "not found\n"),
                          ScriptedServer::Limit::concurrent);
    TempDir dir;
    ToolOptions opt = testsupport::options_for(at_port(c.base, server.port()), dir.path());
    opt.env.push_back(testsupport::trust_test_ca());
    const ToolResult r = testsupport::run_tool({kMagic}, opt);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    std::string urls;
    std::vector<std::string> wanted{"/" + std::string(kMagic) + "/index.txt"};
    for (const File& f : data_set()) {
        urls += at_port(c.printed, server.port()) + "/" + kMagic + "/" + f.name + "\n";
        wanted.push_back("/" + std::string(kMagic) + "/" + f.name);
    }
    EXPECT_EQ(r.out, urls);
    for (std::string& target : wanted) {
        // Over TLS a connection may carry the next request too.
        target = "GET " + c.prefix + target + " HTTP/1.1\r\nAccept-Encoding: identity\r\n" +
                 (c.tls ? "" : "Connection: close\r\n") + "Host: " + at_port(c.host, server.port()) + "\r\n\r\n";
    }
    std::vector<std::string> got;
    // The User-Agent line stays as it always was.
    for (const std::string& request : server.requests()) {
        got.push_back(testsupport::without_field(request, "User-Agent"));
    }
    // The connections are served in the order they come, which the run's
    // window decides.
    std::sort(wanted.begin(), wanted.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, wanted);

    std::vector<std::string> left{"c.s", "a.fits", "obj", "obj/b.fits"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(dir.list(), left);
    for (const File& f : data_set()) EXPECT_TRUE(same_bytes(dir.read(f.name), f.body)) << f.name;
}

TEST(ArchiveUrl, EveryFormOfBaseFetchesTheWholeSetFromUnderItsPath) {
    const std::vector<BaseCase> cases{
        {"https by name", true, false, "https://localhost:PORT", "", "localhost:PORT", "https://localhost:PORT"},
        {"https by address, under a path", true, false, "https://127.0.0.1:PORT/pub/data", "/pub/data",
         "127.0.0.1:PORT", "https://127.0.0.1:PORT/pub/data"},
        {"a path with a slash at its end", true, false, "https://localhost:PORT/pub/data/", "/pub/data",
         "localhost:PORT", "https://localhost:PORT/pub/data"},
        {"http with its scheme, under a path", false, false, "http://127.0.0.1:PORT/pub/data", "/pub/data",
         "127.0.0.1:PORT", "http://127.0.0.1:PORT/pub/data"},
        {"host:port and a path, without a scheme", false, false, "127.0.0.1:PORT/pub/data", "/pub/data",
         "127.0.0.1:PORT", "http://127.0.0.1:PORT/pub/data"},
    };
    for (const BaseCase& c : cases) expect_whole_set(c);
}

TEST(ArchiveUrl, AnIpv6AddressIsReachedAndSentInBrackets) {
    if (!testsupport::ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    const std::vector<BaseCase> cases{
        {"http", false, true, "http://[::1]:PORT/prefix", "/prefix", "[::1]:PORT", "http://[::1]:PORT/prefix"},
        {"https", true, true, "https://[::1]:PORT/pub/data", "/pub/data", "[::1]:PORT",
         "https://[::1]:PORT/pub/data"},
        {"host:port without a scheme", false, true, "[::1]:PORT", "", "[::1]:PORT", "http://[::1]:PORT"},
    };
    for (const BaseCase& c : cases) expect_whole_set(c);
}

// --- Values that cannot be used --------------------------------------------

struct BadValue {
    const char* why;
    std::string name;   // the variable
    std::string value;  // "PORT" is the server's port, "WRAP" that port plus 65536
    std::string shown;  // the value as the message shows it (PORT as above)
    std::string says;   // what the message says of why
};

// A request the test sends itself after the run: the first one the server
// serves only when the run made no connection, since it serves them in
// the order they came.
const std::string kProbe = "GET /probe HTTP/1.1\r\n\r\n";

void probe(const ScriptedServer& server) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, kProbe.data(), kProbe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kProbe.size()));
    ::close(fd);
}

// The run ends at once with status 1 and one line that names the variable,
// the value and why; it neither touches the folder nor reaches the server.
void expect_refused(const BadValue& c) {
    SCOPED_TRACE(c.why);
    ScriptedServer server({{"", Reply::Http(200, "a.fits\n")}});
    const auto value = [&](std::string text) {
        for (std::size_t at; (at = text.find("WRAP")) != std::string::npos;) {
            text.replace(at, 4, std::to_string(server.port() + 65536));
        }
        return at_port(text, server.port());
    };
    TempDir dir;
    ToolOptions opt;
    opt.cwd = dir.path();
    opt.env.push_back(c.name + "=" + value(c.value));
    // The other variable names the server, so that a run that went on would reach it.
    if (c.name != "PLUMFETCH_ARCHIVE") opt.env.push_back("PLUMFETCH_ARCHIVE=" + server.address());
    const ToolResult r = testsupport::run_tool({kMagic}, opt);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string start = c.name + ": cannot use \"" + value(c.shown) + "\": ";
    EXPECT_EQ(r.err.rfind(start, 0), 0U) << r.err;
    EXPECT_NE(r.err.find(c.says, start.size()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
    probe(server);
    ASSERT_TRUE(server.wait_requests(1));
    EXPECT_EQ(server.requests(), std::vector<std::string>{kProbe});
}

TEST(RunTimeSettings, AValueThatCannotBeUsedEndsTheRunBeforeAnythingIsFetched) {
    const std::string connections = "it must be a whole number from 1 to 64";
    const std::vector<BadValue> cases{
        {"empty", "PLUMFETCH_ARCHIVE", "", "", "it names no host"},
        {"another scheme", "PLUMFETCH_ARCHIVE", "ftp://127.0.0.1:PORT", "ftp://127.0.0.1:PORT", "http://"},
        {"a user name", "PLUMFETCH_ARCHIVE", "http://user@127.0.0.1:PORT", "http://user@127.0.0.1:PORT",
         "user name"},
        {"port 0", "PLUMFETCH_ARCHIVE", "127.0.0.1:0", "127.0.0.1:0", "port"},
        {"port 65536", "PLUMFETCH_ARCHIVE", "127.0.0.1:65536", "127.0.0.1:65536", "port"},
        // Its low 16 bits name the server: a port taken modulo 65536 would reach it.
        {"a port beyond 16 bits", "PLUMFETCH_ARCHIVE", "127.0.0.1:WRAP", "127.0.0.1:WRAP", "port"},
        {"a port in letters", "PLUMFETCH_ARCHIVE", "127.0.0.1:http", "127.0.0.1:http", "port"},
        {"an empty port", "PLUMFETCH_ARCHIVE", "https://localhost:", "https://localhost:", "port"},
        {"a space in the host", "PLUMFETCH_ARCHIVE", "local host:PORT", "local host:PORT", "host"},
        {"a space in the path", "PLUMFETCH_ARCHIVE", "http://127.0.0.1:PORT/pub data",
         "http://127.0.0.1:PORT/pub data", "path"},
        {"a control byte in the path", "PLUMFETCH_ARCHIVE", "http://127.0.0.1:PORT/pub\tdata",
         "http://127.0.0.1:PORT/pub\\x09data", "path"},
        {"an escape sequence in the host", "PLUMFETCH_ARCHIVE", "127.0.0.1\x1b[2J:PORT", "127.0.0.1\\x1B[2J:PORT",
         "host"},
        {"a query", "PLUMFETCH_ARCHIVE", "http://127.0.0.1:PORT/pub?set=1", "http://127.0.0.1:PORT/pub?set=1",
         "\"?\""},
        {"a fragment", "PLUMFETCH_ARCHIVE", "http://127.0.0.1:PORT/pub#x", "http://127.0.0.1:PORT/pub#x", "\"#\""},
        {"an unclosed [", "PLUMFETCH_ARCHIVE", "http://[::1:PORT/pub", "http://[::1:PORT/pub", "\"]\""},
        {"an IPv4 address in brackets", "PLUMFETCH_ARCHIVE", "[127.0.0.1]:PORT", "[127.0.0.1]:PORT", "IPv6"},
        {"0 connections", "PLUMFETCH_CONNECTIONS", "0", "0", connections},
        {"65 connections", "PLUMFETCH_CONNECTIONS", "65", "65", connections},
        {"-1 connections", "PLUMFETCH_CONNECTIONS", "-1", "-1", connections},
        {"a number with letters after it", "PLUMFETCH_CONNECTIONS", "1x", "1x", connections},
        {"no number", "PLUMFETCH_CONNECTIONS", "", "", connections},
        {"a blank before the number", "PLUMFETCH_CONNECTIONS", " 8", " 8", connections},
    };
    for (const BadValue& c : cases) expect_refused(c);
}

TEST(RunTimeSettings, AnArchiveTooLongForAnyUrlIsRefusedByName) {
    const std::string base = "http://127.0.0.1:PORT/" + std::string(1100, 'p');
    expect_refused({"a path too long for any URL", "PLUMFETCH_ARCHIVE", base, base, "long"});
}

TEST(RunTimeSettings, TheCommandLineIsJudgedFirst) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"Ab12"}}) {
        TempDir dir;
        ToolOptions opt;
        opt.cwd = dir.path();
        opt.env = {"PLUMFETCH_ARCHIVE=ftp://example.org", "PLUMFETCH_CONNECTIONS=0"};
        const ToolResult r = testsupport::run_tool(args, opt);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE((r.out + r.err).find("Usage:"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.err.find("PLUMFETCH_"), std::string::npos) << r.err;
    }
}

TEST(RunTimeSettings, ConnectionsFromOneToSixtyFourAreTaken) {
    std::string index;
    std::vector<Route> routes;
    std::vector<std::pair<std::string, std::string>> files;
    for (unsigned i = 0; i < 12; ++i) {
        files.emplace_back("f" + std::to_string(i) + ".fits", noise(2000 + 100 * i, 10 + i));
        index += files.back().first + "\n";
        routes.push_back({"/" + std::string(kMagic) + "/" + files.back().first,
                          Reply::Http(200, files.back().second)});
    }
    routes.push_back({"/" + std::string(kMagic) + "/index.txt", Reply::Http(200, index)});
    for (const int n : {1, 64}) {
        SCOPED_TRACE(n);
        ScriptedServer server(routes);
        TempDir dir;
        ToolOptions opt;
        opt.env.push_back("PLUMFETCH_CONNECTIONS=" + std::to_string(n));
        const ToolResult r = testsupport::fetch_set(dir.path(), server, {kMagic}, opt);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        for (const auto& [name, body] : files) EXPECT_TRUE(same_bytes(dir.read(name), body)) << name;
        EXPECT_EQ(dir.list().size(), files.size());
        EXPECT_LE(server.most_connections(), n);
        EXPECT_GE(server.most_connections(), 1);
    }
}

}  // namespace
