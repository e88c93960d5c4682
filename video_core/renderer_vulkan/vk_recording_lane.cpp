/*
 * Swaps the calling thread's recording lane in and back out, so scopes must close in reverse
 * order.
 */
#include "video_core/renderer_vulkan/vk_recording_lane.h"

namespace kel::g4 {

ScopedRecordingIdentity::ScopedRecordingIdentity(CpLane lane) : previous{active_recording_lane} {
    active_recording_lane = lane;
}

ScopedRecordingIdentity::~ScopedRecordingIdentity() {
    active_recording_lane = previous;
}

} // namespace kel::g4
