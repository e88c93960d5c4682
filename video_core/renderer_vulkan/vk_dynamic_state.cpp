/*
 * Remembers the dynamic state wanted for the command buffer being recorded and sends the recorder
 * only what differs from before. Setters compare a new value with the stored one and raise a dirty
 * flag on a change; they record nothing themselves. A commit before the draw then records the
 * flagged states and clears their flags, leaving some flagged until the test they belong to is on.
 * Invalidation flags everything but keeps the values, so the next commit can rebuild the state on
 * a new command buffer.
 */
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

// The result can be kept and handed to the second `Commit` overload, which spares asking the
// instance again for each draw.
DynamicStateSupport DynamicStateSupport::Of(const Instance& instance) {
    return {
        .depth_bounds = instance.IsDepthBoundsSupported(),
        .color_write_mask = instance.IsDynamicColorWriteMaskSupported(),
        .feedback_loop = instance.IsAttachmentFeedbackLoopLayoutSupported(),
    };
}

// Only the first `count` viewports are compared, so leftovers past the count never cause a change.
void DynamicState::SetViewports(const Viewports& value) {
    Update(viewports, value, Flag::Viewports);
}
void DynamicState::SetScissors(const Scissors& value) {
    Update(scissors, value, Flag::Scissors);
}
void DynamicState::SetDepthTestEnabled(bool value) {
    Update(depth_test_enabled, value, Flag::DepthTestEnabled);
}
void DynamicState::SetDepthWriteEnabled(bool value) {
    Update(depth_write_enabled, value, Flag::DepthWriteEnabled);
}
void DynamicState::SetDepthCompareOp(vk::CompareOp value) {
    Update(depth_compare_op, value, Flag::DepthCompareOp);
}
void DynamicState::SetDepthBoundsTestEnabled(bool value) {
    Update(depth_bounds_test_enabled, value, Flag::DepthBoundsTestEnabled);
}
void DynamicState::SetDepthBounds(float min, float max) {
    // One command sets both bounds, so they share a flag and a change of either resends the two. A
    // NaN is unequal even to itself and therefore marks the state dirty on each call.
    if (!(depth_bounds_min == min) || !(depth_bounds_max == max)) {
        depth_bounds_min = min;
        depth_bounds_max = max;
        MarkDirty(Flag::DepthBounds);
    }
}
void DynamicState::SetDepthBiasEnabled(bool value) {
    Update(depth_bias_enabled, value, Flag::DepthBiasEnabled);
}
void DynamicState::SetDepthBias(float constant, float clamp, float slope) {
    if (!(depth_bias_constant == constant) || !(depth_bias_clamp == clamp) ||
        !(depth_bias_slope == slope)) {
        depth_bias_constant = constant;
        depth_bias_clamp = clamp;
        depth_bias_slope = slope;
        MarkDirty(Flag::DepthBias);
    }
}
void DynamicState::SetStencilTestEnabled(bool value) {
    Update(stencil_test_enabled, value, Flag::StencilTestEnabled);
}
// Each face has its own flag, so changing one face does not resend the other; `CommitPair` joins
// them again where it can.
void DynamicState::SetStencilOps(const StencilOps& front, const StencilOps& back) {
    Update(stencil_front_ops, front, Flag::StencilFrontOps);
    Update(stencil_back_ops, back, Flag::StencilBackOps);
}
void DynamicState::SetStencilReferences(u32 front, u32 back) {
    Update(stencil_front_reference, front, Flag::StencilFrontReference);
    Update(stencil_back_reference, back, Flag::StencilBackReference);
}
void DynamicState::SetStencilWriteMasks(u32 front, u32 back) {
    Update(stencil_front_write_mask, front, Flag::StencilFrontWriteMask);
    Update(stencil_back_write_mask, back, Flag::StencilBackWriteMask);
}
void DynamicState::SetStencilCompareMasks(u32 front, u32 back) {
    Update(stencil_front_compare_mask, front, Flag::StencilFrontCompareMask);
    Update(stencil_back_compare_mask, back, Flag::StencilBackCompareMask);
}
void DynamicState::SetPrimitiveRestartEnabled(bool value) {
    Update(primitive_restart_enable, value, Flag::PrimitiveRestartEnable);
}
void DynamicState::SetRasterizerDiscardEnabled(bool value) {
    Update(rasterizer_discard_enable, value, Flag::RasterizerDiscardEnable);
}
void DynamicState::SetCullMode(vk::CullModeFlags value) {
    Update(cull_mode, value, Flag::CullMode);
}
void DynamicState::SetFrontFace(vk::FrontFace value) {
    Update(front_face, value, Flag::FrontFace);
}
void DynamicState::SetBlendConstants(const std::array<float, 4>& value) {
    Update(blend_constants, value, Flag::BlendConstants);
}
void DynamicState::SetColorWriteMasks(const ColorWriteMasks& value) {
    // The array is compared and sent as a whole: a new mask for one attachment resends all eight.
    Update(color_write_masks, value, Flag::ColorWriteMasks);
}
void DynamicState::SetLineWidth(float value) {
    // The flag means changed since the last commit, not different from it: going from 1 to 2 and
    // back to 1 leaves it raised, and the next commit records 1 once more.
    Update(line_width, value, Flag::LineWidth);
}
void DynamicState::SetAttachmentFeedbackLoopEnabled(bool value) {
    Update(feedback_loop_enabled, value, Flag::FeedbackLoopEnabled);
}

