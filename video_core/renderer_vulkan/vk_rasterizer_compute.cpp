// Dispatches of the graphics ring and of every compute ring, recorded on the graphics scheduler
// in the order the command processor executes them.
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_rasterizer_record.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace Vulkan {

// Turns the current compute registers into one recorded dispatch. Both entry points advance
// bind_epoch, run the pending scheduler operations and look up the pipeline; the direct one then
// hands over to DispatchRecord, while the indirect one repeats those steps itself because its
// argument buffer needs synchronizing too. The order is bind resources, flush barriers, end
// rendering, bind the pipeline, record. Once BindResources has succeeded, every exit calls
// ResetBindings(true).
void Rasterizer::DispatchDirect() {
    ++bind_epoch;
    impl->scheduler.PopPendingOperations();
    const AmdGpu::ComputeProgram& cs = impl->DrawCsRegs();
    // One zero dimension is enough: 8 x 0 x 1 launches no workgroups. Such a dispatch is always
    // counted, but dropped only when the tuning flag is set.
    if (cs.dim_x == 0 || cs.dim_y == 0 || cs.dim_z == 0) {
        Common::Perf::Add(Common::Perf::Counter::EmptyDispatches, 1);
        if (Common::Perf::GetTuning().skip_empty_draws.load()) {
            return;
        }
    }
    ComputePipeline* pipeline = impl->pipeline_cache->GetComputePipeline(cs);
    if (pipeline == nullptr) {
        return;
    }
    // A true result ends the call, so a shader handled here is not dispatched as well.
    if (ExecuteShaderHLE(pipeline->GetStage(Shader::SwStage::Compute), DrawRegs(), cs,
                         *impl->buffer_cache, *impl->active_runtime)) {
        return;
    }
    impl->DispatchRecord(pipeline);
}

void Rasterizer::Impl::DispatchRecord(ComputePipeline* pipeline) {
    const AmdGpu::ComputeProgram& cs = DrawCsRegs();
    if (!BindResources(pipeline, false)) {
        return;
    }
    if (needs_barrier) {
        active_runtime->FlushBarriers();
    }
    // Vulkan forbids dispatches inside a render pass instance.
    scheduler.EndRendering();
    pipeline->BindResources(*active_scheduler, set_writes, push_data);
    const LazyBind bind = BindPipelineLazy(vk::PipelineBindPoint::eCompute, pipeline);
    if (bind == LazyBind::Failed) {
        ResetBindings(true);
        return;
    }
    // Local copies let the lambda capture three integers by value instead of the whole register
    // block.
    const u32 x = cs.dim_x, y = cs.dim_y, z = cs.dim_z;
    if (owner.IsDumping()) {
        owner.DumpCommand("dispatch", pipeline, {});
    }
    RecordAfterBind(*active_scheduler, bind, pipeline,
                    [=](const CommandRecorder& recorder) { recorder.dispatch(x, y, z); });
    if (owner.IsDumping()) {
        owner.DumpAfter(pipeline);
    }
    ResetBindings(true);
}

void Rasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    ++bind_epoch;
    impl->scheduler.PopPendingOperations();
    const AmdGpu::ComputeProgram& cs = impl->DrawCsRegs();
    ComputePipeline* pipeline = impl->pipeline_cache->GetComputePipeline(cs);
    if (pipeline == nullptr) {
        return;
    }
    const VAddr args = address + offset;
    // Arguments that a skipped pipeline should have written are not usable, so this dispatch is
    // skipped too and its own writes are noted, which carries the skip on to later readers.
    if (impl->ReadsSkippedWrites(args, size)) {
        Common::Perf::Add(Common::Perf::Counter::PipelineSkips, 1);
        impl->RecordSkippedWrites(pipeline);
        return;
    }
    if (!impl->BindResources(pipeline, false)) {
        return;
    }
    const auto [buffer, buffer_offset] = impl->buffer_cache->ObtainBuffer(args, size, false);
    // Vulkan reads indirect arguments only at a 4-byte aligned offset.
    if (buffer == nullptr || buffer_offset % 4 != 0) {
        impl->ResetBindings(true);
        return;
    }
    Runtime& transfers = *impl->active_runtime;
    // Or-ing keeps a hazard already found while binding resources and adds one on the argument
    // range.
    impl->needs_barrier |= transfers.IsBufferAccessed(buffer, buffer_offset, size, false);
    if (impl->needs_barrier) {
        transfers.FlushBarriers();
    }
    impl->scheduler.EndRendering();
    pipeline->BindResources(*impl->active_scheduler, impl->set_writes, impl->push_data);
    const LazyBind bind = impl->BindPipelineLazy(vk::PipelineBindPoint::eCompute, pipeline);
    if (bind == LazyBind::Failed) {
        impl->ResetBindings(true);
        return;
    }
    const vk::Buffer handle = buffer->Handle();
    RecordAfterBind(*impl->active_scheduler, bind, pipeline,
                    [=](const CommandRecorder& recorder) {
                        recorder.dispatchIndirect(handle, buffer_offset);
                    });
    // Registers the argument read so that later accesses can be synchronized against it. In Vulkan
    // the draw-indirect stage also covers indirect dispatches.
    transfers.AccessBuffer(buffer, buffer_offset, size, vk::PipelineStageFlagBits2::eDrawIndirect,
                           vk::AccessFlagBits2::eIndirectCommandRead);
    impl->ResetBindings(true);
}

} // namespace Vulkan
