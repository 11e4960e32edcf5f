// The index walk as process runs against a scripted loopback server: which
// files an index makes the tool request, and what a run leaves behind.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/noise.h"
#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;
using testsupport::fetch_set;
using testsupport::noise;
using testsupport::Reply;
using testsupport::Route;
using testsupport::ScriptedServer;
using testsupport::TempDir;
using testsupport::ToolResult;
using testsupport::same_bytes;
using testsupport::targets;

constexpr char kMagic[] = "PqRsTu";
const std::string kBase = std::string("/") + kMagic + "/";
const std::string kIndex = kBase + "index.txt";


std::string url_of(const ScriptedServer& server, const std::string& escaped_name) {
    return "http://" + server.address() + kBase + escaped_name;
}

timespec mtime_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

TEST(WalkTest, DataSetDownloadsByteForByteAndASecondRunSkipsEveryFile) {
    const std::vector<std::pair<std::string, std::string>> files{
        {"a.fits", noise(300, 1)},
        {"obj/b.fits", noise(20000, 2)},   // runs past the first 16 KiB block
        {"obj/c.fits", noise(150000, 3)},  // many blocks
        {"tab/d.s", ""},
    };
    std::string listing;
    std::vector<Route> routes;
    std::vector<std::string> wanted{kIndex};
    for (const auto& [name, body] : files) {
        listing += name + "\n";
        routes.push_back({kBase + name, Reply::Http(200, body)});
        wanted.push_back(kBase + name);
    }
    routes.push_back({kIndex, Reply::Http(200, listing)});
    const std::vector<std::string> tree{"a.fits", "obj", "obj/b.fits", "obj/c.fits", "tab",
                                        "tab/d.s"};
    TempDir dir;
    {
        ScriptedServer server(routes);
        const ToolResult r = fetch_set(dir.path(), server, {kMagic});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string urls;
        for (const auto& f : files) urls += url_of(server, f.first) + "\n";
        EXPECT_EQ(r.out, urls);
        // A line end closes each of the five transfers; nothing else is said.
        EXPECT_EQ(r.err, std::string(files.size() + 1, '\n'));
        EXPECT_EQ(targets(server), wanted);
        EXPECT_EQ(dir.list(), tree);  // index.txt is gone
        for (const auto& [name, body] : files) EXPECT_TRUE(same_bytes(dir.read(name), body)) << name;
    }

    // Present files must not even be opened for writing: an old mtime that
    // survives shows it, and the server now serves other bytes for them.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const auto& f : files) {
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / f.first).c_str(), old_times, 0), 0) << f.first;
    }
    ScriptedServer again({{kIndex, Reply::Http(200, listing)}}, Reply::Http(200, "changed\n"));
    const ToolResult r = fetch_set(dir.path(), again, {kMagic});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string skips;
    for (const auto& f : files) skips += "Skipping " + f.first + "\n";
    EXPECT_EQ(r.out, skips);
    EXPECT_EQ(targets(again), std::vector<std::string>{kIndex});
    EXPECT_EQ(dir.list(), tree);
    for (const auto& [name, body] : files) {
        EXPECT_TRUE(same_bytes(dir.read(name), body)) << name;
        EXPECT_EQ(mtime_of(dir / name).tv_sec, 1000000000) << name;
    }
}

