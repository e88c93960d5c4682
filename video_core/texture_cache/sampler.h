#pragma once

#include <atomic>

#include "common/types.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

// The cache key of a guest sampler descriptor; the border-colour table is not part of it.
u64 SamplerKey(const AmdGpu::Sampler& sampler, bool is_depth);

// The create info a guest sampler descriptor asks for on this device. `border_color` receives the
// custom colour when one is chained.
vk::SamplerCreateInfo MakeSamplerCreateInfo(const Vulkan::Instance& instance,
                                            const AmdGpu::Sampler& sampler,
                                            const AmdGpu::BorderColorBuffer& border_color_base,
                                            bool is_depth,
                                            vk::SamplerCustomBorderColorCreateInfoEXT& border_color);

class Sampler {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
            const AmdGpu::BorderColorBuffer& border_color_base, bool is_depth);

    ~Sampler() {
        if (handle) {
            num_destroyed.fetch_add(1);
        }
    }
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;
    Sampler(Sampler&&) noexcept = default;
    Sampler& operator=(Sampler&&) noexcept = default;

    vk::Sampler Handle() const {
        return *handle;
    }

    u64 lru_id = 0;
    vk::UniqueSampler handle;

    // Vulkan samplers destroyed in this process.
    static inline std::atomic<u64> num_destroyed{0};
};

} // namespace VideoCore
