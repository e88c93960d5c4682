/*
 * Checks how image instructions are rewritten once the descriptors behind them are known. A test
 * writes image and sampler words into user data, emits an instruction whose handle is assembled
 * from those registers, and then calls Patch, which discovers the resources, patches their uses
 * and returns the dump. The descriptors have to be in place before Patch, since the rewrite
 * depends on the image type and sampler bits found there. Tests look for fragments of the dump and
 * inspect the resource lists in info.
 */
#include <array>

#include <gtest/gtest.h>

#include "pass_fixture.h"

namespace Shader::IR {
namespace {

using Optimization::ResourceDiscoverPass;
using Optimization::ResourcePatchingPass;

// A 64×32 four-byte unorm image of the given type in user data 0 to 7, a sampler in 8 to 11.
class ImageTest : public Test::PassTest {
protected:
    void SetDescriptors(AmdGpu::ImageType type, u32 sampler_dw0 = 0) {
        // Sizes are stored minus one: 63 is width 64, and 31 from bit 14 up is height 32. The
        // image type fills the top four bits of the fourth word.
        const std::array<u32, 8> image{0x1000, 10U << 20, 63U | (31U << 14),
                                       0xFACU | (static_cast<u32>(type) << 28), 0, 0, 0, 0};
        std::copy(image.begin(), image.end(), user_data.begin());
        user_data[8] = sampler_dw0;
        info.RefreshFlatBuf();
    }

    // Builds the handle from eight separate register reads, so that discovery can follow it back
    // to user data 0 to 7, where SetDescriptors put the image.
    Value Handle(IREmitter& ir) {
        std::array<Value, 8> words;
        for (u32 i = 0; i < 8; ++i) {
            words[i] = ir.GetUserData(static_cast<ScalarReg>(i));
        }
        return ir.ImageHandle(ir.CompositeConstruct(words[0], words[1], words[2], words[3]),
                              ir.CompositeConstruct(words[4], words[5], words[6], words[7]));
    }

    Value Sampler(IREmitter& ir) {
        return ir.CompositeConstruct(ir.GetUserData(ScalarReg::S8), ir.GetUserData(ScalarReg::S9),
                                     ir.GetUserData(ScalarReg::S10),
                                     ir.GetUserData(ScalarReg::S11));
    }

    // Address registers 0 to 7 hold 0.5 + k.
    Value Sample(IREmitter& ir, TextureInstInfo flags) {
        // No two address registers hold the same value, so a constant in the dump tells which
        // register it came from: 3.5 can only be register 3.
        const auto vec = [&](f32 base) {
            return ir.CompositeConstruct(ir.Imm32(base), ir.Imm32(base + 1), ir.Imm32(base + 2),
                                         ir.Imm32(base + 3));
        };
        // C++ leaves open in which order these arguments are evaluated, and with it the numbering
        // of the instructions they emit. The tests therefore cut their search strings off at the
        // percent sign.
        const Value value = ir.ImageSampleRaw(Handle(ir), Sampler(ir), vec(0.5f), vec(4.5f),
                                              vec(8.5f), ir.Imm32(12.5f), flags);
        return value;
    }

    // Discovery is an argument of the patching call and so has finished, with its result at hand,
    // before patching starts.
    std::string Patch() {
        ComputePostOrder();
        Run([this] {
            ResourcePatchingPass(info, ResourceDiscoverPass(program, profile), profile);
        });
        return Dump();
    }

    Block* block{AddBlock()};
};

// A read of an array image bound without the array flag reads it as a 2D image.
TEST_F(ImageTest, ReadOfArrayAsPlainView) {
    SetDescriptors(AmdGpu::ImageType::Color2DArray);
    IREmitter ir{*block};
    // Emitted ahead of the handle, so x and y are reliably %0 and %1 in the dump.
    const U32 x = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
    const U32 y = ir.GetAttributeU32(Attribute::LocalInvocationId, 1);
    const Value coords = ir.CompositeConstruct(x, y, ir.Imm32(3U), ir.Imm32(0U));
    (void)ir.ImageRead(Handle(ir), coords, ir.Imm32(0U), ir.Imm32(0U), {});
    const std::string dump = Patch();
    // Only x and y remain of the four coordinates; the slice, 3, is dropped.
    EXPECT_NE(dump.find("= CompositeConstructU32x2 %0, %1\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("= ImageRead 0u, %"), std::string::npos) << dump;
    EXPECT_EQ(info.images.size(), 1U);
    // The binding follows the instruction here, not the descriptor, which does describe an array.
    EXPECT_FALSE(info.images[0].is_array);
}

// Unnormalized coordinates of a 2D image are divided by its queried size.
TEST_F(ImageTest, UnnormalizedSampleDividesBySize) {
    // Bit 15 of the first sampler word asks for unnormalized coordinates.
    SetDescriptors(AmdGpu::ImageType::Color2D, 1U << 15);
    IREmitter ir{*block};
    (void)Sample(ir, {});
    const std::string dump = Patch();
    EXPECT_NE(dump.find("ImageQueryDimensions 0u, 0u, false"), std::string::npos) << dump;
    // Without flags the coordinates start at register 0, so x is 0.5 and y is 1.5.
    EXPECT_NE(dump.find("FPDiv32 0.5f, %"), std::string::npos) << dump;
    EXPECT_NE(dump.find("FPDiv32 1.5f, %"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ImageSampleImplicitLod 0u, %"), std::string::npos) << dump;
    EXPECT_EQ(info.samplers.size(), 1U);
}

// Offset, bias and compare value come first, in that order, then the coordinates.
TEST_F(ImageTest, DepthSampleConsumesRegistersInOrder) {
    // Offset, bias and compare value take registers 0, 1 and 2 (0.5, 1.5, 2.5), which leaves 3.5
    // and 4.5 as the coordinates.
    SetDescriptors(AmdGpu::ImageType::Color2D);
    IREmitter ir{*block};
    TextureInstInfo flags{};
    flags.has_offset = 1;
    flags.has_bias = 1;
    flags.is_depth = 1;
    (void)Sample(ir, flags);
    const std::string dump = Patch();
    EXPECT_NE(dump.find("= CompositeConstructF32x2 3.5f, 4.5f\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ImageSampleDrefImplicitLod 0u, %"), std::string::npos) << dump;
    // The patched instruction has its own operand order: the compare value comes before the bias,
    // the reverse of the registers.
    EXPECT_NE(dump.find(", 2.5f, 1.5f, %"), std::string::npos) << dump;
    // The offset register is read as raw bits. 0.5f is 0x3F000000, whose low bits are clear, so
    // both offsets are 0.
    EXPECT_NE(dump.find("CompositeConstructU32x2 0u, 0u"), std::string::npos) << dump;
}

// A sample of a multisampled image reads sample 0 at the texel the normalized coordinates name.
TEST_F(ImageTest, MultisampledSampleReadsTexel) {
    SetDescriptors(AmdGpu::ImageType::Color2DMsaa);
    IREmitter ir{*block};
    (void)Sample(ir, {});
    const std::string dump = Patch();
    // Normalized x times the width, then made an integer, names the texel to read.
    EXPECT_NE(dump.find("FPMul32 0.5f, %"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ConvertU32F32"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ImageRead 0u, %"), std::string::npos) << dump;
    // Vulkan has no sampler access to multisampled images, so no sample instruction may be left.
    EXPECT_EQ(dump.find("ImageSample"), std::string::npos) << dump;
}

} // namespace
} // namespace Shader::IR
