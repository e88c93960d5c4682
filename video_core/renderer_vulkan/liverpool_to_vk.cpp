#include <array>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {

namespace {

using F = vk::FormatFeatureFlagBits2;
using VF = vk::Format;

constexpr vk::FormatFeatureFlags2 Sample =
    F::eSampledImage | F::eTransferSrc | F::eTransferDst;
constexpr vk::FormatFeatureFlags2 Fetch = Sample | F::eVertexBuffer;
constexpr vk::FormatFeatureFlags2 Color = Sample | F::eColorAttachment;
constexpr vk::FormatFeatureFlags2 Full = Fetch | F::eStorageImage | F::eColorAttachment |
                                         F::eStorageReadWithoutFormat |
                                         F::eStorageWriteWithoutFormat;
constexpr vk::FormatFeatureFlags2 Packed = Full & ~vk::FormatFeatureFlags2{F::eVertexBuffer};
constexpr vk::FormatFeatureFlags2 Depth = F::eDepthStencilAttachment;

// Guest number format codes.
enum Num : u32 {
    Unorm = 0,
    Snorm = 1,
    Uscaled = 2,
    Sscaled = 3,
    Uint = 4,
    Sint = 5,
    SnormNz = 6,
    Float = 7,
    Srgb = 9,
    Ubnorm = 10,
    UbnormNz = 11,
    Ubint = 12,
    Ubscaled = 13,
};

// Guest data format codes.
enum Data : u32 {
    Invalid = 0,
    D8 = 1,
    D16 = 2,
    D8_8 = 3,
    D32 = 4,
    D16_16 = 5,
    D10_11_11 = 6,
    D2_10_10_10 = 9,
    D8_8_8_8 = 10,
    D32_32 = 11,
    D16_16_16_16 = 12,
    D32_32_32 = 13,
    D32_32_32_32 = 14,
    D5_6_5 = 16,
    D1_5_5_5 = 17,
    D5_5_5_1 = 18,
    D4_4_4_4 = 19,
    D5_9_9_9 = 34,
    Bc1 = 35,
    Bc2 = 36,
    Bc3 = 37,
    Bc4 = 38,
    Bc5 = 39,
    Bc6 = 40,
    Bc7 = 41,
};

constexpr std::array<SurfaceFormatInfo, 80> SurfaceFormatTable{{
    {Invalid, Unorm, VF::eUndefined, Full},
    {Invalid, Snorm, VF::eUndefined, Full},
    {Invalid, Uscaled, VF::eUndefined, Fetch},
    {Invalid, Sscaled, VF::eUndefined, Fetch},
    {Invalid, Uint, VF::eUndefined, Full},
    {Invalid, Sint, VF::eUndefined, Full},
    {Invalid, SnormNz, VF::eUndefined, Fetch},
    {Invalid, Float, VF::eUndefined, Full},
    {Invalid, Srgb, VF::eUndefined, Color},
    {Invalid, Ubnorm, VF::eUndefined, Sample},
    {Invalid, UbnormNz, VF::eUndefined, Sample},
    {Invalid, Ubint, VF::eUndefined, Sample},
    {Invalid, Ubscaled, VF::eUndefined, Sample},
    {D8, Unorm, VF::eR8Unorm, Full},
    {D8, Snorm, VF::eR8Snorm, Full},
    {D8, Uint, VF::eR8Uint, Full},
    {D8, Sint, VF::eR8Sint, Full},
    {D8, Srgb, VF::eR8Srgb, Color},
    {D16, Unorm, VF::eR16Unorm, Full},
    {D16, Snorm, VF::eR16Snorm, Full},
    {D16, Uint, VF::eR16Uint, Full},
    {D16, Sint, VF::eR16Sint, Full},
    {D16, Float, VF::eR16Sfloat, Full},
    {D8_8, Unorm, VF::eR8G8Unorm, Full},
    {D8_8, Snorm, VF::eR8G8Snorm, Full},
    {D8_8, Uint, VF::eR8G8Uint, Full},
    {D8_8, Sint, VF::eR8G8Sint, Full},
    {D8_8, Srgb, VF::eR8G8Srgb, Color},
    {D32, Uint, VF::eR32Uint, Full},
    {D32, Sint, VF::eR32Sint, Full},
    {D32, Float, VF::eR32Sfloat, Full},
    {D16_16, Unorm, VF::eR16G16Unorm, Full},
    {D16_16, Snorm, VF::eR16G16Snorm, Full},
    {D16_16, Uint, VF::eR16G16Uint, Full},
    {D16_16, Sint, VF::eR16G16Sint, Full},
    {D16_16, Float, VF::eR16G16Sfloat, Full},
    {D10_11_11, Float, VF::eB10G11R11UfloatPack32, Full},
    {D2_10_10_10, Unorm, VF::eA2B10G10R10UnormPack32, Full},
    {D2_10_10_10, Snorm, VF::eA2B10G10R10SnormPack32, Full},
    {D2_10_10_10, Uint, VF::eA2B10G10R10UintPack32, Full},
    {D2_10_10_10, Sint, VF::eA2B10G10R10SintPack32, Full},
    {D8_8_8_8, Unorm, VF::eR8G8B8A8Unorm, Full},
    {D8_8_8_8, Snorm, VF::eR8G8B8A8Snorm, Full},
    {D8_8_8_8, Uint, VF::eR8G8B8A8Uint, Full},
    {D8_8_8_8, Sint, VF::eR8G8B8A8Sint, Full},
    {D8_8_8_8, Srgb, VF::eR8G8B8A8Srgb, Color},
    {D32_32, Uint, VF::eR32G32Uint, Full},
    {D32_32, Sint, VF::eR32G32Sint, Full},
    {D32_32, Float, VF::eR32G32Sfloat, Full},
    {D16_16_16_16, Unorm, VF::eR16G16B16A16Unorm, Full},
    {D16_16_16_16, Snorm, VF::eR16G16B16A16Snorm, Full},
    {D16_16_16_16, Uint, VF::eR16G16B16A16Uint, Full},
    {D16_16_16_16, Sint, VF::eR16G16B16A16Sint, Full},
    {D16_16_16_16, SnormNz, VF::eR16G16B16A16Snorm, Fetch},
    {D16_16_16_16, Float, VF::eR16G16B16A16Sfloat, Full},
    {D32_32_32, Uint, VF::eR32G32B32Uint, Fetch},
    {D32_32_32, Sint, VF::eR32G32B32Sint, Fetch},
    {D32_32_32, Float, VF::eR32G32B32Sfloat, Fetch},
    {D32_32_32_32, Uint, VF::eR32G32B32A32Uint, Full},
    {D32_32_32_32, Sint, VF::eR32G32B32A32Sint, Full},
    {D32_32_32_32, Float, VF::eR32G32B32A32Sfloat, Full},
    {D5_6_5, Unorm, VF::eR5G6B5UnormPack16, Packed},
    {D1_5_5_5, Unorm, VF::eA1R5G5B5UnormPack16, Packed},
    {D5_5_5_1, Unorm, VF::eR5G5B5A1UnormPack16, Packed},
    {D4_4_4_4, Unorm, VF::eB4G4R4A4UnormPack16, Packed},
    {D5_9_9_9, Float, VF::eE5B9G9R9UfloatPack32, Sample},
    {Bc1, Unorm, VF::eBc1RgbaUnormBlock, Sample},
    {Bc1, Srgb, VF::eBc1RgbaSrgbBlock, Sample},
    {Bc2, Unorm, VF::eBc2UnormBlock, Sample},
    {Bc2, Srgb, VF::eBc2SrgbBlock, Sample},
    {Bc3, Unorm, VF::eBc3UnormBlock, Sample},
    {Bc3, Srgb, VF::eBc3SrgbBlock, Sample},
    {Bc4, Unorm, VF::eBc4UnormBlock, Sample},
    {Bc4, Snorm, VF::eBc4SnormBlock, Sample},
    {Bc5, Unorm, VF::eBc5UnormBlock, Sample},
    {Bc5, Snorm, VF::eBc5SnormBlock, Sample},
    {Bc6, Unorm, VF::eBc6HUfloatBlock, Sample},
    {Bc6, Snorm, VF::eBc6HSfloatBlock, Sample},
    {Bc7, Unorm, VF::eBc7UnormBlock, Sample},
    {Bc7, Srgb, VF::eBc7SrgbBlock, Sample},
}};

// Guest z format codes: Invalid 0, Z16 1, Z32Float 3; stencil: Invalid 0, Stencil8 1.
constexpr std::array<DepthFormatInfo, 6> DepthFormatTable{{
    {0, 0, VF::eUndefined, Depth},
    {0, 1, VF::eD32SfloatS8Uint, Depth},
    {1, 0, VF::eD16Unorm, Depth},
    {1, 1, VF::eD16UnormS8Uint, Depth},
    {3, 0, VF::eD32Sfloat, Depth},
    {3, 1, VF::eD32SfloatS8Uint, Depth},
}};

} // namespace

std::span<const SurfaceFormatInfo> SurfaceFormats() {
    return SurfaceFormatTable;
}

std::span<const DepthFormatInfo> DepthFormats() {
    return DepthFormatTable;
}

} // namespace Vulkan::LiverpoolToVK
