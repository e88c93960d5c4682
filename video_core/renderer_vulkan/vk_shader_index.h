#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Vulkan {

// One record of the compute-shader index "shaders.idx": a shader found in the game's packs, with
// the dispatch parameters the pack stores for compute shaders (x is 0 for the other kinds).
struct ShaderIndexRecord {
    u64 hash{};
    u32 r1{};
    u32 r2{};
    u32 x{};
    u32 y{};
    u32 z{};
    u32 dwords{};
    u32 type{};
    std::string rel;
    u64 offset{};

    bool operator==(const ShaderIndexRecord&) const = default;
};

// Whether a record's pack path, relative to the game folder, stays inside it: not empty, not
// absolute and without a ".." step.
bool IndexPathInsideGame(const std::string& rel);

// The index file's bytes for these records (in ascending hash order, one per hash).
std::vector<u8> SerializeShaderIndex(std::span<const ShaderIndexRecord> records);
// The records of an index file: nothing unless it has the magic; reading stops at the first
// record that does not lie wholly in the file. `valid` tells whether the magic was there.
std::vector<ShaderIndexRecord> ParseShaderIndex(std::span<const u8> bytes, bool* valid = nullptr);

// Scans every ".xpps" pack below the game folder and writes the index (replaced whole). True
// when at least one shader was indexed and the file was written.
bool BuildShaderIndex(const std::filesystem::path& game_dir,
                      const std::filesystem::path& index_path);

// The index path for the value of the setting `shader_precompile`: empty for null, the default
// index for "auto" (built first, once per process, when no file is there and the game folder is
// known; a file that is there is used as it is), the value itself otherwise.
std::string ResolveShaderIndex(const char* value, const char* game_dir);

// Where one indexed shader's code lies in the user's game files.
struct ShaderLoc {
    std::string path;
    u64 offset{};
    u32 dwords{};
};

// The process-wide table of shader locations, filled once from the default index with the
// records whose pack is inside the game folder and holds their whole code.
const std::unordered_map<u64, ShaderLoc>& ShaderLocations(const char* game_dir);

} // namespace Vulkan
