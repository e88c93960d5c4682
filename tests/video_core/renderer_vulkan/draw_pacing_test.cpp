// The draw entry's pacing on a clock the test drives: the periodic submission of open work and the
// per-frame cap of draws skipped while their pipelines compile.
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_draw_pacing.h"

namespace Vulkan::Test {
namespace {

constexpr u64 Us = 1000;

// One call of the draw entry: the tick open at that call and the clock's time.
struct Call {
    u64 tick;
    u64 now_ns;
};

// The calls of `calls` that submit, 1-based, counting the clock reads.
std::vector<u32> Submitting(const std::vector<Call>& calls, u32* clock_reads) {
    PeriodicClock clock;
    std::vector<u32> submits;
    u64 tick_after_submit = 0;
    for (u32 i = 0; i < calls.size(); ++i) {
        // A submission opens the next tick, whatever the caller lists.
        const u64 tick = std::max(calls[i].tick, tick_after_submit);
        if (clock.Due(tick, [&] {
                ++*clock_reads;
                return calls[i].now_ns;
            })) {
            submits.push_back(i + 1);
            tick_after_submit = tick + 1;
            clock.Submitted(tick_after_submit);
        }
    }
    return submits;
}

std::vector<Call> Steady(u32 count, u64 tick, u64 start_ns, u64 step_ns) {
    std::vector<Call> calls;
    for (u32 i = 0; i < count; ++i) {
        calls.push_back({tick, start_ns + i * step_ns});
    }
    return calls;
}

TEST(DrawPacingTest, OpenWorkIsSubmittedOnEveryEighthCallAfterHalfAMillisecond) {
    struct Case {
        const char* name;
        std::vector<Call> calls;
        std::vector<u32> submits;
    };
    std::vector<Call> restart = Steady(16, 1, 1'000'000, 100 * Us);
    // The tick changes at call 5 (submitted elsewhere): its window starts there, the count goes on.
    for (u32 i = 4; i < 16; ++i) {
        restart[i].tick = 2;
    }
    const std::vector<Case> cases{
        // Seven calls never submit, however long the work has been open.
        {"seven calls", Steady(7, 1, 1'000'000, 10'000 * Us), {}},
        // Call 8 at 700 us submits; the next window opens then, so call 16 at 1500 us does too.
        {"every eighth", Steady(24, 1, 1'000'000, 100 * Us), {8, 16, 24}},
        // 499.9 us is not yet long enough; the next eighth call is.
        {"just short", Steady(16, 1, 1'000'000, 71'414), {16}},
        {"restart", restart, {16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u32 reads = 0;
        EXPECT_EQ(Submitting(c.calls, &reads), c.submits);
        // The clock is read when a tick is first seen and on the eighth calls only.
        EXPECT_LE(reads, c.calls.size() / PeriodicClock::Every + 1 + c.submits.size());
    }
}

TEST(DrawPacingTest, SkipsArePerFrameUpToTheCap) {
    SkipBudget budget;
    std::vector<bool> taken;
    for (const u64 frame : {5, 5, 5, 5, 5, 6, 6}) {
        taken.push_back(budget.Take(frame, 3));
    }
    // Three skips in frame 5, then its draws are recorded; frame 6 starts a new budget.
    EXPECT_EQ(taken, (std::vector<bool>{true, true, true, false, false, true, true}));
    EXPECT_EQ(budget.skips, 2u);
    // The product's cap: the first draw of a frame sets the count to one.
    SkipBudget product;
    EXPECT_TRUE(product.Take(0));
    EXPECT_EQ(product.skips, 1u);
    product.skips = SkipBudget::FrameCap - 1;
    EXPECT_TRUE(product.Take(0));
    EXPECT_FALSE(product.Take(0));
    EXPECT_EQ(product.skips, SkipBudget::FrameCap);
}

} // namespace
} // namespace Vulkan::Test
