/*
 * Makes the choices of device bring-up from plain property tables: which GPU to use, which queues
 * to create, how much memory to budget and which format to fall back to. ChooseDevice sorts by
 * RanksBefore, which uses LargestDeviceLocalHeap as its last criterion. The other functions stand
 * apart from each other, and none keeps state between calls, so equal inputs give equal answers.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_device_choice.h"

namespace Vulkan {

namespace {
constexpr u64 GiB = 1ULL << 30;
}

u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory) {
    u64 largest = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        const auto& heap = memory.memoryHeaps[i];
        if (heap.flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            largest = std::max<u64>(largest, heap.size);
        }
    }
    return largest;
}

// Each criterion decides only when the two devices differ in it, otherwise the next one is tried.
// A Vulkan 1.3 integrated GPU therefore beats a 1.2 discrete one, whatever their memory. Two equal
// devices compare false both ways, as sorting requires.
bool RanksBefore(const DeviceCandidate& a, const DeviceCandidate& b) {
    const auto& pa = a.properties.properties;
    const auto& pb = b.properties.properties;
    const bool a13 = pa.apiVersion >= VK_API_VERSION_1_3;
    const bool b13 = pb.apiVersion >= VK_API_VERSION_1_3;
    if (a13 != b13) {
        return a13;
    }
    const bool a_discrete = pa.deviceType == vk::PhysicalDeviceType::eDiscreteGpu;
    const bool b_discrete = pb.deviceType == vk::PhysicalDeviceType::eDiscreteGpu;
    if (a_discrete != b_discrete) {
        return a_discrete;
    }
    const bool a_cpu = pa.deviceType == vk::PhysicalDeviceType::eCpu;
    const bool b_cpu = pb.deviceType == vk::PhysicalDeviceType::eCpu;
    // Reversed compared with the tests above: `a` wins when `b` is the CPU device.
    if (a_cpu != b_cpu) {
        return b_cpu;
    }
    return LargestDeviceLocalHeap(a.memory_properties) >
           LargestDeviceLocalHeap(b.memory_properties);
}

// `candidates` must not be empty, since front() is undefined on an empty vector. The vector is
// taken by value, so sorting leaves the caller's order alone.
u64 ChooseDevice(std::vector<DeviceCandidate> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), RanksBefore);
    return candidates.front().index;
}

// Example: family 0 with graphics and 16 queues, family 1 with compute only and 8 queues. The plan
// creates 3 queues on family 0, puts readback on family 1 queue 0 and compute on family 0 queue 2.
std::variant<QueuePlan, QueuePlanError> PlanQueues(
    std::span<const vk::QueueFamilyProperties> families) {
    if (families.empty()) {
        return QueuePlanError::NoQueues;
    }
    std::optional<u32> graphics;
    for (u32 i = 0; i < families.size(); ++i) {
        // There is no break, so a later graphics family overrides an earlier one.
        if (families[i].queueFlags & vk::QueueFlagBits::eGraphics) {
            graphics = i;
        }
    }
    if (!graphics) {
        return QueuePlanError::NoGraphics;
    }
    const u32 count = families[*graphics].queueCount;
    QueuePlan plan{*graphics, std::min<u32>(count, 3), -1, std::nullopt, std::nullopt};
    for (u32 i = 0; i < families.size(); ++i) {
        const auto flags = families[i].queueFlags;
        if ((flags & vk::QueueFlagBits::eCompute) && !(flags & vk::QueueFlagBits::eGraphics) &&
            families[i].queueCount >= 1) {
            plan.readback_family = static_cast<s32>(i);
            break;
        }
    }
    // Readback prefers the compute-only family and otherwise takes the second graphics queue. With
    // neither available it stays empty, which the caller has to handle.
    if (plan.readback_family >= 0) {
        plan.readback = QueueSlot{static_cast<u32>(plan.readback_family), 0};
    } else if (count >= 2) {
        plan.readback = QueueSlot{*graphics, 1};
    }
    if (count >= 3) {
        plan.compute = QueueSlot{*graphics, 2};
    }
    return plan;
}

// When `heap_budgets` is not empty, both spans are indexed by heap number and must cover every
// heap counted below.
MemoryBudget ComputeMemoryBudget(const vk::PhysicalDeviceMemoryProperties& memory,
                                 std::span<const u64> heap_budgets,
                                 std::span<const u64> heap_usage, bool integrated) {
    const bool has_budget = !heap_budgets.empty();
    MemoryBudget budget{0, {}};
    u64 usage = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        const auto& heap = memory.memoryHeaps[i];
        // An integrated GPU shares system memory, so all its heaps count, not just the
        // device-local ones.
        if (!(heap.flags & vk::MemoryHeapFlagBits::eDeviceLocal) && !integrated) {
            continue;
        }
        budget.valid_heaps.push_back(i);
        if (has_budget) {
            budget.total += heap_budgets[i];
            usage += heap_usage[i];
        } else {
            budget.total += heap.size;
        }
    }
    if (integrated) {
        // Signed arithmetic lets the difference go below zero before the 2 GiB floor applies. A 16
        // GiB budget with 3 GiB used leaves 5 GiB; 9 GiB with 3 GiB used gives -2 GiB and is
        // raised to 2 GiB.
        const s64 left = static_cast<s64>(budget.total) - static_cast<s64>(usage) -
                         static_cast<s64>(8 * GiB);
        budget.total = static_cast<u64>(std::max<s64>(left, static_cast<s64>(2 * GiB)));
    } else {
        // Holds back an eighth up to 8 GiB and a flat 1 GiB above: 4 GiB becomes 3.5 GiB, 12 GiB
        // becomes 11 GiB. Both rules give 1 GiB at exactly 8 GiB, so the result does not jump
        // there.
        const u64 reserve = budget.total > 8 * GiB ? GiB : budget.total / 8;
        budget.total -= reserve;
    }
    return budget;
}

vk::FormatFeatureFlags2 UsableFormatFeatures(const vk::FormatProperties3& properties) {
    return properties.optimalTilingFeatures | properties.bufferFeatures;
}

vk::Format ChooseSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags,
                                 const std::function<vk::FormatFeatureFlags2(vk::Format)>& features) {
    const auto has = [&](vk::Format f) {
        return f == vk::Format::eUndefined || (features(f) & flags) == flags;
    };
    if (has(format)) {
        return format;
    }
    struct Substitution {
        vk::Format format;
        std::array<vk::Format, 2> candidates;
    };
    // Candidates are tried from left to right, and a substitute is not itself looked up again. The
    // sRGB rows fall back to the UNORM format of the same layout, which drops the automatic sRGB
    // conversion.
    static constexpr std::array<Substitution, 3> substitutions{{
        {vk::Format::eR8G8Srgb, {vk::Format::eR8G8Unorm, vk::Format::eUndefined}},
        {vk::Format::eR8Srgb, {vk::Format::eR8Unorm, vk::Format::eUndefined}},
        {vk::Format::eD16UnormS8Uint,
         {vk::Format::eD24UnormS8Uint, vk::Format::eD32SfloatS8Uint}},
    }};
    const auto row = std::find_if(substitutions.begin(), substitutions.end(),
                                  [&](const Substitution& s) { return s.format == format; });
    if (row == substitutions.end()) {
        return format;
    }
    // `has` accepts eUndefined, so without the explicit test a padded row could return eUndefined
    // instead of reaching the final return.
    for (const vk::Format candidate : row->candidates) {
        // eUndefined only pads the shorter rows.
        if (candidate != vk::Format::eUndefined && has(candidate)) {
            return candidate;
        }
    }
    // Getting `format` back is therefore no proof that it is supported.
    return format;
}

// Unpacks Vulkan's 10, 10 and 12 bit fields: 4206592 is (1 << 22) + (3 << 12) and prints as
// "1.3.0".
std::string VersionText(u32 v) {
    return fmt::format("{}.{}.{}", v >> 22, (v >> 12) & 0x3ff, v & 0xfff);
}

std::string DriverVersionText(vk::DriverId driver_id, u32 v) {
    switch (driver_id) {
    case vk::DriverId::eNvidiaProprietary:
        return fmt::format("{}.{}.{}.{}", v >> 22, (v >> 14) & 0xff, (v >> 6) & 0xff, v & 0x3f);
    case vk::DriverId::eIntelProprietaryWindows:
        // Intel's Windows driver uses the low 14 bits for the second number: 1656899 is 101 *
        // 16384 + 2115 and prints as "101.2115".
        return fmt::format("{}.{}", v >> 14, v & 0x3fff);
    default:
        return VersionText(v);
    }
}

} // namespace Vulkan
