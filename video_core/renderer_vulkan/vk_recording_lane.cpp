#include "video_core/renderer_vulkan/vk_recording_lane.h"

namespace kel::g4 {

namespace {
thread_local std::optional<CpLane> active_lane;
} // namespace

ScopedRecordingIdentity::ScopedRecordingIdentity(CpLane lane) : previous{active_lane} {
    active_lane = lane;
}

ScopedRecordingIdentity::~ScopedRecordingIdentity() {
    active_lane = previous;
}

std::optional<CpLane> ActiveRecordingLane() {
    return active_lane;
}

} // namespace kel::g4
