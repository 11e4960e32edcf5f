// What an answer's header means for its transfer, decided before any byte
// of it is written; and which index lines name one file.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fetch/file/judge.h"
#include "plumfetch/walk.h"
#include "support/temp_dir.h"

namespace {

using fetch::Decision;

// The date below is one hour after this one. A row for an unfinished part file that carries both
// expects the stamp to be kept, and the row with this field alone expects nothing kept. Each field
// ends in CR LF so that it can be appended to any head.
const std::string lm = "Last-Modified: Tue, 15 Dec 2026 09:00:00 GMT\r\n";
const std::string date = "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\n";
// This is the value of lm alone, without the field's name or its line end. It serves both as the
// value a part file already holds and as the one expected back from decide(), and both are
// compared byte for byte, so it has to change together with lm.
const std::string stamp = "Tue, 15 Dec 2026 09:00:00 GMT";

// Each row builds a part file and a request from two or three flags, scans a header and checks the
// whole decision: the action, the result and what becomes of the kept value. The rows share no
// state, so their order does not matter.
TEST(Decide, WhatAnAnswerDoesToThePartFile) {
    // No part file (the index), an empty one, 1000 bytes of 3000 with a
    // value, all 3000 bytes with their value, and the first 1000 and the
    // last 1000 of a file fetched in ranges.
    enum Part { none, fresh, held, full, gap, own };
    // A result of 4 goes with error answers that are taken as final, and 0 with all the others,
    // even when the action is to ask again. An empty keep means that no new value is stored, which
    // alone does not remove an old one: that is what drop tells.
    struct Case {
        const char* why;
        std::string head;  // status line and fields, without the empty line
        Part part;
        bool beside_others;
        bool ended;        // the answer ended in its first block
        Decision::Action action;
        int result;
        std::string keep;  // the value kept from now on
        // True in just one row, where the whole file arrives without a value while an older one is
        // held. That value would otherwise describe bytes that are no longer there.
        bool drop;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n";
    // Content-Range counts its last byte in, so 1000-2999 is 2000 bytes: what is missing after the
    // 1000 held of 3000.
    const std::string range = "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1000-2999/3000\r\n";
    // Rows that differ in one flag show what decides. The same 503 is turned_away beside others
    // but result 4 alone, and the same 200 starts a held file afresh but makes a range of the
    // run's own ask again.
    const Case cases[] = {
        {"the index: nothing kept", ok + lm + date, none, false, false, Decision::afresh, 0, "", false},
        {"a 404 of the index", "HTTP/1.1 404 Not Found\r\n", none, false, false, Decision::afresh, 4, "", false},
        {"a new file keeps its strong value", ok + lm + date, fresh, false, false, Decision::afresh, 0, stamp, false},
        {"whole in its first block: nothing to keep", ok + lm + date, fresh, false, true, Decision::afresh, 0, "", false},
        {"a weak value is not kept", ok + lm, fresh, false, false, Decision::afresh, 0, "", false},
        {"the rest of the file is appended", range + lm + date, held, false, false, Decision::append, 0, "", false},
        {"a range of another start asks again", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-2999/3000\r\n",
         held, false, false, Decision::restart, 0, "", false},
        {"a range of another length asks again", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1000-3999/4000\r\n",
         held, false, false, Decision::restart, 0, "", false},
        {"nothing left: the file is whole", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */3000\r\n",
         full, false, false, Decision::whole, 0, "", false},
        {"416 for a file of another length", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n",
         held, false, false, Decision::restart, 0, "", false},
        {"the whole file again: its new value", ok + lm + date, held, false, false, Decision::afresh, 0, stamp, false},
        {"the whole file without a value drops the old", ok, held, false, false, Decision::afresh, 0, "", true},
        {"an error page to a resume asks again for the whole", "HTTP/1.1 404 Not Found\r\n" + lm + date, held,
         false, false, Decision::restart, 0, "", false},
        {"503 beside others: turned away", "HTTP/1.1 503 Busy\r\n", fresh, true, false, Decision::turned_away, 0, "", false},
        {"429 beside others: turned away", "HTTP/1.1 429 Too Many\r\n", held, true, false, Decision::turned_away, 0, "", false},
        {"503 alone is the server's answer", "HTTP/1.1 503 Busy\r\n", fresh, false, false, Decision::afresh, 4, "", false},
        {"no status line: no check", "hello", fresh, false, false, Decision::afresh, 0, "", false},
        {"the gap between ranges held is filled",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1000-1999/3000\r\n" + lm, gap, false, false,
         Decision::append, 0, "", false},
        {"a gap answered without its date asks again",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1000-1999/3000\r\n", gap, false, false, Decision::restart,
         0, "", false},
        {"a gap answered up to the end asks again", range, gap, false, false, Decision::restart, 0, "", false},
        {"a gap answered chunked asks again",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1000-1999/3000\r\nTransfer-Encoding: chunked\r\n", gap,
         false, false, Decision::restart, 0, "", false},
        {"416 for a gap asks again", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n", gap,
         false, false, Decision::restart, 0, "", false},
        {"a gap answered whole starts afresh", ok + lm + date, gap, false, false, Decision::afresh, 0, stamp, false},
        {"this run's own range answered whole asks again plainly", ok + lm + date, own, false, false,
         Decision::restart, 0, "", false},
        {"this run's own range answered right is appended", range + lm, own, false, false, Decision::append, 0, "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The heads leave out the empty line that ends a header, so it is added here for every
        // row. The head "hello" becomes a block with no status line.
        const std::string block = c.head + "\r\n";
        const fetch::HeaderInfo h = fetch::scan_header(block.data(), block.size());
        fetch::PartFile part;
        // The two parts left out have nothing to resume: none has no part file at all, and fresh
        // has one without bytes or a value.
        const bool resuming = c.part == held || c.part == full || c.part == gap || c.part == own;
        if (resuming) {
            // With 3000 of 3000 bytes held, a 416 that names a total of 3000 confirms that the
            // file is whole. With 1000 held, a 416 is no such proof and the rows expect a restart.
            part.have = c.part == full ? 3000 : 1000;
            part.validator = stamp;
            part.complete = 3000;
        }
        // Held ranges leave their end out, so {2000, 3000} is bytes 2000 to 2999 and the gap to
        // fill is 1000 to 1999. An answer of 1000-2999 would run on into bytes already held, which
        // is why that row asks again.
        if (c.part == gap) {
            part.until = 2000;
            part.held = {{2000, 3000}};
        }
        fetch::Asked asked;
        // The index is the one case with a null pointer. A new file still passes its part file,
        // for a value may have to be kept for it.
        asked.part = c.part == none ? nullptr : &part;
        asked.resuming = resuming;
        // An own part is set up exactly like a held one, so this flag is all that separates their
        // rows.
        asked.own_range = c.part == own;
        asked.beside_others = c.beside_others;
        asked.ended = c.ended;
        const Decision d = fetch::decide(h, asked);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(d.result, c.result);
        // Checked in every row, also where the expected value is empty, so a value kept by mistake
        // after a weak or finished answer shows up.
        EXPECT_EQ(d.keep.validator, c.keep);
        EXPECT_EQ(d.drop, c.drop);
    }
}

// Every answer to a request that carries Range: only exactly the bytes asked
// for, of the version kept, may be written.
TEST(JudgeRange, OnlyTheRangeAskedOfTheVersionKeptFits) {
    using fetch::RangeFit;
    // One day later than the stamp: a well-formed date that still names another version of the
    // file.
    const std::string other_lm = "Last-Modified: Wed, 16 Dec 2026 09:00:00 GMT\r\n";
    // Bytes 1000-1999 of 3000 asked for (or 1000 to the end, `open`).
    const auto partial = [](const std::string& range, const std::string& more = "") {
        // The range is given without its unit or line end. Whatever is passed as more has to be
        // whole lines ending in CR LF, since only the empty line is added after it.
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + range + "\r\n" + more;
    };
    struct Case {
        const char* why;
        std::string head;
        bool open;          // asked up to the file's end
        // This matters when the answer has no date: such an answer fits when false and is refused
        // when true. A date that differs from the stamp is refused even when this is false.
        bool value_needed;  // a range the tool chose itself
        RangeFit fit;
    };
    // Agrees with 1000-1999, which is 1999 - 1000 + 1 = 1000 bytes. The undated row that carries
    // it is therefore refused for its missing date and not for its length.
    const std::string cl = "Content-Length: 1000\r\n";
    // A correct Content-Range is not enough by itself. Given twice with the same text, or together
    // with chunked coding, a multipart type or a length of 6000, it is still refused, because the
    // body might not be just those 1000 bytes.
    const Case cases[] = {
        {"the range asked, dated", partial("1000-1999/3000", cl + lm), false, true, RangeFit::fits},
        {"the rest asked, no length", partial("1000-2999/3000", lm), true, true, RangeFit::fits},
        {"undated, for a resume", partial("1000-2999/3000"), true, false, RangeFit::fits},
        {"undated, for a range of the tool's", partial("1000-1999/3000", cl), false, true, RangeFit::other},
        {"another date", partial("1000-1999/3000", cl + other_lm), false, false, RangeFit::other},
        {"a date that cannot be sent back", partial("1000-1999/3000", "Last-Modified: x\x01y\r\n"), false, false,
         RangeFit::other},
        {"starts late", partial("1100-1999/3000", lm), false, true, RangeFit::other},
        {"ends early", partial("1000-1899/3000", lm), false, true, RangeFit::other},
        {"ends late", partial("1000-2099/3000", lm), false, true, RangeFit::other},
        {"the rest ends early", partial("1000-2998/3000", lm), true, true, RangeFit::other},
        {"another total", partial("1000-1999/4000", lm), false, true, RangeFit::other},
        {"no total", partial("1000-1999/*", lm), false, true, RangeFit::other},
        {"two ranges", partial("1000-1999/3000", lm + "Content-Range: bytes 1000-1999/3000\r\n"), false, true,
         RangeFit::other},
        {"a longer length", partial("1000-1999/3000", "Content-Length: 6000\r\n" + lm), false, true,
         RangeFit::other},
        {"chunked", partial("1000-1999/3000", "Transfer-Encoding: chunked\r\n" + lm), false, true,
         RangeFit::other},
        {"multipart with a range", partial("1000-1999/3000", "Content-Type: multipart/byteranges; b=x\r\n" + lm),
         false, true, RangeFit::other},
        {"multipart without", "HTTP/1.1 206 Partial\r\nContent-Type: multipart/byteranges; b=x\r\n" + lm, false,
         true, RangeFit::other},
        {"no status text", "HTTP/1.1 206\r\nContent-Range: bytes 1000-1999/3000\r\n" + lm, false, true,
         RangeFit::fits},
        {"HTTP/1.0", "HTTP/1.0 206 Partial\r\nContent-Range: bytes 1000-1999/3000\r\n" + lm, false, true,
         RangeFit::fits},
        {"200: the whole file", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n", false, true, RangeFit::whole},
        {"416", "HTTP/1.1 416 No\r\nContent-Range: bytes */3000\r\n", false, true, RangeFit::other},
        {"503", "HTTP/1.1 503 Busy\r\n", false, true, RangeFit::other},
        {"no status line", "hello", false, true, RangeFit::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string block = c.head + "\r\n";
        const fetch::HeaderInfo h = fetch::scan_header(block.data(), block.size());
        fetch::RangeAsked asked;
        asked.first = 1000;
        // The end is one past the last byte, so 2000 asks for 1000-1999, and -1 asks for
        // everything up to the file's end. For -1 the answer must reach byte 2999 of 3000; one
        // that stops at 2998 is refused.
        asked.end = c.open ? -1 : 2000;
        asked.complete = 3000;
        asked.validator = stamp;
        asked.value_needed = c.value_needed;
        EXPECT_EQ(fetch::judge_range(h, asked), c.fit);
    }
    // A header cut by the end of the block is never taken.
    const std::string cut = partial("1000-1999/3000", lm);
    // The block is scanned without the empty line. The same range and date fit in the rows for
    // HTTP/1.0 and for no status text, so the missing end is what turns this answer down.
    const fetch::HeaderInfo h = fetch::scan_header(cut.data(), cut.size());
    // Filled by position, in the same order as the assignments in the loop: first, end, complete,
    // validator, value_needed.
    fetch::RangeAsked asked{1000, 2000, 3000, stamp, true};
    EXPECT_EQ(fetch::judge_range(h, asked), RangeFit::other);
}

// Two steps are tested: plain_path tidies the spelling of a line, and place_of with same_place
// tells whether two tidied paths name one file. The second step needs real directories, so the
// test works inside a temporary one.
TEST(Place, SpellingsOfOneFileMeetAndOthersDoNot) {
    // A leading "./", a doubled slash and a "/./" in the middle all go, while the names and their
    // order stay.
    EXPECT_EQ(plumfetch::plain_path("./a//b/./c.fits"), "a/b/c.fits");
    EXPECT_EQ(plumfetch::plain_path("obj/."), "obj");
    EXPECT_EQ(plumfetch::plain_path("x.fits"), "x.fits");

    testsupport::TempDir dir;
    char here[4096];
    // Taken before the first chdir, because the working directory belongs to the whole process and
    // later tests in it would otherwise run inside the temporary directory.
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(mkdir("obj", 0777), 0);
    // The target is read relative to the directory that holds the link, so lnk leads to the obj
    // beside it. Text alone cannot show that lnk/a.fits and obj/a.fits are one file.
    ASSERT_EQ(symlink("obj", "lnk"), 0);
    // The spelling is tidied first and the place looked up afterwards, so each row runs through
    // both functions.
    const auto place = [](const char* line) { return plumfetch::place_of(plumfetch::plain_path(line)); };
    // None of the files exist, and neither do the directories new and other, so a place has to be
    // found for paths still to be created. Two names in a missing directory meet only when their
    // tidied spellings agree.
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } const cases[] = {
        {"x.fits", "./x.fits", true},          {"obj/a.fits", "obj//a.fits", true},
        {"obj/a.fits", "lnk/a.fits", true},    {"obj/a.fits", "obj/b.fits", false},
        {"new/a.fits", "new/./a.fits", true},  {"new/a.fits", "other/a.fits", false},
        {"obj/.", "obj", true},                {"obj/a.fits", "a.fits", false},
    };
    // EXPECT lets a failed row go on to the next one, so the loop still reaches the chdir back.
    for (const Case& c : cases) {
        EXPECT_EQ(plumfetch::same_place(place(c.a), place(c.b)), c.same) << c.a << " / " << c.b;
    }
    ASSERT_EQ(chdir(here), 0);
}

}  // namespace
