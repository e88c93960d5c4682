// Conversion, packing, bit-cast and composite emitters on the device against the C++ reference.
#include <algorithm>
#include <cmath>
#include <limits>

#include "probe_table.h"
#include "shader_recompiler/ir/inst.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;

// Runs single IR opcodes for packing, conversion, bit casts and composites through a probe and
// compares the results with values computed in C++. Arguments and results travel as 32-bit words,
// and helpers such as U, F, Floats and Words build them from typed values. Most tests hand
// ExpectOpcode an opcode, its input cases and a reference function, while those that need shader
// flags or immediate operands build an OpProbeSpec for ExpectTable. Some references also carry a
// GLSL expression that computes the same value, and a few comparisons allow a tolerance for
// division and scaling.
constexpr f32 INF = std::numeric_limits<f32>::infinity();
constexpr f32 NAN32 = std::numeric_limits<f32>::quiet_NaN();

// An unsigned float with a 5-bit exponent (bias 15) above `m` mantissa bits: round to nearest
// even, negatives and -NaN to 0, too large to infinity.
u32 ToSmallFloat(f32 value, int m) {
    // NaN is tested first because it has no usable exponent for the steps below. With m = 6 a
    // positive NaN becomes 0x7C1, all exponent bits plus one mantissa bit, and a negative one
    // becomes 0.
    if (std::isnan(value)) {
        return std::signbit(value) ? 0U : (31U << m) | 1U;
    }
    // Testing the sign bit instead of value < 0 also catches -0 and negative infinity, so the
    // infinity test below sees only the positive one.
    if (std::signbit(value) || value == 0.0f) {
        return 0;
    }
    if (std::isinf(value)) {
        return 31U << m;
    }
    int e = 0;
    // frexp returns a fraction in [0.5, 1), so its exponent is one above that of the 1.x form: 1.0
    // is 0.5 * 2^1, which gives e = 1 and exponent 0.
    std::frexp(value, &e);
    const int exponent = e - 1;
    s32 biased = exponent + 15;
    // Denormals count in steps of 2^-(m + 14). For 2^-20 and m = 6 the scaled value is exactly 1.
    // For m = 5 it is 0.5, which rounds to the even 0.
    if (biased <= 0) {
        // The denormal that rounds up to 1 << m is the smallest normal's encoding already.
        return static_cast<u32>(std::nearbyint(std::ldexp(value, m + 14)));
    }
    // Scales the value so that the leading one sits at bit m. The rounded result lies between 1 <<
    // m and 2 << m, with the upper end reached only by rounding up.
    u32 mantissa = static_cast<u32>(std::nearbyint(std::ldexp(value, m - exponent)));
    // Rounding carried into the next power of two, so the mantissa is halved and the exponent
    // raised. For 65535 and m = 6, 65535 / 512 rounds to 128, which becomes 64 with the biased
    // exponent going from 30 to 31.
    if (mantissa == 2U << m) {
        mantissa >>= 1;
        ++biased;
    }
    // Has to follow the carry, since 65535 reaches 31 only through it. Values such as 70000 are
    // there already, and 2^17 is past it at 32.
    if (biased >= 31) {
        return 31U << m;
    }
    // The leading one is implicit in the encoding and is subtracted: 1.0 with m = 6 has mantissa
    // 64 and biased exponent 15, giving 15 << 6 = 0x3C0.
    return (static_cast<u32>(biased) << m) | (mantissa - (1U << m));
}

// The inverse for encodings without a sign bit. The caller passes one field already shifted down;
// with m = 6, 0x7BF has exponent 30 and mantissa 63, giving (1 + 63/64) * 2^15 = 65024.
f32 FromSmallFloat(u32 bits, int m) {
    const u32 exponent = (bits >> m) & 31U;
    const u32 mantissa = bits & ((1U << m) - 1U);
    // A zero exponent means there is no implicit one. Mantissa 0 gives 0, and with m = 6 mantissa
    // 1 gives 2^-20.
    if (exponent == 0) {
        return std::ldexp(static_cast<f32>(mantissa), -(m + 14));
    }
    if (exponent == 31) {
        return mantissa != 0 ? NAN32 : INF;
    }
    return std::ldexp(1.0f + static_cast<f32>(mantissa) / static_cast<f32>(1U << m),
                      static_cast<int>(exponent) - 15);
}

