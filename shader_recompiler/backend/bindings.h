#pragma once

#include "common/types.h"

namespace Shader::Backend {

// The running binding counters of one pipeline: every stage continues where the previous one
// stopped, so all stages share descriptor set 0 without collisions.
struct Bindings {
    // Vulkan binding number in descriptor set 0, shared by buffers, images and samplers.
    u32 unified{};
    // Buffer number, which indexes the offset bytes of the push-constant block.
    u32 buffer{};
};

} // namespace Shader::Backend
