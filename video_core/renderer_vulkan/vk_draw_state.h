/*
 * Reads draw state straight from the command processor; two of the accessors have deduced return
 * types, so callers need these definitions in view.
 */
#pragma once

// The draw-state accessors that need the command processor's full type.

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

inline const auto& Rasterizer::DrawCbExtents() const {
    return liverpool->last_cb_extent;
}

inline const auto& Rasterizer::DrawDbExtent() const {
    return liverpool->last_db_extent;
}

inline u64 Rasterizer::DrawContextChanges() const {
    return liverpool->context_reg_changes;
}

inline s32 Rasterizer::DrawQueue() const {
    // The thread's own queue id counts only if its context belongs to this `liverpool`; otherwise
    // the shared current one is used.
    const auto& context = AmdGpu::Liverpool::thread_context;
    return context.owner == liverpool ? context.qid : liverpool->curr_qid.load();
}

} // namespace Vulkan
