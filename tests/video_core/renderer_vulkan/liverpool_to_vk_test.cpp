/*
 * Checks the functions that translate the guest GPU's register values into Vulkan formats, enums
 * and clear colours. A guest value can meet one of three fates: an exact translation, a near
 * substitute with a warning, or a fatal stop, and the tests are grouped along those lines.
 * Warnings are caught by running the conversion inside StderrOf, and stops are tested with
 * EXPECT_DEATH. The query functions that say beforehand whether a value would be refused are held
 * against the conversions themselves. No Vulkan device is created.
 */
#include <bit>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {
namespace {

using DF = AmdGpu::DataFormat;
using NF = AmdGpu::NumberFormat;

// Runs f once and returns what it wrote to standard error. Any result of f is dropped, so callers
// pass values out through captured references. GoogleTest allows one stderr capture at a time, so
// f must not start another.
template <typename F>
std::string StderrOf(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST(SurfaceFormatTest, EveryListRowIsFoundAndOtherCellsAreUndefined) {
    // The fixed sizes make a lost or added row fail here, which the loop below could not notice
    // since it walks the table itself.
    ASSERT_EQ(SurfaceFormats().size(), 80u);
    ASSERT_EQ(DepthFormats().size(), 6u);
    for (const auto& row : SurfaceFormats()) {
        // If two rows shared a pair but named different formats, one of them would have to fail
        // this lookup.
        EXPECT_EQ(SurfaceFormat(row.data_format, row.number_format), row.vk_format)
            << static_cast<u32>(row.data_format) << "/" << static_cast<u32>(row.number_format);
    }
    struct Case {
        DF data;
        NF num;
        vk::Format expected;
    };
    // An invalid data format gives eUndefined instead of stopping, unlike the unlisted pairs in
    // the death test below. SnormNz shares the plain Snorm format, and Bc6 with Snorm selects the
    // signed half-float variant.
    const Case cases[] = {
        {DF::FormatInvalid, NF::Float, vk::Format::eUndefined},
        {DF::Format16_16_16_16, NF::SnormNz, vk::Format::eR16G16B16A16Snorm},
        {DF::Format8, NF::Srgb, vk::Format::eR8Srgb},
        {DF::Format10_11_11, NF::Float, vk::Format::eB10G11R11UfloatPack32},
        {DF::Format4_4_4_4, NF::Unorm, vk::Format::eB4G4R4A4UnormPack16},
        {DF::FormatBc6, NF::Snorm, vk::Format::eBc6HSfloatBlock},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SurfaceFormat(c.data, c.num), c.expected) << vk::to_string(c.expected);
    }
}

TEST(SurfaceFormatDeathTest, UnlistedPairsAreFatal) {
    // The message prints the raw enum numbers, here 1 for Format8 and 7 for Float.
    EXPECT_DEATH(SurfaceFormat(DF::Format8, NF::Float), "Unknown data_format=1 and num_format=7");
    // The cast is needed to reach 2, the z value that IsKnownDepthFormat also turns down.
    EXPECT_DEATH(DepthFormat(static_cast<AmdGpu::ZFormat>(2), AmdGpu::StencilFormat::Invalid),
                 "Unknown z_format=2 and stencil_format=0");
    EXPECT_DEATH(PromoteFormatToDepth(vk::Format::eR8G8B8A8Unorm),
                 "Unreachable code!\n.*Unexpected depth format R8G8B8A8Unorm");
    // Vulkan's sample counts are powers of two, so 3 has no flag.
    EXPECT_DEATH(RawNumSamples(3), "Unreachable code!");
    EXPECT_DEATH(ComponentSwizzle(static_cast<AmdGpu::CompSwizzle>(8)), "Unreachable code!");
}

TEST(GuestValueChecksTest, AnswerWhatTheConversionsRefuse) {
    using Z = AmdGpu::ZFormat;
    using S = AmdGpu::StencilFormat;
    // The selectors between One and Red read the constants 0 and 1.
    EXPECT_EQ(ComponentSwizzle(static_cast<AmdGpu::CompSwizzle>(2)), vk::ComponentSwizzle::eZero);
    EXPECT_EQ(ComponentSwizzle(static_cast<AmdGpu::CompSwizzle>(3)), vk::ComponentSwizzle::eOne);
    // Three accepted z values times two stencil values give six pairs, the size expected of
    // DepthFormats() above.
    for (u32 z = 0; z < 4; ++z) {
        for (u32 s = 0; s < 2; ++s) {
            const bool known = IsKnownDepthFormat(static_cast<Z>(z), static_cast<S>(s));
            EXPECT_EQ(known, z != 2) << z << " " << s;
            // The conversion is called in this process on purpose: if it refused a pair the query
            // had accepted, the whole test program would stop.
            if (known) {
                (void)DepthFormat(static_cast<Z>(z), static_cast<S>(s));
            }
        }
    }
    for (u32 type = 0; type < 32; ++type) {
        const auto primitive = static_cast<AmdGpu::PrimitiveType>(type);
        // The accepted numbers are spelled out instead of taken from the code under test.
        // LineLoop, 18, is not among them, in line with the death test at the end, where
        // PrimitiveType stops on it.
        const bool named = type == 1 || type == 2 || type == 3 || type == 4 || type == 5 ||
                           type == 6 || type == 9 || type == 10 || type == 11 || type == 12 ||
                           type == 13 || type == 17 || type == 19 || type == 20 || type == 21;
        EXPECT_EQ(HasPrimitiveTopology(primitive), named) << type;
        // Quad strips are left to the test of the warning they log.
        if (named && primitive != AmdGpu::PrimitiveType::QuadStrip) {
            (void)PrimitiveType(primitive);
        }
    }
    EXPECT_EQ(PrimitiveType(AmdGpu::PrimitiveType::RectList), vk::PrimitiveTopology::ePatchList);
    EXPECT_TRUE(CanPromoteToDepth(vk::Format::eR32Sfloat));
    EXPECT_TRUE(CanPromoteToDepth(vk::Format::eR16Unorm));
    // Width alone does not decide: the 16-bit integer format is refused, although its 32-bit
    // counterpart eR32Uint is promoted in the next test.
    EXPECT_FALSE(CanPromoteToDepth(vk::Format::eR16Uint));
    EXPECT_FALSE(CanPromoteToDepth(vk::Format::eR8G8B8A8Unorm));
}

TEST(DepthFormatTest, PairsPromotionsAndSamples) {
    using Z = AmdGpu::ZFormat;
    using S = AmdGpu::StencilFormat;
    // Stencil without depth still gets a combined format, with a 32-bit float depth part.
    EXPECT_EQ(DepthFormat(Z::Invalid, S::Stencil8), vk::Format::eD32SfloatS8Uint);
    // With neither part present the answer is eUndefined and not a stop, so callers have to expect
    // it.
    EXPECT_EQ(DepthFormat(Z::Invalid, S::Invalid), vk::Format::eUndefined);
    EXPECT_EQ(DepthFormat(Z::Z16, S::Stencil8), vk::Format::eD16UnormS8Uint);
    EXPECT_EQ(DepthFormat(Z::Z32Float, S::Invalid), vk::Format::eD32Sfloat);
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR32Sfloat), vk::Format::eD32Sfloat);
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR32Uint), vk::Format::eD32Sfloat);
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR16Unorm), vk::Format::eD16Unorm);

    using B = vk::SampleCountFlagBits;
    EXPECT_EQ(RawNumSamples(16), B::e16);
    // The second argument is the set of supported counts. A request for 8 with 1, 2 and 4 on offer
    // comes down to 4.
    EXPECT_EQ(NumSamples(8, B::e1 | B::e2 | B::e4), B::e4);
    // An empty set still yields one sample, so the result is never an empty flag.
    EXPECT_EQ(NumSamples(4, {}), B::e1);
    EXPECT_EQ(NumSamples(2, B::e1 | B::e2 | B::e4), B::e2);
}

