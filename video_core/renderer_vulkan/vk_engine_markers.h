#pragma once

// The game's in-band engine markers and the switched-off per-packet cost sampler. Nothing in the
// system reads what they record; the counters are kept so the markers cost what they always did.

#include <atomic>

#include "common/types.h"

namespace Vulkan {

// Frames handed to the GPU: one per sceGnmSubmitDone and per KelEngineFrame call.
extern std::atomic<u64> g_kel_frame;

inline constexpr u32 NumEngineMarkerKinds = 5;
// The kind that carries a material word.
inline constexpr u32 MaterialMarkerKind = 4;

// Counts one tagged marker of the game by its kind; `payload` is its first payload word.
void EngineMarker(const u32* payload);
u64 EngineMarkerCount(u32 kind);
u64 EngineMaterial();

// The cost sampler is off for good: ticks are counted per packet class and read by nothing.
bool PassCostEnabled();
void PassCostTick(u32 packet_class);

} // namespace Vulkan
