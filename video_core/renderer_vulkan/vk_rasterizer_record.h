#pragma once

// Recording of the command that follows a lazy pipeline bind, shared by draws and dispatches.

#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

[[gnu::always_inline]] inline LazyBind
Rasterizer::Impl::BindPipelineLazy(vk::PipelineBindPoint bind_point, const Pipeline* pipeline) {
    if (pipeline->IsReady()) [[likely]] {
        scheduler.Recorder().bindPipeline(bind_point, pipeline->Handle());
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
