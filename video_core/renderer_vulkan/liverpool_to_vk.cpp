/*
 * Translates guest GPU register values into Vulkan enums, formats and clear colours. Most
 * functions are stateless switches, range-checked casts or small table lookups. Surface formats
 * come from one constexpr table, which is both exposed as a span with feature flags and flattened
 * into an array for constant-time lookup. Values without a translation stop at an assertion, while
 * a few approximations log a warning and return a near match. The IsKnown, Has and CanPromote
 * predicates answer without asserting, so call them before the matching conversion when the guest
 * value may be unsupported. Clear colours take a longer path: the packed words are split into
 * lanes, then reordered by the buffer's swizzle.
 */
#include <algorithm>
#include <array>
#include <bit>

#include "common/assert.h"
#include "common/number_utils.h"

#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {

namespace {

using F = vk::FormatFeatureFlagBits2;
using VF = vk::Format;

// These masks form the last column of the tables. Each one lists the format features that go with
// a row, and the wider masks are built from the narrower ones, so a bit added here also reaches
// Fetch, Color, Full and Packed.
constexpr vk::FormatFeatureFlags2 Sample =
    F::eSampledImage | F::eTransferSrc | F::eTransferDst;
// Adds vertex fetch but neither attachment nor storage use. The three-component 32-bit rows are of
// this kind.
constexpr vk::FormatFeatureFlags2 Fetch = Sample | F::eVertexBuffer;
// Used by the sRGB rows that can be rendered to; they ask for no storage or vertex access.
constexpr vk::FormatFeatureFlags2 Color = Sample | F::eColorAttachment;
// The two WithoutFormat bits let shaders read and write storage images whose format is not
// declared in the shader.
constexpr vk::FormatFeatureFlags2 Full = Fetch | F::eStorageImage | F::eColorAttachment |
                                         F::eStorageReadWithoutFormat |
                                         F::eStorageWriteWithoutFormat;
// Full without vertex fetch, for the 16-bit packed colour layouts.
constexpr vk::FormatFeatureFlags2 Packed = Full & ~vk::FormatFeatureFlags2{F::eVertexBuffer};
constexpr vk::FormatFeatureFlags2 Depth = F::eDepthStencilAttachment;

// Short names for the rows below.
constexpr auto Unorm = AmdGpu::NumberFormat::Unorm;
constexpr auto Snorm = AmdGpu::NumberFormat::Snorm;
constexpr auto Uscaled = AmdGpu::NumberFormat::Uscaled;
constexpr auto Sscaled = AmdGpu::NumberFormat::Sscaled;
constexpr auto Uint = AmdGpu::NumberFormat::Uint;
constexpr auto Sint = AmdGpu::NumberFormat::Sint;
constexpr auto SnormNz = AmdGpu::NumberFormat::SnormNz;
constexpr auto Float = AmdGpu::NumberFormat::Float;
constexpr auto Srgb = AmdGpu::NumberFormat::Srgb;
constexpr auto Ubnorm = AmdGpu::NumberFormat::Ubnorm;
constexpr auto UbnormNz = AmdGpu::NumberFormat::UbnormNz;
constexpr auto Ubint = AmdGpu::NumberFormat::Ubint;
constexpr auto Ubscaled = AmdGpu::NumberFormat::Ubscaled;

constexpr auto Invalid = AmdGpu::DataFormat::FormatInvalid;
constexpr auto D8 = AmdGpu::DataFormat::Format8;
constexpr auto D16 = AmdGpu::DataFormat::Format16;
constexpr auto D8_8 = AmdGpu::DataFormat::Format8_8;
constexpr auto D32 = AmdGpu::DataFormat::Format32;
constexpr auto D16_16 = AmdGpu::DataFormat::Format16_16;
constexpr auto D10_11_11 = AmdGpu::DataFormat::Format10_11_11;
constexpr auto D2_10_10_10 = AmdGpu::DataFormat::Format2_10_10_10;
constexpr auto D8_8_8_8 = AmdGpu::DataFormat::Format8_8_8_8;
constexpr auto D32_32 = AmdGpu::DataFormat::Format32_32;
constexpr auto D16_16_16_16 = AmdGpu::DataFormat::Format16_16_16_16;
constexpr auto D32_32_32 = AmdGpu::DataFormat::Format32_32_32;
constexpr auto D32_32_32_32 = AmdGpu::DataFormat::Format32_32_32_32;
constexpr auto D5_6_5 = AmdGpu::DataFormat::Format5_6_5;
constexpr auto D1_5_5_5 = AmdGpu::DataFormat::Format1_5_5_5;
constexpr auto D5_5_5_1 = AmdGpu::DataFormat::Format5_5_5_1;
constexpr auto D4_4_4_4 = AmdGpu::DataFormat::Format4_4_4_4;
constexpr auto D5_9_9_9 = AmdGpu::DataFormat::Format5_9_9_9;
constexpr auto Bc1 = AmdGpu::DataFormat::FormatBc1;
constexpr auto Bc2 = AmdGpu::DataFormat::FormatBc2;
constexpr auto Bc3 = AmdGpu::DataFormat::FormatBc3;
constexpr auto Bc4 = AmdGpu::DataFormat::FormatBc4;
constexpr auto Bc5 = AmdGpu::DataFormat::FormatBc5;
constexpr auto Bc6 = AmdGpu::DataFormat::FormatBc6;
constexpr auto Bc7 = AmdGpu::DataFormat::FormatBc7;

// One row for each supported pair of data format and number type, giving the Vulkan format and its
// features. Pairs must stay unique, because the flattened lookup keeps the last row written for a
// pair. The size is explicit: adding a row without raising it fails to compile, and raising it too
// far leaves zeroed rows at the end. The Invalid rows carry eUndefined, so lookups treat them like
// absent pairs. BC6 uses Unorm for its unsigned and Snorm for its signed float variant.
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

using Z = AmdGpu::ZFormat;
using S = AmdGpu::StencilFormat;
// Combinations of depth and stencil format. Stencil without depth uses the combined
// D32SfloatS8Uint format, the same one as Z32Float with stencil, so the Vulkan format alone does
// not tell whether the guest has a depth plane. The row with both parts Invalid is a valid match
// that yields eUndefined.
constexpr std::array<DepthFormatInfo, 6> DepthFormatTable{{
    {Z::Invalid, S::Invalid, VF::eUndefined, Depth},
    {Z::Invalid, S::Stencil8, VF::eD32SfloatS8Uint, Depth},
    {Z::Z16, S::Invalid, VF::eD16Unorm, Depth},
    {Z::Z16, S::Stencil8, VF::eD16UnormS8Uint, Depth},
    {Z::Z32Float, S::Invalid, VF::eD32Sfloat, Depth},
    {Z::Z32Float, S::Stencil8, VF::eD32SfloatS8Uint, Depth},
}};

} // namespace

