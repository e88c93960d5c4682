// The register state every draw sets as Vulkan dynamic state: viewports and scissors, depth,
// stencil, primitive, rasterisation and blending. Only values that changed are marked dirty, so
// identical draws record no state commands.
#include <algorithm>
#include <atomic>

#include "common/logging/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_draw_state.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_word_compare.h"
// After the scheduler, whose submissions the rasterizer state names.
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"

namespace Vulkan {

namespace {

using AmdGpu::PrimitiveType;

constexpr u32 MaxViewportExtent = 16384;

struct ScissorBounds {
    s32 left;
    s32 top;
    s32 right;
    s32 bottom;
};

ScissorBounds ComputeScissorBounds(const AmdGpu::Regs& regs) {
    const bool offset_off = regs.window_scissor.window_offset_disable;
    const s32 wx = offset_off ? 0 : regs.window_offset.window_x_offset;
    const s32 wy = offset_off ? 0 : regs.window_offset.window_y_offset;
    const auto& screen = regs.screen_scissor;
    const auto& window = regs.window_scissor;
    const auto& generic = regs.generic_scissor;
    // Computed as signed 16-bit values.
    const auto s16v = [](s32 v) { return static_cast<s32>(static_cast<s16>(v)); };
    return {
        s16v(std::max({s32{screen.top_left_x}, wx + s32(window.top_left_x), wx + s32(generic.top_left_x)})),
        s16v(std::max({s32{screen.top_left_y}, wy + s32(window.top_left_y), wy + s32(generic.top_left_y)})),
        s16v(std::min({s32{screen.bottom_right_x}, wx + s32(window.bottom_right_x),
                       wx + s32(generic.bottom_right_x)})),
        s16v(std::min({s32{screen.bottom_right_y}, wy + s32(window.bottom_right_y),
                       wy + s32(generic.bottom_right_y)})),
    };
}

// Vulkan takes no negative scissor offsets or extents: an empty rectangle keeps nothing.
vk::Rect2D MakeScissor(s32 left, s32 top, s32 width, s32 height) {
    if (left < 0) {
        width += left;
        left = 0;
    }
    if (top < 0) {
        height += top;
        top = 0;
    }
    return {{left, top}, {static_cast<u32>(std::max(width, 0)), static_cast<u32>(std::max(height, 0))}};
}

bool IsListTopology(vk::PrimitiveTopology topology) {
    switch (topology) {
    case vk::PrimitiveTopology::ePointList:
    case vk::PrimitiveTopology::eLineList:
    case vk::PrimitiveTopology::eTriangleList:
    case vk::PrimitiveTopology::eLineListWithAdjacency:
    case vk::PrimitiveTopology::eTriangleListWithAdjacency:
        return true;
    default:
        return false;
    }
}

// Culling per primitive type; false for types with no rule.
bool CullRule(PrimitiveType type, bool& culled) {
    switch (type) {
    case PrimitiveType::TriangleList:
    case PrimitiveType::TriangleFan:
    case PrimitiveType::TriangleStrip:
    case PrimitiveType::PatchPrimitive:
    case PrimitiveType::AdjTriangleList:
    case PrimitiveType::AdjTriangleStrip:
    case PrimitiveType::QuadList:
    case PrimitiveType::QuadStrip:
    case PrimitiveType::Polygon:
        culled = true;
        return true;
    case PrimitiveType::None:
    case PrimitiveType::PointList:
    case PrimitiveType::LineList:
    case PrimitiveType::LineStrip:
    case PrimitiveType::AdjLineList:
    case PrimitiveType::AdjLineStrip:
    case PrimitiveType::RectList:
    case PrimitiveType::LineLoop:
        culled = false;
        return true;
    default:
        return false;
    }
}

std::atomic<bool> stencil_warned{false};
std::atomic<bool> mirror_warned{false};

} // namespace

namespace {

// The work of a draw whose state may differ from what the record holds. Kept out of line so the
// common case, a draw with nothing changed since the last, returns before it saves the registers
// this work needs.
[[gnu::noinline]] void RefreshDynamicState(Rasterizer::Impl& impl, const GraphicsPipeline* pipeline,
                                           bool is_indexed) {
    DynamicState& dynamic = impl.scheduler.GetDynamicState();
    const AmdGpu::Regs& regs = impl.Regs();
    // Viewports, scissors, depth, stencil, primitive and line state follow only from context
    // and config registers, whose every change the command processor counts, the index type
    // (written by its own packet, uncounted) and the indexed flag. When none of these changed
    // since a computation that set nothing new, and nobody set the state since, computing it
    // again would set nothing either: every draw between two state changes is spared the work.
    DynamicStateMemo& memo = impl.dynamic_memo;
    const u64 context_changes = impl.owner.DrawContextChanges();
    const u32 index_type = regs.index_buffer_type.raw;
    const bool same_record = memo.target == &dynamic && memo.record_changes == dynamic.Changes();
    const bool same_inputs = memo.valid && same_record && memo.context_changes == context_changes &&
                             memo.index_type == index_type && memo.is_indexed == is_indexed;
    bool unchanged = same_inputs;
    if (!same_inputs) {
        const u64 before = dynamic.Changes();
        impl.dynamic_logged = false;
        impl.UpdateViewportScissorState();
        impl.UpdateDepthStencilState();
        impl.UpdatePrimitiveState(is_indexed);
        dynamic.SetLineWidth(static_cast<float>(regs.line_control.width_fixed_point) * 0.125f);
        const auto& bc = regs.blend_constants;
        dynamic.SetBlendConstants({bc.red, bc.green, bc.blue, bc.alpha});
        // A NaN never compares equal, so state holding one counts as changed every time and is
        // never remembered.
        unchanged = dynamic.Changes() == before && !impl.dynamic_logged;
    }
    // The write masks and the feedback loop follow from the pipeline and the targets rather
    // than the registers. With both as last set, and nobody having set any state since, the
    // record holds them already.
    const std::array<u32, 8>& write_masks = pipeline->GetGraphicsKey().write_masks;
    const bool same_blend = memo.blend_set && same_record &&
                            memo.feedback_loop == impl.attachment_feedback_loop &&
                            SameWords<8>(memo.write_masks.data(), write_masks.data());
    if (!same_blend) {
        impl.UpdateColorBlendingState(pipeline);
    }
    memo = {unchanged,
            context_changes,
            &dynamic,
            index_type,
            is_indexed,
            dynamic.Changes(),
            true,
            impl.attachment_feedback_loop,
            write_masks,
            dynamic.Invalidations(),
            pipeline->Serial(),
            unchanged};
    // A commit records every state it may record now and leaves the rest held as it found it:
    // after one, as without one, nothing is left to commit.
    if (dynamic.NeedsCommit(impl.dynamic_support)) {
        dynamic.Commit(impl.dynamic_support, impl.scheduler.Recorder());
    }
}

} // namespace

void Rasterizer::Impl::UpdateDynamicState(const GraphicsPipeline* pipeline, bool is_indexed) {
    // With every input as the memo holds it, the record unchanged and not invalidated since, the
    // last refresh left nothing to commit and the draw sets no state: the memo holds what it
    // would store.
    const DynamicState& dynamic = scheduler.GetDynamicState();
    const DynamicStateMemo& memo = dynamic_memo;
    if (memo.settled && memo.context_changes == owner.DrawContextChanges() &&
        memo.record_changes == dynamic.Changes() &&
        memo.invalidations == dynamic.Invalidations() &&
        memo.index_type == Regs().index_buffer_type.raw && memo.is_indexed == is_indexed &&
        memo.feedback_loop == attachment_feedback_loop && memo.target == &dynamic &&
        (memo.pipeline_serial == pipeline->Serial() ||
         SameWords<8>(memo.write_masks.data(), pipeline->GetGraphicsKey().write_masks.data())))
        [[likely]] {
        return;
    }
    RefreshDynamicState(*this, pipeline, is_indexed);
}

void Rasterizer::Impl::UpdateViewportScissorState() {
    const AmdGpu::Regs& regs = Regs();
    const ScissorBounds bounds = ComputeScissorBounds(regs);
    if (regs.polygon_control.enable_window_offset &&
        (regs.window_offset.window_x_offset != 0 || regs.window_offset.window_y_offset != 0)) {
        LOG_ERROR(Render_Vulkan,
                  "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
        dynamic_logged = true;
    }
    const auto& vte = regs.viewport_control;
    const bool zero_to_w = regs.clipper_control.clip_space == AmdGpu::ClipSpace::ZeroToW;
    const bool full_viewport =
        regs.clipper_control.clip_disable || regs.primitive_type == PrimitiveType::RectList;
    const bool unrestricted = instance.IsDepthRangeUnrestrictedSupported();
    Viewports viewports{};
    Scissors scissors{};
    for (u32 i = 0; i < 16; ++i) {
        const AmdGpu::ViewportBounds& vp = regs.viewports[i];
        if (vp.xscale == 0.0f) {
            continue;
        }
        const float zoffset = vte.zoffset_enable ? vp.zoffset : 0.0f;
        const float zscale = vte.zscale_enable ? vp.zscale : 1.0f;
        float max_depth = zoffset + zscale;
        float min_depth = zero_to_w ? zoffset : zoffset - zscale;
        vk::Viewport viewport{};
        if (full_viewport) {
            viewport.width = static_cast<float>(std::min(instance.GetMaxViewportWidth(), MaxViewportExtent));
            viewport.height =
                static_cast<float>(std::min(instance.GetMaxViewportHeight(), MaxViewportExtent));
        } else {
            const float xscale = vte.xscale_enable ? vp.xscale : 1.0f;
            const float xoffset = vte.xoffset_enable ? vp.xoffset : 0.0f;
            const float yscale = vte.yscale_enable ? vp.yscale : 1.0f;
            const float yoffset = vte.yoffset_enable ? vp.yoffset : 0.0f;
            viewport.x = xoffset - xscale;
            viewport.width = 2.0f * xscale;
            viewport.y = yoffset - yscale;
            viewport.height = 2.0f * yscale;
            // Vulkan takes a negative height (a flip) but no negative width: a mirrored viewport
            // is drawn unmirrored over the same area rather than handed over invalid.
            if (viewport.width < 0.0f) {
                viewport.x += viewport.width;
                viewport.width = -viewport.width;
                if (!mirror_warned.exchange(true)) {
                    LOG_WARNING(Render_Vulkan, "Horizontally mirrored viewport drawn unmirrored");
                }
            }
        }
        if (!unrestricted) {
            min_depth = std::max(min_depth, 0.0f);
            max_depth = std::min(max_depth, 1.0f);
        }
        viewport.minDepth = min_depth;
        viewport.maxDepth = max_depth;
        viewports.items[viewports.count++] = viewport;

        vk::Rect2D scissor;
        if (regs.mode_control.vport_scissor_enable) {
            const AmdGpu::ViewportScissor& vs = regs.viewport_scissors[i];
            const s32 left = std::max(s32(vs.top_left_x), bounds.left);
            const s32 top = std::max(s32(vs.top_left_y), bounds.top);
            const s32 width = std::min(s32(vs.bottom_right_x), std::max(bounds.right, 0)) - left;
            const s32 height = std::min(s32(vs.bottom_right_y), std::max(bounds.bottom, 0)) - top;
            scissor = MakeScissor(left, top, width, height);
        } else {
            scissor = MakeScissor(bounds.left, bounds.top,
                                  std::max(bounds.right, 0) - std::max(bounds.left, 0),
                                  std::max(bounds.bottom, 0) - std::max(bounds.top, 0));
        }
        scissors.items[scissors.count++] = scissor;
    }
    if (viewports.count == 0) {
        viewports.items[0] = vk::Viewport{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f};
        viewports.count = 1;
        scissors.items[0] = vk::Rect2D{{0, 0}, {1, 1}};
        scissors.count = 1;
    }
    DynamicState& dynamic = scheduler.GetDynamicState();
    dynamic.SetViewports(viewports);
    dynamic.SetScissors(scissors);
}

void Rasterizer::Impl::UpdateDepthStencilState() {
    const AmdGpu::Regs& regs = Regs();
    const auto& control = regs.depth_control;
    const auto& db = regs.depth_buffer;
    DynamicState& dynamic = scheduler.GetDynamicState();

    const bool depth_test = control.depth_enable && db.z_read_base != 0 &&
                            db.z_info.format != AmdGpu::ZFormat::Invalid;
    dynamic.SetDepthTestEnabled(depth_test);
    if (depth_test) {
        dynamic.SetDepthWriteEnabled(control.depth_write_enable &&
                                     !regs.depth_render_control.depth_clear_enable);
        dynamic.SetDepthCompareOp(static_cast<vk::CompareOp>(control.depth_func));
    }
    dynamic.SetDepthBoundsTestEnabled(control.depth_bounds_enable);
    if (control.depth_bounds_enable) {
        dynamic.SetDepthBounds(regs.depth_bounds_min, regs.depth_bounds_max);
    }
    const auto& poly = regs.polygon_control;
    const bool bias = poly.NeedsBias();
    dynamic.SetDepthBiasEnabled(bias);
    if (bias) {
        const auto& offset = regs.poly_offset;
        if (poly.enable_polygon_offset_front) {
            dynamic.SetDepthBias(offset.front_offset, offset.depth_bias,
                                 offset.front_scale * 0.0625f);
        } else {
            dynamic.SetDepthBias(offset.back_offset, offset.depth_bias,
                                 offset.back_scale * 0.0625f);
        }
    }

    const bool stencil_test = control.stencil_enable && db.stencil_read_base != 0 &&
                              db.stencil_info.format == AmdGpu::StencilFormat::Stencil8;
    dynamic.SetStencilTestEnabled(stencil_test);
    if (!stencil_test) {
        return;
    }
    const auto& sc = regs.stencil_control;
    const StencilOps front{LiverpoolToVK::StencilOp(sc.stencil_fail_front),
                           LiverpoolToVK::StencilOp(sc.stencil_zpass_front),
                           LiverpoolToVK::StencilOp(sc.stencil_zfail_front),
                           static_cast<vk::CompareOp>(control.stencil_ref_func)};
    const StencilOps back =
        control.backface_enable
            ? StencilOps{LiverpoolToVK::StencilOp(sc.stencil_fail_back),
                         LiverpoolToVK::StencilOp(sc.stencil_zpass_back),
                         LiverpoolToVK::StencilOp(sc.stencil_zfail_back),
                         static_cast<vk::CompareOp>(control.stencil_bf_func)}
            : front;
    dynamic.SetStencilOps(front, back);

    const auto replaces = [](AmdGpu::StencilFunc a, AmdGpu::StencilFunc b, AmdGpu::StencilFunc c) {
        return a == AmdGpu::StencilFunc::ReplaceOp || b == AmdGpu::StencilFunc::ReplaceOp ||
               c == AmdGpu::StencilFunc::ReplaceOp;
    };
    const bool front_replaces =
        replaces(sc.stencil_fail_front, sc.stencil_zpass_front, sc.stencil_zfail_front);
    const bool back_replaces =
        replaces(sc.stencil_fail_back, sc.stencil_zpass_back, sc.stencil_zfail_back);
    const AmdGpu::StencilRefMask& ref_front = regs.stencil_ref_front;
    const AmdGpu::StencilRefMask& ref_back = regs.stencil_ref_back;
    const u32 front_ref = front_replaces ? ref_front.stencil_op_val : ref_front.stencil_test_val;
    const u32 back_ref = !control.backface_enable ? front_ref
                         : back_replaces         ? ref_back.stencil_op_val
                                                 : ref_back.stencil_test_val;
    const auto warn = [&](bool replacing, AmdGpu::CompareFunc func,
                          const AmdGpu::StencilRefMask& ref) {
        const u32 f = static_cast<u32>(func);
        if (replacing && f >= 1 && f <= 6 && ref.stencil_test_val != ref.stencil_op_val &&
            !stencil_warned.exchange(true)) {
            LOG_WARNING(Render_Vulkan, "Stencil test requires test_val while ReplaceOp requires "
                                       "op_val; the stencil test will use op_val (reported once)");
        }
    };
    warn(front_replaces, control.stencil_ref_func, ref_front);
    if (control.backface_enable) {
        warn(back_replaces, control.stencil_bf_func, ref_back);
    }
    dynamic.SetStencilReferences(front_ref, back_ref);
    const u32 back_compare =
        control.backface_enable ? ref_back.stencil_mask : ref_front.stencil_mask;
    dynamic.SetStencilCompareMasks(ref_front.stencil_mask, back_compare);
    if (regs.depth_render_control.stencil_clear_enable) {
        dynamic.SetStencilWriteMasks(0, 0);
    } else {
        dynamic.SetStencilWriteMasks(
            ref_front.stencil_write_mask,
            control.backface_enable ? ref_back.stencil_write_mask : ref_front.stencil_write_mask);
    }
}

void Rasterizer::Impl::UpdatePrimitiveState(bool is_indexed) {
    const AmdGpu::Regs& regs = Regs();
    DynamicState& dynamic = scheduler.GetDynamicState();
    const PrimitiveType type = regs.primitive_type;
    bool restart = false;
    if (regs.enable_primitive_restart & 1) {
        const bool tessellated = type == PrimitiveType::PatchPrimitive ||
                                 type == PrimitiveType::RectList ||
                                 type == PrimitiveType::QuadList;
        restart = true;
        if (!instance.IsListRestartSupported() &&
            IsListTopology(LiverpoolToVK::PrimitiveType(type))) {
            restart = false;
        }
        if (tessellated && !instance.IsPatchListRestartSupported()) {
            restart = false;
        }
        // Vulkan restarts only at the all-ones value of the draw's index type: 0xFFFF is that
        // value for 16-bit indices but an ordinary index for 32-bit ones.
        const bool wide = regs.index_buffer_type.index_type != AmdGpu::IndexType::Index16;
        const u32 index = regs.primitive_restart_index;
        const bool all_ones = wide ? index == 0xFFFFFFFF : (index & 0xFFFF) == 0xFFFF;
        if (restart && is_indexed && !all_ones) {
            LOG_ERROR(Render_Vulkan, "Primitive restart index other than -1 is not supported yet");
            dynamic_logged = true;
            restart = false;
        }
    }
    dynamic.SetPrimitiveRestartEnabled(restart);
    dynamic.SetRasterizerDiscardEnabled(regs.clipper_control.dx_rasterization_kill);
    bool culled = false;
    if (CullRule(type, culled)) {
        vk::CullModeFlags mode{};
        if (culled && regs.polygon_control.cull_front) {
            mode |= vk::CullModeFlagBits::eFront;
        }
        if (culled && regs.polygon_control.cull_back) {
            mode |= vk::CullModeFlagBits::eBack;
        }
        dynamic.SetCullMode(mode);
    } else {
        LOG_ERROR(Render_Vulkan, "No culling rule for primitive type {}", static_cast<u32>(type));
        dynamic_logged = true;
        dynamic.SetCullMode(vk::CullModeFlagBits::eNone);
    }
    dynamic.SetFrontFace(regs.polygon_control.front_face == AmdGpu::FrontFace::Clockwise
                             ? vk::FrontFace::eClockwise
                             : vk::FrontFace::eCounterClockwise);
}

void Rasterizer::Impl::UpdateColorBlendingState(const GraphicsPipeline* pipeline) {
    DynamicState& dynamic = scheduler.GetDynamicState();
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    ColorWriteMasks masks{};
    for (u32 i = 0; i < masks.size(); ++i) {
        masks[i] = vk::ColorComponentFlags{static_cast<vk::ColorComponentFlags::MaskType>(key.write_masks[i])};
    }
    dynamic.SetColorWriteMasks(masks);
    dynamic.SetAttachmentFeedbackLoopEnabled(attachment_feedback_loop);
}

} // namespace Vulkan