// The same two formats in GLSL, for the reference modules: written from the formats as the C++
// ones are, on the driver's own rounding and scaling.
const std::string kSmallFloatFunctions = R"(
uint ToSmallFloat(float v, int m) {
    const uint bits = floatBitsToUint(v);
    if (isnan(v)) {
        return (bits >> 31) != 0u ? 0u : ((31u << m) | 1u);
    }
    if ((bits >> 31) != 0u || v == 0.0) {
        return 0u;
    }
    if (isinf(v)) {
        return 31u << m;
    }
    const int exponent = int((bits >> 23) & 0xFFu) - 127;
    int biased = exponent + 15;
    if (biased <= 0) {
        return uint(roundEven(ldexp(v, m + 14)));
    }
    uint mantissa = uint(roundEven(ldexp(v, m - exponent)));
    if (mantissa == (2u << m)) {
        mantissa >>= 1;
        ++biased;
    }
    if (biased >= 31) {
        return 31u << m;
    }
    return (uint(biased) << m) | (mantissa - (1u << m));
}

float FromSmallFloat(uint bits, int m) {
    const uint exponent = (bits >> m) & 31u;
    const uint mantissa = bits & ((1u << m) - 1u);
    if (exponent == 0u) {
        return ldexp(float(mantissa), -(m + 14));
    }
    if (exponent == 31u) {
        return uintBitsToFloat(mantissa != 0u ? 0x7FC00000u : 0x7F800000u);
    }
    return ldexp(1.0 + float(mantissa) / float(1u << m), int(exponent) - 15);
}
)";

// The size must stay below 32, because shifting 1U by the full width is undefined.
u32 Field(u32 word, u32 offset, u32 size) {
    return (word >> offset) & ((1U << size) - 1U);
}

// Flipping the sign bit and subtracting it extends the sign without a branch. For 8 bits, 0x80
// becomes 0 - 128 = -128 and 0x7F becomes 255 - 128 = 127. The size must be at least 1.
s32 SignedField(u32 word, u32 offset, u32 size) {
    const u32 bits = Field(word, offset, size);
    const u32 sign = 1U << (size - 1);
    return static_cast<s32>((bits ^ sign) - sign);
}

// Keeps the opcode's own argument and result types and adds a hook for the info flags that the
// packing opcodes below are probed with.
OpProbeSpec WithSetup(Opcode op, std::function<void(Info&, RuntimeInfo&)> setup) {
    OpProbeSpec spec = OpProbeSpec::ForOpcode(op);
    spec.setup = std::move(setup);
    return spec;
}

// Unsigned 11- and 10-bit floats: exact encodings, rounding into the next exponent, and every
// value above the largest finite one saturating to infinity (70000 and 2^17 overflow the 5-bit
// exponent).
TEST(PackingEmitters, Ufloat10_11_11RoundTrips) {
    // 65024 tells the two widths apart: it is the largest finite value with 6 mantissa bits, but a
    // tie with 5, where 63.5 rounds to 64 and carries into infinity.
    const f32 values[] = {1.0f,     0.0f,     -1.0f,    INF,      -INF,    NAN32, -NAN32, 0x1p-20f,
                          0x1p-14f, 65024.0f, 65535.0f, 70000.0f, 0x1p17f, 1e30f, 0.333f, 3.0e-6f};
    std::vector<Args> cases;
    for (const f32 v : values) {
        // The same value goes into all three lanes, so each case covers both the 11-bit and the
        // 10-bit encoding.
        cases.push_back({Floats(v, v, v)});
    }
    const Reference pack{
        [](const Args& a) {
            // Red takes bits 0 to 10, green 11 to 21 and blue 22 to 31. ToSmallFloat returns no
            // bits above its field, so no masks are needed.
            return U(ToSmallFloat(AsF32(a[0], 0), 6) | (ToSmallFloat(AsF32(a[0], 1), 6) << 11) |
                     (ToSmallFloat(AsF32(a[0], 2), 5) << 22));
        },
        {"ToSmallFloat(a0.x, 6) | (ToSmallFloat(a0.y, 6) << 11) | (ToSmallFloat(a0.z, 5) << 22)",
         GLSL_OP(RoundEven, IR::Type::F32), kSmallFloatFunctions}};
    ExpectTable("PackUfloat10_11_11",
                WithSetup(Opcode::PackUfloat10_11_11,
                          [](Info& info, RuntimeInfo&) { info.uses_pack_10_11_11 = true; }),
                cases, pack);

    // Fields of different values land in their own bits: red low, blue high.
    ExpectTable("PackUfloat10_11_11 fields",
                WithSetup(Opcode::PackUfloat10_11_11,
                          [](Info& info, RuntimeInfo&) { info.uses_pack_10_11_11 = true; }),
                {{Floats(1.0f, 0.0f, 0.0f)}, {Floats(0.0f, 0.0f, 1.0f)}}, pack);
    // Pins the C++ reference itself to known encodings, 15 << 6 and 15 << 5, since the device
    // comparison cannot reveal an error that both sides share.
    EXPECT_EQ(ToSmallFloat(1.0f, 6), 0x3C0U);
    EXPECT_EQ(ToSmallFloat(1.0f, 5), 0x1E0U);

    std::vector<Args> words;
    // In the red field these are 1.0, infinity, NaN, the smallest denormal, zero and the largest
    // finite value. Then come blue alone at 1.0, NaN in all three fields, and a word with mixed
    // fields.
    for (const u32 w :
         {0x3C0U, 0x7C0U, 0x7C1U, 0x001U, 0U, 0x7BFU, 0x1E0U << 22, 0xFFFFFFFFU, 0x12345678U}) {
        words.push_back({U(w)});
    }
    ExpectTable(
        "UnpackUfloat10_11_11",
        WithSetup(Opcode::UnpackUfloat10_11_11,
                  [](Info& info, RuntimeInfo&) { info.uses_unpack_10_11_11 = true; }),
        words,
        {[](const Args& a) {
             const u32 w = a[0][0];
             return Floats(FromSmallFloat(Field(w, 0, 11), 6),
                           FromSmallFloat(Field(w, 11, 11), 6),
                           FromSmallFloat(Field(w, 22, 10), 5));
         },
         {"vec3(FromSmallFloat(bitfieldExtract(a0, 0, 11), 6), "
          "FromSmallFloat(bitfieldExtract(a0, 11, 11), 6), "
          "FromSmallFloat(bitfieldExtract(a0, 22, 10), 5))",
          CORE_OP(OpConvertUToF, IR::Type::F32, IR::Type::U32), kSmallFloatFunctions}},
        WithinUlps(0, 3));
}

