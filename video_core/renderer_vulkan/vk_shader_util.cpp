/*
 * Turns finished SPIR-V words into a driver-side shader module, without inspecting or changing
 * them.
 */
#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    // Vulkan takes the code size in bytes: 100 words pass as 400.
    const vk::ShaderModuleCreateInfo create_info{{}, code.size() * sizeof(u32), code.data()};
    auto [result, module] = device.createShaderModule(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}",
               vk::to_string(result));
    return module;
}

} // namespace Vulkan
