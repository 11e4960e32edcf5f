// The loop's decisions on tables, with no transfer and no socket: what
// follows a failure, a piece's failure, the pieces' connections, and the
// poll's time-out from the nearest deadline.

#include <gtest/gtest.h>

#include <vector>

#include "fetch/decide.h"
#include "fetch/timers.h"

namespace {

using fetch::AfterFailure;
using fetch::AfterPiece;
using fetch::Outcome;

// Sets only the two fields that the tables vary and leaves the rest of Outcome at its defaults.
Outcome outcome(int status, bool turned_away) {
    Outcome o;
    o.status = status;
    o.turned_away = turned_away;
    return o;
}

// Checks which reason wins when several apply. On ranges the run chose, a cut leads to asking for
// the whole file, but a full disk is final, since asking differently would not make room.
TEST(Decide, WhatFollowsAFailure) {
    struct Case {
        const char* why;
        Outcome o;
        bool own_range, at_turn, beside_others;
        AfterFailure next;
    };
    // A cut and a refusal have the same status and differ only in turned_away. That flag alone
    // changes the answer on ranges the run chose, from the whole file to asking again.
    const Outcome cut = outcome(fetch::exit_network, false);
    const Outcome refused = outcome(fetch::exit_network, true);
    const Outcome busy = outcome(fetch::exit_not_ok, true);
    const Outcome disk = outcome(fetch::exit_local_file, false);
    const std::vector<Case> cases{
        {"a cut at its turn is final", cut, false, true, false, AfterFailure::report},
        {"a cut before its turn is made again at it", cut, false, false, true, AfterFailure::at_turn},
        {"ranges the run chose, cut: the file whole instead", cut, true, true, false, AfterFailure::ask_whole},
        {"ranges the run chose, a full disk: final", disk, true, true, false, AfterFailure::report},
        {"turned away beside others at its turn: again, alone", refused, false, true, true, AfterFailure::again_alone},
        {"turned away alone at its turn: final", refused, false, true, false, AfterFailure::report},
        {"503 beside others before its turn: again when the budget allows", busy, false, false, true,
         AfterFailure::again_now},
        {"turned away on ranges the run chose: not a cut", refused, true, false, true, AfterFailure::again_now},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(fetch::after_failure(c.o, c.own_range, c.at_turn, c.beside_others), c.next);
    }
}

// A stream always shares its connection, so it is always beside others:
// what the server turns away or cuts going away is asked again, but only a
// few times a turn, all causes together; then it ends as alone.
TEST(Decide, AStreamTurnedAwayIsAskedAgainAFewTimesATurnThenEndsAsAlone) {
    // Here gone marks a connection the server was closing with a GOAWAY, and times counts how
    // often the turn has asked again, this time included. Rows for a plain reset midway have 0, as
    // such a failure is not one that is counted.
    struct Case {
        const char* why;
        Outcome o;
        bool own_range, at_turn, gone;
        int times;
        AfterFailure next;
    };
    const Outcome refused = outcome(fetch::exit_network, true);  // refused, reset before its head, a broken head
    const Outcome busy = outcome(fetch::exit_not_ok, true);      // 503, 429
    const Outcome cut = outcome(fetch::exit_network, false);     // midway
    // Taken from the header so that the rows at the limit move with it. The rows with a fixed
    // count of 2 expect another try, so the limit cannot go below 2.
    const int last = fetch::most_asked_again;
    // While tries are left, a GOAWAY comes before everything else: the rest is resumed both at the
    // turn and before it, and even on ranges the run chose, where a plain cut would ask for the
    // file whole. One try past the limit, the turn decides again: report at it, at_turn before it.
    const std::vector<Case> cases{
        {"refused at its turn: again, later", refused, false, true, false, 1, AfterFailure::again_later},
        {"refused before its turn: again, later", refused, false, false, false, 1, AfterFailure::again_later},
        {"503 at its turn: again, later", busy, false, true, false, 2, AfterFailure::again_later},
        {"the last time asked again", refused, false, true, false, last, AfterFailure::again_later},
        {"once more at its turn: final", refused, false, true, false, last + 1, AfterFailure::report},
        {"once more before its turn: made again at it", refused, false, false, false, last + 1,
         AfterFailure::at_turn},
        {"cut by a GOAWAY midway: the rest, later", cut, false, true, true, 1, AfterFailure::resume_later},
        {"cut by a GOAWAY before its head: the rest (all), later", refused, false, false, true, 2,
         AfterFailure::resume_later},
        {"cut by a GOAWAY on ranges the run chose: the rest, not the file whole", cut, true, true, true, 1,
         AfterFailure::resume_later},
        {"cut by a GOAWAY once too often at its turn: final", cut, false, true, true, last + 1, AfterFailure::report},
        {"reset midway at its turn: final, as a cut", cut, false, true, false, 0, AfterFailure::report},
        {"reset midway before its turn: made again at it", cut, false, false, false, 0, AfterFailure::at_turn},
        {"reset midway on ranges the run chose: the file whole", cut, true, true, false, 0, AfterFailure::ask_whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(fetch::after_stream_failure(c.o, c.own_range, c.at_turn, c.gone, c.times), c.next);
    }
    // The limit itself is still allowed; the first count beyond it is not.
    EXPECT_TRUE(fetch::may_ask_again(last));
    EXPECT_FALSE(fetch::may_ask_again(last + 1));
}

TEST(Decide, APauseBeforeAskingAgainGrowsFromTensToHundredsOfMilliseconds) {
    const std::int64_t ms = 1'000'000;
    std::int64_t before = 0;
    // Runs through every count for which asking again is allowed. Each pause has to be longer than
    // the one before, and all of them must lie between 10 ms and one second.
    for (int times = 1; times <= fetch::most_asked_again; ++times) {
        const std::int64_t pause = fetch::pause_before_asking(times);
        EXPECT_GT(pause, before) << times;
        EXPECT_GE(pause, 10 * ms) << times;
        EXPECT_LE(pause, 1000 * ms) << times;
        before = pause;
    }
}

// A piece is only part of a file, so a network failure costs further pieces and not the file.
// Being turned away, whether by the connection or by a 503, stops pieces altogether, while a plain
// cut stops them for this file alone.
TEST(Decide, APieceFailsTheFileOnlyWhenTheDiskDoes) {
    EXPECT_EQ(fetch::after_piece_failure(outcome(fetch::exit_local_file, false)), AfterPiece::file_fails);
    EXPECT_EQ(fetch::after_piece_failure(outcome(fetch::exit_network, true)), AfterPiece::no_more_pieces);
    EXPECT_EQ(fetch::after_piece_failure(outcome(fetch::exit_not_ok, true)), AfterPiece::no_more_pieces);
    EXPECT_EQ(fetch::after_piece_failure(outcome(fetch::exit_network, false)), AfterPiece::no_more_for_the_file);
}

TEST(Decide, ALatePieceAnswerTakesAConnectionAwayAPromptOneGivesOneBack) {
    const std::int64_t ms = 1'000'000;
    // The quickest answer waited 10 ms: up to 13 ms is prompt.
    EXPECT_EQ(fetch::piece_cap_after(64, 8, 30 * ms, 10 * ms, 64), 7);
    // A late answer brings the cap down to one below the 8, that is 7, as in the line before. A
    // cap of 5 is already lower and must not be raised to 7.
    EXPECT_EQ(fetch::piece_cap_after(5, 8, 30 * ms, 10 * ms, 64), 5);
    // 11 ms is within the 13 ms that count as prompt, so the cap goes up by one, from 5 to 6.
    EXPECT_EQ(fetch::piece_cap_after(5, 8, 11 * ms, 10 * ms, 64), 6);
    // The last argument is the ceiling: a prompt answer at 64 leaves the cap there.
    EXPECT_EQ(fetch::piece_cap_after(64, 8, 11 * ms, 10 * ms, 64), 64);
    // On a quick path, no less than 2 ms over counts as late.
    EXPECT_EQ(fetch::piece_cap_after(5, 8, 1'500'000, 100'000, 64), 6);
}

TEST(Timers, ThePollWaitsForTheNearestDeadlineAndNeverMoreThanASecond) {
    const std::int64_t ms = 1'000'000;
    fetch::Deadlines none;
    // With no deadline set the time-out is -1, which makes poll wait until something happens.
    EXPECT_EQ(none.poll_timeout(0), -1);

    fetch::Deadlines d;
    d.at(500 * ms);
    // This one falls at 100 + 2000 = 2100 ms, later than the 500 ms above, so it must not become
    // the nearest.
    d.at(fetch::silence_deadline(100 * ms, 2000 * ms));  // silent since 100 ms, limit 2 s
    // Were a limit of 0 taken as a deadline at time 0, it would be the nearest of the three and
    // poll would never wait.
    d.at(fetch::silence_deadline(0, 0));                 // no limit: no deadline
    EXPECT_EQ(d.next(), 500 * ms);
    EXPECT_EQ(d.poll_timeout(0), 501);                   // rounded up, never early
    // Just under 1 ms is left here. Cut down to whole milliseconds that would be 0, and the loop
    // would spin until the deadline.
    EXPECT_EQ(d.poll_timeout(499 * ms + 1), 1);
    EXPECT_EQ(d.poll_timeout(600 * ms), 0);              // due already

    fetch::Deadlines far;
    // The deadline is 900 seconds away, yet the time-out stops at 1000 ms, so the loop wakes at
    // least once a second while it waits.
    far.at(fetch::silence_deadline(0, 900'000 * ms));
    EXPECT_EQ(far.poll_timeout(0), 1000);
}

}  // namespace