TEST(PackingEmitters, IntegerLanesInFloatVectors) {
    // Bits above 16 must not spill into the other lane: 0x12345 keeps 0x2345, and the shift drops
    // the excess of 0x6789A, giving 0x789A2345. That is why only the low lane needs a mask.
    ExpectOpcode(Opcode::PackUint2x16, {{Words(0x12345, 0x6789A)}, {Words(0xFFFF, 0)}},
                 [](const Args& a) { return U((a[0][0] & 0xFFFF) | (a[0][1] << 16)); });
    // Without the mask on the low lane the sign bits of -1 would overwrite the upper half. The
    // expected word is 0x0001FFFF.
    ExpectOpcode(Opcode::PackSint2x16, {{Words(0xFFFFFFFF, 1)}},
                 [](const Args& a) { return U((a[0][0] & 0xFFFF) | (a[0][1] << 16)); });
    // Chosen to read differently by sign: 0xFFFF0001 is (1, 65535) unsigned and (1, -1) signed,
    // and 0x80007FFF holds the largest and the smallest signed value.
    const std::vector<Args> halves{{U(0xFFFF0001)}, {U(0x80007FFF)}};
    ExpectOpcode(Opcode::UnpackUint2x16, halves, [](const Args& a) {
        return Words(Field(a[0][0], 0, 16), Field(a[0][0], 16, 16));
    });
    ExpectOpcode(Opcode::UnpackSint2x16, halves, [](const Args& a) {
        return Words(SignedField(a[0][0], 0, 16), SignedField(a[0][0], 16, 16));
    });
    // Serves both signednesses, because packing only keeps the low byte. The unsigned case gives
    // 0x04F30201, with 0xFF3 cut to 0xF3, and the signed one gives 0x007F80FF.
    const auto pack4x8 = [](const Args& a) {
        return U((a[0][0] & 0xFF) | ((a[0][1] & 0xFF) << 8) | ((a[0][2] & 0xFF) << 16) |
                 (a[0][3] << 24));
    };
    ExpectOpcode(Opcode::PackUint4x8, {{Words(0x101, 0x2, 0xFF3, 0x4)}}, pack4x8);
    ExpectOpcode(Opcode::PackSint4x8, {{Words(0xFFFFFFFF, 0x80, 0x7F, 0)}}, pack4x8);
    // The signed bytes of the first word, from the low end, are 127, 1, -1 and -128, so both
    // limits and both signs occur in one case.
    const std::vector<Args> bytes{{U(0x80FF017F)}, {U(0x12345678)}};
    ExpectOpcode(Opcode::UnpackUint4x8, bytes, [](const Args& a) {
        const u32 w = a[0][0];
        return Words(Field(w, 0, 8), Field(w, 8, 8), Field(w, 16, 8), Field(w, 24, 8));
    });
    ExpectOpcode(Opcode::UnpackSint4x8, bytes, [](const Args& a) {
        const u32 w = a[0][0];
        return Words(SignedField(w, 0, 8), SignedField(w, 8, 8), SignedField(w, 16, 8),
                     SignedField(w, 24, 8));
    });
}

