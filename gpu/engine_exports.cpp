// Exports through which code outside the library could report frames and engine markers and
// drive the per-packet cost sampler; the library itself never calls them.
#include "video_core/renderer_vulkan/vk_engine_markers.h"

extern "C" {

__attribute__((visibility("default"))) void KelEngineFrame() {
    Vulkan::g_kel_frame.fetch_add(1);
}

__attribute__((visibility("default"))) void KelEngineMarker(const u32* payload) {
    Vulkan::EngineMarker(payload);
}

__attribute__((visibility("default"))) bool KelPassCostEnabled() {
    return Vulkan::PassCostEnabled();
}

__attribute__((visibility("default"))) void KelPassCostTick(u32 packet_class) {
    Vulkan::PassCostTick(packet_class);
}

} // extern "C"
