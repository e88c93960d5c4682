#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_specialization.h"

namespace Serialization {

inline constexpr u32 PipelineKeyVersion = 3;
inline constexpr u32 ShaderMetaVersion = 7;

// This device's compute-shader variant (4 to 7); compute metadata of another variant is refused.
extern u32 compute_shader_variant;
// Set while a version 6 metadata record is read: its resource-table block is the old one.
extern thread_local bool loading_legacy_srt;

} // namespace Serialization

namespace Vulkan {

void SetComputeShaderVariant(u32 variant);
// 4, plus 2 with memory barriers within split waves, plus 1 with barriers for multi-wave
// workgroups that use local data share.
u32 ComputeShaderVariantOf(const Shader::Profile& profile);

// The part of a graphics key record after the key: the pipeline's vertex input, multisample
// state and added tessellation shaders, as stored (fixed lists of 32 with their counts; the
// multisample state is the 48-byte Vulkan record with its pointers stored as zero).
struct GraphicsRecordTail {
    template <typename T>
    struct List {
        std::array<T, 32> items{};
        u64 count{};
    };
    struct Attribute {
        u32 location, binding, format, offset;
    };
    struct Binding {
        u32 binding, stride, input_rate;
    };
    struct Divisor {
        u32 binding, divisor;
    };
    struct Multisample {
        u32 s_type{24};
        u32 pad0{};
        u64 next{};
        u32 flags{};
        u32 rasterization_samples{1};
        u32 sample_shading_enable{};
        f32 min_sample_shading{};
        u64 sample_mask{};
        u32 alpha_to_coverage_enable{};
        u32 alpha_to_one_enable{};
    };

    List<Attribute> vertex_attributes;
    List<Binding> vertex_bindings;
    List<Divisor> divisors;
    Multisample multisampling;
    std::vector<u32> tcs;
    std::vector<u32> tes;
};
static_assert(sizeof(GraphicsRecordTail::List<GraphicsRecordTail::Attribute>) == 520);
static_assert(sizeof(GraphicsRecordTail::List<GraphicsRecordTail::Binding>) == 392);
static_assert(sizeof(GraphicsRecordTail::List<GraphicsRecordTail::Divisor>) == 264);
static_assert(sizeof(GraphicsRecordTail::Multisample) == 48);

// The stored form of a pipeline's build data and back.
GraphicsRecordTail TailOf(const GraphicsPipeline::SerializationSupport& sdata);
GraphicsPipeline::SerializationSupport SupportOf(const GraphicsRecordTail& tail);

// Record names in the blob store.
std::string ComputeKeyName(ComputePipelineKey key);
std::string GraphicsKeyName(u64 key_hash);
std::string ShaderMetaName(u64 stage_hash);
std::string ShaderBinaryName(u64 pgm_hash, u64 perm_idx);

// The bytes of each record, as the writers below store them.
std::vector<u8> ComputeKeyRecord(ComputePipelineKey key);
std::vector<u8> GraphicsKeyRecord(const GraphicsPipelineKey& key, const GraphicsRecordTail& tail);
// Reads the body of a graphics key record (after its version and kind); false when it is cut
// short or a list count exceeds its capacity.
bool ReadGraphicsKeyRecord(Serialization::Archive& ar, GraphicsPipelineKey& key,
                           GraphicsRecordTail& tail);
std::vector<u8> ShaderMetaRecord(const Shader::Info& info, const Shader::StageSpecialization& spec,
                                 u64 stage_hash, u64 perm_idx);

// Writers: each does nothing while the blob store is closed.
void RegisterPipelineData(const ComputePipelineKey& key,
                          const ComputePipeline::SerializationSupport& sdata);
// The record of a new graphics pipeline, named by the hash of its key.
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsPipeline::SerializationSupport& sdata);
void RegisterShaderMeta(const Shader::Info& info, const Shader::StageSpecialization& spec,
                        u64 stage_hash, u64 perm_idx);
void RegisterShaderBinary(std::vector<u32>&& spv, u64 pgm_hash, u64 perm_idx);

// Reads one metadata record at the archive's offset into the info, the specialisation and the
// permutation index. False for a record of another version or variant and for a damaged one
// (too short, a count above its capacity or beyond the record, a bad bitset character, walker
// code that cannot be registered); nothing is read past the record's end. The specialisation's
// `info` is left null: the caller points it at the info that will live on.
bool LoadShaderMeta(Serialization::Archive& ar, Shader::Info& info,
                    Shader::StageSpecialization& spec, u64& perm_idx);

// The SPIR-V of a stored module when it is whole words with the module header; empty otherwise.
std::vector<u32> CheckedSpirv(const std::vector<u8>& bytes);

// Whether this device can take a stored module. A module written where storage images can be
// read or written without a declared format may rely on that, which the stored profile does not
// record; on a device without it the stage is translated again instead.
bool DeviceTakesSpirv(std::span<const u32> words);

} // namespace Vulkan