// A default vk::ComponentMapping holds eIdentity in each channel. Expecting eR and eA even for the
// identity mapping shows that the channels are written out explicitly.
TEST(ComponentMappingTest, NeverIdentity) {
    using C = AmdGpu::CompSwizzle;
    // The order is mixed so that no channel lands in its own place, and a swapped or skipped
    // assignment shows.
    const auto mapping = ComponentMapping(AmdGpu::CompMapping::Of(C::Blue, C::Zero, C::One, C::Red));
    EXPECT_EQ(mapping.r, vk::ComponentSwizzle::eB);
    EXPECT_EQ(mapping.g, vk::ComponentSwizzle::eZero);
    EXPECT_EQ(mapping.b, vk::ComponentSwizzle::eOne);
    EXPECT_EQ(mapping.a, vk::ComponentSwizzle::eR);
    const auto identity = ComponentMapping(AmdGpu::CompMapping::Identity());
    EXPECT_EQ(identity.r, vk::ComponentSwizzle::eR);
    EXPECT_EQ(identity.a, vk::ComponentSwizzle::eA);
}

// Builds a colour buffer with the fields these tests set and the rest zeroed. The number type is a
// raw integer, so a test can pass one that the conversion does not support. The second clear word
// matters only for formats wider than 32 bits and defaults to zero.
AmdGpu::ColorBuffer Buffer(DF format, u32 number_type, AmdGpu::SwapMode swap, u32 c0, u32 c1 = 0) {
    AmdGpu::ColorBuffer cb{};
    cb.info.format = static_cast<u32>(format);
    cb.info.number_type = number_type;
    cb.info.comp_swap = swap;
    cb.clear_word0 = c0;
    cb.clear_word1 = c1;
    return cb;
}

