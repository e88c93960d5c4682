#include "video_core/amdgpu/liverpool.h"

// Compute rings are never held for work of the graphics side in this command processor: each
// request answers at once that nothing was queued or paused, and its operation never runs.
namespace AmdGpu {

bool Liverpool::AscOwnerPausedForGraphics() {
    std::scoped_lock lock{submit_mutex};
    return false;
}

GraphicsControlHandle Liverpool::EnqueueGraphicsControl(Common::UniqueFunction<void>) {
    return {};
}

GraphicsControlHandle Liverpool::EnqueueGuestGraphicsControl(Common::UniqueFunction<void>) {
    return {};
}

GraphicsControlHandle Liverpool::EnqueueSealingPausedGuestGraphicsControl(
    Common::UniqueFunction<void>) {
    return {};
}

GraphicsControlHandle Liverpool::EnqueuePausedGraphicsControl(Common::UniqueFunction<void>, u64) {
    return {};
}

GraphicsControlHandle Liverpool::EnqueuePausedGuestGraphicsControl(Common::UniqueFunction<void>,
                                                                   u64) {
    return {};
}

bool Liverpool::PauseAscForGraphicsControl(const GraphicsControlHandle&, u64) {
    return false;
}

bool Liverpool::PauseAscForGuestGraphicsControl(const GraphicsControlHandle&, u64) {
    return false;
}

} // namespace AmdGpu
