// Draws, direct and indirect: which are recorded, in what order their state reaches the command
// buffer, and the pipeline bind that may wait for a compile on the recorder thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <sched.h>

#include "common/assert.h"
#include "common/pause_guard.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "core/memory.h"
#include "gpu/fsr_upscale.h"
#include "video_core/amdgpu/descriptor_fault.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_draw_pacing.h"
#include "video_core/renderer_vulkan/vk_fsr_hooks.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_draw_state.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_compiler.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
// After the scheduler, whose submissions the rasterizer state names.
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_rasterizer_record.h"

namespace Vulkan {

namespace {

// A colour buffer whose tile mode, or a depth buffer whose format, names nothing the GPU has
// cannot be given a layout or a pipeline attachment: the draw that would use it is skipped.
bool TargetsServable(const AmdGpu::Regs& regs) {
    for (u32 i = 0; i < regs.color_buffers.size(); ++i) {
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        if (cb.base_address == 0 || cb.info.format == 0 ||
            AmdGpu::IsKnownTileMode(cb.GetTileMode())) {
            continue;
        }
        AmdGpu::ReportDescriptorFault(AmdGpu::DescriptorFault::ColorTileMode,
                                      fmt::format("colour buffer {}, tile_mode_index={}", i,
                                                  static_cast<u32>(cb.attrib.tile_mode_index)));
        return false;
    }
    const AmdGpu::DepthBuffer& db = regs.depth_buffer;
    if ((db.z_read_base != 0 || db.stencil_read_base != 0) &&
        !LiverpoolToVK::IsKnownDepthFormat(db.z_info.format, db.stencil_info.format)) {
        AmdGpu::ReportDescriptorFault(
            AmdGpu::DescriptorFault::DepthFormat,
            fmt::format("z_format={}, stencil_format={}", static_cast<u32>(db.z_info.format),
                        static_cast<u32>(db.stencil_info.format)));
        return false;
    }
    // A stencil test is run on the depth buffer's surface, which is laid out by its depth plane:
    // a stencil buffer without one has no surface to test on.
    if (regs.depth_control.stencil_enable && db.StencilValid() && !db.DepthValid()) {
        AmdGpu::ReportDescriptorFault(AmdGpu::DescriptorFault::DepthFormat,
                                      "a stencil test on a depth buffer without a depth plane");
        return false;
    }
    return true;
}

std::atomic<u64> g_lazy_binds{0};
std::atomic<u64> g_lazy_wait_ns{0};
std::atomic<u64> g_lazy_steals{0};

// Every draw reads both: the static model keeps that a thread-pointer access in the GPU library
// rather than a __tls_get_addr call; the library is loaded with the static TLS reserve it needs.
[[gnu::tls_model("initial-exec")]] constinit thread_local PeriodicClock periodic_clock;
[[gnu::tls_model("initial-exec")]] constinit thread_local SkipBudget skip_budget;

bool AsyncSkipDrawsEnabled() {
    static const bool enabled = [] {
        const bool on = ShaderMode() > 1;
        if (on) {
            std::fprintf(stderr, "ASYNC_SKIP_DRAWS on: draws of compiling pipelines are skipped\n");
        }
        return on;
    }();
    return enabled;
}

// The per-frame cap of skip mode: true when this draw is skipped.
bool TakeSkip() {
    return skip_budget.Take(Common::Perf::GuestFrameCounter().load(std::memory_order_relaxed));
}

} // namespace

u64 DrawCallCount() {
    return draw_calls.load(std::memory_order_relaxed);
}


LazyBindStats GetLazyBindStats() {
    return {g_lazy_binds.load(), g_lazy_wait_ns.load(), g_lazy_steals.load()};
}

bool WaitPipelineReady(const Pipeline* pipeline, PipelineCache* cache) {
    if (pipeline->IsReady()) {
        return true;
    }
    const u64 start = Common::Perf::NowNs();
    if (cache != nullptr && cache->CompileNowIfQueued(pipeline)) {
        g_lazy_steals.fetch_add(1, std::memory_order_relaxed);
    }
    // A compile that failed never makes the pipeline ready: the wait ends there too.
    for (u32 poll = 0; !pipeline->IsReady() && !pipeline->IsFailed(); ++poll) {
        if (poll < 256) {
            __builtin_ia32_pause();
        } else if (poll < 2048) {
            sched_yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    g_lazy_wait_ns.fetch_add(Common::Perf::NowNs() - start, std::memory_order_relaxed);
    return pipeline->IsReady();
}

// Every draw paces: the clock's test is small enough to sit in line in the draw entry, the rare
// submission stays behind a call.
[[gnu::always_inline]] inline void Rasterizer::Impl::PeriodicSubmit(Scheduler& target) {
    if (periodic_clock.Due(target.CurrentTick(), [] { return Common::Perf::NowNs(); }))
        [[unlikely]] {
        SubmitPaced(target);
    }
}

size_t Rasterizer::Draw(bool is_indexed, u32 index_offset, std::span<const u32>, size_t) {
    Impl& d = *impl;
    const AmdGpu::Regs& regs = impl->Regs();
    // While the game is paused (and a while after) and for draws the FSR hooks may take over,
    // every draw goes the full way. The guard is asked for every draw, dropped ones included, so
    // its state changes are reported when the game's draws reach it.
    // The FSR switch is tested here in line: off, no program needs looking at.
    const bool full_path =
        kel::pause_guard::Blocked() || (kel::fsr::Enabled() && FsrFullPath(regs));
    d.PeriodicSubmit(d.scheduler);
    d.scheduler.PopPendingOperations();
    const bool try_fast = FastDrawOn() && !full_path;
    // The filter reads registers only: with none changed since a draw that passed it, this draw
    // passes it too. That test is made here in line, so that the common draw makes no call.
    if (d.owner.DrawContextChanges() != d.filter_passed_changes && !d.FilterDraw()) {
        return 0;
    }
    if (regs.num_indices == 0) {
        Common::Perf::Add(Common::Perf::Counter::EmptyDraws, 1);
        return 0;
    }
    if (try_fast && d.TryFastDraw(is_indexed, index_offset)) {
        return 0;
    }
    if (Common::Perf::GetTuning().bind_prefetch.load(std::memory_order_relaxed)) {
        d.PrefetchDrawLookups(is_indexed, index_offset);
    }
    const GraphicsPipeline* pipeline = LookupNativeGraphicsPipeline();
    if (pipeline != nullptr && !d.FsrDrawHooks(pipeline) &&
        (pipeline->IsReady() || !d.SkipUnready(pipeline, true))) {
        d.DrawRecord(pipeline, is_indexed, index_offset);
    }
    if (d.pending_prefetch_draw != nullptr) {
        d.FinishDrawPrefetch();
    }
    return 0;
}

void Rasterizer::DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 vertex_sgpr_offset,
                              u16 instance_sgpr_offset) {
    Impl& d = *impl;
    ++bind_epoch;
    d.scheduler.PopPendingOperations();
    if (!d.FilterDraw()) {
        return;
    }
    const GraphicsPipeline* pipeline = d.pipeline_cache->GetGraphicsPipeline(
        DrawRegs(), DrawIndirectParams{vertex_sgpr_offset, instance_sgpr_offset});
    if (pipeline == nullptr) {
        return;
    }
    d.DrawIndirectRecord(pipeline, is_indexed, arg_address, offset, stride, max_count,
                         count_address);
}

bool Rasterizer::Impl::SkipUnready(const Pipeline* pipeline, bool direct) {
    const int mode = ShaderMode();
    bool skip;
    if (mode == 1) {
        skip = false;
    } else if (mode >= 2) {
        AsyncSkipDrawsEnabled();
        const AmdGpu::Regs& regs = Regs();
        const bool small = direct && regs.num_indices <= 6 && regs.num_instances.num_instances <= 1;
        skip = !small && TakeSkip();
    } else {
        skip = true;
    }
    if (!skip) {
        return false;
    }
    Common::Perf::Add(Common::Perf::Counter::PipelineSkips, 1);
    if (mode >= 2 && !pipeline->IsReady()) {
        pipeline_cache->PrioritizeCompile(pipeline);
    }
    RecordSkippedWrites(pipeline);
    return true;
}

[[gnu::noinline]] void Rasterizer::Impl::SubmitPaced(Scheduler& target) {
    // Only the thread that records for this scheduler's lane may submit its work.
    target.AssertCpRecordingLane();
    SubmitInfo info{};
    target.SubmitExecution(info);
    periodic_clock.Submitted(target.CurrentTick());
}

bool Rasterizer::Impl::FilterDraw() {
    // The filter reads context and config registers only, whose every change the command
    // processor counts: with none changed since a draw that passed it, this one passes too.
    const u64 changes = owner.DrawContextChanges();
    if (changes == filter_passed_changes) {
        return true;
    }
    const AmdGpu::Regs& regs = Regs();
    if (!TargetsServable(regs)) {
        return false;
    }
    switch (regs.color_control.mode) {
    case AmdGpu::OperationMode::EliminateFastClear:
        owner.EliminateFastClear();
        return false;
    case AmdGpu::OperationMode::FmaskDecompress:
        return false;
    case AmdGpu::OperationMode::Resolve:
        owner.Resolve();
        return false;
    default:
        break;
    }
    if (regs.primitive_type == AmdGpu::PrimitiveType::None) {
        return false;
    }
    if (!LiverpoolToVK::HasPrimitiveTopology(regs.primitive_type)) {
        AmdGpu::ReportDescriptorFault(
            AmdGpu::DescriptorFault::PrimitiveType,
            fmt::format("primitive type {}", static_cast<u32>(regs.primitive_type)));
        return false;
    }
    const auto& db = regs.depth_buffer;
    const auto& over = regs.depth_render_override;
    const bool depth_copy = over.force_z_dirty && over.force_z_valid && db.z_read_base != 0 &&
                            db.z_info.format != AmdGpu::ZFormat::Invalid &&
                            db.z_write_base != 0 && db.z_write_base != db.z_read_base;
    const bool stencil_copy =
        over.force_stencil_dirty && over.force_stencil_valid && db.stencil_read_base != 0 &&
        db.stencil_info.format != AmdGpu::StencilFormat::Invalid && db.stencil_write_base != 0 &&
        db.stencil_write_base != db.stencil_read_base;
    if (regs.color_control.mode == AmdGpu::OperationMode::Disable &&
        (depth_copy || stencil_copy)) {
        owner.DepthStencilCopy(depth_copy, stencil_copy);
        return false;
    }
    filter_passed_changes = changes;
    return true;
}

// ResetBindings(false) at the end of a recorded draw. Most draws bind no buffer, only images and
// few of them: that case is made in line, the rest is the call.
[[gnu::always_inline]] inline void Rasterizer::Impl::ResetDrawBindings() {
    if (!bound_buffers.empty()) {
        ResetBindings(false);
        return;
    }
    VideoCore::TextureCache& cache = *texture_cache;
    for (const VideoCore::ImageId id : bound_images) {
        if (cache.IsLive(id)) {
            cache.GetImage(id).binding = {};
        }
    }
    bound_images.clear();
    needs_barrier = false;
}

// Before its one caller, so that it is compiled in line there; BindVertexBuffers does the rest.
[[gnu::always_inline]] inline bool
Rasterizer::Impl::NoFetchInputSettled(const GraphicsPipeline* pipeline, DrawCounts& counts) {
    const Shader::Gcn::FetchShaderData& fetch = pipeline->GetFetchShader();
    if (fetch.size != 0 && !fetch.attributes.empty()) {
        return false;
    }
    if (!instance.IsVertexInputDynamicState() || keep_vertex_input) {
        return true;
    }
    if (!scheduler.GetDynamicState().binds.HoldsEmptyVertexInput()) {
        return false;
    }
    counts.vertex_input_skipped = 1;
    return true;
}

// Before its one caller, so that it is compiled in line there.
[[gnu::always_inline]] inline void Rasterizer::Impl::PushFrame(const Pipeline* pipeline,
                                                               DrawCounts& counts) {
    DynamicState::BindCache& binds = scheduler.GetDynamicState().binds;
    FrameMemo& m = frame_memo;
    // Nothing that the bind cache holds of pushes changed since it took this very frame's push:
    // both pushes would be found equal and skipped, and are counted so. Pipelines bound since
    // leave the pushes as they were.
    if (m.current && m.push_epoch == binds.push_epoch && DynamicState::BindCache::SkipEnabled()) {
        counts.push_skipped = 1;
        counts.descriptors_skipped = set_writes.empty() ? 0 : 1;
        return;
    }
    pipeline->BindResources(scheduler, set_writes, push_data);
    if (!m.current) {
        return;
    }
    // Whether the bind cache now holds exactly this push: the constants through this layout
    // (taken or found equal), and the descriptors, when there are any, pushed rather than
    // written into a set and remembered whole.
    const vk::PipelineLayout layout = pipeline->GetLayout();
    const DynamicState::BindCache::Push& push = binds.pushes[0];
    const auto& descriptors = binds.descriptors[0];
    const bool held =
        push.size == sizeof(push_data) && push.layout == layout &&
        (set_writes.empty() || (pipeline->UsesPushDescriptors() &&
                                descriptors.num_writes == set_writes.size() &&
                                descriptors.layout == layout));
    m.push_epoch = held ? binds.push_epoch : 0;
    // A frame put back from its place and unchanged since is the place's too: pipelines drawn
    // in turn, each with a frame the bind cache holds the push of, push nothing.
    if (frame_parked) {
        parked_frames[frame_place].memo.push_epoch = m.push_epoch;
    }
}

void Rasterizer::Impl::DrawRecord(const GraphicsPipeline* pipeline, bool is_indexed,
                                  u32 index_offset) {
    const AmdGpu::Regs& regs = Regs();
    // Added at every way out of the draw.
    DrawCounts counts{};
    const u64 changes = owner.DrawContextChanges();
    if (changes == last_draw_context_changes) {
        counts.same_context = 1;
        counts.same_pipeline = pipeline == last_draw_pipeline ? 1 : 0;
    } else {
        last_draw_context_changes = changes;
    }
    last_draw_pipeline = pipeline;
    fast_draw.valid = false;

    PrepareRenderState(pipeline);
    if (kel::fsr::Enabled()) [[unlikely]] {
        FsrCaptureScene(pipeline);
    }
    if (!BindResources(pipeline)) {
        AddDrawCounts(counts);
        ResetBindings(false);
        return;
    }
    const RenderState& state = BeginRendering(pipeline);
    if (!NoFetchInputSettled(pipeline, counts)) {
        BindVertexBuffers(pipeline);
    }
    u32 first_index = 0;
    if (is_indexed && !BindIndexBuffer(index_offset, first_index)) {
        AddDrawCounts(counts);
        ResetBindings(false);
        return;
    }
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    PushFrame(pipeline, counts);
    UpdateDynamicState(pipeline, is_indexed);
    scheduler.BeginRendering(state);
    // For the fast path, which may take this draw's state as its snapshot; switched off, it
    // takes none, and the line is left alone. A scope older than the snapshot's own, had the
    // switch gone on meanwhile, only makes the first hit ask for its scope again.
    if (FastDrawOn()) {
        fast_draw.rendering_scope = scheduler.RenderingScopes();
    }

    const Shader::Info* vs = pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Vertex)];
    const auto [vertex_offset, instance_offset] =
        vs != nullptr ? GetDrawOffsets(regs, *vs, pipeline->GetFetchShader())
                      : std::pair<u32, u32>{regs.index_offset, 0};
    const LazyBind bind = BindPipelineLazy(vk::PipelineBindPoint::eGraphics, pipeline);
    if (bind == LazyBind::Failed) {
        AddDrawCounts(counts);
        ResetBindings(false);
        return;
    }
    const u32 count = regs.num_indices;
    const u32 instances = std::max(regs.num_instances.num_instances, 1u);
    occlusion->BeforeDraw();
    // In line in the bound case, which nearly every draw takes.
    RecordAfterBind(scheduler, bind, pipeline,
                    [=](const CommandRecorder& recorder) __attribute__((always_inline)) {
        if (is_indexed) {
            recorder.drawIndexed(count, instances, first_index, static_cast<s32>(vertex_offset),
                                 instance_offset);
        } else {
            recorder.draw(count, instances, vertex_offset, instance_offset);
        }
    });
    NoteDrawCall();
    AddDrawCounts(counts);
    CaptureFastDraw(pipeline, is_indexed, state);
    ResetDrawBindings();
    FinishFastDraw();
}

