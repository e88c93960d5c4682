/*
 * Keeps marker tallies, the latest material word and packet-class ticks in file-level atomics, so
 * writers and readers need no lock. EngineMarker does the writing and the two getters load the
 * results.
 */
#include "video_core/renderer_vulkan/vk_engine_markers.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Vulkan {

namespace {

constexpr u32 PacketClasses = 256;

struct EngineDrawStats {
    std::array<std::atomic<u64>, NumEngineMarkerKinds> markers{};
};

struct PassCostState {
    std::array<std::atomic<u64>, PacketClasses> ticks{};
};

EngineDrawStats g_engine_stats;
std::atomic<u64> g_engine_material{0};
PassCostState g_pass_cost;

} // namespace

void EngineMarker(const u32* payload) {
    // The kind is the low byte of the first payload word.
    const u32 kind = payload[0] & 0xFF;
    // Larger kinds share the last slot: kind 9 is counted in slot 4.
    g_engine_stats.markers[std::min(kind, NumEngineMarkerKinds - 1)].fetch_add(1);
    if (kind == MaterialMarkerKind) {
        // Payload bytes 12..19: not 8-byte aligned in the packet.
        u64 material;
        std::memcpy(&material, reinterpret_cast<const u8*>(payload) + 12, sizeof(material));
        g_engine_material.store(material);
    }
}

u64 EngineMarkerCount(u32 kind) {
    return g_engine_stats.markers[std::min(kind, NumEngineMarkerKinds - 1)].load();
}

u64 EngineMaterial() {
    return g_engine_material.load();
}

bool PassCostEnabled() {
    return false;
}

void PassCostTick(u32 packet_class) {
    // Classes wrap: 300 counts as 44.
    g_pass_cost.ticks[packet_class % PacketClasses].fetch_add(1, std::memory_order_relaxed);
}

} // namespace Vulkan