// The span points at static storage and stays valid for the whole program. It includes the Invalid
// rows, so a caller that queries device support has to expect eUndefined among the formats.
std::span<const SurfaceFormatInfo> SurfaceFormats() {
    return SurfaceFormatTable;
}

// Also a view of static storage; its first row holds eUndefined.
std::span<const DepthFormatInfo> DepthFormats() {
    return DepthFormatTable;
}

namespace {

// Index data_format * 16 + number_format; both fields are narrower than that by register width.
const std::array<vk::Format, 1024> surface_format_table = [] {
    // Holds 64 data formats with 16 number types each. Pairs that no row fills stay eUndefined,
    // which the lookup reports as unknown.
    std::array<vk::Format, 1024> table{};
    table.fill(vk::Format::eUndefined);
    for (const SurfaceFormatInfo& row : SurfaceFormatTable) {
        // For example, data format 10 with number type 4 lands at 10 * 16 + 4 = 164.
        table[static_cast<u32>(row.data_format) * 16 + static_cast<u32>(row.number_format)] =
            row.vk_format;
    }
    return table;
}();

} // namespace

namespace {
vk::Format LookupSurfaceFormat(u32 data, u32 num) {
    // Both limits matter. A data value of 64 would index past the 1024 entries, and a number value
    // of 16 would slip into the next format's block: data 1 with num 16 gives 32, the slot of data
    // 2 with num 0.
    return data < 64 && num < 16 ? surface_format_table[data * 16 + num] : vk::Format::eUndefined;
}
} // namespace

// Returns false for FormatInvalid, whose rows hold eUndefined, although SurfaceFormat accepts that
// value without asserting.
bool IsKnownSurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    return LookupSurfaceFormat(static_cast<u32>(data_format), static_cast<u32>(num_format)) !=
           vk::Format::eUndefined;
}

bool IsKnownColorFormat(const AmdGpu::ColorBuffer& buffer) {
    return IsKnownSurfaceFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
}

// Asserts on an unknown pair, except that FormatInvalid is let through and gives eUndefined
// whatever its number type. Callers must therefore be ready for eUndefined when the guest resource
// may have no format.
vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    const u32 data = static_cast<u32>(data_format);
    const u32 num = static_cast<u32>(num_format);
    const vk::Format format = LookupSurfaceFormat(data, num);
    ASSERT_MSG(format != vk::Format::eUndefined || data_format == AmdGpu::DataFormat::FormatInvalid,
               "Unknown data_format={} and num_format={}", data, num);
    return format;
}

// Searches the six rows for an exact match of both parts. Two Invalid parts return eUndefined
// without asserting; a pair outside the table asserts, and IsKnownDepthFormat can rule that out
// beforehand.
vk::Format DepthFormat(AmdGpu::ZFormat z_format, AmdGpu::StencilFormat stencil_format) {
    for (const DepthFormatInfo& row : DepthFormatTable) {
        if (row.z_format == z_format && row.stencil_format == stencil_format) {
            return row.vk_format;
        }
    }
    ASSERT_MSG(false, "Unknown z_format={} and stencil_format={}", static_cast<u32>(z_format),
               static_cast<u32>(stencil_format));
    return vk::Format::eUndefined;
}

