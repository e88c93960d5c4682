#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>

#include <xxhash.h>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/registers.h"

namespace Vulkan {

// Names one translated permutation of a program: its hash mixed with the permutation index.
constexpr u64 HashCombine(u64 seed, u64 value) {
    return seed ^ ((seed << 12) + (seed >> 4) + 0x9e3779b9ULL + value);
}

// Identifies a graphics pipeline. It is a byte format: compared, hashed and stored as its bytes,
// so every byte no field sets stays zero. State that varies without changing the Vulkan pipeline
// is dynamic and kept out.
struct GraphicsPipelineKey {
    std::array<u64, 6> stage_hashes;          // permutation hash by logical stage, 0 if absent
    std::array<u32, 32> vertex_buffer_formats; // vk::Format per fetch attribute
    u32 patch_control_points;
    u32 num_color_attachments;
    std::array<Shader::PsColorBuffer, 8> color_buffers;
    std::array<AmdGpu::BlendControl, 8> blend_controls;
    std::array<u32, 8> write_masks; // vk::ColorComponentFlags
    AmdGpu::ColorBufferMask cb_shader_mask;
    AmdGpu::LogicOp logic_op;
    u8 num_samples;
    u8 depth_samples;
    std::array<u8, 8> color_samples;
    u8 pad0[2];
    u32 mrt_mask;
    struct {
        AmdGpu::ZFormat z_format : 2;
        AmdGpu::StencilFormat stencil_format : 1;
        u32 depth_clamp_enable : 1;
        u32 : 28;
    };
    struct {
        AmdGpu::PrimitiveType prim_type : 5;
        AmdGpu::PolygonMode polygon_mode : 2;
        AmdGpu::ClipSpace clip_space : 1;
        AmdGpu::ProvokingVtxLast provoking_vtx_last : 1;
        u32 depth_clip_enable : 1;
        u32 : 22;
    };

    GraphicsPipelineKey() noexcept {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
    }

    bool operator==(const GraphicsPipelineKey& other) const {
        return std::memcmp(this, &other, sizeof(*this)) == 0;
    }

    u64 Hash() const {
        return XXH3_64bits(this, sizeof(*this));
    }

    // The colour attachments the pipeline is built with and its passes begin with: the count
    // less the trailing slots without a target, whose bytes are all zero. What a shader exports
    // to such a slot is discarded either way; leaving the slot out lets pipelines that differ
    // only there draw in one rendering pass, whose attachment count must equal the pipeline's.
    u32 BoundColorAttachments() const {
        u32 count = num_color_attachments < 8 ? num_color_attachments : 8;
        while (count != 0) {
            u64 bits;
            std::memcpy(&bits, &color_buffers[count - 1], sizeof(bits));
            if (bits != 0) {
                break;
            }
            --count;
        }
        return count;
    }
};
static_assert(sizeof(GraphicsPipelineKey) == 344);
static_assert(offsetof(GraphicsPipelineKey, vertex_buffer_formats) == 48);
static_assert(offsetof(GraphicsPipelineKey, patch_control_points) == 176);
static_assert(offsetof(GraphicsPipelineKey, color_buffers) == 184);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) == 248);
static_assert(offsetof(GraphicsPipelineKey, write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, logic_op) == 316);
static_assert(offsetof(GraphicsPipelineKey, num_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, color_samples) == 322);
static_assert(offsetof(GraphicsPipelineKey, mrt_mask) == 332);
static_assert(std::is_trivially_copyable_v<GraphicsPipelineKey>);

// A compute pipeline is named by the permutation hash of its program.
struct ComputePipelineKey {
    u64 value;

    bool operator==(const ComputePipelineKey&) const = default;
};

} // namespace Vulkan

template <>
struct std::hash<Vulkan::GraphicsPipelineKey> {
    size_t operator()(const Vulkan::GraphicsPipelineKey& key) const noexcept {
        return static_cast<size_t>(key.Hash());
    }
};

template <>
struct std::hash<Vulkan::ComputePipelineKey> {
    size_t operator()(const Vulkan::ComputePipelineKey& key) const noexcept {
        return static_cast<size_t>(key.value);
    }
};