// Raw values of the number type field. The value 2, passed directly in a later test, is reported
// as Uscaled.
constexpr u32 kUnorm = 0, kSnorm = 1, kUint = 4, kFloat = 7;
using Swap = AmdGpu::SwapMode;

TEST(ClearValueTest, ConvertsByFormatNumberTypeAndSwap) {
    // Each byte differs so that a misplaced channel shows. From the lowest byte up they are 0x10,
    // 0x20, 0x40 and 0x80, that is 16, 32, 64 and 128, and the standard order puts the lowest in
    // red.
    const u32 bytes = 0x80402010;
    auto c = ColorBufferClearValue(Buffer(DF::Format8_8_8_8, kUnorm, Swap::Standard, bytes)).color;
    EXPECT_FLOAT_EQ(c.float32[0], 16.0f / 255);
    EXPECT_FLOAT_EQ(c.float32[1], 32.0f / 255);
    EXPECT_FLOAT_EQ(c.float32[2], 64.0f / 255);
    EXPECT_FLOAT_EQ(c.float32[3], 128.0f / 255);
    // The alternate order exchanges red and blue, so 64 comes first and 16 third.
    c = ColorBufferClearValue(Buffer(DF::Format8_8_8_8, kUnorm, Swap::Alternate, bytes)).color;
    EXPECT_FLOAT_EQ(c.float32[0], 64.0f / 255);
    EXPECT_FLOAT_EQ(c.float32[2], 16.0f / 255);

    // Mapping (R, 0, 0, 0): the unmasked word, and the default alpha does not survive.
    c = ColorBufferClearValue(Buffer(DF::Format8, kUint, Swap::Standard, 0x1234)).color;
    EXPECT_EQ(c.uint32[0], 0x1234u);
    EXPECT_EQ(c.uint32[1], 0u);
    EXPECT_EQ(c.uint32[3], 0u);

    // The shift by 20 skips two 10-bit fields and fills the third. 0x33E is 830, which has its
    // sign bit set in 10 bits and so reads as 830 - 1024 = -194. The largest positive value, 511,
    // is the divisor.
    c = ColorBufferClearValue(Buffer(DF::Format2_10_10_10, kSnorm, Swap::Standard, 0x33Eu << 20))
            .color;
    EXPECT_FLOAT_EQ(c.float32[2], -194.0f / 511);

    // Two clear words have to serve four 32-bit channels: the first supplies red, green and blue,
    // the second alpha.
    c = ColorBufferClearValue(
            Buffer(DF::Format32_32_32_32, kFloat, Swap::Standard, std::bit_cast<u32>(0.25f),
                   std::bit_cast<u32>(0.75f)))
            .color;
    EXPECT_EQ(c.float32[0], 0.25f);
    EXPECT_EQ(c.float32[1], 0.25f);
    EXPECT_EQ(c.float32[2], 0.25f);
    EXPECT_EQ(c.float32[3], 0.75f);

    // Snorm is not clamped: -128 gives -128/127.
    c = ColorBufferClearValue(Buffer(DF::Format8, kSnorm, Swap::Standard, 0x80)).color;
    EXPECT_FLOAT_EQ(c.float32[0], -128.0f / 127);

    // Half floats in both words, last field from the second word.
    c = ColorBufferClearValue(Buffer(DF::Format16_16_16_16, kFloat, Swap::Standard, 0x3C00,
                                     0x3800u << 16))
            .color;
    // 0x3C00 is 1.0 as a half float and 0x3800 is 0.5. The shift by 16 puts the latter in the
    // upper half of the second word, which is the fourth channel.
    EXPECT_EQ(c.float32[0], 1.0f);
    EXPECT_EQ(c.float32[3], 0.5f);

    // 5_5_5_1: the first lane is one bit.
    c = ColorBufferClearValue(Buffer(DF::Format5_5_5_1, kUnorm, Swap::Standard, 0x1)).color;
    // The largest value of a one-bit field is 1, so the result is 1/1. Read as a five-bit field it
    // would be 1/31.
    EXPECT_EQ(c.float32[0], 1.0f);
}

