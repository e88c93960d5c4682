#pragma once

#include <functional>
#include <span>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// A judge of a module's words before they reach the driver: the reason it refuses them, or empty.
using ModuleCheck = std::function<std::string(std::span<const u32>)>;

// Creates a shader module from complete SPIR-V; the caller owns and destroys it. Fatal on failure.
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);

} // namespace Vulkan
