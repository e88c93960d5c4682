#pragma once

#include <vector>

#include "platform/window_system_info.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Loads the Vulkan loader, fills the global dispatch table and creates the process's instance.
// With `enable_validation` the Khronos validation layer is added when installed, and a messenger
// that logs and counts its errors covers instance creation and destruction. Fatal on failure.
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type,
                                  bool enable_validation = false);

// Instance extensions the window system needs that the loader offers, in request order.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type);

// Layers the instance enables on its own: none.
std::vector<const char*> GetInstanceLayers();

// Presentation surface of a window; the caller owns it. Fatal when the window system cannot present.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& window_info);

// Messenger settings that log validation messages and count the errors among them.
vk::DebugUtilsMessengerCreateInfoEXT MakeDebugMessengerCreateInfo();

// Number of validation errors reported to the messenger since the process started.
u64 ValidationErrorCount();

} // namespace Vulkan
