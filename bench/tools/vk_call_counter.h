// Counts the Vulkan commands that reach the driver, for the benchmarks that compare the library's
// recording with a native renderer's. Both sides call the driver through the one dynamic dispatch
// table of the process, so while a counter lives every vkCmd* entry of that table goes through a
// counting forwarder; the table is restored when it goes away. Install it around a counted round
// only: the forwarders cost an extra call per command, which the timed rounds must not pay.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KelBench {

struct VkCommandCount {
    std::string name;
    std::uint64_t calls;
};

struct VkCallTally {
    // Every command with at least one call, most called first.
    std::vector<VkCommandCount> commands;
    std::uint64_t total = 0;
    // Draws the driver was asked to make: one per plain draw command, drawCount per multi-draw.
    std::uint64_t draws = 0;

    // "2.000 [vkCmdDraw 1.000, vkCmdPushDescriptorSetKHR 1.000]": the calls per `per` units, then
    // the most called commands down to one call in 2,000 units.
    std::string PerUnit(double per) const;
};

class VkCallCounter {
public:
    // Requires the dispatch table to be loaded for the device already.
    VkCallCounter();
    ~VkCallCounter();
    VkCallCounter(const VkCallCounter&) = delete;
    VkCallCounter& operator=(const VkCallCounter&) = delete;

    // The calls since the counter was made or last taken.
    VkCallTally Take();
};

} // namespace KelBench