// Guards PromoteFormatToDepth, which stops on other formats. The two lists must be changed
// together.
bool CanPromoteToDepth(vk::Format format) {
    return format == vk::Format::eR32Uint || format == vk::Format::eR32Sfloat ||
           format == vk::Format::eR16Unorm;
}

// Tests for a matching row, not for a usable format: with both parts Invalid it returns true,
// while DepthFormat gives eUndefined for them.
bool IsKnownDepthFormat(AmdGpu::ZFormat z_format, AmdGpu::StencilFormat stencil_format) {
    return std::ranges::any_of(DepthFormatTable, [&](const DepthFormatInfo& row) {
        return row.z_format == z_format && row.stencil_format == stencil_format;
    });
}

// Picks the depth format with the same texel size: 32-bit colour becomes D32Sfloat and 16-bit
// unorm becomes D16Unorm. No stencil plane is added. As in the other switches here, nothing is
// returned after UNREACHABLE_MSG, so that macro must not come back.
vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    default:
        UNREACHABLE_MSG("Unexpected depth format {}", vk::to_string(format));
    }
}

// Works in two steps: the named selectors first, then the raw values 2 and 3, which have no case
// in the first switch. Anything left after both is fatal. The constants are returned explicitly
// and eIdentity is never used, so the result does not depend on the channel it is placed in.
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle) {
    switch (comp_swizzle) {
    case AmdGpu::CompSwizzle::Zero:
        return vk::ComponentSwizzle::eZero;
    case AmdGpu::CompSwizzle::One:
        return vk::ComponentSwizzle::eOne;
    case AmdGpu::CompSwizzle::Red:
        return vk::ComponentSwizzle::eR;
    case AmdGpu::CompSwizzle::Green:
        return vk::ComponentSwizzle::eG;
    case AmdGpu::CompSwizzle::Blue:
        return vk::ComponentSwizzle::eB;
    case AmdGpu::CompSwizzle::Alpha:
        return vk::ComponentSwizzle::eA;
    default:
        break;
    }
    // The two selectors between One and Red read the constants 0 and 1.
    switch (static_cast<u32>(comp_swizzle)) {
    case 2:
        return vk::ComponentSwizzle::eZero;
    case 3:
        return vk::ComponentSwizzle::eOne;
    default:
        break;
    }
    UNREACHABLE_MSG("Component swizzle {}", static_cast<u32>(comp_swizzle));
}

vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping) {
    return {ComponentSwizzle(comp_mapping.r), ComponentSwizzle(comp_mapping.g),
            ComponentSwizzle(comp_mapping.b), ComponentSwizzle(comp_mapping.a)};
}

// The cast works because Vulkan gives each sample count flag the value of the count itself, so 4
// samples is bit 4. Zero, counts that are not powers of two and counts above 16 are fatal.
vk::SampleCountFlagBits RawNumSamples(u32 num_samples) {
    switch (num_samples) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        return static_cast<vk::SampleCountFlagBits>(num_samples);
    default:
        UNREACHABLE_MSG("Sample count {}", num_samples);
    }
}

// Steps down to the highest supported count not above the request. With 8 requested and only 1 and
// 4 supported, the first test fails, 8 is halved to 4, and 4 is returned. The request must itself
// be a count that RawNumSamples accepts.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported) {
    vk::SampleCountFlagBits bit = RawNumSamples(num_samples);
    // Stopping at 1 keeps the halving from reaching 0, which RawNumSamples rejects. As a result, 1
    // is returned without regard to whether the mask contains it.
    while (!(supported & bit) && num_samples > 1) {
        num_samples /= 2;
        bit = RawNumSamples(num_samples);
    }
    return bit;
}

