#pragma once

#include <array>
#include <cstring>

#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {

// Device extensions that let colour and depth attachments differ in sample count.
struct MixedSamples {
    bool amd;
    bool nv;
};

// The colour-buffer descriptions of a register file that the key and the fragment runtime info
// share; attachments that are not live stay zero.
void FillColorBuffers(const AmdGpu::Regs& regs, std::array<Shader::PsColorBuffer, 8>& buffers);

// The colour part of the key with the registers it was converted from, kept between refreshes: a
// draw whose colour registers did not change copies it instead of converting them again.
struct ColorKeyMemo {
    // Colour control, target mask and export format, then per attachment with a target mask its
    // index and address flag, info, attributes and blend control.
    static constexpr size_t MaxInputs = 3 + 8 * 4;
    std::array<u32, MaxInputs> inputs{};
    u32 num_inputs{}; // 0 while nothing is remembered
    u32 live{};       // attachments with an address, a format and a target mask
    std::array<Shader::PsColorBuffer, 8> color_buffers{};
    std::array<AmdGpu::BlendControl, 8> blend_controls{};
    std::array<u32, 8> write_masks{};
    std::array<u8, 8> samples{};
    // Over the live attachments: the largest sample count and whether all counts are equal.
    u8 max_samples{};
    bool uniform_samples{true};
};

// Brings the memo up to date with the colour registers.
void RefreshColorMemo(ColorKeyMemo& memo, const AmdGpu::Regs& regs);

// Rebuilds the key from the registers. `refresh_stages` fills the stage entries, the vertex
// formats, `mrt_mask` and `num_color_attachments`, and returns false when the draw's stages
// cannot be prepared; the key is then left incomplete and false is returned.
// The memo carries the colour part from one refresh to the next.
template <typename RefreshStages>
bool RefreshGraphicsKey(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                        const MixedSamples& mixed, ColorKeyMemo& memo,
                        RefreshStages&& refresh_stages);
template <typename RefreshStages>
bool RefreshGraphicsKey(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                        const MixedSamples& mixed, RefreshStages&& refresh_stages);

// The register fields of the key that do not depend on the shaders; the colour buffers are
// written whole.
void FillKeyFromRegisters(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                          const ColorKeyMemo& memo);
// Blend, write masks and sample counts of the attachments the fragment shader writes; the blend
// controls and write masks are written whole.
void FillKeyAttachments(GraphicsPipelineKey& key, const ColorKeyMemo& memo,
                        const MixedSamples& mixed);

// Zeroes what the refresh does not write whole. The colour buffers (copied by
// FillKeyFromRegisters) and the blend controls and write masks (written by FillKeyAttachments)
// are left alone: every store saved here is one fewer for the comparison that follows a refresh
// to wait on.
void ClearKey(GraphicsPipelineKey& key);

template <typename RefreshStages>
bool RefreshGraphicsKey(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                        const MixedSamples& mixed, ColorKeyMemo& memo,
                        RefreshStages&& refresh_stages) {
    ClearKey(key);
    RefreshColorMemo(memo, regs);
    FillKeyFromRegisters(key, regs, memo);
    if (!refresh_stages(key)) {
        return false;
    }
    FillKeyAttachments(key, memo, mixed);
    return true;
}

template <typename RefreshStages>
bool RefreshGraphicsKey(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                        const MixedSamples& mixed, RefreshStages&& refresh_stages) {
    ColorKeyMemo memo;
    return RefreshGraphicsKey(key, regs, mixed, memo, refresh_stages);
}

} // namespace Vulkan
