// HTTPS against a TLS peer of the tests' own: certificates the run must
// refuse, answers that end without TLS close_notify, handshakes that stall
// or are reset, and a part file continued over TLS. Whatever happens, no
// data file's name holds anything but a whole file.
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/left_files.h"
#include "support/noise.h"
#include "support/run_tool.h"
#include "support/same_run.h"
#include "support/scripted_server.h"
#include "support/static_file.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using testsupport::chunked;
using testsupport::fetch_set;
using testsupport::file_size;
using testsupport::kBlock;
using testsupport::left_only;
using testsupport::noise;
using testsupport::plain_head;
using testsupport::Reply;
using testsupport::Route;
using testsupport::same_bytes;
using testsupport::ScriptedServer;
using testsupport::StaticFile;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::test_certs;
using testsupport::ToolOptions;
using testsupport::ToolProcess;
using testsupport::ToolResult;
using testsupport::Transport;
using testsupport::wait_until;

constexpr char kMagic[] = "Tls1v3";
const std::string kBase = std::string("/") + kMagic + "/";
const std::string kIndex = kBase + "index.txt";
// A bound for a hung run to reach the moment waited for, far beyond what a
// slow machine takes.
constexpr int kEventMs = 20000;

// Options that trust the test CA, and `env` besides.
ToolOptions trusting(std::vector<std::string> env = {}) {
    ToolOptions opt;
    opt.env = std::move(env);
    opt.env.push_back(testsupport::trust_test_ca());
    return opt;
}

const std::string kUnframedHead = "HTTP/1.1 200 OK\r\n\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct CertCase {
    const char* why;
    Transport transport;
    bool trusted;      // the tool trusts the test CA
    std::string host;  // as the base names it
    std::string reason;
};

struct AdviceCase {
    const char* why;
    Transport transport;
    std::string host;                 // as the base names it
    std::vector<std::string> env;     // the tool's environment besides
    std::string reason;
    std::vector<std::string> said;    // lines the account ends with
    std::vector<std::string> unsaid;  // text it must not hold
};

// On a terminal the account after a certificate failure says what can be
// done about that fault: name a CA of one's own (and, with a folder of
// them, give them their hashed names), or use a name the certificate
// carries; never the one for the other.
TEST(Tls, OnATerminalACertificateFailureGetsTheAdviceThatFitsIt) {
    const testsupport::TestCerts& certs = test_certs();
    TempDir cas;
    {
        std::ifstream in(certs.ca);
        cas.write("our-ca.pem", std::string(std::istreambuf_iterator<char>(in), {}));
    }
    const std::string trust = "SSL_CERT_FILE (a file) or SSL_CERT_DIR (a folder of them).\n";
    const std::string rehash = "SSL_CERT_DIR is set: OpenSSL finds the certificates in its folder only by their "
                               "hashed names, which \"openssl rehash " + cas.path() + "\" makes.\n";
    const std::string name = "The archive's certificate is for another name: the archive's URL must use a name "
                             "the certificate carries.\n";
    const std::string address = "The archive's certificate is not for this address: the archive's URL must use a "
                                "name or address the certificate carries.\n";
    const std::vector<AdviceCase> cases{
        {"a CA the tool does not trust", certs.good, "localhost", {}, "unable to get local issuer certificate",
         {trust}, {"rehash", "another name"}},
        {"the CA in SSL_CERT_DIR under its own name", certs.good, "localhost", {"SSL_CERT_DIR=" + cas.path()},
         "unable to get local issuer certificate", {trust, rehash}, {"another name"}},
        {"for another name", certs.other_name, "localhost", {testsupport::trust_test_ca()}, "hostname mismatch",
         {name}, {"SSL_CERT_", "CA"}},
        {"for no address", certs.other_name, "127.0.0.1", {testsupport::trust_test_ca()}, "IP address mismatch",
         {address}, {"SSL_CERT_", "CA"}},
    };
    for (const AdviceCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server(c.transport, {{kIndex, Reply::Http(200, "a.fits\n")}});
        TempDir dir;
        ToolOptions opt;
        opt.env = c.env;
        opt.archive = "https://" + c.host + ":" + std::to_string(server.port());
        opt.cwd = dir.path();
        testsupport::ToolProcess tool({kMagic}, opt, true);
        const ToolResult r = tool.wait();
        EXPECT_EQ(r.exit_code, 3);
        const std::string first = "certificate verify failed: " + c.reason + "\n";
        const std::size_t at = r.out.find(first);
        ASSERT_NE(at, std::string::npos) << r.out;
        std::string advice;
        for (const std::string& line : c.said) advice += line;
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), advice.size())), advice) << r.out;
        for (const std::string& text : c.unsaid) EXPECT_EQ(r.out.find(text, at + first.size()), std::string::npos) << r.out;
        // No rerun would mend it: none is asked for.
        EXPECT_EQ(r.out.find("run the same command", at), std::string::npos) << r.out;
    }
}

