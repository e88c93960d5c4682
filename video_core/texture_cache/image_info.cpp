/*
 * Turns guest descriptions of images (sampled image descriptors, color and depth target registers,
 * video output buffers) into one ImageInfo that records format, extent and byte layout in guest
 * memory. The descriptor and video output constructors fill in the fields and finish with
 * UpdateSize, which picks a size function for each level from the array mode; the two target
 * constructors set their single level themselves. MipOf and SliceOf compare such finished layouts
 * to find whether one image lies inside another, after IsCompatible has matched formats through
 * the format table. The macro tile extents behind the tiled sizes sit in a table built on first
 * use and only read afterwards.
 */
#include "video_core/texture_cache/image_info.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#include "common/assert.h"
#include "gpu/videoout/video_out_driver.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace VideoCore {

namespace {

using CC = CompatibilityClass;
using VF = vk::Format;

struct FormatClassEntry {
    vk::Format format;
    CompatibilityClass klass;
};

// Seven numeric variants of an 8-bit-channel format, and of a 16-bit-channel one.
#define FMT8(prefix, klass)                                                                        \
    {VF::prefix##Unorm, klass}, {VF::prefix##Snorm, klass}, {VF::prefix##Uscaled, klass},          \
        {VF::prefix##Sscaled, klass}, {VF::prefix##Uint, klass}, {VF::prefix##Sint, klass},        \
        {VF::prefix##Srgb, klass}
// Six variants, since the packed 10-bit formats have no sRGB form; FMT8_PACK32 adds the seventh
// for the packed 8-bit one.
#define FMT_PACK32(prefix)                                                                         \
    {VF::prefix##UnormPack32, CC::_32BIT}, {VF::prefix##SnormPack32, CC::_32BIT},                  \
        {VF::prefix##UscaledPack32, CC::_32BIT}, {VF::prefix##SscaledPack32, CC::_32BIT},          \
        {VF::prefix##UintPack32, CC::_32BIT}, {VF::prefix##SintPack32, CC::_32BIT}
#define FMT8_PACK32(prefix) FMT_PACK32(prefix), {VF::prefix##SrgbPack32, CC::_32BIT}
#define FMT16(prefix, klass)                                                                       \
    {VF::prefix##Unorm, klass}, {VF::prefix##Snorm, klass}, {VF::prefix##Uscaled, klass},          \
        {VF::prefix##Sscaled, klass}, {VF::prefix##Uint, klass}, {VF::prefix##Sint, klass},        \
        {VF::prefix##Sfloat, klass}
#define FMT32(prefix, klass)                                                                       \
    {VF::prefix##Uint, klass}, {VF::prefix##Sint, klass}, {VF::prefix##Sfloat, klass}

// FormatClass scans this in order. Color formats carry a size class, block-compressed ones a size
// class plus one for their encoding, and depth or stencil formats only a class of their own. That
// is why BC1 data can be viewed as a 64-bit color format, while D16 shares no bit with the 16-bit
// color formats.
constexpr FormatClassEntry FORMAT_TABLE[] = {
    {VF::eUndefined, CC::NONE},
    {VF::eR4G4UnormPack8, CC::_8BIT},
    {VF::eR4G4B4A4UnormPack16, CC::_16BIT},
    {VF::eB4G4R4A4UnormPack16, CC::_16BIT},
    {VF::eR5G6B5UnormPack16, CC::_16BIT},
    {VF::eB5G6R5UnormPack16, CC::_16BIT},
    {VF::eR5G5B5A1UnormPack16, CC::_16BIT},
    {VF::eB5G5R5A1UnormPack16, CC::_16BIT},
    {VF::eA1R5G5B5UnormPack16, CC::_16BIT},
    FMT8(eR8, CC::_8BIT),
    FMT8(eR8G8, CC::_16BIT),
    FMT8(eR8G8B8, CC::_24BIT),
    FMT8(eB8G8R8, CC::_24BIT),
    FMT8(eR8G8B8A8, CC::_32BIT),
    FMT8(eB8G8R8A8, CC::_32BIT),
    FMT8_PACK32(eA8B8G8R8),
    FMT_PACK32(eA2R10G10B10),
    FMT_PACK32(eA2B10G10R10),
    FMT16(eR16, CC::_16BIT),
    FMT16(eR16G16, CC::_32BIT),
    FMT16(eR16G16B16, CC::_48BIT),
    FMT16(eR16G16B16A16, CC::_64BIT),
    FMT32(eR32, CC::_32BIT),
    FMT32(eR32G32, CC::_64BIT),
    FMT32(eR32G32B32, CC::_96BIT),
    FMT32(eR32G32B32A32, CC::_128BIT),
    FMT32(eR64, CC::_64BIT),
    FMT32(eR64G64, CC::_128BIT),
    FMT32(eR64G64B64, CC::_192BIT),
    FMT32(eR64G64B64A64, CC::_256BIT),
    {VF::eB10G11R11UfloatPack32, CC::_32BIT},
    {VF::eE5B9G9R9UfloatPack32, CC::_32BIT},
    {VF::eD16Unorm, CC::D16},
    {VF::eX8D24UnormPack32, CC::D24},
    {VF::eD32Sfloat, CC::D32},
    {VF::eS8Uint, CC::S8},
    {VF::eD16UnormS8Uint, CC::D16S8},
    {VF::eD24UnormS8Uint, CC::D24S8},
    {VF::eD32SfloatS8Uint, CC::D32S8},
    {VF::eBc1RgbUnormBlock, CC::_64BIT | CC::BC1_RGB},
    {VF::eBc1RgbSrgbBlock, CC::_64BIT | CC::BC1_RGB},
    {VF::eBc1RgbaUnormBlock, CC::_64BIT | CC::BC1_RGBA},
    {VF::eBc1RgbaSrgbBlock, CC::_64BIT | CC::BC1_RGBA},
    {VF::eBc2UnormBlock, CC::_128BIT | CC::BC2},
    {VF::eBc2SrgbBlock, CC::_128BIT | CC::BC2},
    {VF::eBc3UnormBlock, CC::_128BIT | CC::BC3},
    {VF::eBc3SrgbBlock, CC::_128BIT | CC::BC3},
    {VF::eBc4UnormBlock, CC::_64BIT | CC::BC4},
    {VF::eBc4SnormBlock, CC::_64BIT | CC::BC4},
    {VF::eBc5UnormBlock, CC::_128BIT | CC::BC5},
    {VF::eBc5SnormBlock, CC::_128BIT | CC::BC5},
    {VF::eBc6HUfloatBlock, CC::_128BIT | CC::BC6H},
    {VF::eBc6HSfloatBlock, CC::_128BIT | CC::BC6H},
    {VF::eBc7UnormBlock, CC::_128BIT | CC::BC7},
    {VF::eBc7SrgbBlock, CC::_128BIT | CC::BC7},
    {VF::eR10X6UnormPack16, CC::_16BIT},
    {VF::eR10X6G10X6Unorm2Pack16, CC::_32BIT},
    {VF::eR12X4UnormPack16, CC::_16BIT},
    {VF::eR12X4G12X4Unorm2Pack16, CC::_32BIT},
    {VF::eA4R4G4B4UnormPack16, CC::_16BIT},
    {VF::eA4B4G4R4UnormPack16, CC::_16BIT},
};
// Counts the rows after macro expansion, so a row added or dropped by accident stops the build; a
// deliberate change has to update the number too.
static_assert(std::size(FORMAT_TABLE) == 153);

#undef FMT8
#undef FMT8_PACK32
#undef FMT_PACK32
#undef FMT16
#undef FMT32

// Indexed by the base-2 logarithm of the sample count: 1, 2, 4, 8 and 16 samples.
constexpr u32 NUM_SAMPLE_COUNTS = 5;
constexpr u32 NUM_TILE_MODES = 27;
// Bits per element as 8 << index: 8, 16, 32, 64 and 128.
constexpr u32 NUM_ELEMENT_SIZES = 5;

using MacroTileTable =
    std::array<std::pair<u32, u32>, NUM_SAMPLE_COUNTS * NUM_TILE_MODES * NUM_ELEMENT_SIZES>;

// Every entry follows from the tiling tables, so the table is derived from them once.
const MacroTileTable& MacroTileExtents() {
    // A function-local static is initialised once, on the first call, even when several threads
    // arrive together.
    static const MacroTileTable table = [] {
        // Starts as all 0x0. Modes skipped below keep that value, and GetMacroTileExtents passes
        // it on as its sign for a mode that is not macro-tiled.
        MacroTileTable t{};
        for (u32 s = 0; s < NUM_SAMPLE_COUNTS; ++s) {
            for (u32 mode = 0; mode < NUM_TILE_MODES; ++mode) {
                const auto tile_mode = static_cast<AmdGpu::TileMode>(mode);
                if (!AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(tile_mode))) {
                    continue;
                }
                const u32 pipes = AmdGpu::GetPipeCount(AmdGpu::GetPipeConfig(tile_mode));
                for (u32 b = 0; b < NUM_ELEMENT_SIZES; ++b) {
                    const auto m = AmdGpu::CalculateMacrotileMode(tile_mode, 8u << b, 1u << s);
                    const u32 aspect = AmdGpu::GetMacrotileAspect(m);
                    // The order of this index (samples, then mode, then element size) must match
                    // the lookup in GetMacroTileExtents. A higher aspect widens the tile and
                    // lowers it by the same factor: bank width 1, bank height 2, 8 pipes, 16 banks
                    // and aspect 2 give 8*1*8*2 = 128 by 8*2*16/2 = 128 texels.
                    t[s * NUM_TILE_MODES * NUM_ELEMENT_SIZES + mode * NUM_ELEMENT_SIZES + b] = {
                        8 * AmdGpu::GetBankWidth(m) * pipes * aspect,
                        8 * AmdGpu::GetBankHeight(m) * AmdGpu::GetNumBanks(m) / aspect};
                }
            }
        }
        return t;
    }();
    return table;
}

// Divides instead of masking, so the step need not be a power of two; ImageSizeLinearAligned can
// ask for such steps. The step must not be zero, and value + align - 1 must fit in 32 bits. For
// example, 130 with step 128 gives 256.
constexpr u32 AlignUp(u32 value, u32 align) {
    return (value + align - 1) / align * align;
}

// A render or depth target takes its pitch, height and bytes from its registers, not from a
// padded layout. The macro-tiled address needs whole macro tiles in both directions: with fewer,
// rows of macro tiles and the slices of a tile split fall on each other and the pipe and bank
// bits reach past the bytes the registers give. A target that is not made of whole macro tiles
// is laid out micro tiled, as a level smaller than one macro tile is; that layout stays within
// its pitch and height.
u32 TargetMicroTiledMips(AmdGpu::TileMode tile_mode, AmdGpu::ArrayMode array_mode, u32 bits,
                         u32 samples, u32 pitch, u32 height) {
    // The mask marks only levels of a macro-tiled mode that fall back to micro tiles, so other
    // modes have no bit to set. UpdateSize keeps the same rule.
    if (!AmdGpu::IsMacroTiled(array_mode)) {
        return 0;
    }
    const auto [tile_width, tile_height] = GetMacroTileExtents(tile_mode, bits, samples);
    // The zero tests come first because the remainders below divide by the tile extents. With a
    // tile of 128x64, a height of 1080 leaves 56 rows over and is not whole, while 1088 is exactly
    // 17 tiles.
    const bool whole = tile_width != 0 && tile_height != 0 && pitch != 0 && height != 0 &&
                       pitch % tile_width == 0 && height % tile_height == 0;
    // Bit 0 stands for level 0, the one level a target lays out.
    return whole ? 0 : 1;
}

} // namespace

// A linear search in which the first matching row wins. eUndefined has a row of its own, so it
// yields NONE instead of ending in the fatal branch.
CompatibilityClass FormatClass(vk::Format format) {
    for (const auto& entry : FORMAT_TABLE) {
        if (entry.format == format) {
            return entry.klass;
        }
    }
    UNREACHABLE_MSG("Format {} has no compatibility class", static_cast<u32>(format));
}

// The test has a direction: the view's class bits must be a subset of the base's. A BC1 base
// (64-bit and BC1 bits) accepts an R32G32 view (64-bit alone), but the swapped call fails. Equal
// formats return before the lookup, so a format absent from the table still matches itself.
bool IsVulkanFormatCompatible(vk::Format base, vk::Format view) {
    if (base == view) {
        return true;
    }
    const u32 base_class = static_cast<u32>(FormatClass(base));
    const u32 view_class = static_cast<u32>(FormatClass(view));
    return (base_class & view_class) == view_class;
}

std::pair<u32, u32> GetMacroTileExtents(AmdGpu::TileMode tile_mode, u32 bits, u32 samples) {
    const u32 mode = static_cast<u32>(tile_mode);
    // Everything the table cannot index is refused here, which keeps the computed index in range;
    // samples must be 1, 2, 4, 8 or 16.
    if (mode >= NUM_TILE_MODES || samples == 0 || samples > 16 || !std::has_single_bit(samples)) {
        return {0, 0};
    }
    const u32 sample_index = static_cast<u32>(std::bit_width(samples) - 1);
    // Maps 8, 16, 32, 64 and 128 bits to 0 through 4. Sizes in between take the lower power of two
    // (96 bits has bit width 7, hence index 3), and the clamp sends anything smaller or larger to
    // the nearest end.
    const u32 size_index = static_cast<u32>(std::clamp<u32>(std::bit_width(bits), 4, 8) - 4);
    return MacroTileExtents()[sample_index * NUM_TILE_MODES * NUM_ELEMENT_SIZES +
                              mode * NUM_ELEMENT_SIZES + size_index];
}

// The element size must not be zero, since both alignment values divide by its bytes.
std::tuple<u32, u32, u64> ImageSizeLinearAligned(u32 pitch, u32 height, u32 bits, u32 samples) {
    const u32 bytes = (bits + 7) / 8;
    const u32 pitch_step = std::max(64u / bytes, 8u);
    const u32 modulus = std::max(256u / bytes, 64u);
    u32 padded_pitch = AlignUp(pitch, pitch_step);
    // Widens the pitch until the slice's texel count is a multiple of the modulus. At 32 bits, one
    // sample, pitch 100 and height 3, the step is 16 and the modulus 64: 112*3 = 336 leaves 16
    // over, 128*3 = 384 leaves none, so the pitch becomes 128 and the slice 1536 bytes.
    while ((u64{padded_pitch} * height * samples) % modulus != 0) {
        padded_pitch += pitch_step;
    }
    const u64 size = (u64{bits} * padded_pitch * height * samples + 7) / 8;
    return {padded_pitch, height, size};
}

std::tuple<u32, u32, u64> ImageSizeMicroTiled(u32 pitch, u32 height, u32 thickness, u32 bits,
                                              u32 samples) {
    u32 padded_pitch = AlignUp(pitch, 8);
    const u32 padded_height = AlignUp(height, 8);
    // Captures by reference, so each call sees the pitch as the loop below has widened it.
    const auto slice_size = [&] {
        return (u64{padded_pitch} * padded_height * bits * samples + 7) / 8;
    };
    u64 size = slice_size();
    // The 256-byte rule applies to a group of `thickness` slices, yet the size returned is that of
    // one slice. An 8x8 level of 8 bits is 64 bytes: with thickness 1 the pitch grows to 32 to
    // reach 256, with thickness 4 the group already fills 256 and the pitch stays 8.
    while ((size * thickness) % 256 != 0) {
        padded_pitch += 8;
        size = slice_size();
    }
    return {padded_pitch, padded_height, size};
}

std::tuple<u32, u32, u64> ImageSizeMacroTiled(u32 pitch, u32 height, u32 bits, u32 samples,
                                              AmdGpu::TileMode tile_mode) {
    const auto [tile_width, tile_height] = GetMacroTileExtents(tile_mode, bits, samples);
    // An extent of 0x0 would make AlignUp divide by zero, so callers must pass a macro-tiled mode
    // and a sample count the table covers.
    ASSERT(tile_width != 0 && tile_height != 0);
    const u32 padded_pitch = AlignUp(pitch, tile_width);
    const u32 padded_height = AlignUp(height, tile_height);
    // With a 128x64 tile, one sample and 32 bits, 1920x1080 pads to 1920x1088 and takes 8355840
    // bytes. The product is formed in 64 bits so that UpdateSize can detect sizes beyond 32 bits.
    const u64 size = (u64{samples} * bits * padded_pitch * padded_height + 7) / 8;
    return {padded_pitch, padded_height, size};
}

std::tuple<u32, u32, u64> ImageSizeLinearGeneral(u32 pitch, u32 height, u32 bits, u32 samples) {
    return {pitch, height, (u64{bits} * pitch * height * samples + 7) / 8};
}

// The descriptor stores extents minus one. Depth counts only for volumes, because array layers do
// not shrink from level to level. An extent of 1024x256 has room for 11 levels, so a descriptor
// naming 13 is cut to 11.
u32 FullMipChain(const AmdGpu::Image& image) {
    const u32 width = static_cast<u32>(image.width) + 1;
    const u32 height = static_cast<u32>(image.height) + 1;
    const u32 depth =
        image.GetType() == AmdGpu::ImageType::Color3D ? static_cast<u32>(image.depth) + 1 : 1;
    const u32 chain = static_cast<u32>(std::bit_width(std::max({width, height, depth})));
    return std::min(image.NumLevels(), chain);
}

// The first failing test decides the fault that is reported. Nothing is built or changed here, so
// it can be asked before an ImageInfo is constructed.
std::optional<AmdGpu::DescriptorFault> CheckImageDescriptor(const AmdGpu::Image& image,
                                                            const Shader::ImageResource& desc) {
    using Fault = AmdGpu::DescriptorFault;
    if (!image.Valid() || static_cast<u32>(image.GetType()) > 15) {
        return Fault::ImageType;
    }
    if (!AmdGpu::IsKnownTileMode(image.GetTileMode())) {
        return Fault::ImageTileMode;
    }
    const auto type = image.GetType();
    // For multisampled types this field is a sample count exponent instead of a level: 4 means 16
    // samples, the largest count the macro tile table has entries for.
    if ((type == AmdGpu::ImageType::Color2DMsaa || type == AmdGpu::ImageType::Color2DMsaaArray) &&
        image.last_level > 4) {
        return Fault::ImageSamples;
    }
    const AmdGpu::DataFormat data_format = image.GetDataFmt();
    const AmdGpu::NumberFormat num_format = image.GetNumberFmt();
    if (!Vulkan::LiverpoolToVK::IsKnownSurfaceFormat(data_format, num_format)) {
        return Fault::ImageFormat;
    }
    // Has to follow the known-format test above, because it looks up the surface format of the
    // same pair.
    if (desc.is_depth && !Vulkan::LiverpoolToVK::CanPromoteToDepth(
                             Vulkan::LiverpoolToVK::SurfaceFormat(data_format, num_format))) {
        return Fault::ImageDepthFormat;
    }
    if (!AmdGpu::HasNumberConversion(image.GetRawNumberFmt(), image.GetRawDataFmt())) {
        return Fault::NumberConversion;
    }
    return std::nullopt;
}

// Every field UpdateSize reads (modes, properties, extent, pitch, levels, layers, samples and
// bits) must be set before the call at the end. Its result is not returned from here; a refused
// size shows as guest_size 0.
ImageInfo::ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) {
    tile_mode = image.GetTileMode();
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(image.GetDataFmt(), image.GetNumberFmt());
    // Only the Vulkan format changes to a depth one. num_bits still comes from the descriptor's
    // data format, so the guest layout is the same for a depth and a color binding.
    if (desc.is_depth) {
        pixel_format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(pixel_format);
        props.is_depth = 1;
    }
    type = image.GetBaseType();
    props.is_tiled = image.IsTiled();
    props.is_volume = image.GetType() == AmdGpu::ImageType::Color3D;
    props.is_pow2 = image.pow2pad;
    props.is_block = AmdGpu::IsBlockCoded(image.GetDataFmt());
    size.width = static_cast<u32>(image.width) + 1;
    size.height = static_cast<u32>(image.height) + 1;
    size.depth = props.is_volume ? static_cast<u32>(image.depth) + 1 : 1;
    pitch = image.Pitch();
    resources.levels = FullMipChain(image);
    resources.layers = image.NumLayers();
    num_samples = image.NumSamples();
    // For block-coded formats this is the size of a whole 4x4 block, which fits the block units
    // UpdateSize computes in.
    num_bits = AmdGpu::NumBitsPerBlock(image.GetDataFmt());
    bank_swizzle = image.GetBankSwizzle();
    guest_address = image.Address();
    UpdateSize();
}

ImageInfo::ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::Liverpool::CbDbExtent hint) {
    props.is_tiled = buffer.IsTiled();
    tile_mode = buffer.GetTileMode();
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
    num_samples = buffer.NumSamples();
    num_bits = AmdGpu::NumBitsPerBlock(buffer.GetDataFmt());
    type = AmdGpu::ImageType::Color2D;
    pitch = buffer.Pitch();
    // A raw hint of zero means there is none. The width then comes from the pitch, which may
    // include padding, and size_from_pitch records that the extent is not exact. The pitch itself
    // comes from the register either way.
    if (hint.raw != 0) {
        size = {hint.width, hint.height, 1};
    } else {
        size = {pitch, buffer.Height(), 1};
        props.size_from_pitch = 1;
    }
    resources.layers = buffer.NumSlices();
    // Zero stands for no metadata: an address is kept only when the register enables its use.
    meta_info.cmask_addr = buffer.info.fast_clear ? buffer.CmaskAddress() : 0;
    meta_info.fmask_addr = buffer.info.compression ? buffer.FmaskAddress() : 0;
    guest_address = buffer.Address();
    if (props.is_tiled) {
        // The register gives one slice in units of 64 bytes.
        guest_size = static_cast<u32>(buffer.GetColorSliceSize() * 64 * resources.layers);
        // The level's size spans all layers, as in UpdateSize; MipOf and SliceOf rely on that when
        // they divide it by the layer count. The height is the register's and not the hint's,
        // since it describes memory.
        mips_layout[0] = {guest_size, pitch, buffer.Height(), 0};
        micro_tiled_mips = TargetMicroTiledMips(tile_mode, array_mode, num_bits, num_samples,
                                                pitch, buffer.Height());
    } else {
        // A linear target's bytes are computed from its pitch and size.height, so a hint's height
        // counts here, unlike in the tiled branch.
        const auto [padded_pitch, padded_height, slice_size] =
            ImageSizeLinearAligned(pitch, size.height, num_bits, num_samples);
        guest_size = static_cast<u32>(slice_size * resources.layers);
        mips_layout[0] = {guest_size, pitch, size.height, 0};
    }
}

ImageInfo::ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, VAddr htile_address,
                     AmdGpu::Liverpool::CbDbExtent hint, bool write_buffer) {
    tile_mode = buffer.GetTileMode();
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    pixel_format = Vulkan::LiverpoolToVK::DepthFormat(buffer.z_info.format, buffer.stencil_info.format);
    type = AmdGpu::ImageType::Color2D;
    props.is_tiled = 1;
    props.is_depth = 1;
    props.has_stencil = buffer.stencil_info.format != AmdGpu::StencilFormat::Invalid;
    num_samples = buffer.NumSamples();
    // The stencil plane has its own address and is not counted in these bits, even when the Vulkan
    // format combines both.
    num_bits = buffer.z_info.format == AmdGpu::ZFormat::Z32Float ? 32 : 16;
    pitch = buffer.Pitch();
    if (hint.raw != 0) {
        size = {hint.width, hint.height, 1};
    } else {
        size = {pitch, buffer.Height(), 1};
        props.size_from_pitch = 1;
    }
    resources.layers = num_slices;
    // As with the color metadata, zero means that the surface has none in use.
    meta_info.htile_addr = buffer.z_info.tile_surface_enable ? htile_address : 0;
    // One byte for each texel of the pitch, padding included.
    stencil_size = pitch * size.height;
    // Depth and stencil addresses must come from the same pair, both for reading or both for
    // writing.
    if (write_buffer) {
        stencil_addr = buffer.StencilWriteAddress();
        guest_address = buffer.DepthWriteAddress();
    } else {
        stencil_addr = buffer.StencilAddress();
        guest_address = buffer.DepthAddress();
    }
    // The register gives one slice in units of 64 bytes.
    guest_size = static_cast<u32>(buffer.GetDepthSliceSize() * 64 * resources.layers);
    mips_layout[0] = {guest_size, pitch, buffer.Height(), 0};
    micro_tiled_mips =
        TargetMicroTiledMips(tile_mode, array_mode, num_bits, num_samples, pitch, buffer.Height());
}

ImageInfo::ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr cpu_address) {
    using Libraries::VideoOut::PixelFormat;
    using Libraries::VideoOut::TilingMode;
    const auto& attrib = group.attrib;
    props.is_tiled = attrib.tiling_mode == TilingMode::Tile;
    tile_mode =
        props.is_tiled ? AmdGpu::TileMode::Display2DThin : AmdGpu::TileMode::DisplayLinearAligned;
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    // Both 8-bit channel orders map to one Vulkan format, and so do the three 10-bit variants. The
    // resulting ImageInfo therefore keeps neither the channel order nor the transfer function of
    // the buffer.
    switch (attrib.pixel_format) {
    case PixelFormat::A8R8G8B8Srgb:
    case PixelFormat::A8B8G8R8Srgb:
        pixel_format = vk::Format::eR8G8B8A8Srgb;
        break;
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        pixel_format = vk::Format::eA2B10G10R10UnormPack32;
        break;
    default:
        UNREACHABLE_MSG("Unknown format={}", static_cast<u32>(attrib.pixel_format));
    }
    type = AmdGpu::ImageType::Color2D;
    size = {attrib.width, attrib.height, 1};
    // Tiled buffers are padded to 128 texels: 1920 is already 15*128 and stays, 1366 becomes 1408.
    pitch = attrib.tiling_mode == TilingMode::Linear ? attrib.width : AlignUp(attrib.width, 128);
    guest_address = cpu_address;
    num_bits = 32;
    // Levels, layers and samples keep their defaults of 1, so this lays out a single surface.
    UpdateSize();
}

// Lays the levels out one after another, with guest_size as the running offset. It resets its
// totals first, so it can run again after a field has changed.
bool ImageInfo::UpdateSize() {
    // The level count indexes mips_layout, which has MAX_LEVELS entries.
    ASSERT(resources.levels >= 1 && resources.levels <= MAX_LEVELS);
    const u32 thickness = AmdGpu::GetMicroTileThickness(array_mode);
    const bool macro_tiled = AmdGpu::IsMacroTiled(array_mode);
    const auto [tile_width, tile_height] =
        macro_tiled ? GetMacroTileExtents(tile_mode, num_bits, num_samples) : std::pair{0u, 0u};
    // Brings a level's extent into the units of the size functions: blocks for block-coded
    // formats, rounded up, then padded to a power of two if asked, and at least 1. A pitch of 100
    // at level 1 is 50 texels, hence 13 blocks, or 16 with the padding.
    const auto mip_extent = [this](u32 value) {
        if (props.is_block) {
            value = (value + 3) / 4;
        }
        if (props.is_pow2 && value > 1) {
            value = std::bit_ceil(value);
        }
        return std::max(value, 1u);
    };

    guest_size = 0;
    micro_tiled_mips = 0;
    for (u32 level = 0; level < resources.levels; ++level) {
        // Starts from the pitch and not the width, because rows in memory are a pitch apart.
        const u32 w = mip_extent(pitch >> level);
        const u32 h = mip_extent(size.height >> level);
        const u32 d = mip_extent(size.depth >> level);

        u32 slab = 1;
        std::tuple<u32, u32, u64> layout;
        if (array_mode == AmdGpu::ArrayMode::ArrayLinearGeneral) {
            layout = ImageSizeLinearGeneral(w, h, num_bits, num_samples);
        } else if (array_mode == AmdGpu::ArrayMode::ArrayLinearAligned) {
            // Level 0 of a macro-tiled mode stays macro-tiled even when smaller than a tile; later
            // levels need a full tile in both directions. With 128x64 tiles, a 512x512 image keeps
            // levels 0 to 2 macro-tiled, and level 3, at 64x64, is the first to fall back. Since
            // extents never grow from level to level, those after it fall back too: for ten levels
            // the mask ends as 0x3F8.
            layout = ImageSizeLinearAligned(w, h, num_bits, num_samples);
        } else if (macro_tiled && (level == 0 || (w >= tile_width && h >= tile_height))) {
            layout = ImageSizeMacroTiled(w, h, num_bits, num_samples, tile_mode);
            slab = thickness;
        } else {
            // Micro tiles group at most 4 slices, so a thicker macro mode uses smaller groups once
            // its levels fall back.
            slab = std::min(thickness, 4u);
            layout = ImageSizeMicroTiled(w, h, slab, num_bits, num_samples);
            if (macro_tiled) {
                micro_tiled_mips |= 1u << level;
            }
        }
        auto [level_pitch, level_height, slice_size] = layout;
        // Pitch and height go back from blocks to texels, with a floor of 32. The slice's bytes
        // were already computed from blocks and are not affected.
        if (props.is_block) {
            level_pitch = std::max(level_pitch * 4, 32u);
            level_height = std::max(level_height * 4, 32u);
        }
        // Thick tiles store slices in whole groups: a depth of 5 with groups of 4 occupies 8
        // slices.
        const u32 slices = AlignUp(d * resources.layers, slab);
        // Sizes and offsets are 32-bit; a descriptor describing more is refused rather than
        // wrapped into a layout smaller than its data.
        const u64 level_size = slice_size * slices;
        // The sum is checked in 64 bits before anything is narrowed. On failure the levels already
        // written are cleared as well, so no partial layout remains.
        if (u64{guest_size} + level_size > std::numeric_limits<u32>::max()) {
            guest_size = 0;
            mips_layout = {};
            return false;
        }
        // Must come before the addition below: guest_size still holds the end of the previous
        // level, which is this level's offset.
        mips_layout[level] = {static_cast<u32>(level_size), level_pitch, level_height, guest_size};
        guest_size += static_cast<u32>(level_size);
    }
    return true;
}

// Finds the level of `other` that this image occupies, or -1. Only a single-level image with the
// same array mode qualifies. The other image must already be laid out, with at least one layer, as
// its level sizes are divided by the layer count.
s32 ImageInfo::MipOf(const ImageInfo& other) const {
    if (!IsCompatible(other) || array_mode != other.array_mode || resources.levels != 1) {
        return -1;
    }
    const u32 this_shift = props.is_block ? 2 : 0;
    const u32 other_shift = other.props.is_block ? 2 : 0;
    s32 mip = -1;
    for (u32 i = 0; i < other.resources.levels; ++i) {
        const auto& level = other.mips_layout[i];
        const VAddr base = other.guest_address + level.offset;
        const VAddr end = base + level.size;
        const u32 slice_size = level.size / other.resources.layers;
        // The address may be the start of any slice of the level, not only the first. A level of
        // 0x8000 bytes with 4 layers has slices of 0x2000: an address 0x4000 into it matches, one
        // 0x1000 into it does not. Pitches are compared in blocks, so a block-coded image can
        // match an uncompressed one that has a texel per block.
        if (base <= guest_address && guest_address < end && slice_size != 0 &&
            (guest_address - base) % slice_size == 0 &&
            (pitch >> this_shift) == (level.pitch >> other_shift)) {
            mip = static_cast<s32>(i);
            break;
        }
    }
    if (mip < 0) {
        return -1;
    }
    const auto shifted = [](u32 value, u32 shift) { return std::max(value >> shift, 1u); };
    // Extents are compared in blocks as well. A BC1 image 256 texels wide has 256 >> (2+2) = 16
    // blocks at level 2, which matches a 64-bit color image 16 texels wide.
    if (shifted(other.size.width, mip + other_shift) != shifted(size.width, this_shift) ||
        shifted(other.size.height, mip + other_shift) != shifted(size.height, this_shift)) {
        return -1;
    }
    // A 2D array may stand for a level of a volume when it has one layer for each depth slice: a
    // depth of 16 at level 2 needs 4 layers. Any other pair must agree in type.
    if (other.type == AmdGpu::ImageType::Color3D && type == AmdGpu::ImageType::Color2D) {
        return shifted(other.size.depth, mip) == resources.layers ? mip : -1;
    }
    return type == other.type ? mip : -1;
}

// Gives the position of this image within level `mip` of `other`, counted in steps of this image's
// own guest_size, or -1. Negative levels are refused, so a failed MipOf result can be passed
// straight in.
s32 ImageInfo::SliceOf(const ImageInfo& other, s32 mip) const {
    if (!IsCompatible(other) || type != other.type || mip < 0 ||
        static_cast<u32>(mip) >= other.resources.levels) {
        return -1;
    }
    const u32 this_shift = props.is_block ? 2 : 0;
    const u32 other_shift = other.props.is_block ? 2 : 0;
    const u32 level = static_cast<u32>(mip);
    const auto shifted = [](u32 value, u32 shift) { return std::max(value >> shift, 1u); };
    const auto& layout = other.mips_layout[level];
    if (shifted(other.size.width, level + other_shift) != shifted(size.width, this_shift) ||
        shifted(other.size.height, level + other_shift) != shifted(size.height, this_shift) ||
        shifted(layout.pitch, other_shift) != shifted(pitch, this_shift)) {
        return -1;
    }
    const u32 slice_size = layout.size / other.resources.layers;
    // The zero test on slice_size guards the remainder beside it, and the one on guest_size guards
    // the divisions below.
    if (slice_size == 0 || guest_size % slice_size != 0 || guest_size == 0) {
        return -1;
    }
    // The unsigned difference is turned into a signed one, so an address before the level becomes
    // negative and is refused. With a guest_size of 0x2000, an address 0x6000 past the level's
    // start gives 3.
    const s64 diff = static_cast<s64>(guest_address - other.guest_address - layout.offset);
    if (diff < 0 || diff % guest_size != 0) {
        return -1;
    }
    return static_cast<s32>(diff / guest_size);
}

// Asks the format test in both directions, so the answer is the same whichever image is called the
// base. Sample count and bits per element must be equal, because the layouts compared afterwards
// depend on both.
bool ImageInfo::IsCompatible(const ImageInfo& other) const {
    return (IsVulkanFormatCompatible(pixel_format, other.pixel_format) ||
            IsVulkanFormatCompatible(other.pixel_format, pixel_format)) &&
           num_samples == other.num_samples && num_bits == other.num_bits;
}

// Extent of level 0 in 4x4 blocks, cut down to whole ones: 1024x512 gives 256x128. Formats that
// are not block-coded keep their extent in texels.
Extent2D ImageInfo::BlockDim() const {
    const u32 shift = props.is_block ? 2 : 0;
    return {size.width >> shift, size.height >> shift};
}

} // namespace VideoCore
