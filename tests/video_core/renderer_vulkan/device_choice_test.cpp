/*
 * Checks the rules that pick a GPU, plan its queues, size its memory budget, print versions,
 * substitute formats and widen mapped ranges. The inputs are hand-built Vulkan property structs
 * rather than values from a driver: Memory, Device and Family fill the fields a rule looks at and
 * leave the rest zero, and their results go straight into the functions under test. Larger rule
 * sets are tables of cases that one loop runs, printing the case's name or input when an
 * expectation fails. The tests share constants and helpers but no changing state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_device_choice.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {
namespace {

constexpr u64 GiB = 1ULL << 30;
constexpr u64 MiB = 1ULL << 20;
constexpr u32 V12 = VK_MAKE_API_VERSION(0, 1, 2, 198);
constexpr u32 V13 = VK_MAKE_API_VERSION(0, 1, 3, 0);

// One memory heap as the tests describe it. Without device_local the heap gets no flags, which is
// how Vulkan reports plain host memory.
struct Heap {
    u64 size;
    bool device_local;
};

// Heaps are written in list order, so a heap's place in the list is the heap index that
// valid_heaps and the budget vectors refer to. Memory types stay zero, and a list may not exceed
// the sixteen entries Vulkan gives memoryHeaps.
vk::PhysicalDeviceMemoryProperties Memory(std::initializer_list<Heap> heaps) {
    vk::PhysicalDeviceMemoryProperties memory{};
    for (const Heap& heap : heaps) {
        auto& out = memory.memoryHeaps[memory.memoryHeapCount++];
        out.size = heap.size;
        out.flags = heap.device_local ? vk::MemoryHeapFlagBits::eDeviceLocal : vk::MemoryHeapFlags{};
    }
    return memory;
}

// In the tables below the index equals the candidate's place in its list, and it is the number the
// choice is compared with.
DeviceCandidate Device(u64 index, u32 api, vk::PhysicalDeviceType type,
                       std::initializer_list<Heap> heaps) {
    DeviceCandidate candidate{index, {}, Memory(heaps)};
    candidate.properties.properties.apiVersion = api;
    candidate.properties.properties.deviceType = type;
    return candidate;
}

using T = vk::PhysicalDeviceType;

// The cases fix the precedence: API version, then device kind, then the largest device-local heap,
// then the earlier place in the list. A 1.2 discrete GPU with 24 GiB loses to a 1.3 integrated one
// with 1 GiB because heaps are compared last. Two local heaps of 3 GiB count as 3, not 6, and so
// lose to a single one of 4 GiB.
TEST(DeviceRanking, ChoosesByVersionThenKindThenHeap) {
    struct Case {
        const char* name;
        std::vector<DeviceCandidate> devices;
        u64 chosen;
    };
    const std::vector<Case> cases{
        {"integrated and discrete at 1.3: discrete",
         {Device(0, V13, T::eIntegratedGpu, {{16 * GiB, true}}),
          Device(1, V13, T::eDiscreteGpu, {{4 * GiB, true}})},
         1},
        {"1.2 discrete loses to 1.3 integrated",
         {Device(0, V12, T::eDiscreteGpu, {{24 * GiB, true}}),
          Device(1, V13, T::eIntegratedGpu, {{1 * GiB, true}})},
         1},
        {"two discrete: larger heap",
         {Device(0, V13, T::eDiscreteGpu, {{8 * GiB, true}}),
          Device(1, V13, T::eDiscreteGpu, {{12 * GiB, true}, {64 * GiB, false}})},
         1},
        {"two equal discrete: first enumerated",
         {Device(0, V13, T::eDiscreteGpu, {{8 * GiB, true}}),
          Device(1, V13, T::eDiscreteGpu, {{8 * GiB, true}})},
         0},
        {"CPU device loses to integrated with smaller heap",
         {Device(0, V13, T::eCpu, {{32 * GiB, true}}),
          Device(1, V13, T::eIntegratedGpu, {{2 * GiB, true}})},
         1},
        {"host-only heaps count as zero",
         {Device(0, V13, T::eIntegratedGpu, {{32 * GiB, false}}),
          Device(1, V13, T::eVirtualGpu, {{1 * MiB, true}})},
         1},
        {"largest single heap, not the sum",
         {Device(0, V13, T::eIntegratedGpu, {{3 * GiB, true}, {3 * GiB, true}}),
          Device(1, V13, T::eIntegratedGpu, {{4 * GiB, true}})},
         1},
        {"three GPUs with a software device first",
         {Device(0, V13, T::eCpu, {{1 * GiB, true}}),
          Device(1, V12, T::eDiscreteGpu, {{8 * GiB, true}}),
          Device(2, V13, T::eDiscreteGpu, {{2 * GiB, true}})},
         2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseDevice(c.devices), c.chosen) << c.name;
    }
}

// Devices equal in version, kind and heap must not rank before each other, nor a device before
// itself; standard algorithms demand this of a comparison. The two here differ in index, so the
// index takes no part in ranking, and the win of the first enumerated device has to come from
// ChooseDevice.
TEST(DeviceRanking, IsAStrictOrder) {
    const auto a = Device(0, V13, T::eDiscreteGpu, {{8 * GiB, true}});
    const auto b = Device(1, V13, T::eDiscreteGpu, {{8 * GiB, true}});
    EXPECT_FALSE(RanksBefore(a, b));
    EXPECT_FALSE(RanksBefore(b, a));
    EXPECT_FALSE(RanksBefore(a, a));
    EXPECT_EQ(LargestDeviceLocalHeap(Memory({})), 0u);
}

vk::QueueFamilyProperties Family(vk::QueueFlags flags, u32 count) {
    vk::QueueFamilyProperties family{};
    family.queueFlags = flags;
    family.queueCount = count;
    return family;
}

constexpr auto G = vk::QueueFlagBits::eGraphics;
constexpr auto C = vk::QueueFlagBits::eCompute;
constexpr auto X = vk::QueueFlagBits::eTransfer;

// Within the chosen graphics family queue 0 is for graphics, queue 1 for readback and queue 2 for
// compute, as far as the family has them: 16 queues give a count of 3, two give no compute slot,
// one gives neither. A separate family with compute but no graphics takes over readback at its
// queue 0, and then the graphics count stays 1.
TEST(QueuePlan, PicksLastGraphicsFamilyAndExtraQueues) {
    struct Case {
        const char* name;
        std::vector<vk::QueueFamilyProperties> families;
        u32 graphics;
        u32 graphics_queues;
        // Stays -1 when no separate family serves readback, even if a readback slot exists in the
        // graphics family.
        s32 readback_family;
        std::optional<QueueSlot> readback;
        std::optional<QueueSlot> compute;
    };
    const std::vector<Case> cases{
        {"one family, one queue", {Family(G | C | X, 1)}, 0, 1, -1, std::nullopt, std::nullopt},
        {"sixteen queues", {Family(G | C | X, 16)}, 0, 3, -1, QueueSlot{0, 1}, QueueSlot{0, 2}},
        {"two queues", {Family(G | C, 2)}, 0, 2, -1, QueueSlot{0, 1}, std::nullopt},
        {"compute-only family reads back",
         {Family(G | C | X, 1), Family(C | X, 2)},
         0,
         1,
         1,
         QueueSlot{1, 0},
         std::nullopt},
        {"last graphics family wins",
         {Family(G | C, 1), Family(X, 1), Family(G | C | X, 4)},
         2,
         3,
         -1,
         QueueSlot{2, 1},
         QueueSlot{2, 2}},
        {"empty compute-only family is skipped",
         {Family(C, 0), Family(G | C, 1), Family(C | X, 1)},
         1,
         1,
         2,
         QueueSlot{2, 0},
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = PlanQueues(c.families);
        // Ends the test before std::get, which would throw if the planner had returned an error
        // instead of a plan.
        ASSERT_TRUE(std::holds_alternative<QueuePlan>(result)) << c.name;
        const auto& plan = std::get<QueuePlan>(result);
        EXPECT_EQ(plan.graphics_family, c.graphics) << c.name;
        EXPECT_EQ(plan.graphics_queue_count, c.graphics_queues) << c.name;
        EXPECT_EQ(plan.readback_family, c.readback_family) << c.name;
        // Presence is asserted first, because the comparisons below dereference the plan's slot on
        // the strength of the expected one being set.
        ASSERT_EQ(plan.readback.has_value(), c.readback.has_value()) << c.name;
        if (c.readback) {
            EXPECT_EQ(plan.readback->family, c.readback->family) << c.name;
            EXPECT_EQ(plan.readback->index, c.readback->index) << c.name;
        }
        ASSERT_EQ(plan.compute.has_value(), c.compute.has_value()) << c.name;
        if (c.compute) {
            EXPECT_EQ(plan.compute->family, c.compute->family) << c.name;
            EXPECT_EQ(plan.compute->index, c.compute->index) << c.name;
        }
    }
}

// An empty list and a list without a graphics family are told apart. Five queues of compute and
// transfer still give NoGraphics. If a plan came back instead, std::get would throw and fail the
// test.
TEST(QueuePlan, ReportsMissingFamilies) {
    EXPECT_EQ(std::get<QueuePlanError>(PlanQueues({})), QueuePlanError::NoQueues);
    const std::vector<vk::QueueFamilyProperties> compute_only{Family(C | X, 4), Family(X, 1)};
    EXPECT_EQ(std::get<QueuePlanError>(PlanQueues(compute_only)), QueuePlanError::NoGraphics);
}

// For discrete GPUs the numbers fit a reserve of one eighth, capped at 1 GiB: 6 GiB loses 768 MiB,
// 8 GiB loses exactly 1 GiB, and 12 GiB loses 1 GiB rather than 1.5. The empty lists stand for a
// missing budget extension.
TEST(MemoryBudget, ReservesHeadroom) {
    // Discrete GPUs without the budget extension.
    auto big = ComputeMemoryBudget(Memory({{12 * GiB, true}, {32 * GiB, false}}), {}, {}, false);
    EXPECT_EQ(big.total, 11 * GiB);
    // Holds the single index 0: the 32 GiB host heap at index 1 is not counted on a discrete GPU.
    EXPECT_EQ(big.valid_heaps, std::vector<u64>{0});
    EXPECT_EQ(ComputeMemoryBudget(Memory({{6 * GiB, true}}), {}, {}, false).total,
              6 * GiB - 768 * MiB);
    EXPECT_EQ(ComputeMemoryBudget(Memory({{8 * GiB, true}}), {}, {}, false).total, 7 * GiB);
    EXPECT_EQ(ComputeMemoryBudget(Memory({{32 * GiB, false}}), {}, {}, false).total, 0u);

    // Integrated GPUs count every heap and keep at least 2 GiB.
    auto small = ComputeMemoryBudget(Memory({{4 * GiB, false}, {4 * GiB, true}}), {}, {}, true);
    // The two heaps sum to 8 GiB, and the reserve of 8 GiB that the other integrated cases show
    // would leave nothing, so the 2 GiB floor applies. With 16 GiB the same reserve leaves 8.
    EXPECT_EQ(small.total, 2 * GiB);
    EXPECT_EQ(small.valid_heaps, (std::vector<u64>{0, 1}));
    EXPECT_EQ(ComputeMemoryBudget(Memory({{16 * GiB, false}}), {}, {}, true).total, 8 * GiB);

    // With the budget extension the driver's budgets count, and usage is subtracted on
    // integrated GPUs.
    const std::vector<u64> budgets{20 * GiB, 1 * GiB};
    // Both vectors run parallel to the heaps, one entry per heap index. Integrated: 20 + 1
    // budgeted, less 3 used, less 8 reserved, makes 10 GiB.
    const std::vector<u64> usage{3 * GiB, 0};
    EXPECT_EQ(ComputeMemoryBudget(Memory({{24 * GiB, false}, {2 * GiB, true}}), budgets, usage,
                                  true)
                  .total,
              10 * GiB);
    // On a discrete GPU heap 1 drops out and the 3 GiB in use are not subtracted: 20 less 1
    // reserved makes 19 GiB.
    EXPECT_EQ(ComputeMemoryBudget(Memory({{24 * GiB, true}, {2 * GiB, false}}), budgets, usage,
                                  false)
                  .total,
              19 * GiB);
}

TEST(VersionText, FollowsTheDriversOwnScheme) {
    // One packed number read under two layouts. NVIDIA keeps the second part in eight bits from
    // bit 14, giving 163; the standard layout reads ten bits from bit 12, where the same bits mean
    // 163 * 4 = 652.
    const u32 v = (550u << 22) | (163u << 14);
    EXPECT_EQ(DriverVersionText(vk::DriverId::eNvidiaProprietary, v), "550.163.0.0");
    EXPECT_EQ(DriverVersionText(vk::DriverId::eMesaRadv, v), "550.652.0");
    // Intel on Windows packs two parts: everything from bit 14 up, and the fourteen bits below it.
    EXPECT_EQ(DriverVersionText(vk::DriverId::eIntelProprietaryWindows, (101u << 14) | 4502u),
              "101.4502");
    EXPECT_EQ(VersionText(VK_MAKE_API_VERSION(0, 1, 3, 230)), "1.3.230");
}

// A requested format stays if the device supports the wanted features; otherwise its listed
// substitutes are tried in order, D24S8 before D32S8 for D16S8. If none qualifies, or the format
// has no row, the request comes back unchanged, so a caller cannot tell from the result alone that
// support is missing.
TEST(FormatChoice, SubstitutesOnlyListedFormats) {
    using F = vk::Format;
    using B = vk::FormatFeatureFlagBits2;
    const vk::FormatFeatureFlags2 ds = B::eDepthStencilAttachment;
    const vk::FormatFeatureFlags2 storage = B::eStorageImage;
    // Builds a feature lookup from a table. The inner lambda copies the table, since the parameter
    // is gone once the outer one returns.
    const auto device = [](std::vector<std::pair<F, vk::FormatFeatureFlags2>> table) {
        return [table](F f) {
            for (const auto& [format, flags] : table) {
                if (format == f) {
                    return flags;
                }
            }
            // Formats not in the table support nothing. The type is spelled out because a lambda's
            // return type cannot be deduced from bare braces.
            return vk::FormatFeatureFlags2{};
        };
    };
    struct Case {
        const char* name;
        F requested;
        vk::FormatFeatureFlags2 flags;
        std::function<vk::FormatFeatureFlags2(F)> features;
        F expected;
    };
    const std::vector<Case> cases{
        {"supported stays", F::eD16UnormS8Uint, ds, device({{F::eD16UnormS8Uint, ds}}),
         F::eD16UnormS8Uint},
        {"D24S8 first", F::eD16UnormS8Uint, ds,
         device({{F::eD24UnormS8Uint, ds}, {F::eD32SfloatS8Uint, ds}}), F::eD24UnormS8Uint},
        {"then D32S8", F::eD16UnormS8Uint, ds, device({{F::eD32SfloatS8Uint, ds}}),
         F::eD32SfloatS8Uint},
        {"none qualifies", F::eD16UnormS8Uint, ds, device({}), F::eD16UnormS8Uint},
        {"R8 srgb to unorm", F::eR8Srgb, storage, device({{F::eR8Unorm, storage}}), F::eR8Unorm},
        {"R8G8 srgb to unorm", F::eR8G8Srgb, storage, device({{F::eR8G8Unorm, storage}}),
         F::eR8G8Unorm},
        {"no row", F::eR8G8B8A8Srgb, storage, device({{F::eR8G8B8A8Unorm, storage}}),
         F::eR8G8B8A8Srgb},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseSupportedFormat(c.requested, c.flags, c.features), c.expected) << c.name;
    }
    // eUndefined never reaches the feature lookup.
    const auto no_lookup = [](F) -> vk::FormatFeatureFlags2 {
        ADD_FAILURE() << "looked up";
        return {};
    };
    EXPECT_EQ(ChooseSupportedFormat(F::eUndefined, ds | storage, no_lookup), F::eUndefined);
}

// Storage support appears under linear tiling alone and must be missing from the result, which
// joins the optimal-tiling and buffer features.
TEST(FormatChoice, LinearTilingDoesNotCount) {
    vk::FormatProperties3 properties{};
    properties.linearTilingFeatures = vk::FormatFeatureFlagBits2::eStorageImage;
    properties.optimalTilingFeatures = vk::FormatFeatureFlagBits2::eSampledImage;
    properties.bufferFeatures = vk::FormatFeatureFlagBits2::eVertexBuffer;
    EXPECT_EQ(UsableFormatFeatures(properties),
              vk::FormatFeatureFlagBits2::eSampledImage | vk::FormatFeatureFlagBits2::eVertexBuffer);
}

// Vulkan wants flushed and invalidated ranges to start on a multiple of the non-coherent atom and
// to end on one or at the end of the memory object. So the start is rounded down and the end up:
// 70+10 covers 70 to 80 and becomes 64 to 128, while 63+2 straddles a boundary and needs two
// atoms.
TEST(MappedRange, WidensToTheNonCoherentAtom) {
    struct Case {
        VkDeviceSize offset, size, atom, allocation;
        VkDeviceSize want_offset, want_size;
    };
    // In the clamped case 4090 goes down to 4032 and the end is cut to the allocation's 4100,
    // leaving 68 bytes. VK_WHOLE_SIZE likewise runs to the allocation's end. Atoms of 1 and 0 both
    // leave the range as it is, so a zero atom must not reach a division.
    const std::vector<Case> cases{
        {0, 1, 64, 4096, 0, 64},
        {70, 10, 64, 4096, 64, 64},
        {63, 2, 64, 4096, 0, 128},
        {128, 64, 64, 4096, 128, 64},
        {4000, VK_WHOLE_SIZE, 64, 4096, 3968, 128},
        {4090, 100, 64, 4100, 4032, 68}, // end of the memory object needs no rounding
        {10, 10, 1, 100, 10, 10},
        {10, 10, 0, 100, 10, 10},
    };
    for (const auto& c : cases) {
        const MappedRange range = AlignMappedRange(c.offset, c.size, c.atom, c.allocation);
        EXPECT_EQ(range.offset, c.want_offset) << c.offset << "+" << c.size;
        EXPECT_EQ(range.size, c.want_size) << c.offset << "+" << c.size;
    }
    // A heap of 10 GiB is estimated to have 8 GiB to spend, four fifths of its size.
    EXPECT_EQ(EstimateHeapBudget(10 * GiB), 8 * GiB);
}

} // namespace
} // namespace Vulkan
