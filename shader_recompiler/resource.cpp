/*
 * Rebuilds the descriptors a shader uses from the flat buffer of user-data words. Each lookup runs
 * the resource's fetch recipe, then applies its fix-up, and buffers and images are then checked
 * and replaced by a null descriptor when unusable. The overloads taking Info only pull the flat
 * words, and for buffers the program base, out of it and pass them on. Nothing is cached, so each
 * call reads the flat buffer again.
 */
#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"

namespace Shader {

namespace {
// Keeps the low 40 bits of an address.
constexpr u64 BASE_ADDRESS_MASK = (u64{1} << 40) - 1;

AmdGpu::Buffer NullBuffer() {
    AmdGpu::Buffer buffer{};
    buffer.base_address = 1;
    return buffer;
}
} // Anonymous namespace

AmdGpu::Buffer BufferResource::GetSharp(const Info& info) const {
    return GetSharp(info.FlatUserData(), info.ProgramBase());
}

AmdGpu::Buffer BufferResource::GetSharp(std::span<const u32> flat, VAddr program_base) const {
    AmdGpu::Buffer buffer{};
    if (!sharp_fetch.Fetch(flat, buffer)) {
        return NullBuffer();
    }
    switch (post_op) {
    case SharpFetchPostOp::BitwiseOrDw1WithImm:
        // Setting bits is all this can do; bits already set in word 1 stay set.
        buffer.raw[1] |= post_op_dw1_mask;
        break;
    case SharpFetchPostOp::OffsetByProgramBase:
        // The fetched base is relative to the program here. The mask makes a sum past 40 bits wrap
        // around.
        buffer.base_address = (buffer.base_address + program_base) & BASE_ADDRESS_MASK;
        break;
    default:
        break;
    }
    // Only type 0 describes a buffer.
    if (buffer.type != 0) {
        return NullBuffer();
    }
    return buffer;
}

AmdGpu::Image ImageResource::GetSharp(const Info& info) const {
    return GetSharp(info.FlatUserData());
}

AmdGpu::Image ImageResource::GetSharp(std::span<const u32> flat) const {
    AmdGpu::Image image{};
    // The short form fills the first four words only; the others keep the zeros from the
    // initialiser.
    const bool fetched =
        is_r128 ? sharp_fetch.Fetch<4>(flat, image) : sharp_fetch.Fetch(flat, image);
    if (!fetched) {
        return AmdGpu::Image::Null(is_depth);
    }
    if (is_r128) {
        // The 4-word form has no pitch word; the row pitch is the width.
        image.pitch = image.width;
    }
    if (post_op == SharpFetchPostOp::ConvertCubeTo2DArray) {
        image.type = static_cast<u64>(AmdGpu::ImageType::Color2DArray);
        // The field holds the count minus one, and each cube has six faces. A stored 0 means one
        // cube and becomes 5, and a stored 3 becomes 4 * 6 - 1 = 23. The mask cuts the result to
        // 13 bits.
        image.depth = ((image.depth + 1) * 6 - 1) & 0x1FFF;
    } else if (!image.Valid()) {
        return AmdGpu::Image::Null(is_depth);
    }
    if (is_depth) {
        const auto format = static_cast<AmdGpu::DataFormat>(image.data_format);
        // Depth reads accept only these two formats; another one yields the null depth image.
        if (format != AmdGpu::DataFormat::Format16 && format != AmdGpu::DataFormat::Format32) {
            return AmdGpu::Image::Null(true);
        }
    }
    return image;
}

// With a dynamic mip index each level gets a binding of its own, both ends included: base level 2
// and last level 5 give 4. The other modes need one.
u32 ImageResource::NumBindings(const Info& info) const {
    if (mip_fallback_mode != MipStorageFallbackMode::DynamicIndex) {
        return 1;
    }
    const AmdGpu::Image image = GetSharp(info);
    return static_cast<u32>(image.last_level) - static_cast<u32>(image.base_level) + 1;
}

AmdGpu::Sampler SamplerResource::GetSharp(const Info& info) const {
    return GetSharp(info.FlatUserData());
}

// There is no null sampler: a failed fetch leaves all words zero, and the fix-up is still applied
// to them.
AmdGpu::Sampler SamplerResource::GetSharp(std::span<const u32> flat) const {
    AmdGpu::Sampler sampler{};
    if (!sharp_fetch.Fetch(flat, sampler)) {
        sampler = AmdGpu::Sampler{};
    }
    switch (post_op) {
    case SharpFetchPostOp::DisableAnisoIfSingleLod:
        // An offset past the end of the flat buffer leaves the sampler's anisotropy as fetched.
        if (post_op_tsharp_dw3_off < flat.size()) {
            const u32 image_dw3 = flat[post_op_tsharp_dw3_off];
            // The base level sits in bits 12-15 and the last level in bits 16-19. A word of
            // 0x00030000 gives levels 0 to 3, so the ratio is kept.
            const u32 base_level = (image_dw3 >> 12) & 0xF;
            const u32 last_level = (image_dw3 >> 16) & 0xF;
            if (base_level == 0 && last_level == 0) {
                sampler.max_aniso = static_cast<u64>(AmdGpu::AnisoRatio::One);
            }
        }
        break;
    case SharpFetchPostOp::ForceRepeatXyzClamp:
        sampler.clamp_x = static_cast<u64>(AmdGpu::ClampMode::Wrap);
        sampler.clamp_y = static_cast<u64>(AmdGpu::ClampMode::Wrap);
        sampler.clamp_z = static_cast<u64>(AmdGpu::ClampMode::Wrap);
        break;
    case SharpFetchPostOp::ForceLastTexelXyClamp:
        sampler.clamp_x = static_cast<u64>(AmdGpu::ClampMode::ClampLastTexel);
        sampler.clamp_y = static_cast<u64>(AmdGpu::ClampMode::ClampLastTexel);
        sampler.clamp_z = static_cast<u64>(AmdGpu::ClampMode::Wrap);
        break;
    case SharpFetchPostOp::ClearAnisoRatioAndThreshold:
        sampler.max_aniso = 0;
        sampler.aniso_threshold = 0;
        break;
    case SharpFetchPostOp::ForceUnnormalizedCoords:
        sampler.force_unnormalized = 1;
        break;
    default:
        break;
    }
    return sampler;
}

} // namespace Shader