// The shipped archive address is a host name: the run looks it up once, as
// it fetches the index, and names the host as given in every request and URL.
TEST(WalkTest, ANamedArchiveIsLookedUpOnceARun) {
    ScriptedServer server({{kIndex, Reply::Http(200, "a.fits\nb.fits\n")}}, Reply::Http(200, "x\n"));
    TempDir dir;
    const std::string archive = "localhost:" + std::to_string(server.port());
    const ToolResult r =
        testsupport::run_tool({kMagic, "-v", "-v"}, testsupport::options_for(archive, dir.path()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string transfer = "Connecting...\rWaiting...   \n";
    EXPECT_EQ(r.err, "Checking \nConnecting to " + archive + " to get " + kIndex +
                         "\nResolving hostname...\r" + std::string(22, ' ') + "\r" + transfer +
                         transfer + transfer);
    EXPECT_EQ(r.out, "http://" + archive + kBase + "a.fits\nhttp://" + archive + kBase + "b.fits\n");
    EXPECT_EQ(targets(server), (std::vector<std::string>{kIndex, kBase + "a.fits", kBase + "b.fits"}));
    for (const std::string& req : server.requests()) {
        EXPECT_NE(req.find("\r\nHost: " + archive + "\r\n"), std::string::npos) << req;
    }
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.fits", "b.fits"}));
}

struct SelectionCase {
    const char* why;
    std::string index;  // "{tmp}" stands for the test's own directory
    std::vector<std::string> patterns;
    std::vector<std::string> fetched;  // request targets after the index, below the data set
    std::vector<std::string> left;     // what stays in the run's directory, sorted
};

TEST(WalkTest, IndexLinesAndPatternsDecideWhatIsFetchedAndMade) {
    const std::vector<SelectionCase> cases{
        {"a pattern is a suffix whose first occurrence must end the name; a pattern only "
         "inside a name, or in another case, selects nothing",
         "a.fits.fits\nb.fits\nc.fits.gz\nd.FITS\n", {".fits"}, {"b.fits"}, {"b.fits"}},
        {"a stem selects every name that ends in it", "1o.fits\n2f.fits\n3o.fits\n", {"o.fits"},
         {"1o.fits", "3o.fits"}, {"1o.fits", "3o.fits"}},
        {"a full name selects that one file", "1o.fits\n2f.fits\n", {"2f.fits"}, {"2f.fits"},
         {"2f.fits"}},
        {"a name that two patterns select is fetched once", "x/1o.fits\nx/2f.s\n",
         {".fits", "o.fits", ".s"}, {"x/1o.fits", "x/2f.s"}, {"x", "x/1o.fits", "x/2f.s"}},
        {"blank lines are neither fetched nor make anything", "\n\na.fits\n\n\n", {}, {"a.fits"},
         {"a.fits"}},
        {"absolute names and '..' parts name no file here: no request, no directory",
         "{tmp}/abs/top.fits\n../up.fits\nsub/../x.fits\nd/..\n..\nok/../../y.fits\n", {}, {}, {}},
        {"'..' inside a longer part is an ordinary name", "a..b/c..fits\n..x/y.fits\n", {},
         {"a..b/c..fits", "..x/y.fits"}, {"..x", "..x/y.fits", "a..b", "a..b/c..fits"}},
        {"a CR before the line feed stays in the name, so '.fits' ends no line",
         "a.fits\r\nsub/b.fits\r\n", {".fits"}, {}, {"sub"}},
        {"without patterns a CR LF line is fetched with the CR in name and URL", "a.fits\r\n", {},
         {"a.fits%0D"}, {"a.fits\r"}},
        {"a last line without a line feed is used whole", "a.fits\nsub/b.fits", {},
         {"a.fits", "sub/b.fits"}, {"a.fits", "sub", "sub/b.fits"}},
        {"unselected lines make their folders too, at every depth",
         "obj/a.fits\nflat/b.s\ndeep/er/c.s\n", {".fits"}, {"obj/a.fits"},
         {"deep", "deep/er", "flat", "obj", "obj/a.fits"}},
        {"names two and three folders deep are fetched into folders made for them",
         "n1/obj/a.fits\nn1/obj/b.fits\nn2/cal/flat/c.fits\n./n3//d/e.fits\n", {},
         {"n1/obj/a.fits", "n1/obj/b.fits", "n2/cal/flat/c.fits", "./n3//d/e.fits"},
         {"n1", "n1/obj", "n1/obj/a.fits", "n1/obj/b.fits", "n2", "n2/cal", "n2/cal/flat",
          "n2/cal/flat/c.fits", "n3", "n3/d", "n3/d/e.fits"}},
        {"a deep name with a '..' part or an absolute one still makes nothing",
         "a/b/../../../c.fits\n{tmp}/x/y/z.fits\n", {}, {}, {}},
        {"a lone '-' is an empty pattern, which selects nothing", "a.fits\nsub/b.fits\n\n", {""}, {},
         {"sub"}},
        {"the empty pattern does not stop the others", "a.fits\nb.s\n", {"", ".s"}, {"b.s"},
         {"b.s"}},
        {"an empty index: nothing more is requested", "", {}, {}, {}},
        {"a line naming a folder that is there is passed over, not skipped as present",
         "x/y.fits\nx\nsub/.\nsub/\n./x\n", {}, {"x/y.fits"}, {"sub", "x", "x/y.fits"}},
        {"a line holding a NUL is passed over whole: not fetched cut short, no folder made",
         "a\0b.fits\nsub/c\0.fits\nd.fits\n"s, {}, {"d.fits"}, {"d.fits"}},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        // The run works one level down, so that anything written above its
        // directory still shows in the listing.
        const std::string cwd = dir / "cwd";
        std::filesystem::create_directory(cwd);
        std::string index = c.index;
        if (const auto at = index.find("{tmp}"); at != std::string::npos) {
            index.replace(at, 5, dir.path());
        }
        ScriptedServer server({{kIndex, Reply::Http(200, index)}}, Reply::Http(200, "x\n"));
        std::vector<std::string> args{kMagic};
        for (const std::string& p : c.patterns) args.push_back("-" + p);
        const ToolResult r = fetch_set(cwd, server, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;

        std::vector<std::string> wanted{kIndex};
        std::string urls;
        for (const std::string& f : c.fetched) {
            wanted.push_back(kBase + f);
            urls += url_of(server, f) + "\n";
        }
        EXPECT_EQ(targets(server), wanted);
        EXPECT_EQ(r.out, urls);
        std::vector<std::string> left{"cwd"};
        for (const std::string& l : c.left) left.push_back("cwd/" + l);
        EXPECT_EQ(dir.list(), left);
    }
}

// A line that names a folder here cannot be a data file: the run says so,
// unless quiet, and goes on.
TEST(WalkTest, ALineNamingAFolderIsPassedOverWithAMessage) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "-q" : "normal");
        ScriptedServer server({{kIndex, Reply::Http(200, "obj/a.fits\nobj\nb.fits\n")}}, Reply::Http(200, "x\n"));
        TempDir dir;
        std::vector<std::string> args{kMagic};
        if (quiet) args.push_back("-q");
        const ToolResult r = fetch_set(dir.path(), server, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(targets(server), (std::vector<std::string>{kIndex, kBase + "obj/a.fits", kBase + "b.fits"}));
        const std::string said = "Names a folder, passed over: obj\n";
        EXPECT_EQ(r.err, quiet ? "" : "\n\n" + said + "\n") << r.err;
        EXPECT_EQ(r.out.find("Skipping"), std::string::npos) << r.out;
    }
}

struct EscapeCase {
    std::string why;
    std::string line;
    std::string target;  // below the data set's directory
};

TEST(WalkTest, RequestLineCarriesTheNameWithUnsafeBytesEscaped) {
    std::vector<EscapeCase> cases{
        {"a blank", "a b.fits", "a%20b.fits"},
        {"a carriage return", "c\rd.fits", "c%0Dd.fits"},
        {"a tab", "t\t.s", "t%09.s"},
        {"the first control byte", std::string("n\x01.s"), "n%01.s"},
        {"the last control byte", "u\x1f.s", "u%1F.s"},
        {"DEL", "x\x7f.s", "x%7F.s"},
        {"bytes above 0x7F", "h\x80\xff.s", "h%80%FF.s"},
        {"a UTF-8 letter", "\xc3\xa9t\xc3\xa9.s", "%C3%A9t%C3%A9.s"},
        {"letters, digits and the safe punctuation stay", "Az09._-+,;=~!$&'()*:@.s",
         "Az09._-+,;=~!$&'()*:@.s"},
        {"a slash stays", "dir/f.s", "dir/f.s"},
    };
    static const char hex[] = "0123456789ABCDEF";
    for (const char c : std::string("\"#%<>?[\\]^`{|}")) {
        const unsigned char u = static_cast<unsigned char>(c);
        cases.push_back({std::string("the listed byte ") + c, std::string("p") + c + ".s",
                         std::string("p%") + hex[u >> 4] + hex[u & 15] + ".s"});
    }
    std::string listing;
    for (const EscapeCase& c : cases) listing += c.line + "\n";
    ScriptedServer server({{kIndex, Reply::Http(200, listing)}}, Reply::Http(200, "x\n"));
    TempDir dir;
    const ToolResult r = fetch_set(dir.path(), server, {kMagic});
    EXPECT_EQ(r.exit_code, 0) << r.err;

    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), cases.size() + 1);
    std::string urls;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const EscapeCase& c = cases[i];
        SCOPED_TRACE(c.why);
        // The whole request, so that a byte that broke the request line or
        // added a header line would show.
        EXPECT_EQ(requests[i + 1], "GET " + kBase + c.target +
                                       " HTTP/1.1\r\n"
                                       "Accept-Encoding: identity\r\n"
                                       "Connection: close\r\n"
                                       "Host: " + server.address() + "\r\n"
                                       "User-Agent: Mozilla/4.0 (compatible; webhaul 1.93)\r\n"
                                       "\r\n");
        // The local name is the line itself.
        EXPECT_EQ(dir.read(c.line), "x\n");
        urls += url_of(server, c.target) + "\n";
    }
    EXPECT_EQ(r.out, urls);
}