void Rasterizer::Impl::DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed,
                                          VAddr arg_address, u32 offset, u32 stride,
                                          u32 max_count, VAddr count_address) {
    // Only tightly packed argument records are handled; Vulkan takes them in the same layout.
    // Indirect draws are never captured: the next direct draw takes the full path.
    fast_draw.valid = false;
    const u32 record = is_indexed ? 20 : 16;
    if (stride != record || max_count == 0) {
        LOG_WARNING(Render_Vulkan, "Indirect draw with stride {} and {} draws dropped", stride,
                    max_count);
        return;
    }
    const VAddr args = arg_address + offset;
    const u64 args_size = u64{stride} * max_count;
    bool skip = !pipeline->IsReady() && ShaderMode() < 1;
    if (!pipeline->IsReady() && ShaderMode() >= 2) {
        skip = TakeSkip();
    }
    const bool reads_skipped =
        !skip && (ReadsSkippedWrites(args, args_size) ||
                  (count_address != 0 && ReadsSkippedWrites(count_address, 4)));
    if (skip || reads_skipped) {
        Common::Perf::Add(Common::Perf::Counter::PipelineSkips, 1);
        if (!reads_skipped && ShaderMode() >= 2 && !pipeline->IsReady()) {
            pipeline_cache->PrioritizeCompile(pipeline);
        }
        RecordSkippedWrites(pipeline);
        return;
    }
    if (args_size > 0xFFFFFFFFull) {
        LOG_WARNING(Render_Vulkan, "Indirect draw arguments of {} bytes dropped", args_size);
        return;
    }
    PrepareRenderState(pipeline);
    if (!BindResources(pipeline)) {
        ResetBindings(false);
        return;
    }
    const RenderState& state = BeginRendering(pipeline);
    BindVertexBuffers(pipeline);
    u32 first_index = 0;
    if (is_indexed && !BindIndexBuffer(0, first_index)) {
        ResetBindings(false);
        return;
    }
    const auto [buffer, buffer_offset] =
        buffer_cache->ObtainBuffer(args, static_cast<u32>(args_size), false);
    const VideoCore::Buffer* count_buffer = nullptr;
    u64 count_offset = 0;
    if (count_address != 0) {
        std::tie(count_buffer, count_offset) = buffer_cache->ObtainBuffer(count_address, 4, false);
    }
    // Vulkan reads indirect arguments and counts only at 4-byte aligned offsets.
    if (buffer == nullptr || buffer_offset % 4 != 0 ||
        (count_address != 0 && (count_buffer == nullptr || count_offset % 4 != 0))) {
        ResetBindings(false);
        return;
    }
    needs_barrier |= runtime.IsBufferAccessed(buffer, buffer_offset, args_size, false);
    if (count_buffer != nullptr) {
        needs_barrier |= runtime.IsBufferAccessed(count_buffer, count_offset, 4, false);
    }
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    pipeline->BindResources(scheduler, set_writes, push_data);
    UpdateDynamicState(pipeline, is_indexed);
    scheduler.BeginRendering(state);
    const LazyBind bind = BindPipelineLazy(vk::PipelineBindPoint::eGraphics, pipeline);
    if (bind == LazyBind::Failed) {
        ResetBindings(false);
        return;
    }
    const vk::Buffer args_handle = buffer->Handle();
    const vk::Buffer count_handle = count_buffer != nullptr ? count_buffer->Handle() : vk::Buffer{};
    occlusion->BeforeDraw();
    RecordAfterBind(scheduler, bind, pipeline, [=](const CommandRecorder& recorder) {
        if (is_indexed && count_handle) {
            recorder.drawIndexedIndirectCount(args_handle, buffer_offset, count_handle,
                                              count_offset, max_count, stride);
        } else if (is_indexed) {
            recorder.drawIndexedIndirect(args_handle, buffer_offset, max_count, stride);
        } else if (count_handle) {
            recorder.drawIndirectCount(args_handle, buffer_offset, count_handle, count_offset,
                                       max_count, stride);
        } else {
            recorder.drawIndirect(args_handle, buffer_offset, max_count, stride);
        }
    });
    runtime.AccessBuffer(buffer, buffer_offset, args_size,
                         vk::PipelineStageFlagBits2::eDrawIndirect,
                         vk::AccessFlagBits2::eIndirectCommandRead);
    if (count_buffer != nullptr) {
        runtime.AccessBuffer(count_buffer, count_offset, 4,
                             vk::PipelineStageFlagBits2::eDrawIndirect,
                             vk::AccessFlagBits2::eIndirectCommandRead);
    }
    NoteDrawCall();
    ResetBindings(false);
}

