#pragma once

#include <cstddef>
#include <vector>

#include "common/types.h"

namespace Shader {

// Generated code that copies the words a shader reads through pointer tables in guest memory
// into the flat buffer, starting at word 16.
using PFN_SrtWalker = void (*)(const u32* user_data, u32* flat_dst);

// The walkers of one shader and the size of its flat buffer.
struct PersistentSrtInfo {
    PFN_SrtWalker walker_func{};
    size_t walker_func_size{};
    u32 flattened_bufsize_dw{16};
    PFN_SrtWalker capture_walker_func{};
    size_t capture_walker_func_size{};
    u32 capture_schema{};
    std::vector<u32> capture_relocations;
};

} // namespace Shader
