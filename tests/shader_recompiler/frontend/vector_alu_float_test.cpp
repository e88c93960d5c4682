// Floating-point instructions, compares and conversions of the vector ALU against a C++ model of
// the hardware, on every combination of edge values: NaN, signed zeros, denormals, infinities,
// the integer range limits, and the output modifiers.
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "common/assert.h"
#include "vector_alu_fixture.h"

namespace KelTest::VectorAlu {
namespace {

// Tables pair a listing line with a C++ lambda that computes the result the instruction should
// leave. The table-driven tests decode the text, translate it once into a block, run that block on
// combinations of edge values and compare the destination registers with the lambda's answer.
// Sources travel as 64-bit patterns, which the models reinterpret as floats, doubles or integers.
// The remaining tests set up single lanes or translations by hand for input modifiers, inactive
// lanes, class masks and refused opcodes. The translator reads the fixture's profile and info, so
// a test that varies or checks them has to set them before calling Translate.
constexpr u32 kFloatEdges[] = {
    0x00000000, // +0
    0x80000000, // -0
    0x3F800000, // 1
    0xBF800000, // -1
    0x3F000000, // 0.5
    0x40200000, // 2.5
    0xC0200000, // -2.5
    0x00000001, // smallest denormal
    0x807FFFFF, // largest negative denormal
    0x7F7FFFFF, // largest finite
    0x7F800000, // +inf
    0xFF800000, // -inf
    0x7FC00000, // NaN
    0x3F800800, // 1 + 2^-12: its square rounds, so a fused multiply-add differs
    0x4F000000, // 2^31
    0xCF000000, // -2^31
    0xCF000001, // just below -2^31
    0x4F7FFFFF, // largest float below 2^32
    0x4F32D05E, // 3e9
};

// Several values expose one particular mistake. 65541 is 0x10005, so cutting to 16 bits gives 5
// where saturating would give 0xFFFF. 0x80FF7F01 has four different bytes, so reading the wrong
// one shows: byte 0 converts to 1.0 and byte 3 to 128.0.
constexpr u64 kIntEdges[] = {0,          1,          3,          8,          23,
                             255,        256,        0x7FFF,     0x8000,     0xFFFF,
                             65541,      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678,
                             0x80FF7F01, 0x01000000, 0xFFFFFF81};

// The 64-bit integer compares use these patterns too. 0x8000000000000000 is -0.0 as a double, the
// minimum as a signed integer and 2^63 as an unsigned one, so a compare of the wrong type gives a
// different mask. 2^31 - 1 still converts exactly to a signed integer, while 2^31 has to saturate.
constexpr u64 kDoubleEdges[] = {
    0x0000000000000000, 0x8000000000000000, 0x3FF0000000000000, 0xBFF8000000000000,
    0x0000000000000001, 0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000,
    0x41DFFFFFFFC00000, // 2^31 - 1
    0x41E0000000000000, // 2^31
    0xC1E0000000200000, // -2^31 - 1
    0x4415AF1D78B58C40, // 1e20
    0x3FF0000010000000, // 1 + 2^-28: not a float
};

// Looks at the low 32 bits only, so it suits single-precision sources and not doubles.
bool IsNan(u64 bits) {
    return std::isnan(F(bits));
}
// Masking off the sign lets both zeros match. Denormals keep mantissa bits and do not count as
// zero.
bool IsZero(u64 bits) {
    return (bits & 0x7FFFFFFF) == 0;
}
// A zero factor wins over NaN and infinity, and the result is +0 whatever the signs: 0 * inf gives
// 0, as does -0 * 2.5. A NaN compares unequal to zero, so NaN * 1 still takes the ordinary product
// and stays NaN.
f32 Legacy(f32 a, f32 b) {
    return a == 0.0f || b == 0.0f ? 0.0f : a * b;
}
// Out-of-range values land on the nearer bound: -2.5 gives 0, 2.5 and +inf give 1.
f32 Clamp01(f32 value) {
    return std::isnan(value) ? 0.0f : std::fmin(std::fmax(value, 0.0f), 1.0f);
}
// Which of the host's minimum and maximum of two zeros comes back is not specified.
bool TwoZeros(u64 a, u64 b, u64) {
    // Pairs of equal sign are left out as well. A zero against a nonzero value, such as -0 and 1,
    // is still tested.
    return IsZero(a) && IsZero(b);
}
// The bools add up to the number of zeros, so (0, 1, -1) runs and (0, -0, 1) does not. NaN is
// excluded because the nested fmin and fmax calls drop it at different stages: the median model
// answers 1 for (NaN, 1, 2) but 2 for (1, 2, NaN).
bool AnyNanOrZeros(u64 a, u64 b, u64 c) {
    return IsNan(a) || IsNan(b) || IsNan(c) || (IsZero(a) + IsZero(b) + IsZero(c)) >= 2;
}

// Equal to -(1 + 2^-11), chosen to go with the edge value 1 + 2^-12. That value squared is 1 +
// 2^-11 + 2^-24, which rounds to 1 + 2^-11, so adding this constant gives exactly 0. A fused
// multiply-add would keep the 2^-24 and be caught.
constexpr f32 kMadConstant = -1.00048828125f; // the literal 0xbf801000 of the listing

// The model receives the sources as floats plus the destination's previous value, which only the
// accumulating rows use. The function pointers require lambdas without captures.
struct FloatRow {
    const char* text;
    f32 (*model)(f32 a, f32 b, f32 c, f32 old);
    // Receives raw bit patterns and returns true for inputs whose result the model cannot pin
    // down. Null keeps every combination.
    bool (*skip)(u64 a, u64 b, u64 c) = nullptr;
    bool exact = false; // NaN payloads must survive too
};

// The legacy minimum and maximum return b whenever their comparison is false, so a NaN in either
// source yields v4, whereas fmin and fmax return the operand that is a number. The rounding row
// relies on the host's default mode, ties to even: 0.5 gives 0 and 2.5 gives 2.
const FloatRow kFloatRows[] = {
    {"v_add_f32_e32 v0, v2, v4", [](f32 a, f32 b, f32, f32) { return a + b; }},
    {"v_sub_f32_e32 v0, v2, v4", [](f32 a, f32 b, f32, f32) { return a - b; }},
    {"v_subrev_f32_e32 v0, v2, v4", [](f32 a, f32 b, f32, f32) { return b - a; }},
    {"v_mul_f32_e32 v0, v2, v4", [](f32 a, f32 b, f32, f32) { return a * b; }},
    {"v_mac_f32_e32 v0, v2, v4",
     [](f32 a, f32 b, f32, f32 old) {
         // The product gets its own statement so that a compiler which contracts within one
         // expression does not fuse it with the addition and skip the first rounding.
         const f32 product = a * b;
         return product + old;
     }},
    // Only the FMA forms are fused; the MAD forms round the product first.
    {"v_mad_f32 v0, v2, v4, v6",
     [](f32 a, f32 b, f32 c, f32) {
         // With a = b = 1 + 2^-12 and c = -1 the rounded product leaves 2^-11, while the fused
         // form below leaves 2^-11 + 2^-24. This input tells the two instructions apart.
         const f32 product = a * b;
         return product + c;
     }},
    {"v_madak_f32 v0, v2, v4, 0xbf801000",
     [](f32 a, f32 b, f32, f32) {
         const f32 product = a * b;
         return product + kMadConstant;
     }},
    {"v_madmk_f32 v0, v2, 0xbf801000, v4",
     [](f32 a, f32 b, f32, f32) {
         // Here the literal is the second factor and v4 the addend, the reverse of the madak row,
         // so swapped operands give a different sum.
         const f32 product = a * kMadConstant;
         return product + b;
     }},
    {"v_fma_f32 v0, v2, v4, v6", [](f32 a, f32 b, f32 c, f32) { return std::fma(a, b, c); }},
    {"v_mul_legacy_f32_e32 v0, v2, v4", [](f32 a, f32 b, f32, f32) { return Legacy(a, b); }},
    {"v_mac_legacy_f32_e32 v0, v2, v4",
     [](f32 a, f32 b, f32, f32 old) { return Legacy(a, b) + old; }},
    {"v_mad_legacy_f32 v0, v2, v4, v6", [](f32 a, f32 b, f32 c, f32) { return Legacy(a, b) + c; }},
    {"v_min_f32_e32 v0, v2, v4", [](f32 a, f32 b, f32, f32) { return std::fmin(a, b); }, TwoZeros},
    {"v_max_f32_e32 v0, v2, v4", [](f32 a, f32 b, f32, f32) { return std::fmax(a, b); }, TwoZeros},
    {"v_min_legacy_f32_e32 v0, v2, v4", [](f32 a, f32 b, f32, f32) { return a < b ? a : b; },
     TwoZeros},
    {"v_max_legacy_f32_e32 v0, v2, v4", [](f32 a, f32 b, f32, f32) { return a > b ? a : b; },
     TwoZeros},
    {"v_min3_f32 v0, v2, v4, v6",
     [](f32 a, f32 b, f32 c, f32) { return std::fmin(std::fmin(a, b), c); }, AnyNanOrZeros},
    {"v_max3_f32 v0, v2, v4, v6",
     [](f32 a, f32 b, f32 c, f32) { return std::fmax(std::fmax(a, b), c); }, AnyNanOrZeros},
    {"v_med3_f32 v0, v2, v4, v6",
     [](f32 a, f32 b, f32 c, f32) {
         // The larger of min(a, b) and max(a, b) capped at c. For (2.5, -1, 1) these are -1 and
         // min(2.5, 1) = 1, so the median is 1.
         return std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
     },
     AnyNanOrZeros},
    {"v_floor_f32_e32 v0, v2", [](f32 a, f32, f32, f32) { return std::floor(a); }},
    {"v_ceil_f32_e32 v0, v2", [](f32 a, f32, f32, f32) { return std::ceil(a); }},
    {"v_trunc_f32_e32 v0, v2", [](f32 a, f32, f32, f32) { return std::trunc(a); }},
    {"v_rndne_f32_e32 v0, v2", [](f32 a, f32, f32, f32) { return std::nearbyint(a); }},
    {"v_rcp_f32_e32 v0, v2", [](f32 a, f32, f32, f32) { return 1.0f / a; }},
    // Where the reciprocal is infinite the legacy form answers a zero of the same sign.
    {"v_rcp_legacy_f32_e32 v0, v2",
     [](f32 a, f32, f32, f32) {
         const f32 r = 1.0f / a;
         // The test is on the quotient and not on the input, so the smallest denormal, whose
         // reciprocal overflows to infinity, gives zero just as a zero input does.
         return std::isinf(r) ? std::copysign(0.0f, r) : r;
     }},
    {"v_sqrt_f32_e32 v0, v2", [](f32 a, f32, f32, f32) { return std::sqrt(a); }},
    {"v_mov_b32_e32 v0, v2", [](f32 a, f32, f32, f32) { return a; }, nullptr, true},
    // Output modifiers: the multiplier applies first, the clamp to its product, NaN clamps to 0.
    {"v_add_f32_e64 v0, v2, v4 clamp", [](f32 a, f32 b, f32, f32) { return Clamp01(a + b); }},
    {"v_add_f32_e64 v0, v2, v4 clamp mul:4",
     [](f32 a, f32 b, f32, f32) { return Clamp01((a + b) * 4.0f); }},
    {"v_mul_f32_e64 v0, -v2, |v4| div:2",
     [](f32 a, f32 b, f32, f32) { return (-a * std::fabs(b)) * 0.5f; }},
};

class VectorAluFloat : public VectorAluTest {};

// Zero-extends each pattern because Combinations takes 64-bit values. The upper register of each
// source pair therefore holds 0 in 32-bit runs.
std::vector<u64> Widen(std::span<const u32> values) {
    return {values.begin(), values.end()};
}

// Two-source rows run up to 19 * 19 = 361 inputs and three-source rows up to 6859, before the
// row's skip test thins them out.
TEST_F(VectorAluFloat, ArithmeticMatchesTheModelOnEdgeValues) {
    const std::vector<u64> edges = Widen(kFloatEdges);
    for (const FloatRow& row : kFloatRows) {
        SCOPED_TRACE(row.text);
        const GcnInst inst = DecodeListed("vector_alu", row.text);
        // One block serves all inputs of the row, since only the lane's registers change between
        // runs.
        IR::Block* const block = Translate(inst);
        std::vector<Sources> inputs;
        // Taken by value, because the destination's old value is filled in before the input is
        // stored.
        for (Sources in : Combinations(edges, edges, inst.src_count)) {
            if (!row.skip || !row.skip(in.a, in.b, in.c)) {
                // Without this the old value would stay at the 0xDEADBEEF default and an
                // accumulating row would see a single addend. When the instruction counts fewer
                // than three sources, c is the first edge value, +0.
                in.dst = in.c; // what a MAC accumulates onto
                inputs.push_back(in);
            }
        }
        CheckRuns(*block, inputs, [&](const Sources& in, const IR::Test::LaneRegisters& regs) {
            const u32 expected = Bits(row.model(F(in.a), F(in.b), F(in.c), F(in.dst)));
            const u32 actual = regs.vgpr[0];
            // Outside the exact rows only NaN is treated loosely. A zero of the wrong sign still
            // fails, because the bits differ.
            const bool same = row.exact ? actual == expected : SameFloat(expected, actual);
            return same ? std::string{} : fmt::format("got {:#x}, want {:#x}", actual, expected);
        });
    }
}

// A select only moves bits, yet the negate and absolute modifiers must still act on its sources as
// floats. A clear mask bit picks -v2 = -2.5, a set one picks |v4| = |-4| = 4.
TEST_F(VectorAluFloat, SelectAppliesFloatInputModifiers) {
    const GcnInst inst = DecodeListed("vector_alu", "v_cndmask_b32_e64 v0, -v2, |v4|, s[12:13]");
    IR::Block* const block = Translate(inst);
    for (const bool bit : {false, true}) {
        // The fourth member is the carry, which Lane writes as bit 37 of s[12:13], the mask this
        // listing line selects by.
        IR::Test::LaneEvaluator lane = Lane({Bits(2.5f), Bits(-4.0f), 0, bit});
        lane.Run(*block);
        EXPECT_EQ(F(lane.regs.vgpr[0]), bit ? 4.0f : -2.5f);
    }
}

// The model returns bits, so the comparison tells +0 from -0.
struct DoubleRow {
    const char* text;
    u64 (*model)(f64 a, f64 b, f64 c);
};

// The negated operand in the multiply row checks the modifier on a register pair, including the
// sign of zero: 1 * -(+0) has to give 0x8000000000000000.
const DoubleRow kDoubleRows[] = {
    {"v_add_f64 v[0:1], v[2:3], v[4:5]", [](f64 a, f64 b, f64) { return Bits(a + b); }},
    {"v_mul_f64 v[0:1], v[2:3], -v[4:5]", [](f64 a, f64 b, f64) { return Bits(a * -b); }},
    {"v_fma_f64 v[0:1], v[2:3], v[4:5], v[6:7]",
     [](f64 a, f64 b, f64 c) { return Bits(std::fma(a, b, c)); }},
    {"v_floor_f64_e32 v[0:1], v[2:3]", [](f64 a, f64, f64) { return Bits(std::floor(a)); }},
};

TEST_F(VectorAluFloat, DoublePrecisionMatchesTheModelOnEdgeValues) {
    for (const DoubleRow& row : kDoubleRows) {
        SCOPED_TRACE(row.text);
        const GcnInst inst = DecodeListed("vector_alu", row.text);
        IR::Block* const block = Translate(inst);
        // The temporary vector lives until the call ends, which is as long as CheckRuns needs its
        // span.
        CheckRuns(*block, Combinations(kDoubleEdges, kDoubleEdges, inst.src_count),
                  [&](const Sources& in, const IR::Test::LaneRegisters& regs) {
                      // A 64-bit result has its low word in v0 and its high word in v1.
                      const u64 actual = u64{regs.vgpr[1]} << 32 | regs.vgpr[0];
                      const u64 expected = row.model(D(in.a), D(in.b), D(in.c));
                      // Any NaN matches any NaN, since the payload and sign of a computed NaN are
                      // not part of what the model predicts.
                      const bool nan = std::isnan(D(actual)) && std::isnan(D(expected));
                      return actual == expected || nan
                                 ? std::string{}
                                 : fmt::format("got {:#x}, want {:#x}", actual, expected);
                  });
    }
}

// One model answers for both outputs: the mask bit and, where set_exec is true, the lane's exec
// bit. The kind only selects the table of edge values, while the model itself decides how to read
// the patterns.
struct CompareRow {
    const char* text;
    bool (*model)(const Sources&);
    // True for the v_cmpx rows, which also write exec.
    bool set_exec = false;
    // The sources: 32-bit floats, 64-bit patterns (doubles and 64-bit integers), 32-bit integers.
    enum Kind { Float, Wide, Integer } kind = Float;
};

// A negated compare is the negation of the plain one, so it holds when an operand is NaN.
const CompareRow kCompareRows[] = {
    {"v_cmp_f_f32_e64 s[10:11], v2, v4", [](const Sources&) { return false; }},
    {"v_cmp_lt_f32_e32 vcc, v2, v4", [](const Sources& s) { return F(s.a) < F(s.b); }},
    {"v_cmp_eq_f32_e64 s[10:11], v2, v4", [](const Sources& s) { return F(s.a) == F(s.b); }},
    {"v_cmp_le_f32_e64 s[10:11], v2, v4", [](const Sources& s) { return F(s.a) <= F(s.b); }},
    {"v_cmp_gt_f32_e64 s[10:11], v2, v4", [](const Sources& s) { return F(s.a) > F(s.b); }},
    {"v_cmp_lg_f32_e64 s[10:11], v2, v4",
     [](const Sources& s) { return F(s.a) < F(s.b) || F(s.a) > F(s.b); }},
    {"v_cmp_ge_f32_e64 s[10:11], v2, v4", [](const Sources& s) { return F(s.a) >= F(s.b); }},
    {"v_cmp_u_f32_e64 s[10:11], v2, v4", [](const Sources& s) { return IsNan(s.a) || IsNan(s.b); }},
    {"v_cmp_nge_f32_e64 s[10:11], v2, v4", [](const Sources& s) { return !(F(s.a) >= F(s.b)); }},
    {"v_cmp_ngt_f32_e32 vcc, v2, v4", [](const Sources& s) { return !(F(s.a) > F(s.b)); }},
    {"v_cmp_nle_f32_e64 s[10:11], v2, v4", [](const Sources& s) { return !(F(s.a) <= F(s.b)); }},
    {"v_cmp_neq_f32_e64 s[10:11], v2, v4", [](const Sources& s) { return !(F(s.a) == F(s.b)); }},
    {"v_cmp_nlt_f32_e64 s[10:11], v2, v4", [](const Sources& s) { return !(F(s.a) < F(s.b)); }},
    {"v_cmpx_lt_f32_e64 s[10:11], v2, v4", [](const Sources& s) { return F(s.a) < F(s.b); }, true},
    {"v_cmpx_nlg_f32_e32 vcc, v2, v4",
     [](const Sources& s) { return !(F(s.a) < F(s.b) || F(s.a) > F(s.b)); }, true},
    {"v_cmpx_nge_f32_e64 s[10:11], v2, v4", [](const Sources& s) { return !(F(s.a) >= F(s.b)); },
     true},
    {"v_cmpx_tru_f32_e64 s[10:11], v2, v4", [](const Sources&) { return true; }, true},
    {"v_cmpx_f_f32_e64 s[10:11], v2, v4", [](const Sources&) { return false; }, true},
    {"v_cmp_class_f32_e64 s[10:11], v2, 3", [](const Sources& s) { return IsNan(s.a); }},
    // The negative classes (0x3C) are tested as "at most -0", which +0 also passes.
    {"v_cmp_class_f32_e64 s[10:11], v2, 60", [](const Sources& s) { return F(s.a) <= 0.0f; }},
    {"v_cmp_lt_f64_e64 s[10:11], v[2:3], v[4:5]", [](const Sources& s) { return D(s.a) < D(s.b); },
     false, CompareRow::Wide},
    {"v_cmp_nge_f64_e64 s[10:11], v[2:3], v[4:5]",
     [](const Sources& s) { return !(D(s.a) >= D(s.b)); }, false, CompareRow::Wide},
    {"v_cmp_neq_f64_e32 vcc, v[2:3], v[4:5]", [](const Sources& s) { return !(D(s.a) == D(s.b)); },
     false, CompareRow::Wide},
    {"v_cmp_u_f64_e64 s[10:11], v[2:3], v[4:5]",
     [](const Sources& s) { return std::isnan(D(s.a)) || std::isnan(D(s.b)); }, false,
     CompareRow::Wide},
    {"v_cmp_lt_i32_e64 s[10:11], v2, v4",
     [](const Sources& s) { return static_cast<s32>(s.a) < static_cast<s32>(s.b); }, false,
     CompareRow::Integer},
    {"v_cmp_ge_u32_e32 vcc, v2, v4",
     [](const Sources& s) { return static_cast<u32>(s.a) >= static_cast<u32>(s.b); }, false,
     CompareRow::Integer},
    {"v_cmpx_gt_u32_e64 s[10:11], v2, v4",
     [](const Sources& s) { return static_cast<u32>(s.a) > static_cast<u32>(s.b); }, true,
     CompareRow::Integer},
    {"v_cmp_t_u32_e64 s[10:11], v2, v4", [](const Sources&) { return true; }, false,
     CompareRow::Integer},
    {"v_cmp_lt_i64_e64 s[10:11], v[2:3], v[4:5]",
     [](const Sources& s) { return static_cast<s64>(s.a) < static_cast<s64>(s.b); }, false,
     CompareRow::Wide},
    {"v_cmp_gt_u64_e64 s[10:11], v[2:3], v[4:5]", [](const Sources& s) { return s.a > s.b; }, false,
     CompareRow::Wide},
    {"v_cmpx_eq_u64_e64 s[10:11], v[2:3], v[4:5]", [](const Sources& s) { return s.a == s.b; },
     true, CompareRow::Wide},
    {"v_cmp_f_i64_e64 s[10:11], v[2:3], v[4:5]", [](const Sources&) { return false; }, false,
     CompareRow::Wide},
    {"v_cmp_t_i64_e64 s[10:11], v[2:3], v[4:5]", [](const Sources&) { return true; }, false,
     CompareRow::Wide},
};

TEST_F(VectorAluFloat, ComparesWriteTheModelsMaskAndExecOnEdgeValues) {
    const std::vector<u64> floats = Widen(kFloatEdges);
    for (const CompareRow& row : kCompareRows) {
        SCOPED_TRACE(row.text);
        const GcnInst inst = DecodeListed("vector_alu", row.text);
        IR::Block* const block = Translate(inst);
        // The span points into the local vector or a constant table, so the vector is kept outside
        // the loop. Wide rows share the double patterns whether they compare doubles or integers.
        const std::span<const u64> edges =
            row.kind == CompareRow::Float  ? std::span<const u64>{floats}
            : row.kind == CompareRow::Wide ? std::span<const u64>{kDoubleEdges}
                                           : std::span<const u64>{kIntEdges};
        // Every mask bit starts set, so a false result must clear it.
        const auto all_set = [](IR::Test::LaneEvaluator& lane) {
            lane.regs.sgpr[10] = lane.regs.sgpr[11] = 0xFFFFFFFF;
            lane.regs.vcc_lo = lane.regs.vcc_hi = 0xFFFFFFFF;
        };
        // Both sources are varied for every row. In the class rows, whose mask is a literal, b has
        // no influence and the runs merely repeat.
        CheckRuns(
            *block, Combinations(edges, edges, 2),
            [&](const Sources& in, const IR::Test::LaneRegisters& regs) {
                const bool expected = row.model(in);
                // WrittenMask follows the decoded second destination, so the same check covers
                // rows that write VCC and rows that write s[10:11].
                const bool mask = WrittenMask(inst, regs);
                // A plain compare has to leave the lane active even when its result is false, so a
                // stray write to exec fails the row.
                const bool exec = row.set_exec ? expected : true;
                return mask == expected && regs.exec == exec
                           ? std::string{}
                           : fmt::format("mask {} exec {}, want {}", mask, regs.exec, expected);
            },
            all_set);
    }
}

// The compare is true for any operands, so only the cleared exec bit can make the outcome false.
// Both the mask bit and exec have to come out clear, or the instruction would wake a lane that
// control flow had switched off.
TEST_F(VectorAluFloat, CompareExchangeOnAnInactiveLaneKeepsItInactive) {
    const GcnInst inst = DecodeListed("vector_alu", "v_cmpx_tru_f32_e64 s[10:11], v2, v4");
    IR::Block* const block = Translate(inst);
    IR::Test::LaneEvaluator lane = Lane({});
    lane.regs.exec = false;
    lane.Run(*block);
    EXPECT_FALSE(lane.regs.exec);
    EXPECT_FALSE(WrittenMask(inst, lane.regs));
}

// With the class mask in v4 its value is unknown at translation time, so the generated code has to
// test the bits itself instead of matching a known constant.
TEST_F(VectorAluFloat, ClassMaskInARegisterTestsEveryClass) {
    const GcnInst inst = DecodeListed("vector_alu", "v_cmp_class_f32_e64 s[10:11], v2, v4");
    IR::Block* const block = Translate(inst);
    // One class bit at a time, then all of them.
    const std::array<std::pair<u32, u32>, 11> cases{{
        {0x7FC00000, 1 << 1},
        {0xFF800000, 1 << 2},
        {0xBF800000, 1 << 3},
        {0x807FFFFF, 1 << 4},
        {0x80000000, 1 << 5},
        {0x00000000, 1 << 6},
        {0x00000001, 1 << 7},
        {0x3F800000, 1 << 8},
        {0x7F800000, 1 << 9},
        {0x3F800000, 0x3FF},
        {0x3F800000, 0x2FF},
    }};
    for (const auto& [value, mask] : cases) {
        IR::Test::LaneEvaluator lane = Lane({value, mask, 0});
        lane.Run(*block);
        // 0x2FF is 0x3FF without bit 8, the bit that the earlier 0x3F800000 case pairs with 1.0.
        // It is the one case where the value's own class is missing, hence the only one expected
        // to be false.
        EXPECT_EQ(WrittenMask(inst, lane.regs), mask != 0x2FF)
            << fmt::format("{:#x} {:#x}", value, mask);
    }
}

// An opcode the translator cannot handle has to raise the flag in info and leave the block empty,
// so that a caller can detect the failure and no partial code remains.
TEST_F(VectorAluFloat, OpcodesWithoutAHandlerFailTheTranslationAfterReportingIt) {
    for (const char* text :
         {"v_cmp_o_f32_e64 s[10:11], v2, v4", "v_cmp_nlg_f32_e64 s[10:11], v2, v4",
          "v_cmpx_class_f32_e64 s[10:11], v2, v4", "v_cmps_lt_f32_e64 s[10:11], v2, v4",
          "v_cmp_class_f64_e64 s[10:11], v[2:3], v4"}) {
        SCOPED_TRACE(text);
        // The fixture's info is shared by all iterations, so a flag left over from the previous
        // opcode would let this one pass unnoticed.
        info.translation_failed = false;
        IR::Block* const block = Translate(DecodeListed("vector_alu", text));
        EXPECT_TRUE(info.translation_failed);
        EXPECT_TRUE(block->empty());
    }
    // The counter-check: a compare that does have a handler must leave the flag clear, which shows
    // that the flag is not raised for every compare.
    info.translation_failed = false;
    Translate(DecodeListed("vector_alu", "v_cmp_nge_f32_e64 s[10:11], v2, v4"));
    EXPECT_FALSE(info.translation_failed);
}

TEST_F(VectorAluFloat, ClassMaskOutsideTheKnownGroupsStopsTheTranslation) {
    // Negative denormal and negative zero only: neither the NaN, the infinity nor the negative
    // group.
    const GcnInst inst = DecodeListed("vector_alu", "v_cmp_class_f32_e64 s[10:11], v2, 48");
    // While this is set, a failed assertion surfaces as an exception that the test can catch. It
    // has to be set before Translate, where the unsupported mask, 48 = bits 4 and 5, is met.
    kel::assert_throws = true;
    EXPECT_THROW(Translate(inst), std::runtime_error);
    // The switch is global, so it is put back for the tests that follow. EXPECT_THROW does not end
    // the test on failure, so this line is reached either way.
    kel::assert_throws = false;
}

// The range is checked before the cast because converting an out-of-range value is undefined in
// C++. Taking a double keeps every float exact and lets both limits be written exactly: 2^31 gives
// 0x7FFFFFFF, and values at or below -2^31 give the minimum.
s32 ToInt(f64 value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 2147483648.0) {
        return std::numeric_limits<s32>::max();
    }
    if (value <= -2147483648.0) {
        return std::numeric_limits<s32>::min();
    }
    // Only in-range values get here, and the cast drops the fraction toward zero: -2.5 gives -2.
    return static_cast<s32>(value);
}

// Negative values and NaN give 0, and anything from 2^32 up gives 0xFFFFFFFF. The largest float
// below 2^32 still converts exactly, to 4294967040.
u32 ToUint(f64 value) {
    if (std::isnan(value) || value <= 0.0) {
        return 0;
    }
    return value >= 4294967296.0 ? std::numeric_limits<u32>::max() : static_cast<u32>(value);
}

// Round toward zero: the nearest half of no larger magnitude.
u32 HalfTowardZero(f32 value) {
    u32 half = IR::Test::F32ToF16(value);
    if (!std::isnan(value) &&
        std::fabs(IR::Test::F16ToF32(static_cast<u16>(half))) > std::fabs(value)) {
        // Sign and magnitude are separate fields, so subtracting one from the bits moves a step
        // toward zero for either sign. If the largest finite float came back as infinity, 0x7C00,
        // this would make it 0x7BFF, which is 65504. An infinite input is not larger than itself
        // and stays as it is.
        --half;
    }
    return half;
}

// Normalised packing clamps to [low, 1], NaN to 0, and rounds to nearest.
u32 Norm(f32 value, f32 low, f32 scale) {
    const f32 clamped = std::isnan(value) ? 0.0f : std::fmin(std::fmax(value, low), 1.0f);
    // The cast goes through a signed integer because converting a negative float straight to
    // unsigned is undefined. The mask then keeps the 16-bit two's complement form: -1 * 32767
    // becomes 0x8001. Ties go to even, so 0.5 * 65535 = 32767.5 packs as 32768.
    return static_cast<u32>(static_cast<s32>(std::nearbyint(clamped * scale))) & 0xFFFF;
}

// The result is held in 64 bits and a 32-bit one must be zero-extended. That is why signed models
// cast to u32 first: a plain -1 would widen to all ones and never equal the value read from v0.
struct ConversionRow {
    const char* text;
    u64 (*model)(const Sources&);
    // Selects the edge table for the first source, and also whether NaN patterns in the result are
    // compared loosely.
    enum Input { Float, Integer, Double } input;
    // True when the result is a double in v[0:1]; otherwise only v0 is read.
    bool wide = false;
};

// Indexed by the low four bits, read as a signed number of sixteenths: 7 gives 7/16 = 0.4375, 8
// means -8 and gives -0.5, and 15 means -1 and gives -0.0625.
constexpr f32 kIntToFloat[] = {0.0f,   0.0625f,  0.125f,  0.1875f,  0.25f,   0.3125f,
                               0.375f, 0.4375f,  -0.5f,   -0.4375f, -0.375f, -0.3125f,
                               -0.25f, -0.1875f, -0.125f, -0.0625f};

// The rpi row rounds by floor(x + 0.5) and the flr row by floor(x), so -2.5 becomes -2 in the
// first and -3 in the second. The rows with the inline operands 8 and 23 ignore the sources. Since
// only four bits count, 23 selects entry 7.
const ConversionRow kConversionRows[] = {
    // Conversions to integers saturate and take NaN to 0.
    {"v_cvt_i32_f32_e32 v0, v2",
     [](const Sources& s) -> u64 { return static_cast<u32>(ToInt(F(s.a))); }, ConversionRow::Float},
    {"v_cvt_u32_f32_e32 v0, v2", [](const Sources& s) -> u64 { return ToUint(F(s.a)); },
     ConversionRow::Float},
    {"v_cvt_rpi_i32_f32_e32 v0, v2",
     [](const Sources& s) -> u64 { return static_cast<u32>(ToInt(std::floor(F(s.a) + 0.5f))); },
     ConversionRow::Float},
    {"v_cvt_flr_i32_f32_e32 v0, v2",
     [](const Sources& s) -> u64 { return static_cast<u32>(ToInt(std::floor(F(s.a)))); },
     ConversionRow::Float},
    {"v_cvt_i32_f64_e32 v0, v[2:3]",
     [](const Sources& s) -> u64 { return static_cast<u32>(ToInt(D(s.a))); },
     ConversionRow::Double},
    {"v_cvt_f32_i32_e32 v0, v2",
     [](const Sources& s) -> u64 { return Bits(static_cast<f32>(static_cast<s32>(s.a))); },
     ConversionRow::Integer},
    {"v_cvt_f32_u32_e32 v0, v2",
     [](const Sources& s) -> u64 { return Bits(static_cast<f32>(static_cast<u32>(s.a))); },
     ConversionRow::Integer},
    {"v_cvt_f64_i32_e32 v[0:1], v2",
     [](const Sources& s) -> u64 { return Bits(static_cast<f64>(static_cast<s32>(s.a))); },
     ConversionRow::Integer, true},
    {"v_cvt_f64_u32_e32 v[0:1], v2",
     [](const Sources& s) -> u64 { return Bits(static_cast<f64>(static_cast<u32>(s.a))); },
     ConversionRow::Integer, true},
    {"v_cvt_f32_f64_e32 v0, v[2:3]",
     [](const Sources& s) -> u64 { return Bits(static_cast<f32>(D(s.a))); }, ConversionRow::Double},
    {"v_cvt_f64_f32_e32 v[0:1], v2",
     [](const Sources& s) -> u64 { return Bits(static_cast<f64>(F(s.a))); }, ConversionRow::Float,
     true},
    // Only the low half of a half-precision register counts; the upper half of a result is 0.
    {"v_cvt_f16_f32_e32 v0, v2", [](const Sources& s) -> u64 { return IR::Test::F32ToF16(F(s.a)); },
     ConversionRow::Float},
    {"v_cvt_f32_f16_e32 v0, v2",
     [](const Sources& s) -> u64 { return Bits(IR::Test::F16ToF32(static_cast<u16>(s.a))); },
     ConversionRow::Integer},
    {"v_cvt_f32_ubyte0_e32 v0, v2",
     [](const Sources& s) -> u64 { return Bits(static_cast<f32>(s.a & 0xFF)); },
     ConversionRow::Integer},
    {"v_cvt_f32_ubyte3_e32 v0, v2",
     [](const Sources& s) -> u64 { return Bits(static_cast<f32>((s.a >> 24) & 0xFF)); },
     ConversionRow::Integer},
    {"v_cvt_off_f32_i4_e32 v0, v2",
     [](const Sources& s) -> u64 { return Bits(kIntToFloat[s.a & 0xF]); }, ConversionRow::Integer},
    {"v_cvt_off_f32_i4_e32 v0, 8", [](const Sources&) -> u64 { return Bits(-0.5f); },
     ConversionRow::Integer},
    {"v_cvt_off_f32_i4_e32 v0, 23", [](const Sources&) -> u64 { return Bits(0.4375f); },
     ConversionRow::Integer},
    {"v_cvt_pkrtz_f16_f32_e32 v0, v2, v4",
     [](const Sources& s) -> u64 { return HalfTowardZero(F(s.a)) | HalfTowardZero(F(s.b)) << 16; },
     ConversionRow::Float},
    {"v_cvt_pknorm_u16_f32_e32 v0, v2, v4",
     [](const Sources& s) -> u64 {
         // Norm never returns more than 16 bits, so the halves cannot overlap. The sources 1 and
         // 0.5 pack to 0x8000FFFF.
         return Norm(F(s.a), 0.0f, 65535.0f) | Norm(F(s.b), 0.0f, 65535.0f) << 16;
     },
     ConversionRow::Float},
    {"v_cvt_pknorm_i16_f32_e32 v0, v2, v4",
     [](const Sources& s) -> u64 {
         // The lower bound of -1 makes the signed range symmetric, so 0x8000 is never produced.
         // The sources 1 and -1 pack to 0x80017FFF.
         return Norm(F(s.a), -1.0f, 32767.0f) | Norm(F(s.b), -1.0f, 32767.0f) << 16;
     },
     ConversionRow::Float},
    // Integer halves are cut to 16 bits, not saturated.
    {"v_cvt_pk_u16_u32_e32 v0, v2, v4",
     [](const Sources& s) -> u64 { return (s.a & 0xFFFF) | (s.b & 0xFFFF) << 16; },
     ConversionRow::Integer},
    {"v_cvt_pk_i16_i32_e32 v0, v2, v4",
     [](const Sources& s) -> u64 { return (s.a & 0xFFFF) | (s.b & 0xFFFF) << 16; },
     ConversionRow::Integer},
    {"v_cvt_pk_u8_f32 v0, v2, v4, v6",
     [](const Sources& s) -> u64 {
         const f32 a = F(s.a);
         // Rounds first and clamps afterwards, so the cast only sees values from 0 to 255: 2.5
         // gives 2, -1 gives 0 and +inf gives 255.
         const u32 byte =
             std::isnan(a)
                 ? 0
                 : static_cast<u32>(std::fmin(std::fmax(std::nearbyint(a), 0.0f), 255.0f));
         // Only the low two bits of the second source choose the byte, so 23 selects byte 3 and a
         // shift of 24.
         const u32 shift = 8 * (s.b & 3);
         // The other three bytes come from the third source. With a = 1.0, b = 1 and c =
         // 0x12345678 the second byte is cleared and replaced, giving 0x12340178.
         return (static_cast<u32>(s.c) & ~(0xFFu << shift)) | byte << shift;
     },
     ConversionRow::Float},
};

TEST_F(VectorAluFloat, ConversionsMatchTheModelOnEdgeValues) {
    const std::vector<u64> floats = Widen(kFloatEdges);
    for (const bool float16 : {true, false}) {
        // The translator is given the profile, so each row is translated again for either setting.
        // The results have to match the same model whether or not the host supports 16-bit floats.
        profile.support_float16 = float16;
        for (const ConversionRow& row : kConversionRows) {
            SCOPED_TRACE(fmt::format("{} (float16 {})", row.text, float16));
            const GcnInst inst = DecodeListed("vector_alu", row.text);
            IR::Block* const block = Translate(inst);
            const std::span<const u64> first =
                row.input == ConversionRow::Float    ? std::span<const u64>{floats}
                : row.input == ConversionRow::Double ? std::span<const u64>{kDoubleEdges}
                                                     : std::span<const u64>{kIntEdges};
            // Packing takes its second source from the same kind of values, the byte insert
            // its byte number and base from the integers.
            const std::span<const u64> rest =
                inst.src_count == 3 ? std::span<const u64>{kIntEdges} : first;
            CheckRuns(*block, Combinations(first, rest, inst.src_count),
                      [&](const Sources& in, const IR::Test::LaneRegisters& regs) {
                          const auto& v = regs.vgpr;
                          const u64 actual = row.wide ? (u64{v[1]} << 32 | v[0]) : v[0];
                          const u64 expected = row.model(in);
                          // Integer-input rows are compared exactly, because a packed integer can
                          // look like a NaN. The halves 0xFFFF and 0x7FFF form 0x7FFFFFFF, and the
                          // loose rule would accept any other NaN-shaped pattern in its place.
                          const bool nan = row.wide
                                               ? std::isnan(D(actual)) && std::isnan(D(expected))
                                               : IsNan(actual) && IsNan(expected) &&
                                                     row.input != ConversionRow::Integer;
                          return actual == expected || nan
                                     ? std::string{}
                                     : fmt::format("got {:#x}, want {:#x}", actual, expected);
                      });
        }
    }
}

} // namespace
} // namespace KelTest::VectorAlu