// Three 10-bit fields and a 2-bit w from the low bits up.
TEST(PackingEmitters, TwoTenTenTen) {
    // Values too large for their field are truncated, not clamped. In the second case w = 9 keeps
    // its low two bits, 1, and the word becomes 0x40701805.
    const auto pack = [](const Args& a) {
        return U((a[0][0] & 0x3FF) | ((a[0][1] & 0x3FF) << 10) | ((a[0][2] & 0x3FF) << 20) |
                 (a[0][3] << 30));
    };
    ExpectOpcode(Opcode::PackUint2_10_10_10, {{Words(0x7FF, 1, 0x3FF, 3)}, {Words(5, 6, 7, 9)}},
                 pack);
    ExpectOpcode(Opcode::PackSint2_10_10_10, {{Words(0xFFFFFFFF, 0xFFFFFE00, 1, 0xFFFFFFFE)}},
                 pack);
    // 511.5 rounds half to even into 512.
    ExpectOpcode(
        Opcode::PackUnorm2_10_10_10,
        {{Floats(1.0f, 0.5f, 0.0f, 1.0f)}, {Floats(-3.0f, 2.0f, 0.25f, 0.5f)}}, [](const Args& a) {
            // Clamps before scaling, so -3.0 gives 0 and 2.0 gives 1023 instead of disturbing
            // neighbouring fields. 0.25 gives 255.75, rounded to 256, and w = 0.5 gives 1.5,
            // rounded to 2.
            const auto q = [&](int i, f32 scale) {
                return static_cast<u32>(
                    std::nearbyint(std::clamp(AsF32(a[0], i), 0.0f, 1.0f) * scale));
            };
            return U(q(0, 1023) | (q(1, 1023) << 10) | (q(2, 1023) << 20) | (q(3, 3) << 30));
        });
    // Repeats the first case with a literal word, independent of the formula above: 1023, 512 <<
    // 10, 0 and 3 << 30.
    ExpectOpcode(Opcode::PackUnorm2_10_10_10, {{Floats(1.0f, 0.5f, 0.0f, 1.0f)}},
                 [](const Args&) { return U(0xC00803FF); });
    ExpectOpcode(Opcode::PackSnorm2_10_10_10,
                 {{Floats(-1.0f, 1.0f, 0.0f, -1.0f)}, {Floats(-5.0f, 0.5f, -0.25f, 0.4f)}},
                 [](const Args& a) {
                     // The cast goes through s32 because converting a negative float straight to
                     // unsigned is undefined. The mask then trims the sign extension: -1.0 becomes
                     // -511, stored as 0x201.
                     const auto q = [&](int i, f32 scale, u32 mask) {
                         const f32 v =
                             std::nearbyint(std::clamp(AsF32(a[0], i), -1.0f, 1.0f) * scale);
                         return static_cast<u32>(static_cast<s32>(v)) & mask;
                     };
                     return U(q(0, 511, 0x3FF) | (q(1, 511, 0x3FF) << 10) |
                              (q(2, 511, 0x3FF) << 20) | (q(3, 1, 3) << 30));
                 });
    // The second word has only the sign bit of x set, 512 unsigned and -512 signed. In the third,
    // y is 511, the largest signed value, and w is 2 unsigned or -2 signed.
    const std::vector<Args> words{{U(0xFFFFFFFF)}, {U(0x00000200)}, {U(0x8007FC01)}};
    ExpectOpcode(Opcode::UnpackUint2_10_10_10, words, [](const Args& a) {
        const u32 w = a[0][0];
        return Words(Field(w, 0, 10), Field(w, 10, 10), Field(w, 20, 10), Field(w, 30, 2));
    });
    ExpectOpcode(Opcode::UnpackSint2_10_10_10, words, [](const Args& a) {
        const u32 w = a[0][0];
        return Words(SignedField(w, 0, 10), SignedField(w, 10, 10), SignedField(w, 20, 10),
                     SignedField(w, 30, 2));
    });
    ExpectOpcode(
        Opcode::UnpackUnorm2_10_10_10, words,
        [](const Args& a) {
            const u32 w = a[0][0];
            return Floats(Field(w, 0, 10) / 1023.0f, Field(w, 10, 10) / 1023.0f,
                          Field(w, 20, 10) / 1023.0f, Field(w, 30, 2) / 3.0f);
        },
        WithinUlps(1, 4));
    // Not clamped: the field -512 gives -512/511.
    ExpectOpcode(
        Opcode::UnpackSnorm2_10_10_10, words,
        [](const Args& a) {
            const u32 w = a[0][0];
            // A signed 2-bit w has a scale of 1, so it is used undivided and the field value -2
            // comes out as -2.0.
            return Floats(SignedField(w, 0, 10) / 511.0f, SignedField(w, 10, 10) / 511.0f,
                          SignedField(w, 20, 10) / 511.0f, static_cast<f32>(SignedField(w, 30, 2)));
        },
        WithinUlps(1, 4));
}

