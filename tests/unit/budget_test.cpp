// The connection budget on a clock of the test's own: each row is a run's
// events as the loop reports them, with the connections allowed after each.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fetch/budget.h"

namespace {

using fetch::Budget;

constexpr std::int64_t ms = 1'000'000;

struct Event {
    enum Kind { taken, answered, ended, unanswered, not_taken, refused } kind;
    std::int64_t value;  // a duration in ns, or a count of connections
    int allowed;         // allowed() after it
};

struct Case {
    std::string why;
    int most;
    std::vector<Event> events;
    int cap = -1;  // cap() at the end, when not -1
};

void apply(Budget& b, const Event& e) {
    switch (e.kind) {
        case Event::taken: return b.taken(e.value);
        case Event::answered: return b.answered(e.value);
        case Event::ended: return b.ended(e.value);
        case Event::unanswered: return b.unanswered(static_cast<int>(e.value));
        case Event::not_taken: return b.not_taken(static_cast<int>(e.value));
        case Event::refused: return b.refused(static_cast<int>(e.value));
    }
}

// Prompt small files: each answer and each short end adds one.
std::vector<Event> small_files(int n, int from, int steady, int most) {
    std::vector<Event> events;
    int allowed = from;
    for (int i = 0; i < n; ++i) {
        if (allowed < steady) ++allowed;
        events.push_back({Event::answered, 1 * ms, allowed});
        if (allowed < most) ++allowed;
        events.push_back({Event::ended, 0, allowed});
    }
    return events;
}

// Prompt answers that leave it at `allowed`.
std::vector<Event> prompt(int n, int allowed) {
    return std::vector<Event>(static_cast<std::size_t>(n), Event{Event::answered, 1 * ms, allowed});
}

std::vector<Event> joined(std::vector<std::vector<Event>> parts) {
    std::vector<Event> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(Budget, FollowsWhatTheServersAnswersShow) {
    const std::vector<Case> cases{
        {"one connection: nothing changes it", 1,
         {{Event::answered, 1 * ms, 1}, {Event::ended, 0, 1}, {Event::refused, 1, 1}}, 1},
        {"long answers grow it to the steady number and no further", 32,
         {{Event::answered, 5 * ms, 3}, {Event::answered, 5 * ms, 4}, {Event::answered, 5 * ms, 5},
          {Event::answered, 5 * ms, 6}, {Event::answered, 5 * ms, 7}, {Event::answered, 5 * ms, 8},
          {Event::answered, 5 * ms, 9}, {Event::answered, 5 * ms, 10}, {Event::answered, 5 * ms, 10},
          {Event::ended, 900 * ms, 10}, {Event::ended, 900 * ms, 10}}},
        {"small files grow it to the most, long ones bring it back", 32,
         joined({small_files(26, 2, 10, 32),
                 {{Event::ended, 900 * ms, 31}, {Event::ended, 900 * ms, 30}}})},
        {"small files never pass a build's own most", 16, small_files(12, 2, 10, 16), 16},
        // A server that takes one at a time, with a listen queue of 5: its
        // queued answers still come promptly, so it grows until a connection
        // is not taken; from then on it keeps to what the queue held.
        {"queue of 5 overflowed", 32,
         joined({small_files(3, 2, 10, 32),
                 {{Event::not_taken, 7, 7}, {Event::answered, 1 * ms, 7}, {Event::ended, 0, 7}}}),
         7},
        // Once in a while it tries one more: a packet lost on a long path
        // does not hold it back for good, and a full queue is met seldom.
        {"a full queue holds it back until a long run of prompt answers", 32,
         joined({small_files(3, 2, 10, 32), {{Event::not_taken, 7, 7}}, prompt(31, 7),
                 {{Event::answered, 1 * ms, 8}, {Event::not_taken, 7, 7}}, prompt(63, 7),
                 {{Event::answered, 1 * ms, 8}}}),
         8},
        {"a late answer starts the run of prompt ones again", 32,
         joined({small_files(3, 2, 10, 32), {{Event::not_taken, 7, 7}}, prompt(20, 7),
                 {{Event::unanswered, 7, 7}}, prompt(31, 7), {{Event::answered, 1 * ms, 8}}})},
        {"a refusal's cap does not come back", 32,
         joined({small_files(4, 2, 10, 32), {{Event::refused, 5, 4}}, prompt(200, 4)}), 4},
        // Answers after a random 0-50 ms: one left waiting stops growth, one
        // that comes promptly again lets it go on.
        {"jittery path", 32,
         {{Event::answered, 20 * ms, 3}, {Event::unanswered, 3, 3}, {Event::answered, 150 * ms, 3},
          {Event::ended, 0, 3}, {Event::answered, 30 * ms, 4}, {Event::ended, 0, 5},
          {Event::unanswered, 2, 2}, {Event::answered, 10 * ms, 3}}},
        // The first answer is slow: patience is learned from the quickest.
        {"slow first file", 32,
         {{Event::answered, 2000 * ms, 3}, {Event::answered, 20 * ms, 4}, {Event::answered, 500 * ms, 4},
          {Event::answered, 60 * ms, 5}}},
        {"a refusal keeps the run at what the server took", 32,
         joined({small_files(11, 2, 10, 32), {{Event::refused, 17, 16}}, small_files(3, 16, 10, 16)}), 16},
        {"a server that takes one ends at one", 32,
         {{Event::answered, 1 * ms, 3}, {Event::refused, 2, 1}, {Event::answered, 1 * ms, 1},
          {Event::ended, 0, 1}},
         1},
        {"refusals one after another come down one at a time", 32,
         joined({small_files(20, 2, 10, 32), {{Event::refused, 20, 19}, {Event::refused, 19, 18}}}), 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Budget b(c.most);
        EXPECT_EQ(b.allowed(), std::min(c.most, Budget::first));
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            apply(b, c.events[i]);
            ASSERT_EQ(b.allowed(), c.events[i].allowed) << "after event " << i;
        }
        if (c.cap >= 0) {
            EXPECT_EQ(b.cap(), c.cap);
        }
    }
}

TEST(Budget, PatienceIsAFewTimesTheQuickestAndNeverBelowTheFloor) {
    Budget b(10);
    EXPECT_EQ(b.take_patience(), -1);
    EXPECT_EQ(b.answer_patience(), -1);
    b.taken(1000);  // 1 us on loopback
    EXPECT_EQ(b.take_patience(), Budget::least_patience);
    b.answered(40 * ms);
    EXPECT_EQ(b.answer_patience(), 160 * ms);
    b.answered(20 * ms);
    EXPECT_EQ(b.answer_patience(), 80 * ms);
    b.answered(300 * ms);  // a slower one teaches nothing
    EXPECT_EQ(b.answer_patience(), 80 * ms);
}

}  // namespace
