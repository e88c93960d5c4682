/*
 * Answers layout questions about guest pixel formats and translates guest formats into
 * substitutes. A constexpr table of rows is built once and split into the three public size
 * arrays, which the lookup functions index by format code. The remap functions work as a set: one
 * swaps the number format, one names the conversion the shader must apply to make up for it, and
 * two more swap the channel layout and reorder the swizzle to match. A change to one remap case
 * therefore usually needs a matching change in its partner.
 */
#include "video_core/amdgpu/pixel_format.h"

#include "common/assert.h"

namespace AmdGpu {

namespace {

constexpr u32 NoSize = 0xFFFFFFFF;

struct FormatRow {
    std::string_view name;
    u32 components;
    u32 bits_per_block;
    u32 bits_per_element;
};

// Codes without a layout keep no components and all-ones sizes.
constexpr std::array<FormatRow, NUM_DATA_FORMATS_WITH_SIZE> MakeFormatRows() {
    // Codes missing from the included list keep the defaults set in the loop. A listed code of 42
    // or more would index past the array during constant evaluation and so fail to compile. The
    // names are string literals, so the views stay valid for the whole run.
    std::array<FormatRow, NUM_DATA_FORMATS_WITH_SIZE> rows{};
    for (auto& row : rows) {
        row = {{}, 0, NoSize, NoSize};
    }
#define DATA_FORMAT(name, code, comps, block, element) rows[code] = {#name, comps, block, element};
#include "video_core/amdgpu/data_format.inc"
#undef DATA_FORMAT
    return rows;
}

constexpr auto FORMAT_ROWS = MakeFormatRows();

// Takes a pointer to member, so one function extracts each public array from the same rows and the
// arrays cannot drift apart.
template <u32 FormatRow::*Field>
constexpr std::array<u32, NUM_DATA_FORMATS_WITH_SIZE> Column() {
    std::array<u32, NUM_DATA_FORMATS_WITH_SIZE> column{};
    for (u32 i = 0; i < NUM_DATA_FORMATS_WITH_SIZE; ++i) {
        column[i] = FORMAT_ROWS[i].*Field;
    }
    return column;
}

bool Is32BitPerChannel(DataFormat format) {
    return format == DataFormat::Format32 || format == DataFormat::Format32_32 ||
           format == DataFormat::Format32_32_32 || format == DataFormat::Format32_32_32_32;
}

// Only the upper bound is checked: codes 42 and up, which include the Fmask formats, trip the
// assertion. Gap codes such as 15 pass and read the default row, giving 0 components or an
// all-ones size.
u32 CheckedIndex(DataFormat format) {
    const u32 index = static_cast<u32>(format);
    ASSERT_MSG(index < NUM_DATA_FORMATS_WITH_SIZE, "Invalid data format = {}", index);
    return index;
}

} // namespace

// The initializers are constant expressions, so these arrays are filled before any dynamic
// initialization and can be read from static constructors elsewhere.
const std::array<u32, NUM_DATA_FORMATS_WITH_SIZE> NUM_COMPONENTS = Column<&FormatRow::components>();
const std::array<u32, NUM_DATA_FORMATS_WITH_SIZE> BITS_PER_BLOCK = Column<&FormatRow::bits_per_block>();
const std::array<u32, NUM_DATA_FORMATS_WITH_SIZE> BITS_PER_ELEMENT =
    Column<&FormatRow::bits_per_element>();

void UnreachableSwizzle(CompSwizzle) {
    UNREACHABLE();
}

u32 NumComponents(DataFormat format) {
    return NUM_COMPONENTS[CheckedIndex(format)];
}

u32 NumBitsPerBlock(DataFormat format) {
    return BITS_PER_BLOCK[CheckedIndex(format)];
}

u32 NumBitsPerElement(DataFormat format) {
    const u32 index = static_cast<u32>(format);
    return index < NUM_DATA_FORMATS_WITH_SIZE ? BITS_PER_ELEMENT[index] : NoSize;
}

// Each substitution that changes how the bits are read pairs with a case in MapNumberConversion.
// For example, Unorm on Format32 becomes Uint here and Uint32ToUnorm there, while Srgb on
// FormatBc6 becomes Unorm here and SrgbToNorm there.
NumberFormat RemapNumberFormat(NumberFormat num_format, DataFormat data_format) {
    switch (num_format) {
    case NumberFormat::Unorm:
        return Is32BitPerChannel(data_format) ? NumberFormat::Uint : NumberFormat::Unorm;
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        return data_format == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    case NumberFormat::Srgb:
        return data_format == DataFormat::FormatBc4 || data_format == DataFormat::FormatBc5 ||
                       data_format == DataFormat::FormatBc6
                   ? NumberFormat::Unorm
                   : NumberFormat::Srgb;
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return num_format;
    }
}

// The SnormNz list must stay equal to the one inside MapNumberConversion: a format accepted here
// but absent there would reach its UNREACHABLE_MSG.
bool HasNumberConversion(NumberFormat num_format, DataFormat data_format) {
    if (num_format != NumberFormat::SnormNz) {
        return true;
    }
    switch (data_format) {
    case DataFormat::Format8:
    case DataFormat::Format8_8:
    case DataFormat::Format8_8_8_8:
    case DataFormat::Format16:
    case DataFormat::Format16_16:
    case DataFormat::Format16_16_16_16:
        return true;
    default:
        return false;
    }
}

// The check runs first because MapNumberConversion does not return for an SnormNz pair it cannot
// convert.
NumberConversion GuestNumberConversion(NumberFormat num_format, DataFormat data_format) {
    return HasNumberConversion(num_format, data_format) ? MapNumberConversion(num_format, data_format)
                                                        : NumberConversion::None;
}

// Takes the guest's own number format, not the result of RemapNumberFormat: Sscaled gives
// SintToSscaled, but the Sint it is remapped to would give None.
NumberConversion MapNumberConversion(NumberFormat num_format, DataFormat data_format) {
    switch (num_format) {
    case NumberFormat::Unorm:
        return Is32BitPerChannel(data_format) ? NumberConversion::Uint32ToUnorm
                                              : NumberConversion::None;
    case NumberFormat::Uscaled:
        return NumberConversion::UintToUscaled;
    case NumberFormat::Sscaled:
        return NumberConversion::SintToSscaled;
    case NumberFormat::SnormNz:
        switch (data_format) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
            return NumberConversion::Sint8ToSnormNz;
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            return NumberConversion::Sint16ToSnormNz;
        default:
            UNREACHABLE_MSG("data_fmt = {}", static_cast<u32>(data_format));
        }
    case NumberFormat::Srgb:
        return data_format == DataFormat::FormatBc6 ? NumberConversion::SrgbToNorm
                                                    : NumberConversion::None;
    case NumberFormat::Ubnorm:
        return NumberConversion::UnormToUbnorm;
    default:
        return NumberConversion::None;
    }
}

