// The command processor's state as the rasterizer reads it, and why a compute lane of its own
// never starts.
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
// Before the rasterizer state, which names its submissions.
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"

namespace Vulkan {

const AmdGpu::Regs& Rasterizer::DrawRegs() const {
    return liverpool->regs;
}

AmdGpu::ComputeProgram& Rasterizer::DrawCsRegs() const {
    // Selects the queue exactly as DrawQueue does and asserts on one out of range.
    return liverpool->GetCsRegs();
}

void Rasterizer::DrainDrawPipe(u32) {}

bool Rasterizer::PrepareDrawPipeFault(bool) {
    // No draw pipe to drain: a fault taken by the command processor itself runs inside its own
    // packet work, any other thread's does not.
    return AmdGpu::Liverpool::thread_context.owner == liverpool;
}

bool Rasterizer::PrepareCpSplit(std::string& reason) const {
    const Instance& instance = impl->instance;
    if (!instance.HasComputeQueue()) {
        reason = "no_compute_queue";
    } else if (instance.MaxPushDescriptors() == 0) {
        reason = "no_push_descriptors";
    } else {
        reason = "async_compute_disabled";
    }
    return false;
}

} // namespace Vulkan