namespace {

// Bits [first, first + count) of a clear word.
constexpr u32 Field(u32 word, u32 first, u32 count) {
    // A shift of a 32-bit value by 32 is undefined, so the full width takes 0 - 1, which is all
    // ones, as its mask. For first 11 and count 11 the word is shifted down by 11 and masked with
    // 0x7FF.
    return (word >> first) & ((count == 32 ? 0u : (1u << count)) - 1u);
}

// Chooses the converter by field width. Widths not listed are handled as 16 bits, so a new width
// needs its own case. The value must already be cut down to the field, as Field does.
float UnormOf(u32 value, u32 bits) {
    switch (bits) {
    case 2:
        return NumberUtils::U2ToUnorm(static_cast<u8>(value));
    case 4:
        return NumberUtils::U4ToUnorm(static_cast<u8>(value));
    case 5:
        return NumberUtils::U5ToUnorm(static_cast<u8>(value));
    case 6:
        return NumberUtils::U6ToUnorm(static_cast<u8>(value));
    case 8:
        return NumberUtils::U8ToUnorm(static_cast<u8>(value));
    case 10:
        return NumberUtils::U10ToUnorm(static_cast<u16>(value));
    default:
        return NumberUtils::U16ToUnorm(static_cast<u16>(value));
    }
}

// The field sign-extended from its top bit.
float SnormOf(u32 value, u32 bits) {
    // Moves the field's top bit to bit 31, then shifts back arithmetically so the sign fills the
    // upper bits. For 10 bits, 0x200 becomes -512 and 0x3FF becomes -1. The width must be at least
    // 1, since 0 would shift by 32.
    const s32 extended = static_cast<s32>(value << (32 - bits)) >> (32 - bits);
    switch (bits) {
    case 2:
        return NumberUtils::S2ToSnorm(static_cast<s8>(extended));
    case 8:
        return NumberUtils::S8ToSnorm(static_cast<s8>(extended));
    case 10:
        return NumberUtils::S10ToSnorm(static_cast<s16>(extended));
    default:
        return NumberUtils::S16ToSnorm(static_cast<s16>(extended));
    }
}

float HalfOf(u32 value) {
    return NumberUtils::Uf16ToF32(static_cast<u16>(value));
}

u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

// A bit range inside the two clear words: word is 0 or 1, first is the lowest bit and count the
// width. A range may not cross from one word into the other.
struct FieldSpec {
    u8 word;
    u8 first;
    u8 count;
};

// The clear colour lanes as 32-bit words; false when the number type does not suit the format.
bool FillClearVector(AmdGpu::DataFormat format, AmdGpu::NumberFormat type, u32 c0, u32 c1,
                     std::array<u32, 4>& v, bool& known_format) {
    using DF = AmdGpu::DataFormat;
    using NF = AmdGpu::NumberFormat;
    // Indexed by FieldSpec::word, so 0 selects c0 and 1 selects c1.
    const u32 words[2] = {c0, c1};
    const bool is_int = type == NF::Uint || type == NF::Sint;
    // Converts the listed fields into lanes 0.. by the number type the row accepts.
    auto fields = [&](std::initializer_list<FieldSpec> list, bool allow_srgb, bool allow_float,
                      bool allow_snorm) {
        // Fields go to lanes in list order, so the order of each list below decides which bits
        // become which component. A list may hold at most four fields, the size of v.
        u32 lane = 0;
        for (const FieldSpec& f : list) {
            const u32 raw = Field(words[f.word], f.first, f.count);
            if (is_int) {
                v[lane] = raw;
            } else if (type == NF::Unorm || (allow_srgb && type == NF::Srgb)) {
                v[lane] = Bits(UnormOf(raw, f.count));
            } else if (allow_snorm && type == NF::Snorm) {
                v[lane] = Bits(SnormOf(raw, f.count));
            } else if (allow_float && type == NF::Float) {
                v[lane] = Bits(HalfOf(raw));
            } else {
                // The number type is the same for the whole list, so a mismatch already shows at
                // the first field and no lane has been written.
                return false;
            }
            ++lane;
        }
        return true;
    };
    switch (format) {
    case DF::Format8:
        // Single-component integers take the whole clear word without masking it to the format's
        // width.
        if (is_int) {
            v[0] = c0;
            return true;
        }
        return fields({{0, 0, 8}}, true, false, true);
    case DF::Format16:
        if (is_int) {
            v[0] = c0;
            return true;
        }
        return fields({{0, 0, 16}}, false, true, true);
    case DF::Format8_8:
        return fields({{0, 0, 8}, {0, 8, 8}}, true, false, true);
    case DF::Format32:
    case DF::Format32_32:
        // Full 32-bit components are copied bit for bit, so only types that already fill 32 bits
        // fit; normalised types are refused.
        if (!is_int && type != NF::Float) {
            return false;
        }
        v[0] = c0;
        if (format == DF::Format32_32) {
            v[1] = c1;
        }
        return true;
    case DF::Format16_16:
        return fields({{0, 0, 16}, {0, 16, 16}}, false, true, true);
    // The packed float formats ignore the number type. Lanes 0 and 1 are the 11-bit floats from
    // bits 0 and 11, and lane 2 is the 10-bit float from bit 22. Lane 3 keeps the caller's
    // default.
    case DF::Format10_11_11:
        v[0] = Bits(NumberUtils::Uf11ToF32(static_cast<u16>(Field(c0, 0, 11))));
        v[1] = Bits(NumberUtils::Uf11ToF32(static_cast<u16>(Field(c0, 11, 11))));
        v[2] = Bits(NumberUtils::Uf10ToF32(static_cast<u16>(Field(c0, 22, 10))));
        return true;
    // The mirrored layout: the 10-bit float sits in the lowest bits and fills lane 0.
    case DF::Format11_11_10:
        v[0] = Bits(NumberUtils::Uf10ToF32(static_cast<u16>(Field(c0, 0, 10))));
        v[1] = Bits(NumberUtils::Uf11ToF32(static_cast<u16>(Field(c0, 10, 11))));
        v[2] = Bits(NumberUtils::Uf11ToF32(static_cast<u16>(Field(c0, 21, 11))));
        return true;
    // The 2-bit field is at the bottom of the word here and goes to lane 0; in Format2_10_10_10 it
    // is at the top and goes to lane 3. The buffer's swizzle later puts the lanes in channel
    // order.
    case DF::Format10_10_10_2:
        return fields({{0, 0, 2}, {0, 2, 10}, {0, 12, 10}, {0, 22, 10}}, false, false, true);
    case DF::Format2_10_10_10:
        return fields({{0, 0, 10}, {0, 10, 10}, {0, 20, 10}, {0, 30, 2}}, false, false, true);
    case DF::Format8_8_8_8:
        return fields({{0, 0, 8}, {0, 8, 8}, {0, 16, 8}, {0, 24, 8}}, true, false, true);
    // The first two lanes come from c0 and the last two from c1. With c0 = 0x00010002, lane 0 has
    // the raw value 2 and lane 1 has 1.
    case DF::Format16_16_16_16:
        return fields({{0, 0, 16}, {0, 16, 16}, {1, 0, 16}, {1, 16, 16}}, false, true, true);
    case DF::Format32_32_32_32:
        if (!is_int && type != NF::Float) {
            return false;
        }
        // Two words have to cover four lanes, so c0 is repeated over the first three and c1 fills
        // the last. Only colours whose first three lanes are equal can be expressed this way.
        v = {c0, c0, c0, c1};
        return true;
    // The 16-bit packed formats are converted as unorm without looking at the number type, and
    // their fields are read from the low end of c0.
    case DF::Format5_6_5:
        v[0] = Bits(UnormOf(Field(c0, 0, 5), 5));
        v[1] = Bits(UnormOf(Field(c0, 5, 6), 6));
        v[2] = Bits(UnormOf(Field(c0, 11, 5), 5));
        return true;
    case DF::Format1_5_5_5:
        v[0] = Bits(UnormOf(Field(c0, 0, 5), 5));
        v[1] = Bits(UnormOf(Field(c0, 5, 5), 5));
        v[2] = Bits(UnormOf(Field(c0, 10, 5), 5));
        // A one-bit field is converted directly, because UnormOf has no case for width 1 and would
        // treat it as 16 bits.
        v[3] = Bits(Field(c0, 15, 1) ? 1.0f : 0.0f);
        return true;
    case DF::Format5_5_5_1:
        v[0] = Bits(Field(c0, 0, 1) ? 1.0f : 0.0f);
        v[1] = Bits(UnormOf(Field(c0, 1, 5), 5));
        v[2] = Bits(UnormOf(Field(c0, 6, 5), 5));
        v[3] = Bits(UnormOf(Field(c0, 11, 5), 5));
        return true;
    case DF::Format4_4_4_4:
        for (u32 i = 0; i < 4; ++i) {
            v[i] = Bits(UnormOf(Field(c0, 4 * i, 4), 4));
        }
        return true;
    default:
        // Returns true with the flag lowered, so the caller can tell an unknown format from an
        // unsuitable number type. The lanes keep the defaults the caller put in them.
        known_format = false;
        return true;
    }
}

} // namespace

