// The unsigned 10- and 11-bit float conversion functions of the emit context, run on the device
// against a C++ model of the formats.
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "context_module.h"
#include "probe_device.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "spirv_program.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

// Builds a compute module around the emit context's four small-float functions, runs it on the
// probe device and compares each lane's four result words with a scalar model written in plain
// C++. Input words go through RunConversions, which builds, validates and runs the module, then
// hands back the padded input beside the output. The pack test feeds float bits and reads words 0
// and 1 of each lane; the unpack test feeds format words, reads words 2 and 3, then sends the
// decoded floats through again. LANES ties the pieces together: it is the workgroup width, the
// input length and the step of the exhaustive sweep.
constexpr u32 LANES = 64;

// Round to nearest even into M mantissa bits under a 5-bit exponent of bias 15; values past the
// largest finite one become infinity, negative values and negative NaNs zero.
u32 ReferenceToSmallFloat(f32 value, u32 m) {
    const u32 bits = std::bit_cast<u32>(value);
    // NaN, zero and infinity must leave before std::ilogb, which has no usable exponent for them.
    // A positive NaN becomes exponent 31 with mantissa 1, so 0x7C1 for m = 6.
    if (std::isnan(value)) {
        return (bits >> 31) ? 0 : (31U << m) | 1;
    }
    if ((bits >> 31) || value == 0.0f) {
        return 0;
    }
    const u32 infinity = 31U << m;
    if (std::isinf(value)) {
        return infinity;
    }
    const int exponent = std::ilogb(value);
    if (exponent < -14) {
        // Denormals count in units of 2^-(14 + m). A count that rounds up to 1 << m is already the
        // encoding of the smallest normal: 2^-14 - 2^-30 with m = 6 scales to just under 64 and
        // gives 0x40. Ties go to even, so 2^-20 with m = 5 is 0.5 units and gives 0.
        const u32 units = static_cast<u32>(std::nearbyint(std::ldexp(value, 14 + int(m))));
        return units;
    }
    // The scaled value includes the implicit leading one, so it lies between 1 << m and 2 << m,
    // the upper end reached only by rounding.
    u32 mantissa = static_cast<u32>(std::nearbyint(std::ldexp(value, int(m) - exponent)));
    int biased = exponent + 15;
    if (mantissa >= (2U << m)) {
        mantissa >>= 1;
        ++biased;
    }
    // Tested after the carry, which can itself overflow: 65024 with m = 5 scales to 63.5, rounds
    // to 64, carries to mantissa 32 and exponent 31, and so becomes infinity. With m = 6 it is
    // exactly 127 and stays finite as 0x7BF.
    if (biased >= 31) {
        return infinity;
    }
    return (static_cast<u32>(biased) << m) | (mantissa & ((1U << m) - 1));
}

// Decodes without rounding, since an f32 holds each finite value of both formats exactly; callers
// may therefore compare for equality. For m = 6, 0x3C0 has exponent 15 and mantissa 0 and gives
// 1.0, while 1 is the smallest denormal, 2^-20.
f32 ReferenceFromSmallFloat(u32 value, u32 m) {
    const u32 exponent = (value >> m) & 31;
    const u32 mantissa = value & ((1U << m) - 1);
    if (exponent == 0) {
        return std::ldexp(static_cast<f32>(mantissa), -14 - int(m));
    }
    if (exponent == 31) {
        return mantissa ? std::numeric_limits<f32>::quiet_NaN()
                        : std::numeric_limits<f32>::infinity();
    }
    return std::ldexp(1.0f + static_cast<f32>(mantissa) / static_cast<f32>(1U << m),
                      int(exponent) - 15);
}

