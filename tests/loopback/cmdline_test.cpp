// The command line, run against the built tool: what is refused (with the
// exact usage text) and what reaches the archive server.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

using namespace testsupport;

namespace {

// Six ASCII letters and digits, the one form that is accepted; the refused rows vary it by a
// character too few, one too many or one of another kind.
const std::string kMagic = "Ab12Cd";

// Compared with the tool's whole stderr, so every byte counts, including the space before the
// first line feed and the two after "Usage:".
std::string usage_text(const std::string& progname) {
    std::string text = "Usage:  " + progname + " Magic [options] \n";
    for (const char* line : {
             "Options:",
             "  -.fits          downloads all .fits files",
             "  -o.fits         downloads all object files",
             "  -f.fits         downloads all flat files",
             "  -10009788o.fits downloads a specific object file",
             "  -.s             downloads all spectra tables",
             "  Use any of the file types to match downloads.",
             "  Wildcards not permitted, use the stem to pattern match.",
             "  Default is all file types.",
             "  Example: plumfetch PqRsTu -s.fits -p.fits",
             "  -h              help",
             "  -q              quiet; don't print anything",
             "  -v              verbose",
         }) {
        text += line;
        text += "\n";
    }
    return text;
}

// Carries no line feed: on a pipe the usage text follows on the same line, as in "exceeded.Usage:
// plumfetch".
const std::string kTooMany = "Maximum number of options (24) exceeded.";

// n distinct patterns, "-p1.fits" and so on.
std::vector<std::string> patterns(int n) {
    std::vector<std::string> args;
    // The leading hyphen makes it a pattern, and the "p" keeps it from being taken for -h, -q or
    // -v, which also match as longer words such as -help.
    for (int i = 1; i <= n; ++i) args.push_back("-p" + std::to_string(i) + ".fits");
    return args;
}

// Takes the first list by value so that it can be extended and returned; the order is kept, since
// several rows depend on which argument is read first.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string request_line(const std::string& magic) {
    return "GET /" + magic + "/index.txt HTTP/1.1\r\n";
}

// Each test gets a fresh server and folder, but the rows within one test share them, so requests
// add up from row to row.
class CommandLine : public ::testing::Test {
 protected:
    // Every run has a server to reach, so a command line that should be
    // refused but is not shows up as a request.
    ScriptedServer server{{{"", Reply::Http(200, "")}}};
    TempDir dir;

    // Returns a new set of options on each call, so a test can change the name or folder for one
    // run without touching the next.
    ToolOptions options() const { return testsupport::options_for(server.address(), dir.path()); }

    // Expects no request since the server started, not just in this run, so it cannot follow an
    // accepted command line within the same test.
    void expect_refused(const ToolResult& r, const std::string& expected_err) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expected_err);
        EXPECT_EQ(server.requests(), std::vector<std::string>{});
        EXPECT_EQ(dir.list(), std::vector<std::string>{});
    }
};