TEST(ClearValueTest, UnsupportedFormatsAndTypesGiveNeutralColours) {
    vk::ClearColorValue c{};
    std::string log = StderrOf([&] {
        c = ColorBufferClearValue(Buffer(DF::Format32_32_32, kFloat, Swap::Standard, 7)).color;
    });
    EXPECT_NE(log.find("Unsupported color buffer format: Format32_32_32"), std::string::npos)
        << log;
    for (u32 i = 0; i < 4; ++i) {
        // Reading the union as integers checks the raw bits, and 0.0f is all zero bits. The clear
        // word of 7 must leave no trace.
        EXPECT_EQ(c.uint32[i], 0u);
    }
    // The swap mapping is applied to the neutral colour too. From (0, 0, 0, 1) the third lane
    // takes the default alpha, which is the integer 1 for this number type.
    c = ColorBufferClearValue(Buffer(DF::Format32_32_32, kUint, Swap::Alternate, 7)).color;
    EXPECT_EQ(c.uint32[2], 1u); // (R, G, A, 0): the integer default w

    log = StderrOf([&] {
        // All bits are set so that any use of the clear word would give a red other than zero.
        c = ColorBufferClearValue(Buffer(DF::Format8_8_8_8, 2, Swap::Standard, 0xFFFFFFFF)).color;
    });
    EXPECT_NE(log.find("Unsupported number type Uscaled for format Format8_8_8_8"),
              std::string::npos)
        << log;
    EXPECT_EQ(c.uint32[0], 0u);
    // This format has an alpha channel of its own, so the default alpha survives the mapping,
    // unlike in the Format8 case above.
    EXPECT_EQ(c.float32[3], 1.0f);
}

