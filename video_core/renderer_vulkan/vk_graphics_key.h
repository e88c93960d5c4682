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

// Rebuilds the key from the registers. `refresh_stages` fills the stage entries, the vertex
// formats, `mrt_mask` and `num_color_attachments`, and returns false when the draw's stages
// cannot be prepared; the key is then left incomplete and false is returned.
template <typename RefreshStages>
bool RefreshGraphicsKey(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                        const MixedSamples& mixed, RefreshStages&& refresh_stages);

// The register fields of the key that do not depend on the shaders.
void FillKeyFromRegisters(GraphicsPipelineKey& key, const AmdGpu::Regs& regs);
// Blend, write masks and sample counts of the attachments the fragment shader writes.
void FillKeyAttachments(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                        const MixedSamples& mixed);

template <typename RefreshStages>
bool RefreshGraphicsKey(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                        const MixedSamples& mixed, RefreshStages&& refresh_stages) {
    std::memset(static_cast<void*>(&key), 0, sizeof(key));
    FillKeyFromRegisters(key, regs);
    if (!refresh_stages(key)) {
        return false;
    }
    FillKeyAttachments(key, regs, mixed);
    return true;
}

} // namespace Vulkan
