#pragma once

// The SPIR-V validator as the pipeline cache's module check: every module a test makes is judged
// before the driver sees it, so an invalid one fails its test with the validator's reason instead
// of as an unknown driver error.
#include <span>
#include <vector>

#include "spirv_words.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan::Test {

inline ModuleCheck ValidatingModuleCheck() {
    return [](std::span<const u32> words) {
        return SiritTest::ValidateVulkan13(std::vector<std::uint32_t>(words.begin(), words.end()));
    };
}

} // namespace Vulkan::Test
