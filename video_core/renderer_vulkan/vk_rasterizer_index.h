#pragma once

#include "common/types.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer_cache.h"

namespace Vulkan {

// Whether a draw's indices, from `index_offset`, lie in a small index buffer whose declared size
// holds them: such a buffer is bound whole, with the draw's offset as its first index, and the
// draw's own range is never looked up. In line: the index binding and the prefetch of a draw's
// lookups both ask, on every indexed draw.
[[gnu::always_inline]] inline bool IndexBufferBoundWhole(const AmdGpu::Regs& regs,
                                                         u32 index_offset, u64 index_size) {
    return u64{regs.max_index_size} * index_size <= VideoCore::BufferCache::STREAM_THRESHOLD &&
           u64{index_offset} + regs.num_indices <= regs.max_index_size;
}

} // namespace Vulkan
