// Collection driven by the device's memory budget. A real device's budget moves with what the
// machine has free and cannot be steered, so the cache reads a table the test sets: the
// thresholds follow the budget it reports, and the usage it reports decides whether collection
// deletes anything.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/texture_cache/texture_cache_fixture.h"

namespace texture_cache_test {
namespace {

using namespace VideoCore;
constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

using Reading = std::optional<MemoryBudgetReading>;

// The thresholds in force on a discrete device with the image budget of 3500 MiB.
// A budget of 2 GiB: the thresholds scale with it; the device counts as full at
// max(budget - 768 MiB, budget / 2).
const GcLimits kTwoGiB{1503238548, 1825361060, 2040109420, 1280 * MiB};
// A budget of 8 GiB: the image budget caps the thresholds.
const GcLimits kEightGiB{2450 * MiB, 2975 * MiB, 3325 * MiB, 8 * GiB - 768 * MiB};

class BudgetTable {
public:
    explicit BudgetTable(Reading first) : now{std::make_shared<Reading>(first)} {}
    MemoryBudgetSource Source() const {
        return [now = now] { return *now; };
    }
    void Set(u64 budget, u64 usage) {
        *now = MemoryBudgetReading{budget, usage};
    }

private:
    std::shared_ptr<Reading> now;
};

class PressureTest : public TextureCacheTest {
protected:
    PressureTest() : PressureTest(BudgetTable{MemoryBudgetReading{2 * GiB, 0}}) {}

    // Runs collections until the next one refreshes the thresholds from the budget.
    void RunToRefresh() {
        do {
            cache->RunGarbageCollector();
        } while (cache->GcTick() % 60 != 0);
    }

    BudgetTable table;

private:
    explicit PressureTest(BudgetTable first) : TextureCacheTest(first.Source()), table{first} {}
};

TEST_F(PressureTest, ThresholdsFollowTheBudgetAtEverySixtiethCollection) {
    EXPECT_EQ(cache->Limits(), kTwoGiB) << "taken at construction";
    table.Set(8 * GiB, 0);
    cache->RunGarbageCollector(); // collection 0 refreshes
    EXPECT_EQ(cache->Limits(), kEightGiB);
    table.Set(2 * GiB, 0);
    while (cache->GcTick() < 60) {
        cache->RunGarbageCollector();
        ASSERT_EQ(cache->Limits(), kEightGiB) << "collection " << cache->GcTick() - 1;
    }
    cache->RunGarbageCollector();
    EXPECT_EQ(cache->Limits(), kTwoGiB);
}

TEST_F(PressureTest, DeletionsFollowTheUsageAgainstTheBudget) {
    struct Case {
        const char* name;
        u64 budget;
        u64 usage;
        u32 deleted;
    };
    const Case cases[] = {
        {"well under a 2 GiB budget", 2 * GiB, 512 * MiB, 0},
        // Within 512 MiB of where the device counts as full: pressured until the first
        // deletion takes the images below pressure, then half of the rest (1 + 19 / 2).
        {"near the guard of 2 GiB", 2 * GiB, 1024 * MiB, 10},
        {"at the guard of 2 GiB", 2 * GiB, 1280 * MiB, 20},
        // The same usage on a larger budget is nothing to collect for.
        {"the same on 8 GiB", 8 * GiB, 1280 * MiB, 0},
        {"at the guard of 8 GiB", 8 * GiB, 8 * GiB - 768 * MiB, 20},
    };
    VAddr offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ImageId> ids = MakeImages(64, offset);
        offset += 64 * 0x1000;
        // Old enough for every pass, and nothing goes meanwhile: usage far under the budget.
        table.Set(c.budget, 0);
        for (u32 i = 0; i < 161; ++i) {
            cache->RunGarbageCollector();
        }
        RunToRefresh();
        ASSERT_EQ(Registered(ids), 64u);
        // The next collection takes the thresholds of this budget and measures this usage.
        table.Set(c.budget, c.usage);
        cache->RunGarbageCollector();
        EXPECT_EQ(64 - Registered(ids), c.deleted);
        // Reported usage, not the images' own bytes, is what counts.
        EXPECT_LT(cache->ImageBytes(), 64 * 0x1000u + 1);
        for (const ImageId id : ids) {
            if (cache->IsLive(id) && (Img(id).flags & ImageFlagBits::Registered)) {
                cache->FreeImage(id);
            }
        }
    }
}

TEST_F(PressureTest, ImagesInUseAndRenderedTiledImagesStayOverBudget) {
    const std::vector<ImageId> stale = MakeImages(4, 0);
    const ImageId in_use = Find(Surface(1 << 20, 32, 32));
    const ImageInfo tiled =
        Surface(2 << 20, 64, 64, vk::Format::eR8G8B8A8Unorm, 1, 1, AmdGpu::TileMode::Thin1DThin);
    ImageDesc desc = Desc(tiled, BindingType::RenderTarget);
    const ImageId rendered = cache->FindImage(desc);
    cache->FindRenderTarget(rendered, desc);
    Advance(1);

    // The device is full: every collection deletes what it may.
    table.Set(2 * GiB, 2 * GiB);
    for (u32 i = 0; i < 200; ++i) {
        // Looked up since the collection a pass looks back to: spared each time.
        Img(in_use).tick_accessed_last = scheduler.CurrentTick();
        cache->RunGarbageCollector();
    }
    EXPECT_EQ(Registered(stale), 0u);
    EXPECT_EQ(Registered({in_use}), 1u);
    EXPECT_EQ(Registered({rendered}), 1u) << "guest memory lacks what was rendered";
}

} // namespace
} // namespace texture_cache_test