TEST(Tls, ACertificateThatCannotBeVerifiedEndsTheRunBeforeAnyRequest) {
    const testsupport::TestCerts& certs = test_certs();
    const std::vector<CertCase> cases{
        {"a CA the tool does not trust", certs.good, false, "localhost", "unable to get local issuer certificate"},
        {"self-signed", certs.self_signed, true, "localhost", "self-signed certificate"},
        {"for another name", certs.other_name, true, "localhost", "hostname mismatch"},
        {"for no address", certs.other_name, true, "127.0.0.1", "IP address mismatch"},
        {"expired", certs.expired, true, "localhost", "certificate has expired"},
    };
    for (const CertCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server(c.transport, {{kIndex, Reply::Http(200, "a.fits\n")}}, Reply::Http(200, "data\n"));
        TempDir dir;
        ToolOptions opt = c.trusted ? trusting() : ToolOptions{};
        opt.archive = "https://" + c.host + ":" + std::to_string(server.port());
        opt.cwd = dir.path();
        const ToolResult r = testsupport::run_tool({kMagic}, opt);
        EXPECT_EQ(r.exit_code, 3) << r.err;
        EXPECT_NE(r.err.find("certificate verify failed: " + c.reason + "\n"), std::string::npos) << r.err;
        // Refused at the index's connection: nothing was asked, nothing made.
        EXPECT_EQ(server.requests(), std::vector<std::string>{});
        EXPECT_EQ(dir.list(), std::vector<std::string>{});
    }
}

struct CertFileCase {
    const char* why;
    std::string value;    // SSL_CERT_FILE's
    bool tls;             // the archive is https://
    std::string message;  // the whole of standard error; "" when the run goes on
};

// OpenSSL would go on without a CA file it cannot load, and every
// certificate would then fail as unknown: the run says so at once instead,
// where TLS would read the file, and a plain run never looks at it.
TEST(Tls, AnSslCertFileThatCannotBeReadEndsTheRunBeforeAnyRequest) {
    TempDir files;
    const std::string missing = files / "missing.pem";
    const std::string cannot = "SSL_CERT_FILE: cannot use \"";
    std::vector<CertFileCase> cases{
        {"a file that is not there", missing, true, cannot + missing + "\": " + std::strerror(ENOENT) + "\n"},
        {"an empty value", "", true, cannot + "\": it names no file\n"},
        {"a folder", files.path(), true,
         cannot + files.path() + "\": it is a folder (SSL_CERT_DIR names a folder of certificates)\n"},
        {"a file that is not there, a plain archive", missing, false, ""},
    };
    // Root reads a file whatever its mode.
    if (::geteuid() != 0) {
        files.write("unreadable.pem", test_certs().ca, 0);
        cases.push_back({"a file that cannot be read", files / "unreadable.pem", true,
                         cannot + (files / "unreadable.pem") + "\": " + std::strerror(EACCES) + "\n"});
    }
    const std::vector<Route> routes{{kIndex, Reply::Http(200, "a.fits\n")}, {kBase + "a.fits", Reply::Http(200, "data\n")}};
    for (const CertFileCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server = c.tls ? ScriptedServer(test_certs().good, routes) : ScriptedServer(routes);
        TempDir dir;
        ToolOptions opt;
        opt.env = {"SSL_CERT_FILE=" + c.value};
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
        if (c.message.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(dir.list(), std::vector<std::string>{"a.fits"});
            continue;
        }
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(server.requests(), std::vector<std::string>{});
        EXPECT_EQ(dir.list(), std::vector<std::string>{});
    }
}

struct CutCase {
    const char* why;
    Reply reply;  // to the request for a.fits
    int exit_code;
    std::string message;  // on standard error; "" when the run ends well
};