TEST(FixedFunctionTest, TablesAndSubstitutions) {
    using P = AmdGpu::PrimitiveType;
    using T = vk::PrimitiveTopology;
    // Vulkan has no rectangle or quad list. Patch lists carry the vertices instead, and drawing
    // them needs tessellation stages in the pipeline.
    EXPECT_EQ(PrimitiveType(P::RectList), T::ePatchList);
    EXPECT_EQ(PrimitiveType(P::QuadList), T::ePatchList);
    // A fan around the first vertex covers a convex polygon with the same vertices in the same
    // order.
    EXPECT_EQ(PrimitiveType(P::Polygon), T::eTriangleFan);
    EXPECT_EQ(PrimitiveType(P::AdjTriangleStrip), T::eTriangleStripWithAdjacency);
    std::string log = StderrOf([] { EXPECT_EQ(PrimitiveType(P::QuadStrip), T::eTriangleStrip); });
    EXPECT_NE(log.find("Unimplemented primitive type, using TriangleStrip."), std::string::npos);
    // LineLoop gets an answer here although PrimitiveType stops on it, so the two functions do not
    // accept the same set of values.
    EXPECT_FALSE(IsPrimitiveCulled(P::LineLoop));
    EXPECT_FALSE(IsPrimitiveCulled(P::RectList));
    EXPECT_TRUE(IsPrimitiveCulled(P::QuadStrip));

    EXPECT_EQ(PolygonMode(AmdGpu::PolygonMode::Point), vk::PolygonMode::ePoint);
    // Pins the number as well as the name: Vulkan's ePoint is 2.
    EXPECT_EQ(static_cast<u32>(PolygonMode(AmdGpu::PolygonMode::Point)), 2u);
    EXPECT_EQ(PolygonMode(AmdGpu::PolygonMode::Fill), vk::PolygonMode::eFill);
    EXPECT_EQ(CullMode(AmdGpu::CullMode::FrontAndBack), vk::CullModeFlagBits::eFrontAndBack);
    EXPECT_EQ(CullMode(AmdGpu::CullMode::Back), vk::CullModeFlagBits::eBack);
    EXPECT_EQ(FrontFace(AmdGpu::FrontFace::Clockwise), vk::FrontFace::eClockwise);
    EXPECT_EQ(CompareOp(AmdGpu::CompareFunc::GreaterEqual), vk::CompareOp::eGreaterOrEqual);
    EXPECT_EQ(DepthCompare(AmdGpu::DepthCompare::NotEqual), vk::CompareOp::eNotEqual);

    using S = AmdGpu::StencilFunc;
    EXPECT_EQ(StencilOp(S::ReplaceTest), vk::StencilOp::eReplace);
    EXPECT_EQ(StencilOp(S::SubWrap), vk::StencilOp::eDecrementAndWrap);
    // Vulkan has no stencil operation that writes all ones, so Replace stands in and the warning
    // gives the guest's number.
    log = StderrOf([] { EXPECT_EQ(StencilOp(S::Ones), vk::StencilOp::eReplace); });
    EXPECT_NE(log.find("Unsupported stencil op 2, using Replace."), std::string::npos);
    // Bitwise operations have no Vulkan counterpart either, but these fall back to Keep, which
    // leaves the stencil value as it was.
    log = StderrOf([] { EXPECT_EQ(StencilOp(S::Xnor), vk::StencilOp::eKeep); });
    EXPECT_NE(log.find("Unsupported bitwise stencil op 15, using Keep."), std::string::npos);

    using BF = AmdGpu::BlendFactor;
    EXPECT_EQ(BlendFactor(BF::InvSrc1Alpha), vk::BlendFactor::eOneMinusSrc1Alpha);
    EXPECT_EQ(BlendFactor(BF::OneMinusConstantAlpha), vk::BlendFactor::eOneMinusConstantAlpha);
    EXPECT_EQ(BlendFactor(BF::SrcAlphaSaturate), vk::BlendFactor::eSrcAlphaSaturate);
    // Only factors that read the fragment shader's second colour output count as dual source. The
    // constant factors take their value from pipeline state.
    EXPECT_TRUE(IsDualSourceBlendFactor(BF::Src1Color));
    EXPECT_TRUE(IsDualSourceBlendFactor(BF::InvSrc1Alpha));
    EXPECT_FALSE(IsDualSourceBlendFactor(BF::ConstantAlpha));
    EXPECT_FALSE(IsDualSourceBlendFactor(BF::OneMinusConstantColor));
    EXPECT_EQ(BlendOp(AmdGpu::BlendFunc::Min), vk::BlendOp::eMin);
    EXPECT_EQ(BlendOp(AmdGpu::BlendFunc::ReverseSubtract), vk::BlendOp::eReverseSubtract);

    EXPECT_EQ(LogicOp(AmdGpu::LogicOp::Equiv), vk::LogicOp::eEquivalent);
    EXPECT_EQ(LogicOp(AmdGpu::LogicOp::Copy), vk::LogicOp::eCopy);
    // The number in the warning is hexadecimal, while the stencil warnings above print theirs in
    // decimal.
    log = StderrOf([] { EXPECT_EQ(LogicOp(AmdGpu::LogicOp::BrushXor), vk::LogicOp::eXor); });
    EXPECT_NE(log.find("Unimplemented logic op 0x5a, using closest equivalent"), std::string::npos);
}

