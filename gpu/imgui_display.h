#pragma once

// The overlay core: the Dear ImGui context, one overlay frame per presented image (the frame-rate
// line, then the overlay screens) rendered into the swapchain image, and whether the overlay needs
// frames while the game does not flip. Everything but `MustKeepDrawing` runs on the present
// thread after `Initialize`.

#include <imgui.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Frontend {
class WindowSDL;
}
namespace Vulkan {
class Instance;
}

namespace ImGui::Core {

void Initialize(const ::Vulkan::Instance& instance, const Frontend::WindowSDL& window,
                u32 image_count, vk::Format surface_format);

// Starts an overlay frame. `is_reusing_frame` only goes into the progress line. Yields the dock
// space's identifier, which is 0: this Dear ImGui has no docking.
ImGuiID NewFrame(bool is_reusing_frame = false);

// Ends the frame and records it into `cmdbuf`, drawing into `image_view` (colour-attachment
// layout) of size `extent`.
void Render(const vk::CommandBuffer& cmdbuf, const vk::ImageView& image_view,
            const vk::Extent2D& extent);

// True while an overlay screen is up, so frames must be presented although the game stopped
// flipping.
bool MustKeepDrawing();

void OnSurfaceFormatChange(vk::Format surface_format);

void Shutdown(const vk::Device& device);

} // namespace ImGui::Core