TEST(Tls, AnAnswerEndedWithoutCloseNotifyIsWholeOnlyWhenItsEndIsKnown) {
    const std::string body = noise(40000, 1);
    const std::string length = plain_head(body.size());
    const std::string unknown = "incomplete body: the connection ended without TLS close_notify\n";
    const auto cut_after = [](const std::string& bytes) { return Reply{{Step::Send(bytes), Step::Cut()}}; };
    const std::vector<CutCase> cases{
        {"a length, cut past the first block", cut_after(length + body.substr(0, 30000)), 3,
         "incomplete body: 30000 of 40000 bytes\n"},
        {"a length, cut within the first block", cut_after(length + body.substr(0, 100)), 3,
         "incomplete body: 100 of 40000 bytes\n"},
        {"no length", cut_after(kUnframedHead + body.substr(0, 30000)), 3, unknown},
        {"no length, the whole body", cut_after(kUnframedHead + body), 3, unknown},
        {"chunked, before the last chunk", cut_after(kChunkedHead + chunked(body, 7000).substr(0, 30000)), 3,
         "incomplete body: chunked data ended early\n"},
        {"a length, the whole body", cut_after(length + body), 0, ""},
        {"chunked, the last chunk", cut_after(kChunkedHead + chunked(body, 7000)), 0, ""},
        {"no length, ended by close_notify", Reply::Bytes(kUnframedHead + body), 0, ""},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server(test_certs().good,
                              {{kIndex, Reply::Http(200, "a.fits\n")}, {kBase + "a.fits", c.reply}});
        TempDir dir;
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, trusting());
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.exit_code == 0) {
            EXPECT_EQ(r.err.find("incomplete"), std::string::npos) << r.err;
            EXPECT_EQ(dir.list(), std::vector<std::string>{"a.fits"});
            EXPECT_TRUE(same_bytes(dir.read("a.fits"), body));
            continue;
        }
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(left_only(dir, {"a.fits.plumfetch-part"}));
        const std::string part = dir.read("a.fits.plumfetch-part");
        EXPECT_EQ(body.compare(0, part.size(), part), 0) << "the part file is not a start of the file";
    }
}

TEST(Tls, AHandshakeThatStallsHoldsNoOtherTransfer) {
    TempDir marks;
    const std::string held = marks / "held", go_on = marks / "go-on";
    const std::vector<std::string> names{"a.fits", "b.fits", "c.fits", "d.fits"};
    std::string index;
    std::vector<Route> routes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        index += names[i] + "\n";
        routes.push_back({kBase + names[i], Reply::Http(200, noise(30000, 20 + i))});
    }
    routes.push_back({kIndex, Reply::Http(200, index)});
    // The first connection after the index's stops in its handshake, the
    // client's hello read, until the test lets it go on.
    Transport transport = test_certs().good;
    transport.before_handshake[1] = Reply{{Step::Touch(held), Step::Await(go_on)}};
    ScriptedServer server(transport, routes, Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
    TempDir dir;
    ToolOptions opt = trusting({"PLUMFETCH_CONNECTIONS=4"});
    opt.archive = server.archive();
    opt.cwd = dir.path();
    ToolProcess tool({kMagic}, opt);

    // While the handshake is held, every other file is asked for and
    // arrives whole: under its own name, or under its part name until
    // the held one's turn has passed.
    ASSERT_TRUE(wait_until([&] { return ::access(held.c_str(), F_OK) == 0; }, kEventMs));
    ASSERT_TRUE(server.wait_requests(names.size(), kEventMs)) << tool.errors_so_far();
    std::vector<std::string> asked = testsupport::targets(server, 1);
    ASSERT_EQ(asked.size(), names.size() - 1);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(std::unique(asked.begin(), asked.end()), asked.end()) << "a file asked for twice";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!std::binary_search(asked.begin(), asked.end(), kBase + names[i])) continue;
        const auto whole = [&] {
            return file_size(dir / names[i]) == 30000 || file_size(dir / (names[i] + ".plumfetch-part")) == 30000;
        };
        EXPECT_TRUE(wait_until(whole, kEventMs)) << names[i];
    }
    EXPECT_EQ(server.requests().size(), names.size()) << "asked for while held";

    marks.write("go-on", "");
    const ToolResult r = tool.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dir.list(), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(same_bytes(dir.read(names[i]), noise(30000, 20 + i))) << names[i];
    }
}

struct HandshakeEnd {
    const char* why;
    int connection;     // the one ended, 0 the index's
    Reply before;       // what the server does instead of its part of the handshake
    std::string message;
    std::vector<std::string> left;
};