DataFormat RemapDataFormat(DataFormat format) {
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    case DataFormat::Format5_5_5_1:
        return DataFormat::Format1_5_5_5;
    default:
        return format;
    }
}

// Expects the format as it was before RemapDataFormat. Format10_10_10_2 reverses the selectors
// here, but once remapped to Format2_10_10_10 it would fall to the default and keep the guest
// order.
CompMapping RemapSwizzle(DataFormat format, CompMapping swizzle) {
    const auto [x, y, z, w] = swizzle.array;
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32: {
        // One-channel host views keep their value in red.
        CompMapping result = swizzle;
        for (auto& sel : result.array) {
            if (sel == CompSwizzle::Alpha) {
                sel = CompSwizzle::Red;
            }
        }
        return result;
    }
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        return CompMapping::Of(z, y, x, w);
    case DataFormat::Format10_10_10_2:
        return CompMapping::Of(w, z, y, x);
    case DataFormat::Format4_4_4_4:
        return CompMapping::Of(y, z, w, x);
    default:
        return swizzle;
    }
}

// For each colour channel, finds the first field that selects it and records that field's
// position. Green, Blue, Alpha, Red inverts to Alpha, Red, Green, Blue, since Red is found in
// field 3 and Green in field 0. A channel nobody selects becomes Zero, and for duplicates the
// lowest field wins: Red, Red, Red, One gives Red, Zero, Zero, Zero.
CompMapping CompMapping::Inverse() const {
    constexpr std::array targets{CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue,
                                 CompSwizzle::Alpha};
    CompMapping result{};
    for (u32 t = 0; t < 4; ++t) {
        result.array[t] = CompSwizzle::Zero;
        for (u32 field = 0; field < 4; ++field) {
            if (array[field] == targets[t]) {
                result.array[t] = targets[field];
                break;
            }
        }
    }
    return result;
}

std::string_view NameOf(DataFormat format) {
    const u32 index = static_cast<u32>(format);
    // The table ends at code 41, so higher codes read as "Unknown" even when the enumeration
    // declares them.
    if (index < NUM_DATA_FORMATS_WITH_SIZE && !FORMAT_ROWS[index].name.empty()) {
        return FORMAT_ROWS[index].name;
    }
    return "Unknown";
}

std::string_view NameOf(NumberFormat format) {
    // Indexed by the enumeration's value, so the empty entry at 8 must stay to keep Srgb at 9.
    static constexpr std::array<std::string_view, 14> names{
        "Unorm", "Snorm",  "Uscaled", "Sscaled",  "Uint",  "Sint",  "SnormNz",
        "Float", "",       "Srgb",    "Ubnorm",   "UbnormNz", "Ubint", "Unscaled"};
    const u32 index = static_cast<u32>(format);
    if (index < names.size() && !names[index].empty()) {
        return names[index];
    }
    return "Unknown";
}

} // namespace AmdGpu