// A compute module whose body calls the four conversion functions for the word of its lane:
// out[4 * lane + 0] = f32_to_uf11(in), + 1 = f32_to_uf10(in), + 2 = bits of
// uf11_to_f32(in & 0x7FF), + 3 = bits of uf10_to_f32(in & 0x3FF).
std::vector<u32> BuildConversionModule(const Profile& profile) {
    TestProgram test;
    Info& info = *test.info;
    // The read-only input takes slot 0 and the written output slot 1, the order in which
    // RunConversions passes its buffers. Both types are declared because the input is read as
    // floats and as words.
    for (const bool written : {false, true}) {
        BufferResource& buffer = info.buffers[info.buffers.count++];
        buffer = BufferResource{};
        buffer.used_types = IR::Type::U32 | IR::Type::F32;
        buffer.is_written = written;
    }
    // The info is filled in before the context is constructed from it.
    info.loads.Set(IR::Attribute::LocalInvocationId, 0);
    info.uses_pack_10_11_11 = true;
    info.uses_unpack_10_11_11 = true;
    EmitContext ctx{profile, test.runtime_info, info, test.bindings};
    const Id main{BeginMain(ctx)};
    const Id lane{ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], ctx.local_invocation_id),
                                         0U)};
    const auto& in = ctx.buffers[0];
    const auto& out = ctx.buffers[1].Alias(EmitContext::PointerType::U32);
    const Id in_f32{ctx.OpLoad(
        ctx.F32[1], ctx.OpAccessChain(in.Alias(EmitContext::PointerType::F32).pointer_type,
                                      in.Alias(EmitContext::PointerType::F32).id,
                                      ctx.u32_zero_value, lane))};
    const Id in_u32{ctx.OpLoad(
        ctx.U32[1], ctx.OpAccessChain(in.Alias(EmitContext::PointerType::U32).pointer_type,
                                      in.Alias(EmitContext::PointerType::U32).id,
                                      ctx.u32_zero_value, lane))};
    // The masks cut the input to each format's width, so one word can serve all four calls.
    // Decoded floats are stored as their bits because the output is a buffer of words.
    const Id results[4]{
        ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, in_f32),
        ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf10, in_f32),
        ctx.OpBitcast(ctx.U32[1],
                      ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32,
                                         ctx.OpBitwiseAnd(ctx.U32[1], in_u32, ctx.ConstU32(0x7FFU)))),
        ctx.OpBitcast(ctx.U32[1],
                      ctx.OpFunctionCall(ctx.F32[1], ctx.uf10_to_f32,
                                         ctx.OpBitwiseAnd(ctx.U32[1], in_u32, ctx.ConstU32(0x3FFU)))),
    };
    // Lane 3 writes words 12 to 15; no two lanes share a word, so the stores need no ordering.
    const Id base{ctx.OpIMul(ctx.U32[1], lane, ctx.ConstU32(4U))};
    for (u32 i = 0; i < 4; ++i) {
        const Id index{ctx.OpIAdd(ctx.U32[1], base, ctx.ConstU32(i))};
        ctx.OpStore(ctx.OpAccessChain(out.pointer_type, out.id, ctx.u32_zero_value, index),
                    results[i]);
    }
    return FinishMain(ctx, main, spv::ExecutionModel::GLCompute, {LANES, 1, 1});
}

// Both vectors are indexed by lane: input[i] produced output[4 * i] to output[4 * i + 3].
struct Conversions {
    std::vector<u32> input;
    std::vector<u32> output;
};

Conversions RunConversions(std::vector<u32> input) {
    ProbeDevice& device = ProbeDevice::Get();
    const std::vector<u32> spirv = BuildConversionModule(device.DeviceProfile());
    // A non-fatal check, as gtest's ASSERT macros need a function returning void.
    EXPECT_EQ(SiritTest::ValidateVulkan13(spirv), "");
    // Spare lanes repeat the last word. An input longer than LANES would be cut here, so callers
    // must stay within it.
    input.resize(LANES, input.empty() ? 0 : input.back());
    // Drops messages left from earlier work, so that those reported below belong to this run.
    device.TakeMessages();
    auto buffers = device.RunCompute(spirv, {input, std::vector<u32>(LANES * 4)});
    for (const std::string& message : device.TakeMessages()) {
        ADD_FAILURE() << "validation layer: " << message;
    }
    return {std::move(input), std::move(buffers[1])};
}

