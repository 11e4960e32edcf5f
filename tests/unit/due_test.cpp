// When the loop's timing rules act on a transfer, on a clock of the test's
// own: the moment each rule gives is the one the poll wakes for and the one
// the loop acts at.

#include <string>

#include <gtest/gtest.h>

#include "fetch/due.h"
#include "fetch/timers.h"

namespace {

using fetch::Deadlines;
using fetch::Patience;
using fetch::Transfer;

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t none = Deadlines::none;

TEST(Due, EachRuleGivesTheMomentItActsAt) {
    Transfer file;  // the owner of the pieces below
    struct Case {
        const char* why;
        Transfer::Stage stage;
        bool answered, judged, piece, own_range;
        Patience patience;
        std::int64_t late, stalled, silent;
    };
    // Begun at 100 ms, asked at 150, answered or moved last at 400, heard
    // last at 420.
    const Patience usual{300 * ms, 500 * ms, 2000 * ms, 900'000 * ms};
    const Case cases[] = {
        {"a connection being set up: late after its patience", Transfer::connecting, false, false, false, false,
         usual, 400 * ms, none, 900'420 * ms},
        {"a request not yet answered", Transfer::header, false, false, false, false, usual, 650 * ms, none,
         900'420 * ms},
        {"an answer under way is never late", Transfer::body_spliced, true, false, false, false, usual, none, none,
         900'420 * ms},
        {"judged once: not again", Transfer::header, false, true, false, false, usual, none, none, 900'420 * ms},
        {"no patience known yet: never late", Transfer::connecting, false, false, false, false,
         Patience{-1, -1, 2000 * ms, 0}, none, none, none},
        {"a piece stalls when it has not moved for its patience", Transfer::body_spliced, true, false, true, false,
         usual, none, 2400 * ms, 900'420 * ms},
        {"so does a range the file's own connection asks by choice", Transfer::body_chunked, true, false, false,
         true, usual, none, 2400 * ms, 900'420 * ms},
        {"a file's own first answer waits as it would alone", Transfer::body_copied, true, false, false, false,
         usual, none, none, 900'420 * ms},
        {"no silence limit: never silent", Transfer::body_spliced, true, false, true, false,
         Patience{300 * ms, 500 * ms, 2000 * ms, 0}, none, 2400 * ms, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Transfer t;
        t.stage = c.stage;
        t.attempt.began_ns = 100 * ms;
        t.attempt.asked_ns = 150 * ms;
        t.attempt.answered = c.answered;
        t.attempt.answered_ns = c.answered ? 400 * ms : 0;
        t.reach.moved_ns = c.answered ? 400 * ms : 0;
        t.attempt.heard_ns = 420 * ms;
        t.attempt.judged_late = c.judged;
        t.owner = c.piece ? &file : nullptr;
        t.own_range = c.own_range;
        EXPECT_EQ(fetch::late_at(t, c.patience), c.late);
        EXPECT_EQ(fetch::stalled_at(t, c.patience), c.stalled);
        EXPECT_EQ(fetch::silent_at(t, c.patience), c.silent);
        EXPECT_EQ(fetch::next_due(t, c.patience), std::min({c.late, c.stalled, c.silent}));
    }
}

}  // namespace