TEST(SamplerStateTest, TablesAndSubstitutions) {
    using C = AmdGpu::ClampMode;
    using V = vk::SamplerAddressMode;
    // A null warning means that the mode has an exact counterpart and must be converted silently.
    struct Case {
        C mode;
        V expected;
        const char* warning;
    };
    const Case cases[] = {
        {C::Wrap, V::eRepeat, nullptr},
        {C::MirrorOnceLastTexel, V::eMirrorClampToEdge, nullptr},
        {C::ClampBorder, V::eClampToBorder, nullptr},
        {C::ClampHalfBorder, V::eClampToBorder, "Unimplemented clamp mode 4, using closest"},
        {C::MirrorOnceHalfBorder, V::eMirrorClampToEdge, "Unimplemented clamp mode 5, using"},
        {C::MirrorOnceBorder, V::eMirrorClampToEdge, "Unimplemented clamp mode 7, using"},
    };
    for (const Case& c : cases) {
        const std::string log = StderrOf([&] { EXPECT_EQ(ClampMode(c.mode), c.expected); });
        // Works in both directions: a substituted mode must log, and an exact one must not. The
        // wording of the warning is compared only after that.
        EXPECT_EQ(log.find("Unimplemented clamp mode") != std::string::npos, c.warning != nullptr)
            << static_cast<u32>(c.mode) << log;
        if (c.warning) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        }
    }
    // The anisotropic filters reduce to their basic kind, because Vulkan sets anisotropy through
    // separate sampler fields.
    EXPECT_EQ(Filter(AmdGpu::Filter::AnisoPoint), vk::Filter::eNearest);
    EXPECT_EQ(Filter(AmdGpu::Filter::AnisoLinear), vk::Filter::eLinear);
    // Vulkan has no mipmap mode for no mipmapping, so None becomes nearest.
    EXPECT_EQ(MipFilter(AmdGpu::MipFilter::None), vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(MipFilter(AmdGpu::MipFilter::Linear), vk::SamplerMipmapMode::eLinear);
    // The custom colour comes from an extension and carries no value here; the colour itself has
    // to be supplied when the sampler is created.
    EXPECT_EQ(BorderColor(AmdGpu::BorderColor::Custom), vk::BorderColor::eFloatCustomEXT);
    EXPECT_EQ(BorderColor(AmdGpu::BorderColor::White), vk::BorderColor::eFloatOpaqueWhite);
}

// These values have no substitute to fall back on. Casts reach numbers outside the supported
// enumerators, and where the message prints the number it is matched too, so a stop for another
// reason does not pass.
TEST(FixedFunctionDeathTest, OutOfTableValuesAreFatal) {
    EXPECT_DEATH(PrimitiveType(AmdGpu::PrimitiveType::LineLoop),
                 "Unimplemented primitive type: 18");
    EXPECT_DEATH(BlendFactor(static_cast<AmdGpu::BlendFactor>(11)), "Unknown blend factor: 11");
    EXPECT_DEATH(BlendFactor(static_cast<AmdGpu::BlendFactor>(12)), "Unknown blend factor: 12");
    EXPECT_DEATH(BlendOp(static_cast<AmdGpu::BlendFunc>(5)), "Unknown blend op: 5");
    EXPECT_DEATH(LogicOp(static_cast<AmdGpu::LogicOp>(0x01)), "Unknown logic op 1");
    // 16 lies just past Xnor, which the warning test above shows to be 15.
    EXPECT_DEATH(StencilOp(static_cast<AmdGpu::StencilFunc>(16)), "Unreachable code!");
    EXPECT_DEATH(PolygonMode(static_cast<AmdGpu::PolygonMode>(3)), "Unreachable code!");
    EXPECT_DEATH(ClampMode(static_cast<AmdGpu::ClampMode>(8)), "Unreachable code!");
    EXPECT_DEATH(BorderColor(static_cast<AmdGpu::BorderColor>(4)), "Unreachable code!");
    // 7 is also among the numbers for which HasPrimitiveTopology answers false.
    EXPECT_DEATH(IsPrimitiveCulled(static_cast<AmdGpu::PrimitiveType>(7)), "Unreachable code!");
}

} // namespace
} // namespace Vulkan::LiverpoolToVK