// Decodes the buffer's two clear words into lanes in storage order, then applies the swizzle to
// get the colour in channel order. Problems are logged, not fatal: the clear then falls back to
// lanes of 0, 0, 0 and one.
vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer) {
    const AmdGpu::CompMapping mapping = color_buffer.Swizzle();
    const AmdGpu::DataFormat format = color_buffer.GetDataFmt();
    const AmdGpu::NumberFormat type = color_buffer.GetFixedNumberFormat();
    const bool int_type = type == AmdGpu::NumberFormat::Uint || type == AmdGpu::NumberFormat::Sint;
    const u32 one = int_type ? 1u : Bits(1.0f);

    // Formats with fewer than four components leave the upper lanes untouched, so lane 3 starts as
    // one and a missing alpha clears as opaque. For integer types that is the integer 1, not the
    // bits of 1.0f.
    std::array<u32, 4> v{0, 0, 0, one};
    bool known_format = true;
    if (!FillClearVector(format, type, color_buffer.clear_word0, color_buffer.clear_word1, v,
                         known_format)) {
        LOG_ERROR(Render_Vulkan, "Unsupported number type {} for format {}", type, format);
        // The float one is right here without a check of the type, since FillClearVector returns
        // false only for types other than Uint and Sint.
        v = {0, 0, 0, Bits(1.0f)};
    } else if (!known_format) {
        LOG_ERROR(Render_Vulkan, "Unsupported color buffer format: {}", format);
    }

    vk::ClearValue value{};
    for (u32 i = 0; i < 4; ++i) {
        u32 lane = 0;
        switch (mapping.array[i]) {
        case AmdGpu::CompSwizzle::Zero:
            lane = 0;
            break;
        case AmdGpu::CompSwizzle::One:
            lane = Bits(1.0f);
            break;
        default:
            // Subtracting Red turns Red to Alpha into lanes 0 to 3, which relies on those four
            // selectors being consecutive. If the first channel selects Blue, it reads lane 2.
            lane = v[static_cast<u32>(mapping.array[i]) - static_cast<u32>(AmdGpu::CompSwizzle::Red)];
            break;
        }
        // The members of the clear colour union share storage, so writing the raw bits through
        // uint32 also sets the float or signed value that Vulkan reads for the attachment's
        // format.
        value.color.uint32[i] = lane;
    }
    return value;
}


