/*
 * Decodes guest GPU descriptors for buffers, images and samplers in place: raw words sit in a
 * union with bit-fields, and small accessors turn the fields into enums, sizes and counts. Buffers
 * and images share one format decoder through a base template. Image queries build on one another,
 * from the stored type to the view type and then to level and layer counts, which are clamped so
 * that a view has at least one of each. Check Valid() before converting fields, since the
 * sampler's anisotropy lookup does not return for codes that Valid() rejects.
 */
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {

// Descriptors are read straight from guest memory and user-data registers, so each one is a plain
// overlay on the GPU's own bit layout. Bit-fields use 64-bit words, which the x86-64 ABI packs from
// the least significant bit, and no field straddles a 32-bit boundary except where a u64 word holds
// it whole.

// Format accessors of the buffer and image descriptors, which hold the same format and swizzle
// fields at different bits. The base has no data, so each descriptor keeps its own size and stays a
// standard-layout overlay.
template <typename Descriptor>
struct DescriptorFormat {
    // The cast hides a difference in width: a buffer stores 4 bits of data format and 3 of number
    // format, an image 6 and 4. Both are read as the same enums.
    DataFormat GetRawDataFmt() const {
        return static_cast<DataFormat>(Self().data_format);
    }
    NumberFormat GetRawNumberFmt() const {
        return static_cast<NumberFormat>(Self().num_format);
    }
    DataFormat GetDataFmt() const {
        return RemapDataFormat(GetRawDataFmt());
    }
    // Takes the raw codes of both formats, not the result of GetDataFmt(). GetNumberConversion()
    // is given the same raw pair, so the two results describe the same descriptor state and should
    // be used together.
    NumberFormat GetNumberFmt() const {
        return RemapNumberFormat(GetRawNumberFmt(), GetRawDataFmt());
    }
    NumberConversion GetNumberConversion() const {
        return MapNumberConversion(GetRawNumberFmt(), GetRawDataFmt());
    }
    // Combines the four 3-bit selectors into one mapping, then adjusts it for the raw data format.
    // Callers therefore get a swizzle that can differ from the bits stored in the descriptor.
    CompMapping DstSelect() const {
        const Descriptor& self = Self();
        const CompMapping dst = CompMapping::Of(
            static_cast<CompSwizzle>(self.dst_sel_x), static_cast<CompSwizzle>(self.dst_sel_y),
            static_cast<CompSwizzle>(self.dst_sel_z), static_cast<CompSwizzle>(self.dst_sel_w));
        return RemapSwizzle(GetRawDataFmt(), dst);
    }

private:
    // The downcast is unchecked, so a descriptor must pass its own type as the template argument.
    // Deriving from the base of another descriptor would compile but read fields through the wrong
    // layout.
    const Descriptor& Self() const {
        return static_cast<const Descriptor&>(*this);
    }
};

struct Buffer : DescriptorFormat<Buffer> {
    union {
        struct {
            u64 base_address : 40;
            u64 _padding0 : 8;
            u64 stride : 14;
            u64 cache_swizzle : 1;
            u64 swizzle_enable : 1;
            // Counts records when stride is nonzero and bytes when it is zero; see GetSize().
            u64 num_records : 32;
            u64 dst_sel_x : 3;
            u64 dst_sel_y : 3;
            u64 dst_sel_z : 3;
            u64 dst_sel_w : 3;
            u64 num_format : 3;
            u64 data_format : 4;
            u64 element_size : 2;
            u64 index_stride : 2;
            u64 add_tid_enable : 1;
            u64 _padding1 : 3;
            u64 mtype : 3;
            u64 type : 2;
        };
        u32 raw[4];
    };

    // Tests only the type tag, so a zero-filled buffer passes. The bool conversion is the separate
    // test for whether there are any records.
    bool Valid() const {
        return type == 0;
    }
    explicit operator bool() const {
        return num_records != 0;
    }
    u32 GetStride() const {
        return static_cast<u32>(stride);
    }
    // A stride of 16 with 100 records gives 1600 bytes, while a stride of 0 with 100 records gives
    // 100 bytes. The product of a 14-bit and a 32-bit value needs at most 46 bits, so it cannot
    // overflow.
    u64 GetSize() const {
        return stride == 0 ? num_records : u64{stride} * num_records;
    }
    // The field is an exponent: codes 0 to 3 give 8, 16, 32 and 64.
    u32 GetIndexStride() const {
        return 8u << index_stride;
    }
    // Codes 0 to 3 give 2, 4, 8 and 16.
    u32 GetElementSize() const {
        return 2u << element_size;
    }
};
static_assert(sizeof(Buffer) == 16);
// Trivial copyability lets a descriptor be filled by copying raw words over it. A virtual
// function, or a data member in the format base, would fail these checks.
static_assert(std::is_standard_layout_v<Buffer> && std::is_trivially_copyable_v<Buffer>);

enum class ImageType : u32 {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

struct Image : DescriptorFormat<Image> {
    union {
        struct {
            // Held in units of 256 bytes; Address() shifts it back, so a field of 0x1000 means
            // address 0x100000.
            u64 base_address : 38;
            u64 mtype_l2 : 2;
            u64 min_lod : 12;
            u64 data_format : 6;
            u64 num_format : 4;
            u64 mtype : 2;

            u64 width : 14;
            u64 height : 14;
            u64 perf_modulation : 3;
            u64 interlaced : 1;
            u64 dst_sel_x : 3;
            u64 dst_sel_y : 3;
            u64 dst_sel_z : 3;
            u64 dst_sel_w : 3;
            u64 base_level : 4;
            // Has two meanings: the last mip level, inclusive, for ordinary images, and the base-2
            // logarithm of the sample count for multisampled ones. Read it through NumLevels() or
            // NumSamples().
            u64 last_level : 4;
            u64 tiling_index : 5;
            u64 pow2pad : 1;
            u64 mtype2 : 1;
            u64 atc : 1;
            u64 type : 4;

            u64 depth : 13;
            u64 pitch : 14;
            u64 : 5;
            u64 base_array : 13;
            // Inclusive index, so a view of layers 2 to 5 has base_array 2 and last_array 5.
            u64 last_array : 13;
            u64 : 6;

            u64 min_lod_warn : 12;
            u64 counter_bank_id : 8;
            u64 lod_hw_cnt_en : 1;
            u64 compression_en : 1;
            u64 alpha_is_on_msb : 1;
            u64 color_transform : 1;
            u64 alt_tile_mode : 1;
            u64 : 39;
        };
        u32 raw[8];
    };

    // Builds a placeholder that passes Valid() but converts to false, because its type is Color2D
    // and its address stays 0. The other zeroed fields decode to a pitch of 1, one layer, one
    // level and one sample.
    static Image Null(bool is_depth) {
        Image image{};
        if (is_depth) {
            image.data_format = static_cast<u64>(DataFormat::Format32);
            image.num_format = static_cast<u64>(NumberFormat::Float);
        } else {
            image.data_format = static_cast<u64>(DataFormat::Format8_8_8_8);
            image.num_format = static_cast<u64>(NumberFormat::Unorm);
        }
        image.dst_sel_x = static_cast<u64>(CompSwizzle::Red);
        image.dst_sel_y = static_cast<u64>(CompSwizzle::Green);
        image.dst_sel_z = static_cast<u64>(CompSwizzle::Blue);
        image.dst_sel_w = static_cast<u64>(CompSwizzle::Alpha);
        image.tiling_index = static_cast<u64>(TileMode::Thin1DThin);
        image.type = static_cast<u64>(ImageType::Color2D);
        return image;
    }

    // Rejects codes 0 to 7. The remaining codes of the 4-bit field, 8 to 15, all have enumerators,
    // so GetType() yields a named image type once this holds.
    bool Valid() const {
        return type >= static_cast<u64>(ImageType::Color1D);
    }
    explicit operator bool() const {
        return base_address != 0;
    }
    VAddr Address() const {
        return base_address << 8;
    }
    // Stored minus one: a field of 0 gives 1 and the largest, 16383, gives 16384.
    u32 Pitch() const {
        return static_cast<u32>(pitch) + 1;
    }
    ImageType GetType() const {
        return static_cast<ImageType>(type);
    }
    TileMode GetTileMode() const {
        return static_cast<TileMode>(tiling_index);
    }
    bool IsTiled() const {
        const TileMode mode = GetTileMode();
        return mode != TileMode::DisplayLinearAligned && mode != TileMode::DisplayLinearGeneral;
    }

    bool IsMsaa() const {
        const ImageType t = GetType();
        return t == ImageType::Color2DMsaa || t == ImageType::Color2DMsaaArray;
    }

    // Layers of the whole resource, regardless of the range that a view selects. A 3D image counts
    // as one layer, since its depth field describes slices of a volume.
    u32 NumLayers() const {
        if (GetType() == ImageType::Color3D) {
            return 1;
        }
        u32 layers = static_cast<u32>(depth) + 1;
        // For cubes the depth field counts whole cubes, so it is scaled to faces before any
        // padding. One cube with pow2pad set goes from 6 to 8 layers; padding first would leave it
        // at 6.
        if (GetType() == ImageType::Cube) {
            layers *= 6;
        }
        if (pow2pad) {
            layers = std::bit_ceil(layers);
        }
        return layers;
    }
    // Multisampled images have a single level because their last_level holds the sample exponent.
    u32 NumLevels() const {
        return IsMsaa() ? 1 : static_cast<u32>(last_level) + 1;
    }
    // A multisampled image with last_level 2 has 1 << 2 = 4 samples.
    u32 NumSamples() const {
        return IsMsaa() ? 1u << last_level : 1;
    }
    // Drops the array, cube and multisample distinctions, leaving just the dimensionality. Types
    // that are already basic, including Color3D, come back unchanged.
    ImageType GetBaseType() const {
        switch (GetType()) {
        case ImageType::Color1DArray:
            return ImageType::Color1D;
        case ImageType::Cube:
        case ImageType::Color2DArray:
        case ImageType::Color2DMsaa:
        case ImageType::Color2DMsaaArray:
            return ImageType::Color2D;
        default:
            return GetType();
        }
    }
    // Without is_array, array types collapse to their single-layer form but multisampling is kept.
    // Cube is left alone, so NumViewLayers() still counts its faces. With is_array set, the stored
    // type is returned as is; a non-array type is not promoted.
    ImageType GetViewType(bool is_array) const {
        if (!is_array) {
            switch (GetType()) {
            case ImageType::Color1DArray:
                return ImageType::Color1D;
            case ImageType::Color2DArray:
                return ImageType::Color2D;
            case ImageType::Color2DMsaaArray:
                return ImageType::Color2DMsaa;
            default:
                break;
            }
        }
        return GetType();
    }
    // Counts levels from base_level to the end of the chain: base_level 2 with last_level 9 gives
    // 10 - 2 = 8.
    u32 NumViewLevels(bool is_array) const {
        const ImageType view = GetViewType(is_array);
        if (view == ImageType::Color2DMsaa || view == ImageType::Color2DMsaaArray) {
            return 1;
        }
        const u32 levels = NumLevels();
        // A base beyond the last level would wrap the unsigned subtraction, so such a view reports
        // one level.
        return base_level >= levels ? 1 : levels - static_cast<u32>(base_level);
    }
    u32 NumViewLayers(bool is_array) const {
        switch (GetViewType(is_array)) {
        case ImageType::Color1D:
        case ImageType::Color2D:
        case ImageType::Color3D:
        case ImageType::Color2DMsaa:
            return 1;
        default:
            break;
        }
        // The guest's range is clipped to the layers that exist. With 8 layers, base_array 2 and
        // last_array 20, n is 8 and the view has 6 layers. A base at or past n yields 1 instead of
        // wrapping.
        const u32 n = std::min(static_cast<u32>(last_array) + 1, NumLayers());
        return base_array >= n ? 1 : n - static_cast<u32>(base_array);
    }

    // Bank swizzle of the alternate tiling configuration. A data format without an element size
    // (no table entry, or one whose tile is too small for a macro-tile mode) has no bank geometry,
    // so it gets no swizzle rather than stopping on guest data.
    u8 GetBankSwizzle() const {
        if (!alt_tile_mode) {
            return 0;
        }
        // These rejections must come before the bank lookup. The name test also precedes
        // GetArrayMode() in its condition, so short-circuiting keeps codes without a tile mode
        // from reaching that call.
        const DataFormat format = GetDataFmt();
        if (format == DataFormat::FormatInvalid) {
            return 0;
        }
        // Codes 27 to 30 of the 5-bit field are not tile modes.
        if (NameOf(GetTileMode()).empty() || !IsMacroTiled(GetArrayMode(GetTileMode()))) {
            return 0;
        }
        // Only element sizes from 8 to 128 bits go on to the macro-tile calculation.
        const u32 bpp = NumBitsPerElement(format);
        if (bpp < 8 || bpp > 128) {
            return 0;
        }
        const u32 banks =
            GetAltNumBanks(CalculateMacrotileMode(GetTileMode(), bpp, NumSamples()));
        // Masking with banks - 1 keeps the result below the bank count, provided that count is a
        // power of two. With 8 banks and a base_address field of 0x53, the swizzle is 5 & 7 = 5.
        // The field omits the low 8 address bits, so this selects address bits from 12 upwards.
        return static_cast<u8>((base_address >> 4) & (banks - 1));
    }
};
static_assert(sizeof(Image) == 32);
static_assert(std::is_standard_layout_v<Image> && std::is_trivially_copyable_v<Image>);

enum class ClampMode : u32 {
    Wrap = 0,
    Mirror = 1,
    ClampLastTexel = 2,
    MirrorOnceLastTexel = 3,
    ClampHalfBorder = 4,
    MirrorOnceHalfBorder = 5,
    ClampBorder = 6,
    MirrorOnceBorder = 7,
};

enum class AnisoRatio : u32 {
    One = 0,
    Two = 1,
    Four = 2,
    Eight = 3,
    Sixteen = 4,
};

enum class DepthCompare : u32 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

enum class FilterMode : u32 {
    Blend = 0,
    Min = 1,
    Max = 2,
};

enum class Filter : u32 {
    Point = 0,
    Bilinear = 1,
    AnisoPoint = 2,
    AnisoLinear = 3,
};

enum class MipFilter : u32 {
    None = 0,
    Point = 1,
    Linear = 2,
};

enum class BorderColor : u32 {
    TransparentBlack = 0,
    OpaqueBlack = 1,
    White = 2,
    Custom = 3,
};

constexpr bool IsAnisoFilter(Filter filter) {
    return filter == Filter::AnisoPoint || filter == Filter::AnisoLinear;
}

// Defined in resource.cpp, which includes the assertion header, so this header need not. The
// noreturn attribute lets MaxAniso() end without a return value.
[[noreturn]] void UnreachableAniso(u32 value);

// Two 64-bit words seen either whole or as fields. The order and widths of the bit-fields are the
// format itself, so inserting or resizing one shifts everything after it in that word.
struct Sampler {
    union {
        struct {
            u64 raw0;
            u64 raw1;
        };
        struct {
            u64 clamp_x : 3;
            u64 clamp_y : 3;
            u64 clamp_z : 3;
            u64 max_aniso : 3;
            u64 depth_compare_func : 3;
            u64 force_unnormalized : 1;
            u64 aniso_threshold : 3;
            u64 mc_coord_trunc : 1;
            u64 force_degamma : 1;
            u64 aniso_bias : 6;
            u64 trunc_coord : 1;
            u64 disable_cube_wrap : 1;
            u64 filter_mode : 2;
            u64 : 1;
            u64 min_lod : 12;
            u64 max_lod : 12;
            u64 perf_mip : 4;
            u64 perf_z : 4;

            u64 lod_bias : 14;
            u64 lod_bias_sec : 6;
            u64 xy_mag_filter : 2;
            u64 xy_min_filter : 2;
            u64 z_filter : 2;
            u64 mip_filter : 2;
            u64 mip_point_preclamp : 1;
            u64 disable_lsb_ceil : 1;
            u64 unused0 : 2;
            u64 border_color_ptr : 12;
            u64 : 18;
            u64 border_color_type : 2;
        };
        // The guest layout declares unused1 over bits 42-59 of the second word, overlapping the top
        // of border_color_ptr; it is a second view of the same word.
        struct {
            u64 : 64;
            u64 : 42;
            u64 unused1 : 18;
            u64 : 4;
        };
    };

    // Any set bit counts as a sampler. An all-zero one converts to false yet still passes Valid(),
    // so the two tests are not interchangeable.
    explicit operator bool() const {
        return raw0 != 0 || raw1 != 0;
    }
    // Checks the fields whose bits can hold codes without an enumerator: max_aniso 5 to 7, and 3
    // in filter_mode or mip_filter. The clamp, compare, magnify, minify and border type enums
    // cover every value of their fields.
    bool Valid() const {
        return max_aniso <= static_cast<u64>(AnisoRatio::Sixteen) && filter_mode != 3 &&
               mip_filter != 3;
    }
    ClampMode ClampX() const {
        return static_cast<ClampMode>(clamp_x);
    }
    ClampMode ClampY() const {
        return static_cast<ClampMode>(clamp_y);
    }
    ClampMode ClampZ() const {
        return static_cast<ClampMode>(clamp_z);
    }
    DepthCompare DepthCompareFunc() const {
        return static_cast<DepthCompare>(depth_compare_func);
    }
    FilterMode GetFilterMode() const {
        return static_cast<FilterMode>(filter_mode);
    }
    Filter XyMagFilter() const {
        return static_cast<Filter>(xy_mag_filter);
    }
    Filter XyMinFilter() const {
        return static_cast<Filter>(xy_min_filter);
    }
    MipFilter GetMipFilter() const {
        return static_cast<MipFilter>(mip_filter);
    }
    BorderColor BorderColorType() const {
        return static_cast<BorderColor>(border_color_type);
    }
    // Signed fixed point with 8 fractional bits. Shifting left by 18 moves the field's sign bit,
    // bit 13, to bit 31, and the arithmetic shift back copies it downwards. A field of 0x3F00
    // becomes -256, or -1.0; without the extension it would read as 63.0.
    float LodBias() const {
        // Sign-extend the 14-bit two's-complement field.
        const s32 bias = static_cast<s32>(static_cast<u32>(lod_bias) << 18) >> 18;
        return static_cast<float>(bias) / 256.0f;
    }
    // Unsigned fixed point with 8 fractional bits, unlike the bias: 0x180 gives 1.5, and the
    // 12-bit maximum is just under 16. MaxLod() uses the same scale.
    float MinLod() const {
        return static_cast<float>(min_lod) / 256.0f;
    }
    float MaxLod() const {
        return static_cast<float>(max_lod) / 256.0f;
    }
    // Requires max_aniso to be at most 4, which Valid() checks.
    float MaxAniso() const {
        switch (static_cast<AnisoRatio>(max_aniso)) {
        case AnisoRatio::One:
            return 1.0f;
        case AnisoRatio::Two:
            return 2.0f;
        case AnisoRatio::Four:
            return 4.0f;
        case AnisoRatio::Eight:
            return 8.0f;
        case AnisoRatio::Sixteen:
            return 16.0f;
        }
        // Reached only for codes 5 to 7. The switch has no default, so a new enumerator must get
        // its own case or it ends up here too.
        UnreachableAniso(static_cast<u32>(max_aniso));
    }
};
static_assert(sizeof(Sampler) == 16);

} // namespace AmdGpu

// Inherits parsing from the string_view formatter, so width and alignment specifiers such as
// {:>16} work on image types.
template <>
struct fmt::formatter<AmdGpu::ImageType> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::ImageType type, FormatContext& ctx) const {
        // Kept for values without an enumerator, such as the codes 1 to 7 that GetType() can
        // return for a descriptor failing Valid().
        std::string_view name = "Unknown";
        switch (type) {
        case AmdGpu::ImageType::Invalid:
            name = "Invalid";
            break;
        case AmdGpu::ImageType::Color1D:
            name = "Color1D";
            break;
        case AmdGpu::ImageType::Color2D:
            name = "Color2D";
            break;
        case AmdGpu::ImageType::Color3D:
            name = "Color3D";
            break;
        case AmdGpu::ImageType::Cube:
            name = "Cube";
            break;
        case AmdGpu::ImageType::Color1DArray:
            name = "Color1DArray";
            break;
        case AmdGpu::ImageType::Color2DArray:
            name = "Color2DArray";
            break;
        case AmdGpu::ImageType::Color2DMsaa:
            name = "Color2DMsaa";
            break;
        case AmdGpu::ImageType::Color2DMsaaArray:
            name = "Color2DMsaaArray";
            break;
        }
        return fmt::formatter<std::string_view>::format(name, ctx);
    }
};