LazyBind Rasterizer::Impl::BindUnreadyPipeline(vk::PipelineBindPoint bind_point,
                                               const Pipeline* pipeline) {
    const CommandRecorder recorder = scheduler.Recorder();
    // Ready by now, as the compile may have finished since the caller looked.
    if (pipeline->IsReady()) {
        recorder.bindPipeline(bind_point, pipeline->Handle(),
                              bind_point == vk::PipelineBindPoint::eGraphics);
        return LazyBind::Bound;
    }
    if (pipeline->IsFailed()) {
        return LazyBind::Failed;
    }
    const u64 binds = g_lazy_binds.fetch_add(1, std::memory_order_relaxed) + 1;
    if (binds % 64 == 0) {
        std::fprintf(stderr, "LAZY_PIPELINES binds=%llu recorder_wait_ms=%.1f steals=%llu\n",
                     static_cast<unsigned long long>(binds),
                     static_cast<double>(g_lazy_wait_ns.load()) / 1'000'000.0,
                     static_cast<unsigned long long>(g_lazy_steals.load()));
    }
    PipelineCache* cache = pipeline_cache.get();
    if (!scheduler.IsStreamSession() || scheduler.DirectCommandBuffer()) {
        if (!WaitPipelineReady(pipeline, cache)) {
            return LazyBind::Failed;
        }
        recorder.bindPipeline(bind_point, pipeline->Handle(),
                              bind_point == vk::PipelineBindPoint::eGraphics);
        return LazyBind::Bound;
    }
    DynamicState::BindCache& binds_cache = scheduler.GetDynamicState().binds;
    binds_cache.pipelines[bind_point == vk::PipelineBindPoint::eCompute ? 1 : 0] = vk::Pipeline{};
    ++binds_cache.epoch;
    scheduler.Stream().Record([pipeline, bind_point, cache](vk::CommandBuffer cmd) {
        if (WaitPipelineReady(pipeline, cache)) {
            cmd.bindPipeline(bind_point, pipeline->Handle());
        }
    });
    return LazyBind::Deferred;
}

} // namespace Vulkan
