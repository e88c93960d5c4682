#pragma once

#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader {
struct Info;
struct Profile;
struct StageSpecialization;
} // namespace Shader

namespace Vulkan {

// Vertex-attribute format variants recorded per recipe stage in the pipeline library's
// "attribs.bin": byte v (1..255) picks one of 63 (number format, data format) pairs, 0 keeps the
// defaults of the attribute's number class.
inline constexpr u32 NumAttribVariants = 63;
std::pair<AmdGpu::NumberFormat, AmdGpu::DataFormat> AttribVariant(u8 variant);

// The entries of an "attribs.bin" image: nothing for a foreign or short file, and only the
// entries before the first cut one. A later entry of the same key replaces the earlier one.
std::map<u64, std::vector<u8>> ParseAttribVariants(std::span<const u8> bytes);
// The file image of a table: magic, count, entries in key order.
std::vector<u8> SerializeAttribVariants(const std::map<u64, std::vector<u8>>& table);

// The variant bytes recorded for a recipe stage (the file is read on first use); empty when none.
std::vector<u8> RecipeAttribVariants(u64 stage_hash);
// Writes the table back to "attribs.bin", replacing the file whole; nothing when the table is
// empty or no library is named.
void SaveAttribVariants();

// The descriptor words a recipe stage's resources are given in place of the game's memory:
// (offset into the flattened user data, value) pairs, buffers first, then images and samplers.
std::vector<std::pair<u32, u32>> RecipeFlatWrites(const Shader::Info& info,
                                                  const Shader::StageSpecialization& spec);
// The vertex-buffer descriptor tables of a recipe stage, by the user-data register that points at
// each; empty when the stage fetches no attributes.
std::map<u32, std::vector<u32>> RecipeVertexTables(const Shader::StageSpecialization& spec,
                                                   std::span<const u8> variants);

// Rebuilds a recipe stage's SPIR-V from the user's game files: its code is found through the
// shader locations of `game_dir`, its descriptors fabricated from the recorded specialisation,
// and it is translated as usual. Nothing on any failure. Safe to call from several threads.
std::optional<std::vector<u32>> RegenerateRecipeSpirv(const Shader::Profile& profile,
                                                      const Shader::Info& info,
                                                      const Shader::StageSpecialization& spec,
                                                      std::span<const u8> variants,
                                                      const char* game_dir);

// Modules the recipe-stage preparation rebuilt, by stage hash: the first one kept for a stage
// wins. The warm-up's stage loading falls back to them when neither the library nor the store
// holds the stage's module.
void KeepRecipeSpirv(u64 stage_hash, std::vector<u32> words);
std::vector<u32> RecipeSpirv(u64 stage_hash);

} // namespace Vulkan
