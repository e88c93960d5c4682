#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

// Decisions of device bring-up that depend only on what the driver reports, kept free of driver
// calls so that they can be checked against made-up device tables.
namespace Vulkan {

// One physical device as the ranking sees it.
struct DeviceCandidate {
    u64 index;
    vk::PhysicalDeviceProperties2 properties;
    vk::PhysicalDeviceMemoryProperties memory_properties;
};

// Size of the largest heap flagged device-local; 0 when there is none.
u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory);

// Whether `a` is preferred over `b`: Vulkan 1.3 first, then discrete GPUs, then anything but a CPU
// device, then the larger device-local heap.
bool RanksBefore(const DeviceCandidate& a, const DeviceCandidate& b);

// Sorts stably by RanksBefore, so equally ranked devices keep their enumeration order, and returns
// the enumeration index of the first.
u64 ChooseDevice(std::vector<DeviceCandidate> candidates);

struct QueueSlot {
    u32 family;
    u32 index;
};

// Queue families and queues the logical device is created with.
struct QueuePlan {
    // The last family with graphics; it also presents.
    u32 graphics_family;
    // Queues created on the graphics family: min(count, 3).
    u32 graphics_queue_count;
    // First compute-only family with a queue, or -1.
    s32 readback_family;
    std::optional<QueueSlot> readback;
    std::optional<QueueSlot> compute;
};

enum class QueuePlanError {
    NoQueues,
    NoGraphics,
};

// The queue plan, or why there is none.
std::variant<QueuePlan, QueuePlanError> PlanQueues(
    std::span<const vk::QueueFamilyProperties> families);

// Device memory the caches may use, and the heaps counted in it.
struct MemoryBudget {
    u64 total;
    std::vector<u64> valid_heaps;
};

// `heap_budgets`/`heap_usage` are the memory-budget extension's answers, empty without it.
MemoryBudget ComputeMemoryBudget(const vk::PhysicalDeviceMemoryProperties& memory,
                                 std::span<const u64> heap_budgets,
                                 std::span<const u64> heap_usage, bool integrated);

// "major.minor.patch" of an API or driver version.
std::string VersionText(u32 version);

// A driver version as its vendor writes it.
std::string DriverVersionText(vk::DriverId driver_id, u32 version);

// Features of a format that count: optimal tiling and buffer use, never linear tiling.
vk::FormatFeatureFlags2 UsableFormatFeatures(const vk::FormatProperties3& properties);

// `format` when it has every bit of `flags` (or is eUndefined), else the first substitute that has
// them, else `format` unchanged. `features` gives the usable features of a format.
vk::Format ChooseSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags,
                                 const std::function<vk::FormatFeatureFlags2(vk::Format)>& features);

} // namespace Vulkan