namespace {

// Pairs a guest primitive type with the topology it is drawn with. Several guest types may share a
// topology, so the mapping cannot be reversed.
struct TopologyRow {
    AmdGpu::PrimitiveType type;
    vk::PrimitiveTopology topology;
};

// Types without a row, such as None and LineLoop, count as unsupported. The patch list rows for
// rectangles and quads are only correct together with tessellation stages that expand them.
constexpr std::array<TopologyRow, 15> TopologyTable{{
    {AmdGpu::PrimitiveType::PointList, vk::PrimitiveTopology::ePointList},
    {AmdGpu::PrimitiveType::LineList, vk::PrimitiveTopology::eLineList},
    {AmdGpu::PrimitiveType::LineStrip, vk::PrimitiveTopology::eLineStrip},
    {AmdGpu::PrimitiveType::TriangleList, vk::PrimitiveTopology::eTriangleList},
    {AmdGpu::PrimitiveType::TriangleFan, vk::PrimitiveTopology::eTriangleFan},
    {AmdGpu::PrimitiveType::TriangleStrip, vk::PrimitiveTopology::eTriangleStrip},
    {AmdGpu::PrimitiveType::AdjLineList, vk::PrimitiveTopology::eLineListWithAdjacency},
    {AmdGpu::PrimitiveType::AdjLineStrip, vk::PrimitiveTopology::eLineStripWithAdjacency},
    {AmdGpu::PrimitiveType::AdjTriangleList, vk::PrimitiveTopology::eTriangleListWithAdjacency},
    {AmdGpu::PrimitiveType::AdjTriangleStrip,
     vk::PrimitiveTopology::eTriangleStripWithAdjacency},
    // Rectangles and quads are expanded by the auxiliary tessellation shaders.
    {AmdGpu::PrimitiveType::PatchPrimitive, vk::PrimitiveTopology::ePatchList},
    {AmdGpu::PrimitiveType::RectList, vk::PrimitiveTopology::ePatchList},
    {AmdGpu::PrimitiveType::QuadList, vk::PrimitiveTopology::ePatchList},
    // Drawn as a strip of triangles, which it is not quite: warned about below.
    {AmdGpu::PrimitiveType::QuadStrip, vk::PrimitiveTopology::eTriangleStrip},
    {AmdGpu::PrimitiveType::Polygon, vk::PrimitiveTopology::eTriangleFan},
}};

// Returns a pointer into the static table, valid for the whole program, or null when the type has
// no row.
const TopologyRow* FindTopology(AmdGpu::PrimitiveType type) {
    for (const TopologyRow& row : TopologyTable) {
        if (row.type == type) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

// Lets a caller drop a draw before PrimitiveType, which is fatal for a type without a row.
bool HasPrimitiveTopology(AmdGpu::PrimitiveType type) {
    return FindTopology(type) != nullptr;
}

vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type) {
    const TopologyRow* row = FindTopology(type);
    if (row == nullptr) {
        UNREACHABLE_MSG("Unimplemented primitive type: {}", static_cast<u32>(type));
    }
    if (type == AmdGpu::PrimitiveType::QuadStrip) {
        LOG_WARNING(Render_Vulkan, "Unimplemented primitive type, using TriangleStrip.");
    }
    return row->topology;
}

// Tells whether face culling applies to the primitive. Points and lines have no facing, and
// RectList is exempt too, although it uses the same patch topology as QuadList. The topology alone
// is therefore not enough to decide this. None and LineLoop are answered here even though they
// have no row in TopologyTable.
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type) {
    using P = AmdGpu::PrimitiveType;
    switch (type) {
    case P::TriangleList:
    case P::TriangleFan:
    case P::TriangleStrip:
    case P::PatchPrimitive:
    case P::AdjTriangleList:
    case P::AdjTriangleStrip:
    case P::QuadList:
    case P::QuadStrip:
    case P::Polygon:
        return true;
    case P::None:
    case P::PointList:
    case P::LineList:
    case P::LineStrip:
    case P::AdjLineList:
    case P::AdjLineStrip:
    case P::RectList:
    case P::LineLoop:
        return false;
    default:
        UNREACHABLE_MSG("Primitive type {}", static_cast<u32>(type));
    }
}

vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode) {
    const u32 value = static_cast<u32>(mode);
    // Checked before the subtraction below, where a value of 3 would wrap around to a huge
    // unsigned number.
    if (value > 2) {
        UNREACHABLE_MSG("Polygon mode {}", value);
    }
    // Guest point, line, fill are Vulkan fill, line, point backwards.
    return static_cast<vk::PolygonMode>(2 - value);
}

vk::CullModeFlagBits CullMode(AmdGpu::CullMode mode) {
    const u32 value = static_cast<u32>(mode);
    // The value 3 is allowed: it has both bits set and equals Vulkan's eFrontAndBack, while 0 is
    // eNone.
    if (value > 3) {
        UNREACHABLE_MSG("Cull mode {}", value);
    }
    // Same bit layout: front 1, back 2.
    return static_cast<vk::CullModeFlagBits>(value);
}