// The rows also pin the order of the checks: -h and the pattern count while arguments are read,
// then the magic's length, then the Checking line at level 3, and last the magic's characters.
TEST_F(CommandLine, RefusedWithUsageText) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        std::string before_usage;  // printed ahead of the usage text
    };
    // Only the last argument without a leading hyphen is judged as the magic. In the Checking line
    // each pattern loses its hyphen and gains a space after it, so "-.fits", "-", "-o.fits" gives
    // ".fits  o.fits ", the double space being the empty pattern.
    const std::vector<Case> cases = {
        {"no arguments at all", {}, ""},
        {"only options", {"-v", "-q", "-.fits"}, ""},
        {"-q does not silence the usage text", {"-q"}, ""},
        {"magic of 5 characters", {"Ab12C"}, ""},
        {"magic of 7 characters", {"Ab12Cde"}, ""},
        {"an empty argument is a magic of length 0", {kMagic, ""}, ""},
        {"hyphen inside the magic", {"A-12Cd"}, ""},
        {"underscore inside the magic", {"Ab12C_"}, ""},
        {"punctuation in the magic", {"Ab.2Cd"}, ""},
        {"a byte above ASCII in the magic", {"Ab12C\xe9"}, ""},
        {"a later bad magic replaces a good one", {kMagic, "Zz99Y"}, ""},
        {"-h with a good magic", {kMagic, "-h"}, ""},
        {"-h before the magic", {"-h", kMagic}, ""},
        {"-help acts as -h", {kMagic, "-help"}, ""},
        {"-h ends the run before a 25th pattern is read", cat({"-h"}, patterns(25)), ""},
        {"length is checked before the Checking line", {"-v", "-v", "Ab12Cde"}, ""},
        {"a bad character is refused after the Checking line",
         {"-v", "-v", "Ab-2Cd"}, "Checking \n"},
        {"the Checking line lists the patterns, the empty one too",
         {"-v", "-.fits", "-v", "-", "-o.fits", "Ab12C_"}, "Checking .fits  o.fits \n"},
        {"25 patterns", cat(patterns(25), {kMagic}), kTooMany},
        {"the 25th pattern ends the run before a later -h", cat(patterns(25), {"-h"}),
         kTooMany},
        {"25 patterns without a magic", patterns(25), kTooMany},
        {"25 empty patterns", cat(std::vector<std::string>(25, "-"), {kMagic}),
         kTooMany},
        {"25 patterns at -q", cat({"-q", kMagic}, patterns(25)), kTooMany},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        expect_refused(run_tool(c.args, options()), c.before_usage + usage_text("plumfetch"));
    }
}