TEST(PackingEmitters, NormalisedAndHalfPairs) {
    // 0.5 scales to 32767.5, a tie that goes to the even 32768. Truncation or rounding half down
    // would give 32767.
    const auto unorm16 = [](f32 v) {
        return static_cast<u32>(std::nearbyint(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
    };
    // Clamping to -1 limits the result to -32767, so -2.0 packs as 0x8001 and the code 0x8000 is
    // not produced. The mask stops a negative low lane from filling the upper half.
    const auto snorm16 = [](f32 v) {
        return static_cast<u32>(
                   static_cast<s32>(std::nearbyint(std::clamp(v, -1.0f, 1.0f) * 32767.0f))) &
               0xFFFF;
    };
    const std::vector<Args> pairs{
        {Floats(0.0f, 1.0f)}, {Floats(0.5f, -2.0f)}, {Floats(-0.25f, 0.75f)}};
    ExpectOpcode(Opcode::PackUnorm2x16, pairs, [&](const Args& a) {
        return U(unorm16(AsF32(a[0], 0)) | (unorm16(AsF32(a[0], 1)) << 16));
    });
    ExpectOpcode(Opcode::PackSnorm2x16, pairs, [&](const Args& a) {
        return U(snorm16(AsF32(a[0], 0)) | (snorm16(AsF32(a[0], 1)) << 16));
    });
    ExpectOpcode(Opcode::PackHalf2x16, {{Floats(1.0f, -2.0f)}, {Floats(0.5f, 65504.0f)}},
                 {[](const Args& a) {
                      const auto half = [](f32 v) {
                          return static_cast<u32>(std::bit_cast<u16>(static_cast<_Float16>(v)));
                      };
                      return U(half(AsF32(a[0], 0)) | (half(AsF32(a[0], 1)) << 16));
                  },
                  {"packHalf2x16(a0)",
                   GLSL_OP(PackHalf2x16, IR::Type::U32, IR::Type::F32x2)}});
    // These are the words that the two packing cases above produce, (1.0, -2.0) and (0.5,
    // 65504.0), so together the tests cover the round trip.
    ExpectOpcode(Opcode::UnpackHalf2x16, {{U(0xC0003C00)}, {U(0x7BFF3800)}},
                 {[](const Args& a) {
                      const auto f = [](u32 bits) {
                          return static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(bits)));
                      };
                      return Floats(f(a[0][0] & 0xFFFF), f(a[0][0] >> 16));
                  },
                  {"unpackHalf2x16(a0)",
                   GLSL_OP(UnpackHalf2x16, IR::Type::F32x2, IR::Type::U32)}});
    ExpectOpcode(
        Opcode::UnpackUnorm2x16, {{U(0xFFFF0000)}, {U(0x80007FFF)}},
        [](const Args& a) {
            return Floats(Field(a[0][0], 0, 16) / 65535.0f, Field(a[0][0], 16, 16) / 65535.0f);
        },
        WithinUlps(1, 2));
    ExpectOpcode(
        Opcode::UnpackSnorm2x16, {{U(0x7FFF8001)}, {U(0x00018000)}},
        [](const Args& a) {
            // 0x8000 is -32768, which divides to slightly below -1, so the clamp makes it equal to
            // 0x8001. The 2_10_10_10 unpacking above has no such clamp.
            const auto f = [](s32 v) {
                return std::clamp(static_cast<f32>(v) / 32767.0f, -1.0f, 1.0f);
            };
            return Floats(f(SignedField(a[0][0], 0, 16)), f(SignedField(a[0][0], 16, 16)));
        },
        WithinUlps(1, 2));
    // 0.5 gives 127.5, which rounds to the even 128, and 2.0 is clamped to 255. The expected word
    // is 0xFF80FF00.
    ExpectOpcode(Opcode::PackUnorm4x8, {{Floats(0.0f, 1.0f, 0.5f, 2.0f)}}, [](const Args& a) {
        u32 r = 0;
        for (int i = 0; i < 4; ++i) {
            r |= static_cast<u32>(std::nearbyint(std::clamp(AsF32(a[0], i), 0.0f, 1.0f) * 255.0f))
                 << (8 * i);
        }
        return U(r);
    });
    ExpectOpcode(Opcode::PackSnorm4x8, {{Floats(0.0f, 1.0f, -0.5f, -2.0f)}}, [](const Args& a) {
        u32 r = 0;
        for (int i = 0; i < 4; ++i) {
            const s32 v =
                static_cast<s32>(std::nearbyint(std::clamp(AsF32(a[0], i), -1.0f, 1.0f) * 127.0f));
            // Without the mask the sign bits of a negative lane would run into the lanes above.
            // Here -0.5 gives -63.5, rounded to -64 and stored as 0xC0, and the whole word is
            // 0x81C07F00.
            r |= (static_cast<u32>(v) & 0xFF) << (8 * i);
        }
        return U(r);
    });
    ExpectOpcode(
        Opcode::UnpackUnorm4x8, {{U(0xFF80007F)}},
        [](const Args& a) {
            const u32 w = a[0][0];
            return Floats(Field(w, 0, 8) / 255.0f, Field(w, 8, 8) / 255.0f,
                          Field(w, 16, 8) / 255.0f, Field(w, 24, 8) / 255.0f);
        },
        WithinUlps(1, 4));
    // Holds both codes for -1: 0x81 is -127 and divides to exactly -1, while 0x80 is -128 and
    // needs the clamp.
    ExpectOpcode(
        Opcode::UnpackSnorm4x8, {{U(0x8081007F)}},
        [](const Args& a) {
            const u32 w = a[0][0];
            const auto f = [](s32 v) {
                return std::clamp(static_cast<f32>(v) / 127.0f, -1.0f, 1.0f);
            };
            return Floats(f(SignedField(w, 0, 8)), f(SignedField(w, 8, 8)),
                          f(SignedField(w, 16, 8)), f(SignedField(w, 24, 8)));
        },
        WithinUlps(1, 4));
}