vk::FrontFace FrontFace(AmdGpu::FrontFace face) {
    const u32 value = static_cast<u32>(face);
    if (value > 1) {
        UNREACHABLE_MSG("Front face {}", value);
    }
    return value == 0 ? vk::FrontFace::eCounterClockwise : vk::FrontFace::eClockwise;
}

namespace {
// Guest compare functions share Vulkan's numbering.
vk::CompareOp CompareCode(u32 value) {
    if (value > 7) {
        UNREACHABLE_MSG("Compare function {}", value);
    }
    return static_cast<vk::CompareOp>(value);
}
} // namespace

vk::CompareOp CompareOp(AmdGpu::CompareFunc func) {
    return CompareCode(static_cast<u32>(func));
}

vk::CompareOp DepthCompare(AmdGpu::DepthCompare compare) {
    return CompareCode(static_cast<u32>(compare));
}

// Vulkan has eight stencil operations, fewer than the guest, so some are approximated with a
// warning. Ones becomes eReplace, which writes the reference value and matches only when that
// reference is all ones. The bitwise operations become eKeep and leave the stencil unchanged. Both
// replace variants give eReplace, so the difference between them is lost here.
vk::StencilOp StencilOp(AmdGpu::StencilFunc op) {
    using S = AmdGpu::StencilFunc;
    using V = vk::StencilOp;
    switch (op) {
    case S::Keep:
        return V::eKeep;
    case S::Zero:
        return V::eZero;
    case S::Ones:
        LOG_WARNING(Render_Vulkan, "Unsupported stencil op {}, using Replace.",
                    static_cast<u32>(op));
        return V::eReplace;
    case S::ReplaceTest:
    case S::ReplaceOp:
        return V::eReplace;
    case S::AddClamp:
        return V::eIncrementAndClamp;
    case S::SubClamp:
        return V::eDecrementAndClamp;
    case S::Invert:
        return V::eInvert;
    case S::AddWrap:
        return V::eIncrementAndWrap;
    case S::SubWrap:
        return V::eDecrementAndWrap;
    case S::And:
    case S::Or:
    case S::Xor:
    case S::Nand:
    case S::Nor:
    case S::Xnor:
        LOG_WARNING(Render_Vulkan, "Unsupported bitwise stencil op {}, using Keep.",
                    static_cast<u32>(op));
        return V::eKeep;
    default:
        UNREACHABLE_MSG("Stencil op {}", static_cast<u32>(op));
    }
}

// The Src1 factors read a second colour output of the fragment shader, which Vulkan allows only
// with the dualSrcBlend feature. IsDualSourceBlendFactor picks them out.
vk::BlendFactor BlendFactor(AmdGpu::BlendFactor factor) {
    using B = AmdGpu::BlendFactor;
    using V = vk::BlendFactor;
    switch (factor) {
    case B::Zero:
        return V::eZero;
    case B::One:
        return V::eOne;
    case B::SrcColor:
        return V::eSrcColor;
    case B::OneMinusSrcColor:
        return V::eOneMinusSrcColor;
    case B::SrcAlpha:
        return V::eSrcAlpha;
    case B::OneMinusSrcAlpha:
        return V::eOneMinusSrcAlpha;
    case B::DstAlpha:
        return V::eDstAlpha;
    case B::OneMinusDstAlpha:
        return V::eOneMinusDstAlpha;
    case B::DstColor:
        return V::eDstColor;
    case B::OneMinusDstColor:
        return V::eOneMinusDstColor;
    case B::SrcAlphaSaturate:
        return V::eSrcAlphaSaturate;
    case B::ConstantColor:
        return V::eConstantColor;
    case B::OneMinusConstantColor:
        return V::eOneMinusConstantColor;
    case B::Src1Color:
        return V::eSrc1Color;
    case B::InvSrc1Color:
        return V::eOneMinusSrc1Color;
    case B::Src1Alpha:
        return V::eSrc1Alpha;
    case B::InvSrc1Alpha:
        return V::eOneMinusSrc1Alpha;
    case B::ConstantAlpha:
        return V::eConstantAlpha;
    case B::OneMinusConstantAlpha:
        return V::eOneMinusConstantAlpha;
    default:
        UNREACHABLE_MSG("Unknown blend factor: {}", static_cast<u32>(factor));
    }
}

bool IsDualSourceBlendFactor(AmdGpu::BlendFactor factor) {
    const u32 value = static_cast<u32>(factor);
    // A range test on the raw values, which depends on the dual-source factors lying next to each
    // other in the guest enum, with Src1Color lowest and InvSrc1Alpha highest.
    return value >= static_cast<u32>(AmdGpu::BlendFactor::Src1Color) &&
           value <= static_cast<u32>(AmdGpu::BlendFactor::InvSrc1Alpha);
}