TEST_F(CommandLine, UsageTextNamesTheProgramAsStarted) {
    struct Case {
        const char* why;
        std::string argv0;
    };
    const std::vector<Case> cases = {
        {"a path is shown as given", "/usr/local/bin/plumfetch"},
        {"another name", "fetch-it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ToolOptions opt = options();
        opt.argv0 = c.argv0;
        // A magic of five characters is used just to bring out the usage text, whose first line
        // holds the name.
        expect_refused(run_tool({"Ab12C"}, opt), usage_text(c.argv0));
    }
}

// Linux 5.18 and later hand a program started with no arguments at all one
// empty argument instead, so this covers both ways of having no name.
TEST_F(CommandLine, NoArgumentVectorNamesTheProgramWebhaul) {
    ToolOptions opt = options();
    // Without a name there can be no further arguments either, so the run also lacks a magic and
    // ends in the usage text.
    opt.no_argv0 = true;
    expect_refused(run_tool({}, opt), usage_text("webhaul"));
}

TEST_F(CommandLine, AcceptedLinesReachTheServer) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        std::string magic;     // the one the index is asked for
        // Starts at 1; each -v argument adds one, with nothing more shown beyond 3, and -q sets it
        // to 0. So -v -v -q ends at 0, while -q -v ends at 1.
        int level;             // verbosity the stderr text follows
        std::string checking;  // the "Checking" line at level 3
    };
    const std::vector<Case> cases = {
        {"plain magic", {kMagic}, kMagic, 1, ""},
        {"magic after options", {"-.fits", "-o.fits", kMagic}, kMagic, 1, ""},
        {"the last of two magics wins", {"Zz99Yy", kMagic}, kMagic, 1, ""},
        {"the last of two magics wins, options between", {kMagic, "-v", "Zz99Yy"}, "Zz99Yy", 2, ""},
        {"a bad magic replaced by a later good one", {"A-b", kMagic}, kMagic, 1, ""},
        {"digits only", {"012345"}, "012345", 1, ""},
        {"-q", {kMagic, "-q"}, kMagic, 0, ""},
        {"-quiet acts as -q", {"-quiet", kMagic}, kMagic, 0, ""},
        {"-v once", {"-v", kMagic}, kMagic, 2, ""},
        {"-vv is one -v", {"-vv", kMagic}, kMagic, 2, ""},
        {"-v twice", {"-v", kMagic, "-v"}, kMagic, 3, "Checking \n"},
        {"-verbose twice", {"-verbose", "-verbose", kMagic}, kMagic, 3, "Checking \n"},
        {"-v three times", {"-v", "-v", "-v", kMagic}, kMagic, 3, "Checking \n"},
        {"-q after -v -v", {"-v", "-v", "-q", kMagic}, kMagic, 0, ""},
        {"-v after -q", {"-q", "-v", kMagic}, kMagic, 1, ""},
        {"patterns listed in order, a lone - as an empty one",
         {"-v", "-v", "-.fits", "-", "-o.fits", kMagic}, kMagic, 3, "Checking .fits  o.fits \n"},
        {"24 patterns are accepted", cat({"-v", "-v", kMagic}, patterns(24)), kMagic,
         3, [] {
             // Built in a loop for the longest list allowed: "Checking p1.fits p2.fits " and so on
             // to "p24.fits ", with the space kept before the line feed.
             std::string line = "Checking ";
             for (int i = 1; i <= 24; ++i) line += "p" + std::to_string(i) + ".fits ";
             return line + "\n";
         }()},
        {"-v and -q do not count as patterns", cat(patterns(24), {"-v", "-q", kMagic}),
         kMagic, 0, ""},
    };
    // Requests recorded before the current row; the empty index names no files, so each run must
    // add exactly one.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A folder of its own for each row, so an index left behind is blamed on the run that left
        // it.
        TempDir cwd;
        ToolOptions opt = options();
        opt.cwd = cwd.path();
        const ToolResult r = run_tool(c.args, opt);

        // Level 2 adds the connection stages, level 3 the pattern list and
        // the target; the "\n" that ends a transfer shows from level 1 on.
        std::string err;
        if (c.level >= 3) {
            err += c.checking + "Connecting to " + server.address() + " to get /" + c.magic +
                   "/index.txt\n";
        }
        // The carriage return puts the second text over the first; its three trailing spaces bring
        // "Waiting..." from 10 characters to the 13 of "Connecting...", so nothing of the old text
        // stays visible.
        if (c.level >= 2) err += "Connecting...\rWaiting...   ";
        if (c.level >= 1) err += "\n";

        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(cwd.list(), std::vector<std::string>{}) << "index.txt is removed";
        const auto requests = server.requests();
        // Must stop the test on failure, because back() on an empty list is undefined.
        ASSERT_EQ(requests.size(), seen + 1);
        // Keeps the first line with its line feed; if there were none, npos + 1 wraps to 0 and the
        // comparison fails on an empty string.
        EXPECT_EQ(requests.back().substr(0, requests.back().find('\n') + 1), request_line(c.magic));
        seen = requests.size();
    }
}

}  // namespace

namespace {

// On a terminal a usage error says in a line of its own what was wrong,
// before the usage text; -h is no error.
TEST_F(CommandLine, OnATerminalAUsageErrorSaysWhatWasWrong) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        std::string line;
    };
    // The control byte stands among five good characters, so that magic has the right length and
    // fails on its content alone. The literal is split after \x1b because the hex digits "2Cd"
    // would otherwise join the escape.
    const std::vector<Case> cases = {
        {"no magic", {"-.fits"}, "No magic given: name the data set by its six letters or digits.\n"},
        {"a magic of 5 characters", {"Ab12C"}, "The magic \"Ab12C\" is not six letters or digits.\n"},
        {"a magic with a control byte", {"Ab\x1b" "2Cd"}, "The magic \"Ab\\x1B2Cd\" is not six letters or digits.\n"},
        {"25 patterns", cat({kMagic}, patterns(25)),
         kTooMany + " At most 24 patterns may be given.\n"},
        {"-h", {kMagic, "-h"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The last argument runs the tool on a terminal, where the text is expected in r.out
        // instead of r.err, so expect_refused does not fit here.
        ToolProcess tool(c.args, options(), true);
        const ToolResult r = tool.wait();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, c.line + usage_text("plumfetch"));
        EXPECT_EQ(server.requests(), std::vector<std::string>{});
    }
}

}  // namespace