TEST(ConversionEmitters, FloatToInteger) {
    const std::vector<Args> floats{{F(-3.7f)}, {F(3.7f)}, {F(0.0f)}, {F(100000.5f)}, {F(-1.0f)}};
    // Truncated toward zero; -3.7 to a signed 32-bit value is 0xFFFFFFFD.
    ExpectOpcode(Opcode::ConvertS32F32, floats,
                 [](const Args& a) { return S(static_cast<s32>(AsF32(a[0]))); });
    // Leaves out the negative inputs used above, because converting them to u32 is undefined in
    // the C++ reference. 4e9 lies above the signed range but fits an unsigned value, so a signed
    // conversion would show up.
    ExpectOpcode(Opcode::ConvertU32F32, {{F(3.7f)}, {F(0.0f)}, {F(4e9f)}, {F(100000.5f)}},
                 [](const Args& a) { return U(static_cast<u32>(AsF32(a[0]))); });
    // A double holds both ends of the signed 32-bit range exactly, so the limits can be tested
    // without rounding.
    ExpectOpcode(Opcode::ConvertS32F64, {{D(-3.7)}, {D(2147483647.0)}, {D(-2147483648.0)}},
                 {[](const Args& a) { return S(static_cast<s32>(AsF64(a[0]))); },
                  {"uint(int(a0))", CORE_OP(OpConvertFToS, IR::Type::U32, IR::Type::F64)}});
}

TEST(ConversionEmitters, IntegerToFloat) {
    // 16777217 is 2^24 + 1, the first integer a single cannot hold; the tie rounds to the even
    // 16777216. 0x80000000 must convert as -2147483648 here and as +2147483648 in the unsigned
    // case below.
    ExpectOpcode(Opcode::ConvertF32S32, {{S(-7)}, {S(16777217)}, {U(0x80000000)}},
                 [](const Args& a) { return F(static_cast<f32>(static_cast<s32>(a[0][0]))); });
    ExpectOpcode(Opcode::ConvertF32U32, {{U(7)}, {U(0xFFFFFFFF)}, {U(0x80000000)}},
                 [](const Args& a) { return F(static_cast<f32>(a[0][0])); });
    ExpectOpcode(Opcode::ConvertF64S32, {{S(-7)}, {U(0x80000000)}},
                 {[](const Args& a) { return D(static_cast<f64>(static_cast<s32>(a[0][0]))); },
                  {"double(int(a0))", CORE_OP(OpConvertSToF, IR::Type::F64, IR::Type::U32)}});
    // A double holds 4294967295 exactly, whereas the conversion to a single above rounds it up to
    // 4294967296.
    ExpectOpcode(Opcode::ConvertF64U32, {{U(0xFFFFFFFF)}, {U(3)}},
                 {[](const Args& a) { return D(static_cast<f64>(a[0][0])); },
                  {"double(a0)", CORE_OP(OpConvertUToF, IR::Type::F64, IR::Type::U32)}});
    // The 16-bit argument travels in a 32-bit word, so the reference reads only its low half.
    ExpectOpcode(Opcode::ConvertF32U16, {{U(0xFFFF)}, {U(12345)}},
                 [](const Args& a) { return F(static_cast<f32>(a[0][0] & 0xFFFF)); });
}

