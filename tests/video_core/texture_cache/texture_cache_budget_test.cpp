// The LRU list and the budget arithmetic, on figures rather than a device: the software device
// has no memory-budget extension.
#include <vector>

#include <gtest/gtest.h>

#include "common/lru_cache.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using namespace VideoCore;
constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

std::vector<int> Order(const Common::LeastRecentlyUsedCache<int, u64>& lru) {
    std::vector<int> order;
    lru.ForEach([&](int obj, u64) { order.push_back(obj); });
    return order;
}

TEST(LruCacheTest, TouchMovesOnlyForNewerTicksAndFreedIdsAreReusedInOrder) {
    Common::LeastRecentlyUsedCache<int, u64> lru;
    const u64 a = lru.Insert(1, 0);
    const u64 b = lru.Insert(2, 0);
    lru.Insert(3, 0);
    lru.Touch(a, 0); // same tick: stays least recent
    EXPECT_EQ(Order(lru), (std::vector<int>{1, 2, 3}));
    lru.Touch(a, 1);
    EXPECT_EQ(Order(lru), (std::vector<int>{2, 3, 1}));
    lru.Free(b);
    lru.Free(b); // a second free changes nothing
    EXPECT_EQ(Order(lru), (std::vector<int>{3, 1}));
    EXPECT_EQ(lru.Insert(4, 2), b);
    EXPECT_EQ(Order(lru), (std::vector<int>{3, 1, 4}));

    // The walk stops at the first newer item and may free the item it is given.
    std::vector<int> seen;
    lru.ForEachItemBelow(1, [&](int obj) {
        seen.push_back(obj);
        lru.Free(obj == 3 ? 2 : a);
    });
    EXPECT_EQ(seen, (std::vector<int>{3, 1}));
    EXPECT_EQ(Order(lru), (std::vector<int>{4}));
}

TEST(GcBudgetTest, BaseThresholdsFromTheDeviceBudget) {
    struct Case {
        const char* name;
        bool has_budget;
        s64 budget;
        GcLimits limits;
    };
    const Case cases[] = {
        {"no budget extension", false, 0, {0, 1536 * MiB, 3 * GiB, 0}},
        {"16 GiB", true, 16 * GiB, {10307921510, 12025908429, 15461882266, 0}},
        // Below 1 GiB the floors hold.
        {"512 MiB", true, 512 * MiB, {0, 256 * MiB, 512 * MiB, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BaseGcLimits(c.has_budget, c.budget), c.limits) << c.name;
    }
}

TEST(GcBudgetTest, RefreshedThresholdsFollowTheImageBudgetAndTheCard) {
    const GcLimits base = BaseGcLimits(true, 16 * GiB);
    const u64 forced = TextureCache::FORCED_GC_BUDGET;
    // The image budget below a large card's budget.
    EXPECT_EQ(RefreshedGcLimits(base, 16 * GiB, 16 * GiB, forced, false),
              (GcLimits{2569011200, 3119513600, 3486515200, 95 * (16 * GiB / 100)}));
    // A discrete card whose budget is now 2 GiB.
    EXPECT_EQ(RefreshedGcLimits(base, 16 * GiB, 2 * GiB, forced, false),
              (GcLimits{1503238548, 1825361060, 2040109420, 1280 * MiB}));
    // A query that yields 0 falls back to the budget taken at start.
    EXPECT_EQ(RefreshedGcLimits(base, 16 * GiB, 0, forced, false),
              RefreshedGcLimits(base, 16 * GiB, 16 * GiB, forced, false));
    // Without an image budget a discrete card keeps its base thresholds, critical capped by the
    // device guard.
    const GcLimits unforced = RefreshedGcLimits(base, 16 * GiB, 16 * GiB, 0, false);
    EXPECT_EQ(unforced.critical, std::min(base.critical, unforced.device_guard));
    EXPECT_LE(unforced.trigger, unforced.pressure);
    EXPECT_LE(unforced.pressure, unforced.critical);
}

TEST(GcBudgetTest, SamplerThresholds) {
    const auto check = [](vk::DriverId driver, u32 limit, u64 trigger, u64 pressure,
                          u64 critical) {
        const SamplerLimits limits = SamplerGcLimits(driver, limit);
        EXPECT_EQ(limits.trigger, trigger) << limit;
        EXPECT_EQ(limits.pressure, pressure) << limit;
        EXPECT_EQ(limits.critical, critical) << limit;
    };
    check(static_cast<vk::DriverId>(28), 4000, 768, 896, 960);
    check(vk::DriverId::eMesaLlvmpipe, 4000, 3000, 3500, 3750);
    check(vk::DriverId::eMesaLlvmpipe, 4294967295u, 3221225471, 3758096383, 4026531839);
}

} // namespace
