// PLUMFETCH_REPORT: a JSON line for each index line handled and one for the
// run, written as the run goes, with nothing else of the output changed.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/noise.h"
#include "support/part_value.h"
#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/static_file.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using testsupport::fetch_set;
using testsupport::Reply;
using testsupport::ScriptedServer;
using testsupport::StaticFile;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::ToolOptions;
using testsupport::ToolProcess;
using testsupport::ToolResult;
using testsupport::wait_until;

const std::string kMagic = "RpRt01";
const std::string kBase = "/" + kMagic + "/";
const std::string kStamp = "Mon, 01 Jan 2024 00:00:00 GMT";
const std::string kDate = "Tue, 02 Jan 2024 00:00:00 GMT";
const std::string kDated = "Last-Modified: " + kStamp + "\r\nDate: " + kDate + "\r\n";
constexpr int kEventMs = 20000;

// Every line of the report parsed; a line that is not JSON fails the test.
std::vector<json> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
        lines.push_back(std::move(j));
    }
    return lines;
}

struct Folder {
    TempDir dir;
    std::string resumed = testsupport::noise(50000, 3);
    Folder() {
        dir.write("p.fits", "present\n");
        dir.write("r.fits.plumfetch-part", resumed.substr(0, 20000));
        testsupport::keep_value(dir / "r.fits.plumfetch-part", "50000 Mon, 01 Jan 2024 00:00:00 GMT");
    }
};

TEST(Report, TellsWhatBecameOfEachLineAndOfTheRunWithTheOutputUnchanged) {
    const std::string a = "fetched whole\n";
    const std::string index = "a.fits\np.fits\ngone.fits\n../up.fits\nr.fits\n\nunselected.txt\n";
    auto routes = [&](const std::string& body) {
        return std::vector<testsupport::Route>{
            {kBase + "index.txt", Reply::Http(200, index)},
            {kBase + "a.fits", Reply::Http(200, a)},
            {kBase + "r.fits", {}, StaticFile{.body = body, .last_modified = kStamp, .date = kDate}},
        };
    };
    Folder with, without, alone;
    TempDir out;
    ScriptedServer server(routes(with.resumed)), plain(routes(without.resumed)), one(routes(alone.resumed));
    ToolOptions opt;
    opt.env.push_back("PLUMFETCH_REPORT=" + out / "report.jsonl");
    const ToolResult r = fetch_set(with.dir.path(), server, {kMagic, "-.fits"}, opt);
    const ToolResult reference = fetch_set(without.dir.path(), plain, {kMagic, "-.fits"});
    // The same run one connection at a time, for its report.
    ToolOptions one_opt;
    one_opt.env = {"PLUMFETCH_REPORT=" + out / "one.jsonl", "PLUMFETCH_CONNECTIONS=1"};
    EXPECT_EQ(fetch_set(alone.dir.path(), one, {kMagic, "-.fits"}, one_opt).exit_code, 4);
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_EQ(reference.exit_code, 4);
    // Nothing else changes: what each run printed, but for the port.
    const auto same_port = [&](std::string text) {
        for (std::size_t at; (at = text.find(plain.address())) != std::string::npos;) {
            text.replace(at, plain.address().size(), server.address());
        }
        return text;
    };
    EXPECT_EQ(r.out, same_port(reference.out));
    EXPECT_EQ(r.err, reference.err);

    const std::vector<json> lines = lines_of(out / "report.jsonl");
    ASSERT_EQ(lines.size(), 6u);
    const std::string url = "http://" + server.address() + kBase;
    struct Want {
        const char* name;
        const char* result;
        json status, bytes, size;
    };
    const std::vector<Want> want{
        {"a.fits", "fetched", "200", a.size(), a.size()},
        {"p.fits", "present", nullptr, 0, 8},
        {"gone.fits", "not ok", "404", nullptr, nullptr},
        {"../up.fits", "passed over", nullptr, 0, nullptr},
        {"r.fits", "resumed", "206", 30000, 50000},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        const json& l = lines[i];
        SCOPED_TRACE(l.dump());
        EXPECT_EQ(l["kind"], "file");
        EXPECT_EQ(l["name"], want[i].name);
        EXPECT_EQ(l["result"], want[i].result);
        EXPECT_EQ(l["status"], want[i].status);
        if (!want[i].bytes.is_null()) {
            EXPECT_EQ(l["bytes"], want[i].bytes);
        }
        EXPECT_EQ(l["size"], want[i].size);
        EXPECT_EQ(l["message"], nullptr);
        // Only a file not fetched says whether a rerun may get it: no 404.
        EXPECT_EQ(l["rerun"], std::string(want[i].result) == "not ok" ? json(false) : json(nullptr));
        if (std::string(want[i].result) == "passed over") {
            EXPECT_EQ(l["url"], nullptr);
        } else {
            EXPECT_EQ(l["url"], url + want[i].name);
        }
        const bool transfer = l["status"] != nullptr;
        EXPECT_EQ(l["seconds"].is_number(), transfer);
        // Within the run: from the file's first connection to its end.
        if (transfer) {
            EXPECT_GE(l["seconds"].get<double>(), 0.0);
            EXPECT_LE(l["seconds"].get<double>(), lines.back()["seconds"].get<double>());
        }
    }
    const json& run = lines.back();
    SCOPED_TRACE(run.dump());
    EXPECT_EQ(run["kind"], "run");
    EXPECT_EQ(run["status"], 4);
    EXPECT_EQ(run["signal"], nullptr);
    EXPECT_EQ(run["index_url"], url + "index.txt");
    EXPECT_EQ(run["index_status"], "200");
    EXPECT_EQ(run["fetched"], 1);
    EXPECT_EQ(run["resumed"], 1);
    EXPECT_EQ(run["present"], 1);
    EXPECT_EQ(run["not_ok"], 1);
    EXPECT_EQ(run["failed"], 0);
    EXPECT_EQ(run["rerun"], false);
    EXPECT_EQ(run["passed_over"], 1);
    EXPECT_EQ(run["bytes"], a.size() + 30000);
    EXPECT_TRUE(run["seconds"].is_number());

    // One connection at a time reports the same, but for times and ports.
    const auto comparable = [](std::vector<json> report, const std::string& address) {
        for (json& l : report) {
            l.erase("seconds");
            for (const char* key : {"url", "index_url"}) {
                if (!l.contains(key) || !l[key].is_string()) continue;
                std::string u = l[key];
                u.replace(u.find(address), address.size(), "ADDRESS");
                l[key] = u;
            }
        }
        return report;
    };
    EXPECT_EQ(comparable(lines_of(out / "one.jsonl"), one.address()), comparable(lines, server.address()));
}