TEST(ConversionEmitters, FloatWidths) {
    using IR::Type::F16;
    using IR::Type::F32;
    using IR::Type::F64;
    // 1e-40 narrows to a denormal single.
    ExpectOpcode(Opcode::ConvertF32F64, {{D(0.1)}, {D(-1e300)}, {D(2.5)}, {D(1e-40)}},
                 {[](const Args& a) { return F(static_cast<f32>(AsF64(a[0]))); },
                  {"float(a0)", CORE_OP(OpFConvert, F32, F64)}});
    ExpectOpcode(Opcode::ConvertF64F32, {{F(0.1f)}, {F(-INF)}, {F(2.5f)}},
                 {[](const Args& a) { return D(static_cast<f64>(AsF32(a[0]))); },
                  {"double(a0)", CORE_OP(OpFConvert, F64, F32)}});
    // 0.1 rounds to the nearest half; 65520 is the first value that rounds up to infinity; 1e-6
    // and the smallest half, 2^-24, are denormal halves.
    ExpectOpcode(
        Opcode::ConvertF16F32,
        {{F(1.0f)}, {F(-2.5f)}, {F(65504.0f)}, {F(0.1f)}, {F(65520.0f)}, {F(1e-6f)}, {F(0x1p-24f)}},
        {[](const Args& a) { return U(std::bit_cast<u16>(static_cast<_Float16>(AsF32(a[0])))); },
         {"float16_t(a0)", CORE_OP(OpFConvert, F16, F32)}});
    // Besides 1.0 and -2.5, these are the largest finite half, negative zero, the smallest
    // denormal 2^-24, and the negative denormal of largest magnitude. Each is exactly
    // representable as a single.
    ExpectOpcode(Opcode::ConvertF32F16,
                 {{U(0x3C00)}, {U(0xC100)}, {U(0x7BFF)}, {U(0x8000)}, {U(0x0001)}, {U(0x83FF)}},
                 {[](const Args& a) {
                      return F(
                          static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(a[0][0]))));
                  },
                  {"float(a0)", CORE_OP(OpFConvert, F32, F16)}});
}

// Narrowing keeps the low bits; widening zero- or sign-extends.
TEST(ConversionEmitters, IntegerWidths) {
    // The same words serve every width. 0x00008001 is negative as 16 bits, -32767, but 1 as 8
    // bits, while 0xFFFFFF80 is -128 in both.
    const std::vector<Args> words{{U(0x12345678)}, {U(0xFFFFFF80)}, {U(0x00008001)}};
    ExpectOpcode(Opcode::ConvertU16U32, words, [](const Args& a) { return U(a[0][0] & 0xFFFF); });
    ExpectOpcode(Opcode::ConvertU8U32, words, [](const Args& a) { return U(a[0][0] & 0xFF); });
    ExpectOpcode(Opcode::ConvertU32U16, words, [](const Args& a) { return U(a[0][0] & 0xFFFF); });
    ExpectOpcode(Opcode::ConvertU32U8, words, [](const Args& a) { return U(a[0][0] & 0xFF); });
    ExpectOpcode(Opcode::ConvertS32S16, words,
                 [](const Args& a) { return S(static_cast<s16>(a[0][0])); });
    ExpectOpcode(Opcode::ConvertS32S8, words,
                 [](const Args& a) { return S(static_cast<s8>(a[0][0])); });
    // The upper word must be zero even for 0xFFFFFF80, which a sign extension would fill with
    // ones.
    ExpectOpcode(Opcode::ConvertU64U32, words, [](const Args& a) { return Q(a[0][0]); });
}

TEST(ConversionEmitters, BitCastsKeepBits) {
    // Arguments and results are both held as raw words, so a cast that keeps the bits has to
    // return exactly its argument.
    ExpectOpcode(Opcode::BitCastU32F32, {{F(-1.5f)}}, [](const Args& a) { return a[0]; });
    // A NaN whose quiet bit is clear. A path that treated the value as a float for arithmetic
    // could set that bit, and comparing words would show the change. 0x7C01 does the same for
    // halves below.
    ExpectOpcode(Opcode::BitCastF32U32, {{U(0x7F800001)}}, [](const Args& a) { return a[0]; });
    ExpectOpcode(Opcode::BitCastU16F16, {{U(0xBC00)}}, [](const Args& a) { return a[0]; });
    ExpectOpcode(Opcode::BitCastF16U16, {{U(0x7C01)}}, [](const Args& a) { return a[0]; });
    // The first component is the low word of the 64-bit value, so both forms have the same words
    // in the same order.
    ExpectOpcode(Opcode::PackUint2x32, {{Words(1, 2)}}, [](const Args& a) { return a[0]; });
    ExpectOpcode(Opcode::UnpackUint2x32, {{Q(0x123456789ULL)}}, [](const Args& a) { return a[0]; });
    // The high word comes second: 0x3FF00000 above a zero low word is the double 1.0.
    ExpectOpcode(Opcode::PackDouble2x32, {{Words(0, 0x3FF00000)}},
                 [](const Args& a) { return a[0]; });
    ExpectOpcode(Opcode::UnpackDouble2x32, {{D(-2.0)}}, [](const Args& a) { return a[0]; });
}

