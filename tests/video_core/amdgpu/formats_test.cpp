/*
 * Checks the lookups that turn a guest pixel format into bit sizes, host-side remappings,
 * component orders and names. Most tests run a table of inputs or a row of direct calls against
 * fixed results, so a change to the lookup tables shows up as a mismatch here. Inputs that the
 * lookups refuse are tried under a ThrowOnFatal guard, which turns the fatal assertion into a
 * std::runtime_error on the calling thread. The size, number and swizzle tests are linked: a
 * remapped format is only right together with the conversion or swizzle expected for it.
 */
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/fatal_guard.h"
#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {
namespace {

using enum CompSwizzle;

// Arguments are in output order: the first names the source that feeds output 0. Map(Blue, Green,
// Red, Alpha) therefore puts the source's blue into the red output.
CompMapping Map(CompSwizzle r, CompSwizzle g, CompSwizzle b, CompSwizzle a) {
    CompMapping m{};
    m.array = {r, g, b, a};
    return m;
}

TEST(PixelFormat, SizesFollowTheFormatTable) {
    struct Row {
        DataFormat format;
        // Both sizes are in bits. They are equal for plain formats, while a block-coded element is
        // one texel: 64 bits / 16 texels gives 4 for FormatBc1. Unused bits count too, as in
        // FormatX24_8_32: 24 + 8 + 32 = 64.
        u32 components, block, element;
    };
    const Row rows[] = {
        {DataFormat::FormatInvalid, 0, 0, 0},
        {DataFormat::Format8, 1, 8, 8},
        {DataFormat::Format10_11_11, 3, 32, 32},
        {DataFormat::Format32_32_32, 3, 96, 96},
        {DataFormat::Format32_32_32_32, 4, 128, 128},
        {DataFormat::Format5_6_5, 3, 16, 16},
        {DataFormat::FormatX24_8_32, 2, 64, 64},
        {DataFormat::FormatBG_RG, 3, 16, 16},
        {DataFormat::FormatBc1, 4, 64, 4},
        {DataFormat::FormatBc4, 1, 64, 4},
        {DataFormat::FormatBc5, 2, 128, 8},
        {DataFormat::FormatBc7, 4, 128, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(NameOf(row.format));
        EXPECT_EQ(NumComponents(row.format), row.components);
        EXPECT_EQ(NumBitsPerBlock(row.format), row.block);
        EXPECT_EQ(NumBitsPerElement(row.format), row.element);
    }
    // Block-coded formats hold 16 texels per block.
    for (u32 f = 35; f <= 41; ++f) {
        const auto format = static_cast<DataFormat>(f);
        EXPECT_TRUE(IsBlockCoded(format));
        EXPECT_EQ(NumBitsPerBlock(format), NumBitsPerElement(format) * 16);
    }
}

TEST(PixelFormat, CodesWithoutLayoutHaveNoSizeAndOnlyBlockQueriesStop) {
    ThrowOnFatal guard;
    for (u32 f : {15u, 23u, 31u}) {
        const auto format = static_cast<DataFormat>(f);
        EXPECT_EQ(NumComponents(format), 0u);
        // Codes without a layout answer all ones, whereas FormatInvalid answers 0, so a caller
        // that tests a size only for zero misses them.
        EXPECT_EQ(NumBitsPerBlock(format), 0xFFFFFFFFu);
        EXPECT_EQ(NumBitsPerElement(format), 0xFFFFFFFFu);
        EXPECT_EQ(NameOf(format), "Unknown");
    }
    // An fmask code reaches element sizes and names from guest data: neither may stop the program.
    EXPECT_EQ(NumBitsPerElement(DataFormat::FormatFmask8_S2_F1), 0xFFFFFFFFu);
    EXPECT_EQ(NameOf(DataFormat::FormatFmask8_S2_F1), "Unknown");
    // The same fmask code that got a harmless answer for element size and name is fatal here:
    // component and block queries must not be made with it.
    EXPECT_THROW(NumComponents(DataFormat::FormatFmask8_S2_F1), std::runtime_error);
    EXPECT_THROW(NumBitsPerBlock(DataFormat::Format32_As_8), std::runtime_error);
    EXPECT_TRUE(IsFmask(DataFormat::FormatFmask8_S2_F1));
    EXPECT_TRUE(IsFmask(DataFormat::FormatFmask64_S16_F8));
    EXPECT_FALSE(IsFmask(DataFormat::Format4_4));
    EXPECT_FALSE(IsBlockCoded(DataFormat::Format5_9_9_9));
}

TEST(PixelFormat, NumberRemappingAndItsConversion) {
    struct Row {
        NumberFormat num;
        DataFormat data;
        NumberFormat remapped;
        NumberConversion conversion;
    };
    // The result depends on both formats. Unorm becomes Uint only for the 32-bit components,
    // SnormNz picks its conversion by component width, and Srgb is kept for FormatBc7 but turns
    // into Unorm for FormatBc6 and FormatBc4, with a conversion only for the former.
    const Row rows[] = {
        {NumberFormat::Unorm, DataFormat::Format32_32, NumberFormat::Uint, NumberConversion::Uint32ToUnorm},
        {NumberFormat::Unorm, DataFormat::Format32, NumberFormat::Uint, NumberConversion::Uint32ToUnorm},
        {NumberFormat::Unorm, DataFormat::Format8_8_8_8, NumberFormat::Unorm, NumberConversion::None},
        {NumberFormat::Uscaled, DataFormat::Format16, NumberFormat::Uint, NumberConversion::UintToUscaled},
        {NumberFormat::Sscaled, DataFormat::Format16, NumberFormat::Sint, NumberConversion::SintToSscaled},
        {NumberFormat::SnormNz, DataFormat::Format8_8, NumberFormat::Sint, NumberConversion::Sint8ToSnormNz},
        {NumberFormat::SnormNz, DataFormat::Format16_16_16_16, NumberFormat::Sint, NumberConversion::Sint16ToSnormNz},
        {NumberFormat::Float, DataFormat::Format8, NumberFormat::Uint, NumberConversion::None},
        {NumberFormat::Float, DataFormat::Format32, NumberFormat::Float, NumberConversion::None},
        {NumberFormat::Srgb, DataFormat::FormatBc6, NumberFormat::Unorm, NumberConversion::SrgbToNorm},
        {NumberFormat::Srgb, DataFormat::FormatBc4, NumberFormat::Unorm, NumberConversion::None},
        {NumberFormat::Srgb, DataFormat::FormatBc7, NumberFormat::Srgb, NumberConversion::None},
        {NumberFormat::Ubnorm, DataFormat::Format8, NumberFormat::Unorm, NumberConversion::UnormToUbnorm},
        {NumberFormat::Sint, DataFormat::Format32, NumberFormat::Sint, NumberConversion::None},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", row.num, row.data));
        EXPECT_EQ(RemapNumberFormat(row.num, row.data), row.remapped);
        EXPECT_EQ(MapNumberConversion(row.num, row.data), row.conversion);
    }
    ThrowOnFatal guard;
    // SnormNz converts from 8-bit or 16-bit components in the table above; a 32-bit one has no
    // conversion and is fatal. The guard starts after the loop, so the rows run with assertions in
    // their usual mode.
    EXPECT_THROW(MapNumberConversion(NumberFormat::SnormNz, DataFormat::Format32), std::runtime_error);
}

TEST(PixelFormat, DataRemappingAndSwizzleOrder) {
    EXPECT_EQ(RemapDataFormat(DataFormat::Format5_5_5_1), DataFormat::Format1_5_5_5);
    EXPECT_EQ(RemapDataFormat(DataFormat::Format11_11_10), DataFormat::Format10_11_11);
    EXPECT_EQ(RemapDataFormat(DataFormat::Format10_10_10_2), DataFormat::Format2_10_10_10);
    // Format5_6_5 keeps its data format, yet its swizzle below still exchanges red and blue, so
    // the two remappings have to be looked up separately.
    EXPECT_EQ(RemapDataFormat(DataFormat::Format5_6_5), DataFormat::Format5_6_5);

    const CompMapping rgba = Map(Red, Green, Blue, Alpha);
    // With a single stored component, Alpha is redirected to Red, while the constants One and Zero
    // pass through.
    EXPECT_EQ(RemapSwizzle(DataFormat::Format8, Map(Alpha, One, Zero, Alpha)), Map(Red, One, Zero, Red));
    // Each selector moves to where the remapped layout holds that component: Red becomes Green,
    // Green becomes Blue, Blue becomes Alpha and Alpha wraps to Red.
    EXPECT_EQ(RemapSwizzle(DataFormat::Format4_4_4_4, rgba), Map(Green, Blue, Alpha, Red));
    EXPECT_EQ(RemapSwizzle(DataFormat::Format10_10_10_2, rgba), Map(Alpha, Blue, Green, Red));
    EXPECT_EQ(RemapSwizzle(DataFormat::Format5_6_5, rgba), Map(Blue, Green, Red, Alpha));
    EXPECT_EQ(RemapSwizzle(DataFormat::Format8_8_8_8, Map(Alpha, Blue, Green, Red)),
              Map(Alpha, Blue, Green, Red));
}

TEST(PixelFormat, MappingMapsMasksValuesAndInverts) {
    const CompMapping bgra = Map(Blue, Green, Red, Alpha);
    EXPECT_EQ(bgra.Map(0), 2u);
    // Bits move from output to source position: output 0 reads blue, so bit 0 becomes bit 2. In
    // the next mask, bits 0, 1 and 3 become 2, 1 and 3, giving 0b1110.
    EXPECT_EQ(bgra.ApplyMask(0b0001), 0b0100u);
    EXPECT_EQ(bgra.ApplyMask(0b1011), 0b1110u);
    EXPECT_EQ(Map(Zero, Green, Blue, Alpha).Map(0), 0u);

    // Alpha is 2.0 so that reading it cannot be mistaken for the constant 1.0 that One yields.
    const std::array<float, 4> values{0.25f, 0.5f, 0.75f, 2.0f};
    EXPECT_EQ(CompMapping::ApplySingle(values, One), 1.0f);
    EXPECT_EQ(Map(Alpha, Zero, Red, One).Apply(values), (std::array<float, 4>{2.0f, 0.0f, 0.25f, 1.0f}));

    EXPECT_EQ(bgra.Inverse(), bgra);
    // The inverse records which output reads each source. Outputs 0 and 1 both read green, and the
    // first wins, so the green slot holds Red; sources that no output reads become Zero.
    EXPECT_EQ(Map(Green, Green, One, Zero).Inverse(), Map(Zero, Red, Zero, Zero));
    EXPECT_EQ(Map(Green, Blue, Alpha, Red).Inverse(), Map(Alpha, Red, Green, Blue));

    // The two selectors between One and Red read the constants 0 and 1.
    EXPECT_EQ(CompMapping::ApplySingle(values, static_cast<CompSwizzle>(2)), 0.0f);
    EXPECT_EQ(CompMapping::ApplySingle(values, static_cast<CompSwizzle>(3)), 1.0f);

    ThrowOnFatal guard;
    EXPECT_THROW(CompMapping::ApplySingle(values, static_cast<CompSwizzle>(8)), std::runtime_error);
}

TEST(PixelFormat, NamesAndClasses) {
    EXPECT_EQ(NameOf(NumberFormat::Ubscaled), "Unscaled");
    EXPECT_EQ(NameOf(NumberFormat::SnormNz), "SnormNz");
    // Number format codes without a name still yield a string rather than a fatal assertion.
    EXPECT_EQ(NameOf(static_cast<NumberFormat>(8)), "Unknown");
    EXPECT_EQ(NameOf(static_cast<NumberFormat>(14)), "Unknown");
    EXPECT_EQ(NameOf(DataFormat::Format2_10_10_10), "Format2_10_10_10");
    EXPECT_EQ(fmt::format("{}/{}", DataFormat::FormatBc7, NumberFormat::Srgb), "FormatBc7/Srgb");
    EXPECT_EQ(GetNumberClass(NumberFormat::Uint), NumberClass::Uint);
    EXPECT_EQ(GetNumberClass(NumberFormat::Sint), NumberClass::Sint);
    EXPECT_EQ(GetNumberClass(NumberFormat::Ubint), NumberClass::Float);
    EXPECT_TRUE(IsInteger(NumberFormat::Sint));
    EXPECT_FALSE(IsInteger(NumberFormat::Uscaled));
}

} // namespace
} // namespace AmdGpu