// A file that fails on its own has its line, and the run goes on to the
// next; at one connection and at the built-in number alike.
TEST(Report, AFileThatFailsHasItsLineAndARerunIsAskedFor) {
    for (const char* connections : {"1", ""}) {
        SCOPED_TRACE(*connections != '\0' ? "one connection" : "the built-in connections");
        const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'c');
        ScriptedServer server({{kBase + "index.txt", Reply::Http(200, "a.fits\ncut.fits\nbusy.fits\nlater.fits\n")},
                               {kBase + "a.fits", Reply::Http(200, "a\n")},
                               {kBase + "busy.fits", Reply::Http(503, "busy\n")},
                               {kBase + "cut.fits", Reply{{Step::Send(cut), Step::Close()}}}},
                              Reply::Http(200, "later\n"));
        TempDir dir, out;
        ToolOptions opt;
        opt.env.push_back("PLUMFETCH_REPORT=" + out / "report.jsonl");
        if (*connections != '\0') opt.env.push_back(std::string("PLUMFETCH_CONNECTIONS=") + connections);
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(dir.read("later.fits"), "later\n");
        const std::vector<json> lines = lines_of(out / "report.jsonl");
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0]["result"], "fetched");
        EXPECT_EQ(lines[1]["name"], "cut.fits");
        EXPECT_EQ(lines[1]["result"], "failed");
        EXPECT_EQ(lines[1]["message"], "incomplete body: 5000 of 100000 bytes");
        EXPECT_EQ(lines[1]["rerun"], true);
        // What its answer brought before the cut, which its part file keeps.
        EXPECT_EQ(lines[1]["status"], "200");
        EXPECT_EQ(lines[1]["bytes"], 5000);
        EXPECT_EQ(lines[2]["result"], "not ok");
        EXPECT_EQ(lines[2]["status"], "503");
        EXPECT_EQ(lines[2]["rerun"], true);
        EXPECT_EQ(lines[3]["result"], "fetched");
        EXPECT_EQ(lines[4]["kind"], "run");
        // A failed file outweighs one answered otherwise.
        EXPECT_EQ(lines[4]["status"], 3);
        EXPECT_EQ(lines[4]["message"], nullptr);
        EXPECT_EQ(lines[4]["fetched"], 2);
        EXPECT_EQ(lines[4]["failed"], 1);
        EXPECT_EQ(lines[4]["not_ok"], 1);
        EXPECT_EQ(lines[4]["rerun"], true);
    }
}