TEST(Tls, AHandshakeTheServerEndsAtTheRunsOnlyConnectionEndsTheRun) {
    const std::string failed = "TLS handshake failed: ";
    const std::vector<HandshakeEnd> cases{
        {"reset, the index's", 0, Reply{{Step::Reset()}}, failed + std::strerror(ECONNRESET) + "\n", {}},
        {"reset, the first file's, one connection at a time", 1, Reply{{Step::Reset()}},
         failed + std::strerror(ECONNRESET) + "\n", {"index.txt"}},
        // No call failed: the run says what happened instead.
        {"closed", 0, Reply{{Step::Close()}}, failed + std::strerror(ENODATA) + "\n", {}},
        // What OpenSSL calls the bytes varies with its version.
        {"answered over plain HTTP", 0,
         Reply{{Step::Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"), Step::Close()}}, failed, {}},
    };
    for (const HandshakeEnd& c : cases) {
        SCOPED_TRACE(c.why);
        Transport transport = test_certs().good;
        transport.before_handshake[c.connection] = c.before;
        ScriptedServer server(transport, {{kIndex, Reply::Http(200, "a.fits\nb.fits\n")}},
                              Reply::Http(200, "never asked for\n"));
        TempDir dir;
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, trusting({"PLUMFETCH_CONNECTIONS=1"}));
        EXPECT_EQ(r.exit_code, 3) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(dir.list(), c.left);
        EXPECT_EQ(testsupport::targets(server), std::vector<std::string>(c.connection, kIndex));
    }
}

struct KeptCase {
    const char* why;
    Reply index;   // the index's answer
    Reply file;    // a.fits's
    int requests;  // a.fits asked for this many times
};

// Over TLS a connection is kept for the next request: an answer ends at its
// length or its last chunk, not at the server's close, and a kept connection
// the server has closed meanwhile costs only a request asked again.
TEST(Tls, AnAnswerEndsAtItsLengthAndAKeptConnectionClosedSinceIsLeft) {
    const std::string body = noise(40000, 40);
    const std::string index = plain_head(7) + "a.fits\n";
    const std::vector<KeptCase> cases{
        {"a length, the connection held open", Reply::Http(200, "a.fits\n"),
         Reply{{Step::Send(plain_head(body.size()) + body), Step::Stall()}}, 1},
        {"the last chunk, the connection held open", Reply::Http(200, "a.fits\n"),
         Reply{{Step::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 5000)),
                Step::Stall()}},
         1},
        // The index's connection is kept, but the server closes it unsaid:
        // a.fits is asked for on it, then again on a new one.
        {"the kept connection closed since", Reply::Bytes(index), Reply::Http(200, body), 1},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server(test_certs().good, {{kIndex, c.index}, {kBase + "a.fits", c.file}},
                              Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
        TempDir dir;
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, trusting());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(dir.list(), std::vector<std::string>{"a.fits"});
        EXPECT_TRUE(same_bytes(dir.read("a.fits"), body));
        const std::vector<std::string> asked = testsupport::targets(server);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), kBase + "a.fits"), c.requests);
    }
}

struct FramingCase {
    const char* why;
    Reply index;  // the index's answer
    Reply file;   // a.fits's
    int exit_code;
    bool whole;   // a.fits holds the body; else no a.fits
};

