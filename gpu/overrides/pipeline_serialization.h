#pragma once

#include <string>
#include <vector>

#include "common/archive.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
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

// Record names in the blob store.
std::string ComputeKeyName(ComputePipelineKey key);
std::string ShaderMetaName(u64 stage_hash);
std::string ShaderBinaryName(u64 pgm_hash, u64 perm_idx);

// The bytes of each record, as the writers below store them.
std::vector<u8> ComputeKeyRecord(ComputePipelineKey key);
std::vector<u8> ShaderMetaRecord(const Shader::Info& info, const Shader::StageSpecialization& spec,
                                 u64 stage_hash, u64 perm_idx);

// Writers: each does nothing while the blob store is closed.
void RegisterPipelineData(const ComputePipelineKey& key,
                          const ComputePipeline::SerializationSupport& sdata);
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

} // namespace Vulkan
