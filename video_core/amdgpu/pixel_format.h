#pragma once

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace AmdGpu {

// Data format codes: 6 bits in image descriptors, 4 bits in buffer descriptors.
enum class DataFormat : u32 {
    FormatInvalid = 0,
    Format8 = 1,
    Format16 = 2,
    Format8_8 = 3,
    Format32 = 4,
    Format16_16 = 5,
    Format10_11_11 = 6,
    Format11_11_10 = 7,
    Format10_10_10_2 = 8,
    Format2_10_10_10 = 9,
    Format8_8_8_8 = 10,
    Format32_32 = 11,
    Format16_16_16_16 = 12,
    Format32_32_32 = 13,
    Format32_32_32_32 = 14,
    Format5_6_5 = 16,
    Format1_5_5_5 = 17,
    Format5_5_5_1 = 18,
    Format4_4_4_4 = 19,
    Format8_24 = 20,
    Format24_8 = 21,
    FormatX24_8_32 = 22,
    FormatGB_GR = 32,
    FormatBG_RG = 33,
    Format5_9_9_9 = 34,
    FormatBc1 = 35,
    FormatBc2 = 36,
    FormatBc3 = 37,
    FormatBc4 = 38,
    FormatBc5 = 39,
    FormatBc6 = 40,
    FormatBc7 = 41,
    FormatFmask8_S2_F1 = 44,
    FormatFmask8_S4_F1 = 45,
    FormatFmask8_S8_F1 = 46,
    FormatFmask8_S2_F2 = 47,
    FormatFmask8_S4_F2 = 48,
    FormatFmask8_S4_F4 = 49,
    FormatFmask16_S16_F1 = 50,
    FormatFmask16_S8_F2 = 51,
    FormatFmask32_S16_F2 = 52,
    FormatFmask32_S8_F4 = 53,
    FormatFmask32_S8_F8 = 54,
    FormatFmask64_S16_F4 = 55,
    FormatFmask64_S16_F8 = 56,
    Format4_4 = 57,
    Format6_5_5 = 58,
    Format1 = 59,
    Format1_Reversed = 60,
    Format32_As_8 = 61,
    Format32_As_8_8 = 62,
    Format32_As_32_32_32_32 = 63,
};

// Number format codes: 4 bits in image descriptors, 3 bits in buffer descriptors.
enum class NumberFormat : u32 {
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

// What a shader applies to a value read or written through a remapped format.
enum class NumberConversion : u32 {
    None = 0,
    UintToUscaled = 1,
    SintToSscaled = 2,
    UnormToUbnorm = 3,
    Sint8ToSnormNz = 4,
    Sint16ToSnormNz = 5,
    Uint32ToUnorm = 6,
    SrgbToNorm = 7,
};

enum class NumberClass : u32 {
    Float = 0,
    Sint = 1,
    Uint = 2,
};

enum class CompSwizzle : u8 {
    Zero = 0,
    One = 1,
    Red = 4,
    Green = 5,
    Blue = 6,
    Alpha = 7,
};

struct CompMapping {
    union {
        struct {
            CompSwizzle r;
            CompSwizzle g;
            CompSwizzle b;
            CompSwizzle a;
        };
        std::array<CompSwizzle, 4> array;
    };

    static CompMapping Of(CompSwizzle r, CompSwizzle g, CompSwizzle b, CompSwizzle a) {
        CompMapping mapping{};
        mapping.array = {r, g, b, a};
        return mapping;
    }
    static CompMapping Identity() {
        return Of(CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue, CompSwizzle::Alpha);
    }

    bool operator==(const CompMapping& other) const {
        return array == other.array;
    }

    // The source component that output component i takes.
    u32 Map(u32 i) const {
        const u32 sel = static_cast<u32>(array[i]);
        return sel < static_cast<u32>(CompSwizzle::Red) ? i : sel - static_cast<u32>(CompSwizzle::Red);
    }

    u32 ApplyMask(u32 mask) const {
        u32 result = 0;
        for (u32 i = 0; i < 4; ++i) {
            if (mask & (1u << i)) {
                result |= 1u << Map(i);
            }
        }
        return result;
    }

    template <typename T>
    static T ApplySingle(const std::array<T, 4>& values, CompSwizzle swizzle);

    template <typename T>
    std::array<T, 4> Apply(const std::array<T, 4>& values) const {
        return {ApplySingle(values, r), ApplySingle(values, g), ApplySingle(values, b),
                ApplySingle(values, a)};
    }

    CompMapping Inverse() const;
};
static_assert(sizeof(CompMapping) == 4);

[[noreturn]] void UnreachableSwizzle(CompSwizzle swizzle);

template <typename T>
T CompMapping::ApplySingle(const std::array<T, 4>& values, CompSwizzle swizzle) {
    switch (swizzle) {
    case CompSwizzle::Zero:
        return T(0);
    case CompSwizzle::One:
        return T(1);
    case CompSwizzle::Red:
        return values[0];
    case CompSwizzle::Green:
        return values[1];
    case CompSwizzle::Blue:
        return values[2];
    case CompSwizzle::Alpha:
        return values[3];
    default:
        break;
    }
    // The two selectors between One and Red read the constants 0 and 1, as Zero and One do.
    switch (static_cast<u32>(swizzle)) {
    case 2:
        return T(0);
    case 3:
        return T(1);
    default:
        break;
    }
    UnreachableSwizzle(swizzle);
}

// Per-format tables over data formats 0 to 41; formats 15 and 23 to 31 have no element size.
inline constexpr u32 NUM_DATA_FORMATS_WITH_SIZE = 42;
extern const std::array<u32, NUM_DATA_FORMATS_WITH_SIZE> NUM_COMPONENTS;
extern const std::array<u32, NUM_DATA_FORMATS_WITH_SIZE> BITS_PER_BLOCK;
extern const std::array<u32, NUM_DATA_FORMATS_WITH_SIZE> BITS_PER_ELEMENT;

u32 NumComponents(DataFormat format);
u32 NumBitsPerBlock(DataFormat format);
// Never fatal: a format without an element size yields 0xFFFFFFFF, since log lines and image
// descriptions meet such values in guest data.
u32 NumBitsPerElement(DataFormat format);

NumberFormat RemapNumberFormat(NumberFormat num_format, DataFormat data_format);
NumberConversion MapNumberConversion(NumberFormat num_format, DataFormat data_format);
// False for the pairs `MapNumberConversion` has no answer for (SnormNz on a format that is not
// 8 or 16 bits per channel); descriptors from the guest are checked with it first.
bool HasNumberConversion(NumberFormat num_format, DataFormat data_format);
// The conversion of a pair read from guest data: None for a pair that has none. A translation
// goes on with it; the work whose descriptor holds such a pair is refused by its specialization.
NumberConversion GuestNumberConversion(NumberFormat num_format, DataFormat data_format);
DataFormat RemapDataFormat(DataFormat format);
CompMapping RemapSwizzle(DataFormat format, CompMapping swizzle);

constexpr NumberClass GetNumberClass(NumberFormat format) {
    switch (format) {
    case NumberFormat::Uint:
        return NumberClass::Uint;
    case NumberFormat::Sint:
        return NumberClass::Sint;
    default:
        return NumberClass::Float;
    }
}

constexpr bool IsInteger(NumberFormat format) {
    return format == NumberFormat::Uint || format == NumberFormat::Sint;
}

constexpr bool IsBlockCoded(DataFormat format) {
    return format >= DataFormat::FormatBc1 && format <= DataFormat::FormatBc7;
}

constexpr bool IsFmask(DataFormat format) {
    return format >= DataFormat::FormatFmask8_S2_F1 && format <= DataFormat::FormatFmask64_S16_F8;
}

// Names for log lines; values without a name give "Unknown" instead of stopping the program.
// Whether a descriptor's code names a format of the enumerations above (gaps are reserved codes).
constexpr bool IsDeclared(DataFormat format) {
    const u32 code = static_cast<u32>(format);
    return code <= 14 || (code >= 16 && code <= 22) || (code >= 32 && code <= 41) ||
           (code >= 44 && code <= 63);
}
constexpr bool IsDeclared(NumberFormat format) {
    const u32 code = static_cast<u32>(format);
    return code <= 7 || (code >= 9 && code <= 13);
}

std::string_view NameOf(DataFormat format);
std::string_view NameOf(NumberFormat format);

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::DataFormat value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};

template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::NumberFormat value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