vk::BlendOp BlendOp(AmdGpu::BlendFunc func) {
    // Listed in guest order, which differs from Vulkan's: guest 2 is min, while Vulkan's 2 is
    // reverse subtract. A plain cast would therefore swap operations.
    static constexpr std::array<vk::BlendOp, 5> ops{
        vk::BlendOp::eAdd, vk::BlendOp::eSubtract, vk::BlendOp::eMin, vk::BlendOp::eMax,
        vk::BlendOp::eReverseSubtract};
    const u32 value = static_cast<u32>(func);
    if (value >= ops.size()) {
        UNREACHABLE_MSG("Unknown blend op: {}", value);
    }
    return ops[value];
}

// Matched by name, so no shared numbering is assumed. BrushXor has no Vulkan counterpart and falls
// back to eXor with a warning; other values without a case are fatal.
vk::LogicOp LogicOp(AmdGpu::LogicOp logic_op) {
    using L = AmdGpu::LogicOp;
    using V = vk::LogicOp;
    switch (logic_op) {
    case L::Clear:
        return V::eClear;
    case L::Nor:
        return V::eNor;
    case L::AndInverted:
        return V::eAndInverted;
    case L::CopyInverted:
        return V::eCopyInverted;
    case L::AndReverse:
        return V::eAndReverse;
    case L::Invert:
        return V::eInvert;
    case L::BrushXor:
        LOG_WARNING(Render_Vulkan, "Unimplemented logic op {:#x}, using closest equivalent",
                    static_cast<u32>(logic_op));
        return V::eXor;
    case L::Xor:
        return V::eXor;
    case L::Nand:
        return V::eNand;
    case L::And:
        return V::eAnd;
    case L::Equiv:
        return V::eEquivalent;
    case L::Noop:
        return V::eNoOp;
    case L::OrInverted:
        return V::eOrInverted;
    case L::Copy:
        return V::eCopy;
    case L::OrReverse:
        return V::eOrReverse;
    case L::Or:
        return V::eOr;
    case L::Set:
        return V::eSet;
    default:
        UNREACHABLE_MSG("Unknown logic op {}", static_cast<u32>(logic_op));
    }
}

// Vulkan has no half-border modes and no mirror-once mode that ends in the border colour. The
// half-border clamp uses the full border, and both mirror-once border modes use the edge texel, so
// their border colour is never sampled. eMirrorClampToEdge also needs device support for that
// address mode.
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode) {
    using C = AmdGpu::ClampMode;
    using V = vk::SamplerAddressMode;
    switch (mode) {
    case C::Wrap:
        return V::eRepeat;
    case C::Mirror:
        return V::eMirroredRepeat;
    case C::ClampLastTexel:
        return V::eClampToEdge;
    case C::MirrorOnceLastTexel:
        return V::eMirrorClampToEdge;
    case C::ClampHalfBorder:
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.",
                    static_cast<u32>(mode));
        return V::eClampToBorder;
    case C::MirrorOnceHalfBorder:
    case C::MirrorOnceBorder:
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.",
                    static_cast<u32>(mode));
        return V::eMirrorClampToEdge;
    case C::ClampBorder:
        return V::eClampToBorder;
    default:
        UNREACHABLE_MSG("Clamp mode {}", static_cast<u32>(mode));
    }
}

vk::Filter Filter(AmdGpu::Filter filter) {
    // Anisotropic filters keep their base filter; the sampler's creator sets the anisotropy.
    switch (filter) {
    case AmdGpu::Filter::Point:
    case AmdGpu::Filter::AnisoPoint:
        return vk::Filter::eNearest;
    case AmdGpu::Filter::Bilinear:
    case AmdGpu::Filter::AnisoLinear:
        return vk::Filter::eLinear;
    default:
        UNREACHABLE_MSG("Filter {}", static_cast<u32>(filter));
    }
}

// Vulkan has no mode that turns mipmapping off, so None becomes eNearest like Point. Restricting
// sampling to one level has to be done through the sampler's LOD range.
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter) {
    switch (filter) {
    case AmdGpu::MipFilter::None:
    case AmdGpu::MipFilter::Point:
        return vk::SamplerMipmapMode::eNearest;
    case AmdGpu::MipFilter::Linear:
        return vk::SamplerMipmapMode::eLinear;
    default:
        UNREACHABLE_MSG("Mip filter {}", static_cast<u32>(filter));
    }
}

vk::BorderColor BorderColor(AmdGpu::BorderColor color) {
    // Indexed by the guest value. Entries are the float variants, and the last one,
    // eFloatCustomEXT, requires the custom border colour extension and a colour supplied when the
    // sampler is created.
    static constexpr std::array<vk::BorderColor, 4> colors{
        vk::BorderColor::eFloatTransparentBlack, vk::BorderColor::eFloatOpaqueBlack,
        vk::BorderColor::eFloatOpaqueWhite, vk::BorderColor::eFloatCustomEXT};
    const u32 value = static_cast<u32>(color);
    if (value >= colors.size()) {
        UNREACHABLE_MSG("Border color {}", value);
    }
    return colors[value];
}

} // namespace Vulkan::LiverpoolToVK
