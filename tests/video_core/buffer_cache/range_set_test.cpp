// The set of GPU-written byte ranges: joins, cuts and overlap queries.
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/range_set.h"

namespace {

using Pieces = std::vector<std::pair<u64, u64>>;

// Checks that the set stays sorted, disjoint half-open intervals as ranges are added and
// subtracted, reading it back through queries clipped to the asked range.
TEST(RangeSet, AddJoinsTouchingAndOverlappingIntervals) {
    VideoCore::RangeSet set;
    set.Add(10, 20);
    set.Add(30, 40);
    set.Add(20, 25); // touches the first
    EXPECT_EQ(set.Pieces(0, 100), (Pieces{{10, 25}, {30, 40}}));
    set.Add(24, 31); // bridges both
    EXPECT_EQ(set.Pieces(0, 100), (Pieces{{10, 40}}));
    // An empty range adds no interval, so the size stays at one.
    set.Add(5, 5);
    EXPECT_EQ(set.Size(), 1u);
}

TEST(RangeSet, SubtractCutsInsteadOfDroppingWholeIntervals) {
    VideoCore::RangeSet set;
    set.Add(0, 100);
    set.Add(200, 300);
    set.Subtract(40, 60);
    EXPECT_EQ(set.Pieces(0, 1000), (Pieces{{0, 40}, {60, 100}, {200, 300}}));
    set.Subtract(90, 250); // the end of one and the start of the next
    EXPECT_EQ(set.Pieces(0, 1000), (Pieces{{0, 40}, {60, 90}, {250, 300}}));
    set.Subtract(0, 1000);
    EXPECT_TRUE(set.Empty());
}

TEST(RangeSet, IntersectionsAndClippedPieces) {
    VideoCore::RangeSet set;
    set.Add(100, 200);
    struct Case {
        u64 start, end;
        bool hit;
    };
    // Ends are exclusive: against 100..200, a query 0..100 misses and 0..101 hits by one byte. The
    // empty query at 150 misses although it lies inside.
    const Case cases[] = {{0, 100, false}, {0, 101, true}, {199, 300, true},
                          {200, 300, false}, {150, 150, false}, {120, 130, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(set.Intersects(c.start, c.end), c.hit) << c.start << ".." << c.end;
    }
    // The piece starts at 150 rather than 100 because results are cut to the query.
    EXPECT_EQ(set.Pieces(150, 400), (Pieces{{150, 200}}));
}

} // namespace
