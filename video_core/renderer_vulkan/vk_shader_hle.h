#pragma once

#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace AmdGpu {
struct ComputeProgram;
struct Regs;
} // namespace AmdGpu
namespace Shader {
struct Info;
}
namespace VideoCore {
class BufferCache;
}

namespace Vulkan {

class Runtime;

// The game's table-driven copy shader: each 12-byte control record (destination element index,
// source element index, element count minus 1) copies a run of `stride`-byte elements.
inline constexpr u64 CopyShaderHash = 0xfefebf9f;
inline constexpr u64 CopyBatchSpan = 0x4000000;

// Copies grouped so that each group's source and destination ranges span at most 64 MiB; the
// offsets are relative to the buffers' base addresses.
struct CopyBatch {
    u64 src_min{}, src_max{}, dst_min{}, dst_max{};
    size_t first{}, count{};
};
struct CopyPlan {
    std::vector<vk::BufferCopy> copies;
    std::vector<CopyBatch> batches;
    // Records skipped as empty or wider than a batch may span.
    u32 refused{};
};
// Fills `plan` (reusing its storage) from the control records.
void PlanCopyShader(std::span<const u8> control, u32 num_records, u32 stride, CopyPlan& plan);

// Performs a dispatch of the copy shader as buffer copies. False for any other shader and for a
// dispatch whose descriptors or control table cannot be used as buffer copies, which then runs
// as the shader it is.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& regs,
                      const AmdGpu::ComputeProgram& cs, VideoCore::BufferCache& buffer_cache,
                      Runtime& runtime);

} // namespace Vulkan
