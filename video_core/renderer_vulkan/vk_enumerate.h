#pragma once

#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// The two-call enumeration, repeated while the list grows between the calls (Incomplete).
// `enumerate(count, data)` is one call; on failure `out` is left empty.
template <typename T, typename Enumerate>
vk::Result EnumerateAll(std::vector<T>& out, Enumerate&& enumerate) {
    vk::Result result;
    do {
        u32 count = 0;
        result = enumerate(&count, static_cast<T*>(nullptr));
        if (result != vk::Result::eSuccess) {
            break;
        }
        out.resize(count);
        result = enumerate(&count, out.data());
        out.resize(count);
    } while (result == vk::Result::eIncomplete);
    if (result != vk::Result::eSuccess) {
        out.clear();
    }
    return result;
}

} // namespace Vulkan
