/*
 * Translates guest sampler descriptors into Vulkan samplers and computes the key they are cached
 * under. MakeSamplerCreateInfo does the translation, dropping features the device lacks, and the
 * Sampler constructor creates the handle from its result. The create info may point into a border
 * colour structure owned by the caller, so the two must stay alive together.
 */
#include "video_core/texture_cache/sampler.h"

#include <algorithm>
#include <cstring>

#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

// Hashes the raw descriptor bytes, so a difference in any bit gives a separate cache entry.
u64 SamplerKey(const AmdGpu::Sampler& sampler, bool is_depth) {
    const u64 hash = XXH3_64bits(&sampler, sizeof(sampler));
    // The depth flag shifts the mixed term by one, so a descriptor used both with and without
    // comparison gets two different keys.
    return hash ^ ((hash << 12) + (hash >> 4) + 0x9e3779b9 + (is_depth ? 1 : 0));
}

vk::SamplerCreateInfo MakeSamplerCreateInfo(const Vulkan::Instance& instance,
                                            const AmdGpu::Sampler& sampler,
                                            const AmdGpu::BorderColorBuffer& border_color_base,
                                            bool is_depth,
                                            vk::SamplerCustomBorderColorCreateInfoEXT& border_color) {
    const auto mag = static_cast<AmdGpu::Filter>(sampler.xy_mag_filter);
    const auto min = static_cast<AmdGpu::Filter>(sampler.xy_min_filter);
    const auto is_aniso = [](AmdGpu::Filter filter) {
        return filter == AmdGpu::Filter::AnisoPoint || filter == AmdGpu::Filter::AnisoLinear;
    };
    bool anisotropy = false;
    float max_anisotropy = 1.0f;
    // One anisotropic filter out of the two is enough to turn it on.
    if (instance.IsAnisotropicFilteringSupported() && (is_aniso(mag) || is_aniso(min))) {
        static constexpr float Ratios[] = {1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
        if (sampler.max_aniso > 4) {
            UNREACHABLE_MSG("Invalid anisotropy ratio {}", static_cast<u32>(sampler.max_aniso));
        }
        anisotropy = true;
        // The field is an index into the ratio table: 3 asks for 8x, which a device limited to 4x
        // lowers to 4x.
        max_anisotropy = std::min(instance.MaxSamplerAnisotropy(), Ratios[sampler.max_aniso]);
    }

    const auto border_type = static_cast<AmdGpu::BorderColor>(sampler.border_color_type);
    vk::BorderColor border = Vulkan::LiverpoolToVK::BorderColor(border_type);
    bool chain_custom = false;
    if (border == vk::BorderColor::eFloatCustomEXT) {
        if (instance.IsCustomBorderColorSupported()) {
            std::array<float, 4> color{};
            // An entry is four 32-bit floats, 16 bytes, so index 3 lies 48 bytes into the table.
            const VAddr entry = border_color_base.Address() + u64{sampler.border_color_ptr} * 16;
            Common::Singleton<Core::MemoryManager>::Instance()->CopySparseMemory(
                entry, reinterpret_cast<u8*>(color.data()), sizeof(color));
            border_color.customBorderColor.float32 = color;
            border_color.format = vk::Format::eR32G32B32A32Sfloat;
            chain_custom = true;
        } else {
            LOG_WARNING(Render_Vulkan, "Custom border color is not supported, falling back to black");
            border = vk::BorderColor::eFloatOpaqueBlack;
        }
    }

    // The bias is a signed 14-bit field in 1/256 units.
    const s32 raw_bias = static_cast<s32>(static_cast<u32>(sampler.lod_bias) << 18) >> 18;
    // A raw field of 0x3F00 sign-extends to -256, a bias of -1.0. The device limit caps the upper
    // end.
    const float lod_bias = std::min(instance.MaxSamplerLodBias(), raw_bias / 256.0f);

    // The LOD bounds are in 1/256 units, so a max_lod of 1024 becomes 4.0. Comparison is enabled
    // only for depth use, and the guest's compare function numbers are passed through as Vulkan's.
    vk::SamplerCreateInfo info{
        {},
        Vulkan::LiverpoolToVK::Filter(mag),
        Vulkan::LiverpoolToVK::Filter(min),
        Vulkan::LiverpoolToVK::MipFilter(static_cast<AmdGpu::MipFilter>(sampler.mip_filter)),
        Vulkan::LiverpoolToVK::ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_x)),
        Vulkan::LiverpoolToVK::ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_y)),
        Vulkan::LiverpoolToVK::ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_z)),
        lod_bias,
        anisotropy,
        max_anisotropy,
        is_depth,
        static_cast<vk::CompareOp>(sampler.depth_compare_func),
        static_cast<float>(sampler.min_lod) / 256.0f,
        static_cast<float>(sampler.max_lod) / 256.0f,
        border,
        false,
    };
    if (chain_custom) {
        // Stores a pointer to the caller's structure, not a copy of it.
        info.pNext = &border_color;
    }
    return info;
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
                 const AmdGpu::BorderColorBuffer& border_color_base, bool is_depth) {
    // Has to outlive the createSamplerUnique call, which may read it through the pNext chain.
    vk::SamplerCustomBorderColorCreateInfoEXT border_color{};
    const vk::SamplerCreateInfo info =
        MakeSamplerCreateInfo(instance, sampler, border_color_base, is_depth, border_color);
    auto [result, created] = instance.GetDevice().createSamplerUnique(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create sampler: {}",
               vk::to_string(result));
    handle = std::move(created);
}

} // namespace VideoCore