template <typename T>
void DynamicState::CommitPair(Flag front_flag, Flag back_flag, const T& front, const T& back,
                              const auto& emit) {
    // Merging needs both flags. References 1 and 1, both dirty, give one command for both faces; 1
    // and 2 give two commands. If only the front changed, to the value the back already has, the
    // front alone is sent.
    if (IsDirty(front_flag) && IsDirty(back_flag) && front == back) {
        // Called only to clear the flags; their values were tested above.
        TakeDirty(front_flag);
        TakeDirty(back_flag);
        emit(vk::StencilFaceFlagBits::eFrontAndBack, front);
        return;
    }
    if (TakeDirty(front_flag)) {
        emit(vk::StencilFaceFlagBits::eFront, front);
    }
    if (TakeDirty(back_flag)) {
        emit(vk::StencilFaceFlagBits::eBack, back);
    }
}

void DynamicState::Commit(const Instance& instance, const CommandRecorder& recorder) {
    Commit(DynamicStateSupport::Of(instance), recorder);
}

void DynamicState::Commit(const DynamicStateSupport& support, const CommandRecorder& recorder) {
    // Flags that have to wait are masked out of this test, so a draw with only those dirty leaves
    // here.
    if (!NeedsCommit(support)) {
        return;
    }
    if (TakeDirty(Flag::Viewports)) {
        recorder.setViewportWithCount(viewports.Span());
    }
    if (TakeDirty(Flag::Scissors)) {
        recorder.setScissorWithCount(scissors.Span());
    }
    if (TakeDirty(Flag::DepthTestEnabled)) {
        recorder.setDepthTestEnable(depth_test_enabled);
    }
    if (TakeDirty(Flag::DepthWriteEnabled)) {
        recorder.setDepthWriteEnable(depth_write_enabled);
    }
    // States that only matter while their test is on stay dirty until it is turned on.
    if (depth_test_enabled && TakeDirty(Flag::DepthCompareOp)) {
        recorder.setDepthCompareOp(depth_compare_op);
    }
    // The flag is taken before support is tested, so on a device without depth bounds it is
    // cleared with nothing recorded and does not keep later commits from leaving early.
    if (TakeDirty(Flag::DepthBoundsTestEnabled) && support.depth_bounds) {
        recorder.setDepthBoundsTestEnable(depth_bounds_test_enabled);
    }
    // The test's own switch comes first: while it is off, short-circuiting leaves the flag raised
    // and the bounds wait for a later commit.
    if (depth_bounds_test_enabled && TakeDirty(Flag::DepthBounds) && support.depth_bounds) {
        recorder.setDepthBounds(depth_bounds_min, depth_bounds_max);
    }
    if (TakeDirty(Flag::DepthBiasEnabled)) {
        recorder.setDepthBiasEnable(depth_bias_enabled);
    }
    if (depth_bias_enabled && TakeDirty(Flag::DepthBias)) {
        recorder.setDepthBias(depth_bias_constant, depth_bias_clamp, depth_bias_slope);
    }
    if (TakeDirty(Flag::StencilTestEnabled)) {
        recorder.setStencilTestEnable(stencil_test_enabled);
    }
    // With the test off, all eight stencil flags stay as they are. A reference set to 5 meanwhile
    // is stored, and the first commit after the test is turned on records it.
    if (stencil_test_enabled) {
        CommitPair(Flag::StencilFrontOps, Flag::StencilBackOps, stencil_front_ops, stencil_back_ops,
                   [&](vk::StencilFaceFlags faces, const StencilOps& ops) {
                       recorder.setStencilOp(faces, ops.fail_op, ops.pass_op, ops.depth_fail_op,
                                             ops.compare_op);
                   });
        CommitPair(Flag::StencilFrontReference, Flag::StencilBackReference, stencil_front_reference,
                   stencil_back_reference, [&](vk::StencilFaceFlags faces, u32 value) {
                       recorder.setStencilReference(faces, value);
                   });
        CommitPair(Flag::StencilFrontWriteMask, Flag::StencilBackWriteMask, stencil_front_write_mask,
                   stencil_back_write_mask, [&](vk::StencilFaceFlags faces, u32 value) {
                       recorder.setStencilWriteMask(faces, value);
                   });
        CommitPair(Flag::StencilFrontCompareMask, Flag::StencilBackCompareMask, stencil_front_compare_mask,
                   stencil_back_compare_mask, [&](vk::StencilFaceFlags faces, u32 value) {
                       recorder.setStencilCompareMask(faces, value);
                   });
    }
    if (TakeDirty(Flag::PrimitiveRestartEnable)) {
        recorder.setPrimitiveRestartEnable(primitive_restart_enable);
    }
    if (TakeDirty(Flag::RasterizerDiscardEnable)) {
        recorder.setRasterizerDiscardEnable(rasterizer_discard_enable);
    }
    if (TakeDirty(Flag::CullMode)) {
        recorder.setCullMode(cull_mode);
    }
    if (TakeDirty(Flag::FrontFace)) {
        recorder.setFrontFace(front_face);
    }
    if (TakeDirty(Flag::BlendConstants)) {
        recorder.setBlendConstants(blend_constants.data());
    }
    // Cleared even where the device cannot take the masks, as with the depth bounds switch.
    if (TakeDirty(Flag::ColorWriteMasks) && support.color_write_mask) {
        recorder.setColorWriteMaskEXT(0, color_write_masks);
    }
    if (TakeDirty(Flag::LineWidth)) {
        recorder.setLineWidth(line_width);
    }
    // Support is tested first here, so without it the flag stays raised. `HeldFlags` masks this
    // flag in the same case; the two must agree, or `NeedsCommit` would answer true on every draw
    // for nothing.
    if (support.feedback_loop && TakeDirty(Flag::FeedbackLoopEnabled)) {
        // Turned on for the color aspect only; an empty mask turns it off.
        recorder.setAttachmentFeedbackLoopEnableEXT(
            feedback_loop_enabled ? vk::ImageAspectFlagBits::eColor : vk::ImageAspectFlags{});
    }
}

// Needed when recording moves to a new command buffer, which inherits no dynamic state: without
// it, setters given unchanged values would leave that state unset there.
void DynamicState::Invalidate() {
    // Also sets bits past the last state, which no commit clears; `HeldFlags` masks them out.
    dirty_state = 0xFFFFFFFF;
    // Counted apart from `changes`, since no stored value moved; a caller that remembers state has
    // to watch both counters.
    ++invalidations;
    // Remembered binds belong to the old command buffer too, and a match against them would skip a
    // bind that the new one needs.
    binds.Forget();
}

} // namespace Vulkan