// Answers whose framing a kept connection cannot trust, or that carry no
// body, end at once with the bytes a connection of its own would give, and
// a connection with another answer's bytes waiting is never asked again.
// The server holds each connection open: the framing alone ends an answer.
TEST(Tls, AnswersFramedAmissGiveTheBytesOfAConnectionOfTheirOwn) {
    const std::string body = noise(40000, 41);
    const std::string index = plain_head(7) + "a.fits\n";
    const auto held = [](const std::string& bytes) { return Reply{{Step::Send(bytes), Step::Stall()}}; };
    const std::string length = std::to_string(body.size());
    // An index longer than a block, of names the pattern leaves out: its
    // last bytes are read as far as its length, and the stray answer sent
    // right behind them, in a TLS record of its own, is left waiting on the
    // connection's socket.
    std::string long_index = "a.fits\n";
    for (int i = 0; long_index.size() < 3 * kBlock; ++i) long_index += "skipped" + std::to_string(i) + ".txt\n";
    const std::vector<FramingCase> cases{
        {"another answer waits behind the index's",
         Reply{{Step::Send(plain_head(long_index.size()) + long_index), Step::Send(plain_head(5) + "wrong"),
                Step::Stall()}},
         Reply::Http(200, body), 0, true},
        {"another answer came with the index's", held(index + plain_head(5) + "wrong"), Reply::Http(200, body), 0,
         true},
        {"a length of -1: read to the close", Reply::Http(200, "a.fits\n"),
         Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + body), 0, true},
        {"two lengths: read to the close", Reply::Http(200, "a.fits\n"),
         Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nContent-Length: " +
                      std::to_string(body.size() - 5) + "\r\n\r\n" + body),
         0, true},
        {"103 Early Hints first", Reply::Http(200, "a.fits\n"),
         held("HTTP/1.1 103 Early Hints\r\nLink: </x>; rel=preload\r\n\r\n" + plain_head(body.size()) + body),
         0, true},
        {"100 Continue first, then chunks", Reply::Http(200, "a.fits\n"),
         held("HTTP/1.1 100 Continue\r\n\r\n" + kChunkedHead + chunked(body, 7000)), 0, true},
        {"204", Reply::Http(200, "a.fits\n"), held("HTTP/1.1 204 No Content\r\n\r\n"), 4, false},
        {"304", Reply::Http(200, "a.fits\n"), held("HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"), 4, false},
    };
    for (const FramingCase& c : cases) {
        for (const char* connections : {"PLUMFETCH_CONNECTIONS=1", "PLUMFETCH_CONNECTIONS=32"}) {
            SCOPED_TRACE(std::string(c.why) + ", " + connections);
            ScriptedServer server(test_certs().good, {{kIndex, c.index}, {kBase + "a.fits", c.file}},
                                  Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
            TempDir dir;
            // A run held until its silence limit would show as that message.
            const ToolResult r =
                fetch_set(dir.path(), server, {kMagic, "-.fits"}, trusting({"PLUMFETCH_STALL=20", connections}));
            EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
            EXPECT_EQ(r.err.find("no data from"), std::string::npos) << r.err;
            if (c.whole) {
                EXPECT_EQ(dir.list(), std::vector<std::string>{"a.fits"});
                EXPECT_TRUE(same_bytes(dir.read("a.fits"), body));
            } else {
                EXPECT_EQ(dir.list(), std::vector<std::string>{}) << "nothing published";
            }
        }
    }
}

TEST(Tls, APartFileLeftByAKilledRunIsContinuedWithARangeRequest) {
    const std::string stamp = "Tue, 15 Dec 2026 09:00:00 GMT";
    // Dated an hour after it was last changed: a validator to resume by.
    const StaticFile file{.body = noise(100000, 30), .last_modified = stamp, .date = "Tue, 15 Dec 2026 10:00:00 GMT"};
    const std::string& body = file.body;
    const std::string first = file.head();
    // Two blocks of the answer, then nothing: the part file holds the body
    // bytes of those two blocks.
    const std::size_t have = 2 * kBlock - first.size();
    TempDir dir;
    {
        const Reply stopped{{Step::Send(first + body.substr(0, have)), Step::Stall()}};
        ScriptedServer server(test_certs().good,
                              {{kIndex, Reply::Http(200, "a.fits\n")}, {kBase + "a.fits", stopped}});
        ToolOptions opt = trusting();
        opt.archive = server.archive();
        opt.cwd = dir.path();
        ToolProcess tool({kMagic}, opt);
        const std::string part = dir / "a.fits.plumfetch-part";
        ASSERT_TRUE(wait_until([&] { return file_size(part) == static_cast<long long>(have); }, kEventMs))
            << file_size(part);
        tool.signal(SIGKILL);
        tool.wait();
    }
    ScriptedServer server(test_certs().good, {{kIndex, Reply::Http(200, "a.fits\n")}, {kBase + "a.fits", {}, file}});
    const ToolResult r = fetch_set(dir.path(), server, {kMagic}, trusting());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string url = server.archive() + kBase + "a.fits";
    EXPECT_EQ(r.out, url + "\nResuming at byte " + std::to_string(have) + "\n");
    EXPECT_EQ(dir.list(), std::vector<std::string>{"a.fits"});
    EXPECT_TRUE(same_bytes(dir.read("a.fits"), body));
    char value[64];
    EXPECT_LT(::getxattr((dir / "a.fits").c_str(), "user.plumfetch.resume", value, sizeof value), 0)
        << "a published file keeps nothing";

    const std::vector<std::string> seen = server.requests();
    ASSERT_EQ(seen.size(), 2U);
    // Every byte but the User-Agent line, which stays as it always was. No
    // "Connection: close": over TLS the connection may carry the next one.
    EXPECT_EQ(testsupport::without_field(seen[1], "User-Agent"),
              "GET " + kBase + "a.fits HTTP/1.1\r\nAccept-Encoding: identity\r\n"
              "Host: localhost:" + std::to_string(server.port()) + "\r\n"
              "Range: bytes=" + std::to_string(have) + "-\r\nIf-Range: " + stamp + "\r\n\r\n");
}

}  // namespace