struct StatusCase {
    const char* why;
    std::vector<std::pair<std::string, int>> files;  // name and status code, in index order
};

TEST(WalkTest, RunFailsWhenAnyFileFailsAndKeepsNoErrorPage) {
    const std::vector<StatusCase> cases{
        {"a failed file is not hidden by a later success", {{"a.fits", 404}, {"b.fits", 200}}},
        {"a failed last file", {{"a.fits", 200}, {"b.fits", 404}}},
        {"a redirect is a failure and is not followed", {{"a.fits", 301}, {"b.fits", 200}}},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.why);
        std::string listing;
        std::vector<Route> routes;
        std::vector<std::string> wanted{kIndex};
        for (const auto& [name, code] : c.files) {
            listing += name + "\n";
            // A tool that followed the redirect would ask for "elsewhere".
            const std::string location = code == 200 ? "" : "Location: " + kBase + "elsewhere\r\n";
            routes.push_back({kBase + name, Reply::Http(code, "body of " + name, location)});
            wanted.push_back(kBase + name);
        }
        routes.push_back({kIndex, Reply::Http(200, listing)});
        ScriptedServer server(routes);
        TempDir dir;
        const ToolResult r = fetch_set(dir.path(), server, {kMagic});
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_EQ(targets(server), wanted);
        for (const auto& [name, code] : c.files) {
            if (code == 200) {
                EXPECT_EQ(dir.read(name), "body of " + name);
            } else {
                EXPECT_FALSE(dir.exists(name)) << name << " keeps the error page";
                EXPECT_NE(r.err.find("Header return val \"" + std::to_string(code) + "\"\n"),
                          std::string::npos)
                    << r.err;
            }
        }
        EXPECT_FALSE(dir.exists("index.txt"));
    }
}