TEST(CompositeEmitters, ExtractInsertShuffle) {
    const ProbeWords v{10, 11, 12, 13};
    // The component index is part of the instruction as an immediate and not a run-time argument,
    // so each index needs a probe of its own.
    for (u32 index = 0; index < 4; ++index) {
        OpProbeSpec extract;
        extract.arg_types = {IR::Type::U32x4};
        extract.result_type = IR::Type::U32;
        // Creates the instruction directly at the insertion point, which gives the test exact
        // control over its operands.
        extract.build = [index](IR::IREmitter& ir, std::span<const IR::Value> args) {
            return IR::Value{&*ir.block->PrependNewInst(
                ir.insertion_point, Opcode::CompositeExtractU32x4, {args[0], IR::Value{index}})};
        };
        ExpectTable("CompositeExtractU32x4", extract, {{v}},
                    [index](const Args& a) { return U(a[0][index]); });

        OpProbeSpec insert;
        insert.arg_types = {IR::Type::F32x4, IR::Type::F32};
        insert.result_type = IR::Type::F32x4;
        insert.build = [index](IR::IREmitter& ir, std::span<const IR::Value> args) {
            return IR::Value{&*ir.block->PrependNewInst(ir.insertion_point,
                                                        Opcode::CompositeInsertF32x4,
                                                        {args[0], args[1], IR::Value{index}})};
        };
        ExpectTable("CompositeInsertF32x4", insert, {{Floats(1, 2, 3, 4), F(-9.0f)}},
                    [index](const Args& a) {
                        // Only the chosen lane changes and the others must survive. With index 2
                        // the result is (1, 2, -9, 4). The lane is copied as raw float bits.
                        ProbeWords r = a[0];
                        r[index] = a[1][0];
                        return r;
                    });
    }
    OpProbeSpec shuffle;
    shuffle.arg_types = {IR::Type::U32x3, IR::Type::U32x3};
    shuffle.result_type = IR::Type::U32x3;
    // Indices run through both vectors in turn, 0 to 2 for the first and 3 to 5 for the second.
    // Selecting 5, 0, 3 from (1, 2, 3) and (4, 5, 6) gives (6, 1, 4), which takes from both and
    // out of order.
    shuffle.build = [](IR::IREmitter& ir, std::span<const IR::Value> args) {
        return IR::Value{&*ir.block->PrependNewInst(
            ir.insertion_point, Opcode::CompositeShuffleU32x3,
            {args[0], args[1], IR::Value{5U}, IR::Value{0U}, IR::Value{3U}})};
    };
    ExpectTable("CompositeShuffleU32x3", shuffle, {{Words(1, 2, 3), Words(4, 5, 6)}},
                [](const Args&) { return Words(6, 1, 4); });
}

// Construction from run-time values and from immediates (a constant composite) give the same
// vector.
TEST(CompositeEmitters, ConstructFromValuesAndImmediates) {
    // Each component is a separate argument with a different value, so swapped or repeated
    // components would show.
    ExpectOpcode(Opcode::CompositeConstructU32x3, {{U(1), U(2), U(3)}},
                 [](const Args&) { return Words(1, 2, 3); });
    ExpectOpcode(Opcode::CompositeConstructF32x4, {{F(1), F(2), F(3), F(4)}},
                 [](const Args&) { return Floats(1, 2, 3, 4); });
    // Two pairs are laid out one after the other, so the result reads as four consecutive words.
    ExpectOpcode(Opcode::CompositeConstructU32x2x2, {{Words(1, 2), Words(3, 4)}},
                 [](const Args&) { return Words(1, 2, 3, 4); });
    // No argument types are set because both components are immediates. The table therefore has
    // one case with an empty argument list.
    OpProbeSpec constant;
    constant.result_type = IR::Type::U32x2;
    constant.build = [](IR::IREmitter& ir, std::span<const IR::Value>) {
        return IR::Value{&*ir.block->PrependNewInst(
            ir.insertion_point, Opcode::CompositeConstructU32x2, {IR::Value{1U}, IR::Value{2U}})};
    };
    ExpectTable("CompositeConstructU32x2 immediates", constant, {{}},
                [](const Args&) { return Words(1, 2); });
    // The result would be the same if the vector were built at run time, so the emitted
    // instructions are searched for a constant composite as well.
    const auto insts = SiritTest::ParseInstructions(OpProbe{constant}.Emit(1));
    EXPECT_TRUE(std::ranges::any_of(insts, [](const SiritTest::Instruction& i) {
        return i.op == spv::Op::OpConstantComposite;
    }));
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
