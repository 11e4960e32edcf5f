// Whatever a server does with ranged requests (ignores them, answers another
// range or another version, frames them, cuts, resets, refuses or holds
// them), a data file is published whole and of one version, or not at all:
// in a fresh folder the built-in connections publish what one connection
// publishes, and from a part file a split run left, no run writes a wrong
// byte at either number of connections.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/noise.h"
#include "support/part_value.h"
#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/static_file.h"
#include "support/temp_dir.h"

namespace {

using testsupport::fetch_set;
using testsupport::field_of;
using testsupport::kept_value;
using testsupport::keep_value;
using testsupport::noise;
using testsupport::Reply;
using testsupport::Route;
using testsupport::same_bytes;
using testsupport::ScriptedServer;
using testsupport::StaticFile;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::ToolOptions;
using testsupport::ToolResult;

constexpr char kMagic[] = "RnGe77";
const std::string kBase = std::string("/") + kMagic + "/";
const std::string kFile = kBase + "a.fits";
constexpr char kPart[] = "a.fits.plumfetch-part";
constexpr std::int64_t kLength = 2 << 20;
// Every answer comes at 4 MB/s, in steps of this many bytes: slow enough
// beside loopback that the file is split.
constexpr std::size_t kStep = 64 << 10;
constexpr int kStepMs = 16;

const std::string kStamp = "Tue, 15 Dec 2026 09:00:00 GMT";
const std::string kNewStamp = "Wed, 16 Dec 2026 09:00:00 GMT";

// A version of the file: its bytes and its Last-Modified value.
struct Version {
    std::string body;
    std::string stamp;
    std::int64_t size() const { return static_cast<std::int64_t>(body.size()); }
};

// An hour after its date: a strong validator, kept with the part file.
std::string date_of(const std::string& stamp) { return stamp.substr(0, 17) + "10:00:00 GMT"; }

std::string dated(const std::string& stamp) {
    return "Last-Modified: " + stamp + "\r\nDate: " + date_of(stamp) + "\r\n";
}

// `head` at once, then `body` at the pace of the archive.
Reply paced(const std::string& head, const std::string& body, Step end = Step::Close()) {
    Reply r{{Step::Send(head)}};
    for (std::size_t at = 0; at < body.size(); at += kStep) {
        r.steps.push_back(Step::Send(body.substr(at, kStep)));
        r.steps.push_back(Step::Pause(kStepMs));
    }
    r.steps.push_back(end);
    return r;
}

// `v` as a static server holds it, served at the pace of the archive;
// undated, nothing vouches for its version.
StaticFile served(const Version& v, bool with_date = true) {
    return {.body = v.body,
            .last_modified = with_date ? v.stamp : "",
            .date = with_date ? date_of(v.stamp) : "",
            .piece = kStep,
            .pause_ms = kStepMs};
}

// The bytes a request's "Range: bytes=A-B" or "bytes=A-" asks for.
struct Asked {
    std::int64_t from = -1;
    std::int64_t to = -1;  // not included
};

Asked range_of(const std::string& request, std::int64_t length) {
    const std::string range = field_of(request, "Range");
    if (range.rfind("bytes=", 0) != 0) return {};
    const std::size_t dash = range.find('-');
    const std::string last = range.substr(dash + 1);
    return {std::stoll(range.substr(6, dash - 6)), last.empty() ? length : std::stoll(last) + 1};
}

std::string cr(std::int64_t first, std::int64_t last, const std::string& total) {
    return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total + "\r\n";
}

std::string partial(const std::string& fields, const std::string& status = "HTTP/1.1 206 Partial Content") {
    return status + "\r\n" + fields + "\r\n";
}

std::string length_field(std::int64_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// How the server answers a request with Range for bytes [a, b) of `v`; `now`
// is the server's file from then on, for the cases where it was replaced.
struct Behaviour {
    const char* name;
    std::function<Reply(const Version& v, const Version& now, Asked a)> answer;
    bool replaced = false;  // the server's file is `now`, not the first answer's, after that answer
    bool holds = false;     // the answer never ends: a run with no other connection would wait for good
};

void PrintTo(const Behaviour& b, std::ostream* os) { *os << b.name; }

std::string slice(const Version& v, std::int64_t from, std::int64_t to) {
    from = std::clamp<std::int64_t>(from, 0, v.size());
    to = std::clamp<std::int64_t>(to, from, v.size());
    return v.body.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

std::string total(const Version& v) { return std::to_string(v.size()); }

// The range asked for, as `f` is served.
Reply right(StaticFile f, Asked a, std::string status = "HTTP/1.1 206 Partial Content") {
    f.partial_status = std::move(status);
    return f.range(static_cast<std::size_t>(a.from), static_cast<std::size_t>(a.to));
}

const std::vector<Behaviour>& behaviours() {
    static const std::vector<Behaviour> all{
        {"Right", [](const Version& v, const Version&, Asked a) { return right(served(v), a); }},
        {"WholeWithDate", [](const Version& v, const Version&, Asked) { return served(v).whole(); }},
        {"WholeWithoutDate", [](const Version& v, const Version&, Asked) { return served(v, false).whole(); }},
        {"StartsLate",
         [](const Version& v, const Version&, Asked a) {
             const std::int64_t f = a.from + 1000;
             return paced(partial(length_field(a.to - f) + cr(f, a.to - 1, total(v)) + dated(v.stamp)),
                          slice(v, f, a.to));
         }},
        {"EndsEarly",
         [](const Version& v, const Version&, Asked a) {
             const std::int64_t t = a.to - 1000;
             return paced(partial(length_field(t - a.from) + cr(a.from, t - 1, total(v)) + dated(v.stamp)),
                          slice(v, a.from, t));
         }},
        {"EndsLate",
         [](const Version& v, const Version&, Asked a) {
             const std::int64_t t = std::min(a.to + 1000, v.size());
             return paced(partial(length_field(t - a.from) + cr(a.from, t - 1, total(v)) + dated(v.stamp)),
                          slice(v, a.from, t));
         }},
        {"AnotherTotal",
         [](const Version& v, const Version&, Asked a) {
             return paced(partial(length_field(a.to - a.from) + cr(a.from, a.to - 1, std::to_string(v.size() + 4096)) +
                                  dated(v.stamp)),
                          slice(v, a.from, a.to));
         }},
        {"StarTotal",
         [](const Version& v, const Version&, Asked a) {
             return paced(partial(length_field(a.to - a.from) + cr(a.from, a.to - 1, "*") + dated(v.stamp)),
                          slice(v, a.from, a.to));
         }},
        {"TwoContentRanges",
         [](const Version& v, const Version&, Asked a) {
             return paced(partial(length_field(a.to - a.from) + cr(a.from, a.to - 1, total(v)) +
                                  cr(a.from, a.to - 1, total(v)) + dated(v.stamp)),
                          slice(v, a.from, a.to));
         }},
        {"LongerThanItsLength",
         [](const Version& v, const Version&, Asked a) {
             return paced(partial(length_field(a.to - a.from + 5000) + cr(a.from, a.to - 1, total(v)) + dated(v.stamp)),
                          slice(v, a.from, a.to) + noise(5000, 40));
         }},
        {"LongerWithoutLength",
         [](const Version& v, const Version&, Asked a) {
             return paced(partial(cr(a.from, a.to - 1, total(v)) + dated(v.stamp)),
                          slice(v, a.from, a.to) + noise(5000, 41));
         }},
        {"ShorterThenClose",
         [](const Version& v, const Version&, Asked a) {
             return paced(partial(length_field(a.to - a.from) + cr(a.from, a.to - 1, total(v)) + dated(v.stamp)),
                          slice(v, a.from, (a.from + a.to) / 2));
         }},
        {"ShorterThenReset",
         [](const Version& v, const Version&, Asked a) {
             Reply r = paced(partial(length_field(a.to - a.from) + cr(a.from, a.to - 1, total(v)) + dated(v.stamp)),
                             slice(v, a.from, (a.from + a.to) / 2), Step::Drain());
             r.steps.push_back(Step::Reset());
             return r;
         }},
        {"WithoutLength",
         [](const Version& v, const Version&, Asked a) {
             return paced(partial(cr(a.from, a.to - 1, total(v)) + dated(v.stamp)), slice(v, a.from, a.to));
         }},
        {"Chunked",
         [](const Version& v, const Version&, Asked a) {
             return paced(partial("Transfer-Encoding: chunked\r\n" + cr(a.from, a.to - 1, total(v)) + dated(v.stamp)),
                          testsupport::chunked(slice(v, a.from, a.to), 10000));
         }},
        {"MultipartWithRange",
         [](const Version& v, const Version&, Asked a) {
             return paced(partial("Content-Type: multipart/byteranges; boundary=XyZ\r\n" +
                                  cr(a.from, a.to - 1, total(v)) + dated(v.stamp)),
                          "--XyZ\r\nContent-Type: application/fits\r\n" + cr(a.from, a.to - 1, total(v)) + "\r\n" +
                              slice(v, a.from, a.to) + "\r\n--XyZ--\r\n");
         }},
        {"MultipartWithoutRange",
         [](const Version& v, const Version&, Asked a) {
             return paced(partial("Content-Type: multipart/byteranges; boundary=XyZ\r\n" + dated(v.stamp)),
                          "--XyZ\r\n" + cr(a.from, a.to - 1, total(v)) + "\r\n" + slice(v, a.from, a.to) +
                              "\r\n--XyZ--\r\n");
         }},
        {"NotSatisfiable",
         [](const Version& v, const Version&, Asked) {
             return Reply::Bytes(partial("Content-Range: bytes */" + total(v) + "\r\n",
                                         "HTTP/1.1 416 Range Not Satisfiable"));
         }},
        {"Busy",
         [](const Version&, const Version&, Asked) {
             return Reply::Bytes(partial(length_field(0), "HTTP/1.1 503 Service Unavailable"));
         }},
        {"TooMany",
         [](const Version&, const Version&, Asked) {
             return Reply::Bytes(partial(length_field(0), "HTTP/1.1 429 Too Many Requests"));
         }},
        {"Reset", [](const Version&, const Version&, Asked) { return Reply{{Step::Reset()}}; }},
        {"Close", [](const Version&, const Version&, Asked) { return Reply{{Step::Close()}}; }},
        {"Stall", [](const Version&, const Version&, Asked) { return Reply{{Step::Stall()}}; }, false, true},
        {"AnswerThenSilence",
         [](const Version& v, const Version&, Asked a) {
             return Reply{{Step::Send(partial(length_field(a.to - a.from) + cr(a.from, a.to - 1, total(v)) +
                                              dated(v.stamp)) +
                                      slice(v, a.from, a.from + 1000)),
                           Step::Stall()}};
         },
         false, true},
        // A file replaced by one of the same length, by a server that ignores
        // If-Range: the new bytes, dated or not, in the range asked.
        {"ReplacedIfRangeIgnored",
         [](const Version&, const Version& now, Asked a) { return right(served(now), a); }, true},
        {"ReplacedIfRangeIgnoredUndated",
         [](const Version&, const Version& now, Asked a) { return right(served(now, false), a); }, true},
        {"ReplacedIfRangeHonoured", [](const Version&, const Version& now, Asked) { return served(now).whole(); },
         true},
        {"ReplacedByALongerFile",
         [](const Version&, const Version& now, Asked a) {
             Version longer{now.body + noise(100000, 42), now.stamp};
             return right(served(longer), a);
         },
         true},
        {"NoStatusText",
         [](const Version& v, const Version&, Asked a) { return right(served(v), a, "HTTP/1.1 206"); }},
        {"Http10",
         [](const Version& v, const Version&, Asked a) {
             return right(served(v), a, "HTTP/1.0 206 Partial Content");
         }},
    };
    return all;
}

// The data set's server: the index of a.fits; a plain request for it gets
// `first` whole (and, once the file is replaced, the new version); a ranged
// one what the behaviour makes of it.
std::unique_ptr<ScriptedServer> serve(const Behaviour& b, const Version& first, const Version& replaced) {
    // Replaced once the first plain answer has gone out, or at the first
    // ranged request.
    auto replaced_now = std::make_shared<bool>(false);
    auto respond = [b, first, replaced, replaced_now](const std::string& request) {
        const Asked a = range_of(request, first.size());
        const Version& whole = *replaced_now ? replaced : first;
        if (b.replaced) *replaced_now = true;
        if (a.from < 0) return served(whole).whole();
        return b.answer(first, replaced, a);
    };
    return std::make_unique<ScriptedServer>(
        std::vector<Route>{{kBase + "index.txt", Reply::Http(200, "a.fits\n")}, {kFile, {}, respond}},
        Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
}

std::size_t requests_for_file(ScriptedServer& server, bool ranged_only = false) {
    std::size_t n = 0;
    for (const std::string& r : server.requests()) {
        if (r.rfind("GET " + kFile + " ", 0) == 0 && (!ranged_only || field_of(r, "Range") != "(none)")) ++n;
    }
    return n;
}

// The ranges a part file's kept value vouches for, and for which version.
struct Vouched {
    std::string stamp;
    std::vector<Asked> held;
};

Vouched vouched(const std::string& path, std::int64_t size) {
    const std::string value = kept_value(path);
    Vouched v;
    if (value == "(none)") return v;
    const std::size_t blank = value.find(' ');
    const std::size_t nl = value.find('\n');
    v.stamp = value.substr(blank + 1, nl == std::string::npos ? std::string::npos : nl - blank - 1);
    if (nl == std::string::npos) {
        v.held.push_back({0, size});
        return v;
    }
    static const std::regex range(R"((\d+)-(\d+))");
    const std::string list = value.substr(nl + 1);
    for (auto it = std::sregex_iterator(list.begin(), list.end(), range); it != std::sregex_iterator(); ++it) {
        v.held.push_back({std::stoll(it->str(1)), std::stoll(it->str(2))});
    }
    return v;
}

// No wrong byte anywhere: a published file is one version whole; a part
// file left holds, wherever its value vouches, the bytes of the version the
// value names.
void expect_no_wrong_bytes(const TempDir& dir, const ToolResult& r, const std::vector<const Version*>& versions) {
    if (dir.exists("a.fits")) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string got = dir.read("a.fits");
        EXPECT_TRUE(std::any_of(versions.begin(), versions.end(), [&](const Version* v) { return got == v->body; }))
            << "a.fits is no version whole: " << got.size() << " bytes";
        return;
    }
    EXPECT_NE(r.exit_code, 0) << "status 0 without a file";
    if (!dir.exists(kPart)) return;
    const std::string part = dir.read(kPart);
    const Vouched v = vouched(dir / kPart, static_cast<std::int64_t>(part.size()));
    if (v.held.empty()) return;  // nothing vouched for: started afresh next time
    const Version* of = nullptr;
    for (const Version* x : versions) {
        if (x->stamp == v.stamp) of = x;
    }
    ASSERT_NE(of, nullptr) << kept_value(dir / kPart);
    for (const Asked& h : v.held) {
        ASSERT_LE(h.to, static_cast<std::int64_t>(part.size())) << kept_value(dir / kPart);
        EXPECT_TRUE(same_bytes(part.substr(static_cast<std::size_t>(h.from), static_cast<std::size_t>(h.to - h.from)),
                               slice(*of, h.from, h.to)))
            << "held " << h.from << "-" << h.to;
    }
}

class RangedAnswers : public ::testing::TestWithParam<Behaviour> {
 protected:
    const Version first_{noise(kLength, 31), kStamp};
    const Version replaced_{noise(kLength, 32), kNewStamp};
};

// In a fresh folder, each run against a server of its own: one connection
// and the built-in connections, whatever ranges the latter ask for, end with
// the same status, the same lines and the same file (a file the server
// replaced meanwhile may instead come whole in its new version, asked for
// again plainly: never some of each).
TEST_P(RangedAnswers, AFreshRunPublishesWhatOneConnectionPublishes) {
    const Behaviour& b = GetParam();
    struct Run {
        ToolResult r;
        std::string file;
        std::string address;
        std::size_t ranged = 0, requests = 0;
    };
    const auto run = [&](int connections) {
        auto server = serve(b, first_, replaced_);
        TempDir dir;
        ToolOptions opt;
        if (connections > 0) opt.env.push_back("PLUMFETCH_CONNECTIONS=" + std::to_string(connections));
        Run got{fetch_set(dir.path(), *server, {kMagic}, opt), "", server->address(),
                requests_for_file(*server, true), requests_for_file(*server)};
        EXPECT_EQ(dir.list(), std::vector<std::string>{"a.fits"});
        if (dir.exists("a.fits")) got.file = dir.read("a.fits");
        return got;
    };
    const Run one = run(1);
    const Run many = run(0);
    EXPECT_EQ(one.ranged, 0u);
    EXPECT_EQ(many.r.exit_code, one.r.exit_code) << many.r.err;
    EXPECT_EQ(many.r.out, "http://" + many.address + kFile + "\n");
    EXPECT_EQ(one.r.out, "http://" + one.address + kFile + "\n");
    EXPECT_EQ(many.r.err, one.r.err);
    EXPECT_TRUE(same_bytes(one.file, first_.body));
    if (!b.replaced || many.file != replaced_.body) {
        EXPECT_TRUE(same_bytes(many.file, one.file));
    }
    EXPECT_GE(many.ranged, 1u) << "the file was not split";
    EXPECT_LE(many.requests, 36u) << "a storm of requests";
}

// A part file a split run left, with holes, resumed at one connection and at
// the built-in number: whatever the answers, no byte of another version or
// of the framing lands where the part file vouches, or in a published file.
TEST_P(RangedAnswers, APartFileWithHolesGetsNoWrongBytes) {
    const Behaviour& b = GetParam();
    // One connection waits for an answer for good, as it would alone.
    if (b.holds) GTEST_SKIP() << "a resumed request that is held holds the run, as on one connection";
    for (const int connections : {1, 0}) {
        SCOPED_TRACE(connections == 1 ? "one connection" : "the built-in connections");
        auto server = serve(b, first_, replaced_);
        TempDir dir;
        const std::int64_t a = 512 << 10, c = 1 << 20, d = 1536 << 10;
        std::string part = first_.body.substr(0, static_cast<std::size_t>(d));
        std::fill(part.begin() + a, part.begin() + c, '\0');
        dir.write(kPart, part);
        keep_value(dir / kPart, std::to_string(kLength) + " " + kStamp + "\n0-" + std::to_string(a) + " " +
                                    std::to_string(c) + "-" + std::to_string(d));
        ToolOptions opt;
        if (connections > 0) opt.env.push_back("PLUMFETCH_CONNECTIONS=" + std::to_string(connections));
        const ToolResult r = fetch_set(dir.path(), *server, {kMagic}, opt);
        expect_no_wrong_bytes(dir, r, {&first_, &replaced_});
        EXPECT_LE(requests_for_file(*server), 36u) << "a storm of requests";
    }
}

// An archive whose first byte is slow (a file staged from tape) answers the
// file's first request a while after the index's: that holds back
// connections for new files, not the pieces of this one.
TEST(LateAnswer, AFileWhoseFirstByteComesLateIsStillSplit) {
    const Version first{noise(kLength, 33), kStamp};
    const auto respond = [file = served(first)](const std::string& request) {
        Reply r = file(request);
        if (field_of(request, "Range") == "(none)") r.steps.insert(r.steps.begin(), Step::Pause(1000));
        return r;
    };
    ScriptedServer server({{kBase + "index.txt", Reply::Http(200, "a.fits\n")}, {kFile, {}, respond}},
                          Reply::Http(404, "not found\n"), ScriptedServer::Limit::concurrent);
    TempDir dir;
    const ToolResult r = fetch_set(dir.path(), server, {kMagic});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(same_bytes(dir.read("a.fits"), first.body));
    EXPECT_GE(requests_for_file(server, true), 1u) << "the file was not split";
}

INSTANTIATE_TEST_SUITE_P(EachWay, RangedAnswers, ::testing::ValuesIn(behaviours()),
                         [](const ::testing::TestParamInfo<Behaviour>& p) { return std::string(p.param.name); });

}  // namespace
