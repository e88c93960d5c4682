#pragma once

// A reference build of the graphics pipeline key, written from the key's byte layout and the
// refresh's steps alone, for tests that check the refresh the pipeline cache uses.

#include <array>
#include <cstring>

#include "common/types.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/vk_graphics_key.h"

namespace Vulkan::KeyReference {

constexpr size_t KeySize = 344;
using KeyBytes = std::array<u8, KeySize>;
using ColorBytes = std::array<std::array<u8, 8>, 8>;

template <typename T>
u32 RawWord(const T& reg) {
    static_assert(sizeof(T) == 4);
    u32 word;
    std::memcpy(&word, &reg, 4);
    return word;
}

// What one draw's stage refresh gives the key.
struct StageOutputs {
    std::array<u64, 6> hashes{}; // 0 for a stage that is absent
    u32 num_formats{};
    std::array<u32, 32> formats{};
    bool has_outputs{}; // a fragment stage: mrt_mask and num_color_attachments are set
    u32 mrt_mask{};
    u32 num_color_attachments{};
};

// How often the reference went down the roads a run is meant to cover.
struct ReferenceStats {
    u64 live_attachments{};
    u64 unwritten_attachments{};
    u64 kept_blends{};
    u64 refused_sample_mixes{};
    u64 accepted_sample_mixes{};
    u64 disabled_colour{};
};

// The colour-buffer descriptions of a register file, 8 bytes per attachment.
ColorBytes FillColorBuffers(const AmdGpu::Regs& regs);

// Zeroes `key` and fills it from the registers and the stage results, step by step; false, with
// the key incomplete, when the stage refresh fails.
bool Refresh(KeyBytes& key, const AmdGpu::Regs& regs, const MixedSamples& mixed,
             const StageOutputs& stages, bool stages_fail, ReferenceStats& stats);

} // namespace Vulkan::KeyReference
