/*
 * Keeps one process-wide tally per kind of refused descriptor and logs just the first of each
 * kind. Callers report a fault with a detail text; the enum value indexes both the name table and
 * the counters, and any thread may report or read.
 */
#include "video_core/amdgpu/descriptor_fault.h"

#include <array>
#include <atomic>

#include "common/logging/log.h"

namespace AmdGpu {

namespace {

constexpr u32 NumFaults = static_cast<u32>(DescriptorFault::Count);

// Entries follow the enumerators' order. One name too few still compiles and leaves the last name
// empty.
constexpr std::array<std::string_view, NumFaults> FaultNames{
    "T# with an unknown tile mode",
    "T# with an unknown image type",
    "T# with a format pair the host has no format for",
    "multisampled T# of more than 16 samples",
    "depth-compare sample of a T# without a depth format",
    "T# of 4 GiB or more",
    "SnormNz descriptor on a format that is neither 8 nor 16 bits per channel",
    "colour buffer with an unknown tile mode",
    "depth buffer whose formats name no depth-stencil surface",
    "newer, larger image over a cached one of the same address and format",
    "draw whose primitive type names no topology",
    "fetch shader that cannot be read",
    "fetch shader of more attributes than the device's vertex input",
};

std::array<std::atomic<u64>, NumFaults> counts{};

} // namespace

void ReportDescriptorFault(DescriptorFault fault, std::string_view detail) {
    const u32 index = static_cast<u32>(fault);
    if (index >= NumFaults) {
        return;
    }
    // The old value is 0 for exactly one caller, even when threads race. Relaxed order suffices,
    // as the counter guards no other data.
    if (counts[index].fetch_add(1, std::memory_order_relaxed) == 0) {
        LOG_WARNING(Render_Vulkan, "Refusing a {} ({}); further ones are not logged",
                    FaultNames[index], detail);
    }
}

u64 DescriptorFaultCount(DescriptorFault fault) {
    const u32 index = static_cast<u32>(fault);
    return index < NumFaults ? counts[index].load(std::memory_order_relaxed) : 0;
}

} // namespace AmdGpu
