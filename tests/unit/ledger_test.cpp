// The split file's ledger on tables: where a piece begins, which range is
// missing, and what a stream whose answer goes on may take back.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fetch/file/ledger.h"

namespace {

using fetch::Lane;
using fetch::Span;

constexpr std::int64_t kPage = 64 << 10;

TEST(Ledger, HeldNowJoinsTheRangesWholeAndWhatEachStreamWrote) {
    const std::vector<Span> held{{0, 100}, {500, 600}};
    const std::vector<Lane> lanes{{1, 100, 250, 300, 300, true}, {2, 600, 600, 900, 900, true}, {3, 300, 400, 500, 500, false}};
    // A stream that has written nothing adds nothing; ranges that meet become one.
    EXPECT_EQ(fetch::held_now(held, lanes), (std::vector<Span>{{0, 250}, {300, 400}, {500, 600}}));
    EXPECT_EQ(fetch::held_now({{0, 100}}, {{1, 100, 300, 300, 300, false}}), (std::vector<Span>{{0, 300}}));
    EXPECT_TRUE(fetch::whole({{0, 900}}, 900));
    EXPECT_FALSE(fetch::whole({{0, 899}}, 900));
}

TEST(Ledger, APieceTakesTheSecondHalfOfWhatIsLeftOnAPage) {
    struct Case {
        const char* why;
        Lane lane;
        std::int64_t mid;
    };
    const std::vector<Case> cases{
        {"a page boundary past where the stream is", {0, 0, 0, 10 * kPage, 10 * kPage, true}, 5 * kPage},
        {"the middle falls inside a page", {0, 0, kPage, 4 * kPage + 100, 4 * kPage + 100, true}, 2 * kPage},
        {"no boundary past where it is: the middle itself", {0, 0, kPage + 10, kPage + 1000, kPage + 1000, true},
         kPage + 505},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(fetch::split_point(c.lane, kPage), c.mid);
    }
}

TEST(Ledger, TheFirstGapIsWhatNobodyHoldsOrFetches) {
    struct Case {
        const char* why;
        std::vector<Span> held;
        std::vector<Lane> lanes;
        std::optional<Span> gap;
    };
    const std::vector<Case> cases{
        {"nothing yet", {}, {}, Span{0, 1000}},
        {"after what is held, up to the next stream", {{0, 200}}, {{1, 600, 650, 1000, 1000, true}}, Span{200, 600}},
        {"a stream's range counts up to its stop, not where it is", {}, {{1, 0, 10, 400, 1000, true}}, Span{400, 1000}},
        {"between held ranges", {{0, 200}, {700, 1000}}, {}, Span{200, 700}},
        {"everything held or under way", {{0, 500}}, {{1, 500, 500, 1000, 1000, true}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(fetch::first_gap(c.held, c.lanes, 1000), c.gap);
    }
}

TEST(Ledger, AStreamThatGoesOnTakesBackWhatNobodyFetchesAfterIt) {
    // Stream 1 was cut at 400 though its request asked to 1000.
    struct Case {
        const char* why;
        std::vector<Span> held;
        std::vector<Lane> others;
        bool moving;
        std::int64_t stop;      // -1: it takes nothing back
        std::int64_t rewrites;
    };
    const std::vector<Case> cases{
        {"all the way to where it asked", {}, {}, true, 1000, 0},
        {"up to the next stream's range", {}, {{2, 700, 750, 1000, 1000, true}}, true, 700, 0},
        {"over bytes held, written again", {{500, 600}}, {}, true, 1000, 100},
        {"not when all of it is held", {{400, 1000}}, {}, true, -1, 0},
        {"not when its connection is closed", {}, {}, false, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Lane> lanes{{1, 0, 300, 400, 1000, c.moving}};
        lanes.insert(lanes.end(), c.others.begin(), c.others.end());
        const std::vector<fetch::Regained> got = fetch::regain(c.held, lanes);
        if (c.stop < 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].id, 1);
        EXPECT_EQ(got[0].stop, c.stop);
        EXPECT_EQ(got[0].rewrites, c.rewrites);
    }
}

}  // namespace
