#pragma once

// Recording of the command that follows a lazy pipeline bind, shared by draws and dispatches, and
// the draw's own small steps that both draw paths take in line.

#include <atomic>
#include <utility>

#include "common/perf.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// Draws recorded by every rasterizer of the process; read through DrawCallCount.
inline std::atomic<u64> draw_calls{0};

// Draws are recorded on the command processor's recording lane only, one thread at a time with a
// hand-over between them, so the count has a single writer: a plain load and store keep it exact
// without the locked read-modify-write that every draw paid for. Readers still see whole values.
// In line: every draw counts itself, and a call costs more than the count.
[[gnu::always_inline]] inline void NoteDrawCall() {
    draw_calls.store(draw_calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Hands each of the draw's counts to `add`, with the counter it goes to.
template <typename Add>
[[gnu::always_inline]] inline void ForEachDrawCount(const Rasterizer::Impl::DrawCounts& counts,
                                                    Add&& add) {
    using Common::Perf::Counter;
    add(Counter::DrawsSameContext, counts.same_context);
    add(Counter::DrawsSamePipeline, counts.same_pipeline);
    add(Counter::ConstantPushes, counts.push_skipped);
    add(Counter::ConstantPushesSkipped, counts.push_skipped);
    add(Counter::DescriptorPushes, counts.descriptors_skipped);
    add(Counter::DescriptorPushesSkipped, counts.descriptors_skipped);
    add(Counter::VertexInputSets, counts.vertex_input_skipped);
    add(Counter::VertexInputSetsSkipped, counts.vertex_input_skipped);
}

// The draw's counts with one look at the thread's counter block: each count is a load, an add and
// a store, as in Common::Perf::Add, which would look the block up again for every count.
[[gnu::always_inline]] inline void AddDrawCounts(const Rasterizer::Impl::DrawCounts& counts) {
    using Common::Perf::Counter;
    Common::Perf::ThreadCounters* const owned = Common::Perf::local_counters.owned;
    if (owned == nullptr) [[unlikely]] {
        // A thread without a block of its own yet: the ordinary way, which claims one.
        ForEachDrawCount(counts, [](Counter counter, u64 value) {
            if (value != 0) {
                Common::Perf::Add(counter, value);
            }
        });
        return;
    }
    // Only the owning thread writes its block, as in Add.
    ForEachDrawCount(counts, [owned](Counter counter, u64 value) __attribute__((always_inline)) {
        auto& slot = owned->values[static_cast<u32>(counter)];
        slot.store(slot.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    });
}

// The first vertex and first instance of a direct draw. In line for the fast draw, whose pipeline
// mostly fetches nothing and so takes the first return.
[[gnu::always_inline]] inline std::pair<u32, u32>
GetDrawOffsets(const AmdGpu::Regs& regs, const Shader::Info& info,
               const Shader::Gcn::FetchShaderData& fetch_shader) {
    u32 vertex_offset = regs.index_offset;
    if (fetch_shader.size == 0) [[likely]] {
        return {vertex_offset, 0};
    }
    const auto user_data = info.UserData();
    const auto slot = [&](s8 sgpr) -> u32 {
        return sgpr >= 0 && static_cast<size_t>(sgpr) < user_data.size() ? user_data[sgpr] : 0;
    };
    if (vertex_offset == 0 && fetch_shader.vertex_offset_sgpr != -1) {
        vertex_offset = slot(fetch_shader.vertex_offset_sgpr);
    }
    const u32 instance_offset =
        fetch_shader.instance_offset_sgpr != -1 ? slot(fetch_shader.instance_offset_sgpr) : 0;
    return {vertex_offset, instance_offset};
}

[[gnu::always_inline]] inline LazyBind
Rasterizer::Impl::BindPipelineLazy(vk::PipelineBindPoint bind_point, const Pipeline* pipeline) {
    // Every graphics pipeline of the rasterizer takes the vertex input from the dynamic state
    // where the device has it.
    if (pipeline->IsReady()) [[likely]] {
        scheduler.Recorder().bindPipeline(bind_point, pipeline->Handle(),
                                          bind_point == vk::PipelineBindPoint::eGraphics);
        return LazyBind::Bound;
    }
    return BindUnreadyPipeline(bind_point, pipeline);
}

// A draw recorded after a deferred bind runs only if that bind found the pipeline: one whose
// compile failed leaves nothing bound to draw with.
template <typename F>
[[gnu::always_inline]] inline void RecordAfterBind(Scheduler& scheduler, LazyBind bind,
                                                   const Pipeline* pipeline, F&& draw) {
    if (bind == LazyBind::Bound) {
        draw(scheduler.Recorder());
        return;
    }
    scheduler.Stream().Record([pipeline, draw](vk::CommandBuffer cmd) {
        if (pipeline->IsReady()) {
            draw(CommandRecorder{cmd});
        }
    });
}

} // namespace Vulkan