struct LengthCase {
    const char* why;
    std::string line;
    bool fetched;
};

TEST(WalkTest, LineWhoseUrlWouldPass1023CharactersIsPassedOver) {
    // The room a line has depends on the length of the server's address, which
    // is only known once a server listens; ephemeral ports all have one length.
    const std::size_t room = 1023 - url_of(ScriptedServer({}), "").size();

    // A name that fills the room needs path parts under the system's limit of
    // 255 bytes each, in directories made beforehand (only one level is made).
    std::string deep = "fit";
    while (deep.size() + 1 + 200 < room) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(room - deep.size() - 1, 'f');

    const std::vector<LengthCase> cases{
        {"one character over", "over/" + std::string(room - 4, 'o'), false},
        {"over only once its blanks are escaped", "esc/" + std::string(room / 3, ' '), false},
        {"exactly 1023 characters, after the lines passed over", deep, true},
    };
    std::string listing;
    for (const LengthCase& c : cases) listing += c.line + "\n";
    ScriptedServer server({{kIndex, Reply::Http(200, listing)}}, Reply::Http(200, "x\n"));
    ASSERT_EQ(url_of(server, "").size(), 1023 - room);

    TempDir dir;
    std::filesystem::create_directories(dir / deep.substr(0, deep.rfind('/')));
    const ToolResult r = fetch_set(dir.path(), server, {kMagic});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> seen = targets(server);
    std::size_t messages = 0;
    for (std::size_t at = 0; at < r.err.size();) {
        const std::size_t nl = std::min(r.err.find('\n', at), r.err.size());
        if (nl > at) ++messages;
        at = nl + 1;
    }
    EXPECT_EQ(messages, 2u) << r.err;  // one per line passed over
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.why);
        const bool requested = std::find(seen.begin(), seen.end(), kBase + c.line) != seen.end();
        EXPECT_EQ(requested, c.fetched);
        const std::string top = c.line.substr(0, c.line.find('/'));
        EXPECT_EQ(dir.exists(c.fetched ? c.line : top), c.fetched);
    }
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace

namespace {

struct NoMatchCase {
    const char* why;
    std::vector<std::string> args;  // besides the magic
    bool on_pty;
    bool said;  // the line that no index line ends in a pattern
    std::string index = "a.fits\nb.txt\n../c.fits\n";
};

// Patterns that select nothing are said where someone watches: on a
// terminal, or at -v; a plain run off a terminal prints what it always did.
TEST(WalkTest, PatternsThatSelectNothingAreSaidOnATerminalOrAtV) {
    const std::string line = "No index line ends in the patterns given (3 lines read).\n";
    const std::vector<NoMatchCase> cases{
        {"off a terminal", {"-x.fits"}, false, false},
        {"off a terminal at -v", {"-v", "-x.fits", "-y.fits"}, false, true},
        {"off a terminal at -q -v", {"-q", "-v", "-x.fits"}, false, false},
        {"on a terminal", {"-x.fits"}, true, true},
        {"on a terminal at -q", {"-q", "-x.fits"}, true, false},
        // A line a pattern ends in selects it, though it is passed over.
        {"a pattern that ends a line passed over", {"-v", "-c.fits"}, false, false},
        {"a pattern that selects a file", {"-v", "-x.fits", "-a.fits"}, false, false},
        {"no pattern", {"-v"}, false, false},
        // Nothing there to select: the patterns are not at fault.
        {"an empty index", {"-v", "-x.fits"}, false, false, ""},
    };
    for (const NoMatchCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server({{kIndex, Reply::Http(200, c.index)},
                               {kBase + "a.fits", Reply::Http(200, "a")}},
                              Reply::Http(200, "other"));
        TempDir dir;
        testsupport::ToolOptions opt = testsupport::options_for(server.address(), dir.path());
        std::vector<std::string> args = c.args;
        args.push_back(kMagic);
        testsupport::ToolProcess tool(args, opt, c.on_pty);
        const ToolResult r = tool.wait();
        EXPECT_EQ(r.exit_code, 0);
        const std::string& err = c.on_pty ? r.out : r.err;
        EXPECT_EQ(err.find(line) != std::string::npos, c.said) << err;
        if (!c.said) {
            EXPECT_EQ(err.find("No index line"), std::string::npos) << err;
        }
        // Off a terminal and without -v, the bytes a run always wrote.
        if (!c.on_pty && c.args == std::vector<std::string>{"-x.fits"}) {
            EXPECT_EQ(r.err, "\n");
        }
    }
}

}  // namespace