// Files that fail one after another, none answered between, are taken for
// an archive that fails as a whole: the run ends at the last of them rather
// than ask for every file. One answered between begins the count again.
TEST(Report, FilesFailingOneAfterAnotherEndTheRun) {
    const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut";
    struct Case {
        const char* why;
        std::string index;  // "x" a file cut, "o" one whole, in index order
        int failed_lines;   // failed lines in the report
        bool ended_early;   // the run ended at the last of them
    };
    const Case cases[] = {
        {"every file cut", std::string(30, 'x'), 8, true},
        {"seven cut, one whole, seven cut, then whole ones", "xxxxxxxoxxxxxxxooo", 14, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string index;
        std::vector<testsupport::Route> routes;
        for (std::size_t i = 0; i < c.index.size(); ++i) {
            const std::string name = std::to_string(i) + ".fits";
            index += name + "\n";
            if (c.index[i] == 'x') routes.push_back({kBase + name, Reply{{Step::Send(cut), Step::Close()}}});
        }
        routes.push_back({kBase + "index.txt", Reply::Http(200, index)});
        for (const char* connections : {"1", ""}) {
            SCOPED_TRACE(*connections != '\0' ? "one connection" : "the built-in connections");
            ScriptedServer server(routes, Reply::Http(200, "whole\n"));
            TempDir dir, out;
            ToolOptions opt;
            opt.env.push_back("PLUMFETCH_REPORT=" + out / "report.jsonl");
            if (*connections != '\0') opt.env.push_back(std::string("PLUMFETCH_CONNECTIONS=") + connections);
            const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
            EXPECT_EQ(r.exit_code, 3) << r.err;
            const std::vector<json> lines = lines_of(out / "report.jsonl");
            ASSERT_FALSE(lines.empty());
            int failed = 0;
            for (const json& l : lines) failed += l["result"] == "failed" ? 1 : 0;
            EXPECT_EQ(failed, c.failed_lines);
            const json& run = lines.back();
            EXPECT_EQ(run["kind"], "run");
            EXPECT_EQ(run["failed"], c.failed_lines);
            EXPECT_EQ(run["rerun"], true);
            // Ended early: at the file it stopped at, with its message; else
            // every file had its line.
            EXPECT_EQ(run["message"], c.ended_early ? json("incomplete body: 3 of 100 bytes") : json(nullptr));
            EXPECT_EQ(lines.size(), c.ended_early ? 9u : c.index.size() + 1);
            if (*connections == '1') {
                // One at a time, nothing is asked past the file it stopped at.
                EXPECT_EQ(server.requests().size(), 1 + (c.ended_early ? 8 : c.index.size()));
            }
        }
    }
}

// The line of the file a fatal end stopped at says what its transfer got:
// the status that answered, the bytes of its answer (not those its part
// file held before), and the message the run printed.
TEST(Report, AFatalEndsLineCarriesTheStatusBytesAndMessageOfItsTransfer) {
    const std::string resumed = testsupport::noise(50000, 4);
    const std::string too_long = std::string(300, 'n') + ".fits";
    struct Case {
        const char* why;
        std::string name;                            // the index line the run stops at
        Reply reply;                                 // its answer
        std::function<void(const TempDir&)> before;  // what the folder holds first
        int exit_code;
        std::string message;                         // as printed, without the line feed
        json status, bytes;
    };
    const std::vector<Case> cases{
        {"a resumed body cut short", "r.fits",
         Reply{{Step::Send("HTTP/1.1 206 Partial Content\r\nContent-Length: 30000\r\n"
                           "Content-Range: bytes 20000-49999/50000\r\n" + kDated + "\r\n" +
                           resumed.substr(20000, 10000)),
                Step::Close()}},
         [&](const TempDir& dir) {
             dir.write("r.fits.plumfetch-part", resumed.substr(0, 20000));
             testsupport::keep_value(dir / "r.fits.plumfetch-part", "50000 Mon, 01 Jan 2024 00:00:00 GMT");
         },
         3, "incomplete body: 30000 of 50000 bytes", "206", 10000},
        {"a name too long for the file system, fetched whole", too_long, Reply::Http(200, "whole\n"), nullptr, 2,
         too_long + ": File name too long", "200", 6},
        {"a part file that cannot be made: no answer read", "d/x.fits", Reply::Http(200, "unused\n"),
         [](const TempDir& dir) { dir.write("d", "a file\n"); }, 2, "d/x.fits.plumfetch-part: Not a directory",
         nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The first line: asked once, at its turn, whatever the connections.
        ScriptedServer server({{kBase + "index.txt", Reply::Http(200, c.name + "\nlater.fits\n")},
                               {kBase + c.name, c.reply}},
                              Reply::Http(200, "later\n"));
        TempDir dir, out;
        if (c.before) c.before(dir);
        ToolOptions opt;
        opt.env.push_back("PLUMFETCH_REPORT=" + out / "report.jsonl");
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
        // A file's own failure lets the run go on to the next file; a local
        // one ends it there.
        const bool goes_on = c.exit_code == 3;
        const std::vector<json> lines = lines_of(out / "report.jsonl");
        ASSERT_EQ(lines.size(), goes_on ? 3u : 2u);
        const json& failed = lines[0];
        SCOPED_TRACE(failed.dump());
        EXPECT_EQ(failed["name"], c.name);
        EXPECT_EQ(failed["url"], "http://" + server.address() + kBase + c.name);
        EXPECT_EQ(failed["result"], "failed");
        EXPECT_EQ(failed["message"], c.message);
        EXPECT_EQ(failed["status"], c.status);
        EXPECT_EQ(failed["bytes"], c.bytes);
        EXPECT_EQ(failed["size"], nullptr);
        EXPECT_TRUE(failed["seconds"].is_number());
        EXPECT_EQ(failed["rerun"], goes_on);
        const json& run = lines.back();
        EXPECT_EQ(run["kind"], "run");
        EXPECT_EQ(run["status"], c.exit_code);
        EXPECT_EQ(run["message"], goes_on ? json(nullptr) : json(c.message));
        EXPECT_EQ(run["rerun"], goes_on);
    }
}

// A run that is ended half-way: its report so far parses line by line; a
// signal the tool catches adds the run's line.
TEST(Report, AnEndedRunsReportParsesLineByLine) {
    for (const int sig : {SIGKILL, SIGINT}) {
        SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGINT");
        ScriptedServer server(
            {{kBase + "index.txt", Reply::Http(200, "a.fits\nb.fits\n")},
             {kBase + "a.fits", Reply::Http(200, "a\n")},
             {kBase + "b.fits", Reply{{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nbb"), Step::Stall()}}}},
            Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
        TempDir dir, out;
        ToolOptions opt = testsupport::options_for(server.address(), dir.path());
        opt.env.push_back("PLUMFETCH_REPORT=" + out / "report.jsonl");
        ToolProcess tool({kMagic}, opt);
        ASSERT_TRUE(wait_until([&] { return lines_of(out / "report.jsonl").size() == 1; }, kEventMs));
        tool.signal(sig);
        tool.wait();
        const std::vector<json> lines = lines_of(out / "report.jsonl");
        ASSERT_EQ(lines.size(), sig == SIGKILL ? 1u : 2u);
        EXPECT_EQ(lines[0]["name"], "a.fits");
        if (sig == SIGINT) {
            EXPECT_EQ(lines[1]["kind"], "run");
            EXPECT_EQ(lines[1]["signal"], "SIGINT");
            EXPECT_EQ(lines[1]["status"], 130);
        }
    }
}

TEST(Report, AFileThatCannotBeWrittenIsRefusedBeforeAnythingIsFetched) {
    ScriptedServer server({{kBase + "index.txt", Reply::Http(200, "a.fits\n")}});
    TempDir dir;
    ToolOptions opt;
    opt.env.push_back("PLUMFETCH_REPORT=" + dir / "no/such/folder/r.jsonl");
    const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "PLUMFETCH_REPORT: cannot use \"" + dir / "no/such/folder/r.jsonl" +
                         "\": No such file or directory\n");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

// A report at the run's index file would be read back as index lines:
// refused before anything is fetched, however the path spells it, and
// nothing is made. Another folder's index.txt is a file like any other.
TEST(Report, TheRunsIndexFileIsRefused) {
    struct Case {
        const char* why;
        std::string path;                            // "{dir}" stands for the run's folder
        std::function<void(const TempDir&)> before;  // what the folder holds first
        bool refused;
    };
    const std::vector<Case> cases{
        {"its name", "index.txt", nullptr, true},
        {"through the current folder", "./index.txt", nullptr, true},
        {"through a folder and back", "sub/../index.txt", [](const TempDir& d) { d.write("sub/x", ""); }, true},
        {"an absolute path", "{dir}/index.txt", nullptr, true},
        {"an index.txt an earlier run left", "index.txt", [](const TempDir& d) { d.write("index.txt", "a.fits\n"); },
         true},
        {"a hard link to an index.txt left",
         "r.jsonl",
         [](const TempDir& d) {
             d.write("index.txt", "a.fits\n");
             ASSERT_EQ(::link((d / "index.txt").c_str(), (d / "r.jsonl").c_str()), 0);
         },
         true},
        {"a symlink to where the index is to be",
         "r.jsonl",
         [](const TempDir& d) { ASSERT_EQ(::symlink("index.txt", (d / "r.jsonl").c_str()), 0); }, true},
        {"another folder's index.txt", "sub/index.txt", [](const TempDir& d) { d.write("sub/x", ""); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server({{kBase + "index.txt", Reply::Http(200, "a.fits\n")}}, Reply::Http(200, "a\n"));
        TempDir dir;
        if (c.before) c.before(dir);
        const std::vector<std::string> held = dir.list();
        std::string path = c.path;
        if (path.rfind("{dir}", 0) == 0) path.replace(0, 5, dir.path());
        ToolOptions opt;
        opt.env.push_back("PLUMFETCH_REPORT=" + path);
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
        if (!c.refused) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(lines_of(dir / c.path).size(), 2u);
            continue;
        }
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "PLUMFETCH_REPORT: cannot use \"" + path + "\": it is the run's index file, index.txt\n");
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(dir.list(), held);
        if (dir.exists("index.txt")) {
            EXPECT_EQ(dir.read("index.txt"), "a.fits\n");
        }
    }
}

// An index line that names the report file, or whose part file would be
// it, is passed over with a message: the report is never written over,
// fetched into or published under a data name.
TEST(Report, ALineNamingTheReportFileIsPassedOver) {
    struct Case {
        const char* why;
        std::string report;  // in the run's folder
        std::string line;
    };
    const std::vector<Case> cases{
        {"a listed file's name", "a.fits", "a.fits"},
        {"another spelling of it", "sub/a.fits", "./sub//a.fits"},
        {"a listed file's part name", "a.fits.plumfetch-part", "a.fits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server({{kBase + "index.txt", Reply::Http(200, c.line + "\nb.fits\n")}},
                              Reply::Http(200, "data\n"));
        TempDir dir;
        if (c.report.find('/') != std::string::npos) std::filesystem::create_directory(dir / "sub");
        ToolOptions opt;
        opt.env.push_back("PLUMFETCH_REPORT=" + c.report);
        const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string message = "Names the report file, passed over: " + c.line;
        EXPECT_NE(r.err.find(message + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(server.requests().size(), 2u);  // the index and b.fits
        EXPECT_EQ(dir.read("b.fits"), "data\n");
        EXPECT_FALSE(dir.exists("a.fits") && c.report != "a.fits");

        const std::vector<json> lines = lines_of(dir / c.report);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0]["name"], c.line);
        EXPECT_EQ(lines[0]["result"], "passed over");
        EXPECT_EQ(lines[0]["message"], message);
        EXPECT_EQ(lines[0]["status"], nullptr);
        EXPECT_EQ(lines[1]["name"], "b.fits");
        EXPECT_EQ(lines[1]["result"], "fetched");
        EXPECT_EQ(lines[2]["passed_over"], 1);
        EXPECT_EQ(lines[2]["present"], 0);
    }
}

// A line passed over for its URL's length says so in its report line too,
// as it says so on standard error.
TEST(Report, ALineTooLongForItsUrlCarriesItsMessage) {
    const std::string line(1000, 'n');
    ScriptedServer server({{kBase + "index.txt", Reply::Http(200, line + "\nb.fits\n")}}, Reply::Http(200, "data\n"));
    TempDir dir;
    ToolOptions opt;
    opt.env.push_back("PLUMFETCH_REPORT=report.jsonl");
    const ToolResult r = fetch_set(dir.path(), server, {kMagic}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string message = "URL too long, passed over: " + line;
    EXPECT_NE(r.err.find(message + "\n"), std::string::npos) << r.err;
    const std::vector<json> lines = lines_of(dir / "report.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["result"], "passed over");
    EXPECT_EQ(lines[0]["message"], message);
    EXPECT_EQ(lines[0]["url"], nullptr);
}

}  // namespace
