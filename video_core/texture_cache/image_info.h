#pragma once

#include <array>
#include <compare>
#include <optional>
#include <tuple>
#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/descriptor_fault.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Shader {
struct ImageResource;
}
namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace VideoCore {

struct ImageProperties {
    u32 is_volume : 1;
    u32 is_tiled : 1;
    u32 is_pow2 : 1;
    u32 is_block : 1;
    u32 is_depth : 1;
    u32 has_stencil : 1;
    u32 size_from_pitch : 1;
    u32 : 25;
};
static_assert(sizeof(ImageProperties) == 4);

struct SubresourceExtent {
    u32 levels = 1;
    u32 layers = 1;

    bool operator==(const SubresourceExtent&) const = default;
    auto operator<=>(const SubresourceExtent&) const = default;
};

struct Extent2D {
    u32 width;
    u32 height;

    bool operator==(const Extent2D&) const = default;
};

struct Extent3D {
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;

    bool operator==(const Extent3D&) const = default;
};

// Format compatibility classes: a view format may view a base format when every class bit of the
// view is also a class bit of the base.
enum class CompatibilityClass : u32 {
    NONE = 0,
    _128BIT = 1u << 0,
    _16BIT = 1u << 1,
    _192BIT = 1u << 2,
    _24BIT = 1u << 3,
    _256BIT = 1u << 4,
    _32BIT = 1u << 5,
    _48BIT = 1u << 6,
    _64BIT = 1u << 7,
    _8BIT = 1u << 8,
    _96BIT = 1u << 9,
    BC1_RGB = 1u << 10,
    BC1_RGBA = 1u << 11,
    BC2 = 1u << 12,
    BC3 = 1u << 13,
    BC4 = 1u << 14,
    BC5 = 1u << 15,
    BC6H = 1u << 16,
    BC7 = 1u << 17,
    D16 = 1u << 18,
    D16S8 = 1u << 19,
    D24 = 1u << 20,
    D24S8 = 1u << 21,
    D32 = 1u << 22,
    D32S8 = 1u << 23,
    S8 = 1u << 24,
};

constexpr CompatibilityClass operator|(CompatibilityClass a, CompatibilityClass b) {
    return static_cast<CompatibilityClass>(static_cast<u32>(a) | static_cast<u32>(b));
}

// The class of a format the table lists; fatal for one it does not (ETC2, ASTC, multi-planar).
CompatibilityClass FormatClass(vk::Format format);
bool IsVulkanFormatCompatible(vk::Format base, vk::Format view);

// Width and height of one macro tile in texels; 0x0 for modes that are not macro-tiled.
std::pair<u32, u32> GetMacroTileExtents(AmdGpu::TileMode tile_mode, u32 bits, u32 samples);

// Each returns (padded pitch, padded height, bytes) of one slice of a level.
std::tuple<u32, u32, u64> ImageSizeLinearAligned(u32 pitch, u32 height, u32 bits, u32 samples);
std::tuple<u32, u32, u64> ImageSizeLinearGeneral(u32 pitch, u32 height, u32 bits, u32 samples);
std::tuple<u32, u32, u64> ImageSizeMicroTiled(u32 pitch, u32 height, u32 thickness, u32 bits,
                                              u32 samples);
std::tuple<u32, u32, u64> ImageSizeMacroTiled(u32 pitch, u32 height, u32 bits, u32 samples,
                                              AmdGpu::TileMode tile_mode);

// The levels of a T# that its extent has room for: a host image holds no more than the full
// chain down to one texel, however many the descriptor names.
u32 FullMipChain(const AmdGpu::Image& image);

// Why the fields of a T# cannot be served, or nothing when an ImageInfo and a view of it can be
// made for the binding `desc`. Whether its size fits is known only once the ImageInfo is made:
// `UpdateSize` answers that.
std::optional<AmdGpu::DescriptorFault> CheckImageDescriptor(const AmdGpu::Image& image,
                                                            const Shader::ImageResource& desc);

struct ImageInfo {
    struct MipInfo {
        u32 size;
        u32 pitch;
        u32 height;
        u32 offset;
    };
    static constexpr u32 MAX_LEVELS = 16;

    ImageInfo() = default;
    ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);
    ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::Liverpool::CbDbExtent hint);
    ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, VAddr htile_address,
              AmdGpu::Liverpool::CbDbExtent hint, bool write_buffer);
    ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr cpu_address);

    // False, with guest_size 0 and no level layout, when the description is of 4 GiB or more.
    bool UpdateSize();
    s32 MipOf(const ImageInfo& other) const;
    s32 SliceOf(const ImageInfo& other, s32 mip) const;
    bool IsCompatible(const ImageInfo& other) const;
    Extent2D BlockDim() const;
    bool IsTiled() const {
        return props.is_tiled;
    }

    struct {
        VAddr cmask_addr = 0;
        VAddr fmask_addr = 0;
        VAddr htile_addr = 0;
        s32 htile_clear_mask = -1;
    } meta_info;
    ImageProperties props{};
    vk::Format pixel_format = vk::Format::eUndefined;
    AmdGpu::ImageType type = AmdGpu::ImageType::Invalid;
    SubresourceExtent resources{};
    Extent3D size{};
    u32 num_bits = 0;
    u32 num_samples = 1;
    u32 pitch = 0;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::Depth2DThin64;
    AmdGpu::ArrayMode array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    std::array<MipInfo, MAX_LEVELS> mips_layout{};
    u32 micro_tiled_mips = 0;
    VAddr guest_address = 0;
    u32 guest_size = 0;
    u8 bank_swizzle = 0;
    bool alt_tile = false;
    VAddr stencil_addr = 0;
    u32 stencil_size = 0;
};

} // namespace VideoCore