// Pinned rows are checked against both the literals and the model, which holds the model to the
// literals too.
TEST(SmallFloat, PackMatchesTheFormatsOnEdgeValues) {
    const f32 inf = std::numeric_limits<f32>::infinity();
    struct Case {
        f32 value;
        u32 uf11;
        u32 uf10;
    };
    // Expected words written out where the formats pin them down; the rest check the model.
    const std::vector<Case> pinned{
        {1.0f, 0x3C0, 0x1E0},
        {0.0f, 0, 0},
        {-0.0f, 0, 0},
        {-1.0f, 0, 0},
        {-inf, 0, 0},
        {inf, 0x7C0, 0x3E0},
        {std::bit_cast<f32>(0x7FC00000U), 0x7C1, 0x3E1},
        {std::bit_cast<f32>(0xFFC00000U), 0, 0},
        {std::ldexp(1.0f, -20), 1, 0},
        {std::ldexp(1.0f, -19), 2, 1},
        // Just below the smallest normal: rounds up into it.
        {std::ldexp(1.0f, -14) - std::ldexp(1.0f, -30), 0x40, 0x20},
        {65024.0f, 0x7BF, 0x3E0},
        {64512.0f, 0x7BE, 0x3DF},
        // Out of range: saturates to infinity, never NaN or zero.
        {70000.0f, 0x7C0, 0x3E0},
        {131072.0f, 0x7C0, 0x3E0},
        {1.0e30f, 0x7C0, 0x3E0},
        {65535.0f, 0x7C0, 0x3E0},
    };
    std::vector<u32> input;
    for (const Case& c : pinned) {
        input.push_back(std::bit_cast<u32>(c.value));
    }
    // A spread of ordinary values, denormal to large, for the model comparison.
    for (int e = -24; e <= 16; e += 3) {
        input.push_back(std::bit_cast<u32>(std::ldexp(1.3377f, e)));
        input.push_back(std::bit_cast<u32>(std::ldexp(1.99f, e)));
    }
    // 17 pinned and 28 generated values make 45; going past LANES would lose values and index
    // beyond the output.
    ASSERT_LE(input.size(), LANES);
    const Conversions run = RunConversions(input);
    for (size_t i = 0; i < input.size(); ++i) {
        const f32 value = std::bit_cast<f32>(run.input[i]);
        const u32 uf11 = run.output[i * 4 + 0];
        const u32 uf10 = run.output[i * 4 + 1];
        if (i < pinned.size()) {
            EXPECT_EQ(uf11, pinned[i].uf11) << "f32_to_uf11(" << value << ")";
            EXPECT_EQ(uf10, pinned[i].uf10) << "f32_to_uf10(" << value << ")";
        }
        EXPECT_EQ(uf11, ReferenceToSmallFloat(value, 6)) << "f32_to_uf11(" << value << ")";
        EXPECT_EQ(uf10, ReferenceToSmallFloat(value, 5)) << "f32_to_uf10(" << value << ")";
    }
}

// Takes 32 batches of 64 words. The 10-bit function sees only the low ten bits, so the sweep
// covers its 1024 values twice.
TEST(SmallFloat, UnpackDecodesEveryElevenBitValueAndPackRestoresIt) {
    for (u32 first = 0; first < 0x800; first += LANES) {
        std::vector<u32> input;
        for (u32 v = first; v < first + LANES; ++v) {
            input.push_back(v);
        }
        const Conversions run = RunConversions(input);
        for (u32 lane = 0; lane < LANES; ++lane) {
            const u32 v = run.input[lane];
            const f32 uf11 = std::bit_cast<f32>(run.output[lane * 4 + 2]);
            const f32 uf10 = std::bit_cast<f32>(run.output[lane * 4 + 3]);
            const f32 expect11 = ReferenceFromSmallFloat(v & 0x7FF, 6);
            const f32 expect10 = ReferenceFromSmallFloat(v & 0x3FF, 5);
            // NaN never compares equal, so only its class is checked, not its payload.
            if (std::isnan(expect11)) {
                EXPECT_TRUE(std::isnan(uf11)) << "uf11_to_f32(" << v << ")";
            } else {
                EXPECT_EQ(uf11, expect11) << "uf11_to_f32(" << v << ")";
            }
            if (std::isnan(expect10)) {
                EXPECT_TRUE(std::isnan(uf10)) << "uf10_to_f32(" << v << ")";
            } else {
                EXPECT_EQ(uf10, expect10) << "uf10_to_f32(" << v << ")";
            }
        }
        // Every finite decoded value packs back to the word it came from.
        std::vector<u32> decoded;
        for (u32 lane = 0; lane < LANES; ++lane) {
            decoded.push_back(run.output[lane * 4 + 2]);
        }
        const Conversions packed = RunConversions(decoded);
        for (u32 lane = 0; lane < LANES; ++lane) {
            const u32 v = run.input[lane];
            // Exponent 31 is left out because a NaN's mantissa need not survive: the model packs
            // any positive NaN as 0x7C1, so 0x7C5 would not come back.
            if ((v >> 6) != 31) {
                EXPECT_EQ(packed.output[lane * 4 + 0], v) << "f32_to_uf11(uf11_to_f32(" << v << "))";
            }
        }
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
