#pragma once

#include <span>

#include "common/types.h"

namespace Shader {

// What a shader record is made from: the stage's 16 user-data words, the guest code and its hash.
struct ShaderParams {
    std::span<const u32> user_data;
    std::span<const u32> code;
    u64 hash{};
};

} // namespace Shader
