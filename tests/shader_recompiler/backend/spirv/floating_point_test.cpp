// Floating-point emitters on the device against the C++ reference, 32 and 64 bits.
#include <cmath>
#include <limits>
#include <numbers>

#include "probe_table.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;

// Checks floating-point opcodes by handing ExpectOpcode a table of operand lists and a host
// function that computes the expected result in C++. Many calls add a GLSL expression for the same
// operation and the SPIR-V instruction it should use. Unary, Pairs and their 64-bit twins turn
// plain values into operand lists, while F32Of and F64Of wrap a function of plain floats so that
// it unpacks operands and packs its result. Operations that a device may round differently carry a
// tolerance. Most 64-bit opcodes go through Row64 tables and ExpectRows, and the comparisons have
// a table of their own that serves both widths.
constexpr f32 INF = std::numeric_limits<f32>::infinity();
constexpr f32 NAN32 = std::numeric_limits<f32>::quiet_NaN();
constexpr f64 INF64 = std::numeric_limits<f64>::infinity();
constexpr f64 NAN64 = std::numeric_limits<f64>::quiet_NaN();

// Normal values only: the shader's float mode may flush denormals.
const std::vector<f32> kFloats{0.0f, 1.0f, -1.0f, 0.5f, -2.5f, 3.75f, 1e10f, -7e-5f, 65504.0f};
// Several of these don't survive a trip through 32 bits: 3.0e100 would overflow, -7.0e-200 would
// become zero, and 0.1 and 12345.678 would lose digits. An emitter that narrowed its operands
// would therefore be noticed.
const std::vector<f64> kDoubles{0.0, 1.0, -1.0, 0.1, -2.5, 3.0e100, -7.0e-200, 12345.678};

// Gives one case with a single operand for each value, in the order of the list.
std::vector<Args> Unary(const std::vector<f32>& values) {
    std::vector<Args> cases;
    for (const f32 v : values) {
        cases.push_back({F(v)});
    }
    return cases;
}

std::vector<Args> Unary64(const std::vector<f64>& values) {
    std::vector<Args> cases;
    for (const f64 v : values) {
        cases.push_back({D(v)});
    }
    return cases;
}

// Crosses the values with four right-hand operands, so kFloats gives 9 * 4 = 36 cases. None of the
// four is zero, which keeps division defined. Results also stay clear of denormals and overflow:
// the smallest nonzero quotient is about 7e-5 / 1e10 = 7e-15 and the largest product 1e10 * 1e10 =
// 1e20.
std::vector<Args> Pairs(const std::vector<f32>& values) {
    std::vector<Args> cases;
    for (const f32 a : values) {
        for (const f32 b : {1.0f, -3.5f, 0.25f, 1e10f}) {
            cases.push_back({F(a), F(b)});
        }
    }
    return cases;
}

// Gives 8 * 4 = 32 cases for kDoubles. Unlike the 32-bit table, this one reaches the limits of the
// type: 3.0e100 * 1e300 overflows to infinity, and -7.0e-200 / 1e300 underflows to a negative
// zero.
std::vector<Args> Pairs64(const std::vector<f64>& values) {
    std::vector<Args> cases;
    for (const f64 a : values) {
        for (const f64 b : {1.0, -3.5, 0.1, 1e300}) {
            cases.push_back({D(a), D(b)});
        }
    }
    return cases;
}

// Takes a plain function pointer, so a lambda passed here can't capture. The closure copies the
// pointer and reads operand 0.
HostReference F32Of(f32 (*op)(f32)) {
    return [op](const Args& a) { return F(op(AsF32(a[0]))); };
}

// The one-operand form for doubles. A two-operand overload further down shares the name, and the
// number of parameters of the lambda selects between them.
HostReference F64Of(f64 (*op)(f64)) {
    return [op](const Args& a) { return D(op(AsF64(a[0]))); };
}

// GLSL's frexp hands the exponent back through a parameter, which an expression cannot hold.
const std::string kFrexpFunctions = R"(
float FrexpSignificand(float v) { int e; return frexp(v, e); }
double FrexpSignificand(double v) { int e; return frexp(v, e); }
int FrexpExponent(float v) { int e; frexp(v, e); return e; }
int FrexpExponent(double v) { int e; frexp(v, e); return e; }
)";

TEST(FloatingPointEmitters, ExactBinary32) {
    // No tolerance is given for addition, subtraction and multiplication, since Vulkan requires
    // them to be correctly rounded, as the host's are.
    ExpectOpcode(Opcode::FPAdd32, Pairs(kFloats),
                 [](const Args& a) { return F(AsF32(a[0]) + AsF32(a[1])); });
    ExpectOpcode(Opcode::FPSub32, Pairs(kFloats),
                 [](const Args& a) { return F(AsF32(a[0]) - AsF32(a[1])); });
    ExpectOpcode(Opcode::FPMul32, Pairs(kFloats),
                 [](const Args& a) { return F(AsF32(a[0]) * AsF32(a[1])); });
    // Vulkan allows a 32-bit division to be off by 2.5 ULP, hence the limit of 3.
    ExpectOpcode(
        Opcode::FPDiv32, Pairs(kFloats), [](const Args& a) { return F(AsF32(a[0]) / AsF32(a[1])); },
        WithinUlps(3));
    // The table has no NaN, so how the device's maximum and minimum treat one plays no part here.
    ExpectOpcode(Opcode::FPMax32, Pairs(kFloats),
                 [](const Args& a) { return F(std::fmax(AsF32(a[0]), AsF32(a[1]))); });
    ExpectOpcode(Opcode::FPMin32, Pairs(kFloats),
                 [](const Args& a) { return F(std::fmin(AsF32(a[0]), AsF32(a[1]))); });
    // The bases are positive, because Pow is undefined for negative ones. The expected results are
    // 1024, 3 and about 0.444. The wide tolerance allows for devices that compute the power
    // through a logarithm and an exponential.
    ExpectOpcode(
        Opcode::FPPow, {{F(2.0f), F(10.0f)}, {F(9.0f), F(0.5f)}, {F(1.5f), F(-2.0f)}},
        [](const Args& a) { return F(std::pow(AsF32(a[0]), AsF32(a[1]))); }, WithinUlps(16));
    // The results are 1.5 * 2^4 = 24, -3 * 2^-2 = -0.75 and, for the exponent 0, the unchanged
    // 0.75.
    ExpectOpcode(Opcode::FPLdexp, {{F(1.5f), U(4)}, {F(-3.0f), S(-2)}, {F(0.75f), U(0)}},
                 {[](const Args& a) {
                      // The exponent is held as an unsigned word, so the cast to s32 is what makes
                      // a negative one such as -2 come back as negative.
                      return F(std::ldexp(AsF32(a[0]), static_cast<s32>(a[1][0])));
                  },
                  {"ldexp(a0, int(a1))", GLSL_OP(Ldexp, IR::Type::F32, IR::Type::F32)}});
}

// The three-operand forms: minimum, maximum and median of every ordering of three values.
TEST(FloatingPointEmitters, TrinaryMinMaxAndMedian) {
    // All 3 * 3 * 3 = 27 combinations, so equal operands such as (2, 2, 7.5) are covered as well.
    std::vector<Args> cases;
    const f32 values[] = {-1.0f, 2.0f, 7.5f};
    for (const f32 a : values) {
        for (const f32 b : values) {
            for (const f32 c : values) {
                cases.push_back({F(a), F(b), F(c)});
            }
        }
    }
    // Clamps c between the smaller and the larger of a and b. For (7.5, -1, 2) the inner minimum
    // of 7.5 and 2 is 2, and the maximum of -1 and 2 is 2, the median.
    const auto med = [](f32 a, f32 b, f32 c) {
        return std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
    };
    ExpectOpcode(Opcode::FPMinTri32, cases, [](const Args& a) {
        return F(std::fmin(AsF32(a[0]), std::fmin(AsF32(a[1]), AsF32(a[2]))));
    });
    ExpectOpcode(Opcode::FPMaxTri32, cases, [](const Args& a) {
        return F(std::fmax(AsF32(a[0]), std::fmax(AsF32(a[1]), AsF32(a[2]))));
    });
    ExpectOpcode(Opcode::FPMedTri32, cases,
                 [med](const Args& a) { return F(med(AsF32(a[0]), AsF32(a[1]), AsF32(a[2]))); });
}

TEST(FloatingPointEmitters, FusedMultiplyAddAndClamps) {
    // The device may round the product before the sum (Vulkan allows it), so the cases keep the
    // product exact: the operand order is what they check.
    const std::vector<Args> fma{
        {F(2.0f), F(3.0f), F(1.0f)}, {F(1.5f), F(1.5f), F(-0.25f)}, {F(-0.5f), F(8.0f), F(4.0f)}};
    // The sums are 2 * 3 + 1 = 7, 1.5 * 1.5 - 0.25 = 2 and -0.5 * 8 + 4 = 0. Using the addend as a
    // factor gives something else, for instance 2 * 1 + 3 = 5 in the first case.
    ExpectOpcode(Opcode::FPFma32, fma,
                 [](const Args& a) { return F(std::fma(AsF32(a[0]), AsF32(a[1]), AsF32(a[2]))); });
    // One value below the range, one inside and one above, with the operands in the order value,
    // lower bound, upper bound. The results are -1, 0.25 and 1.
    const std::vector<Args> clamp{
        {F(-3.0f), F(-1.0f), F(1.0f)}, {F(0.25f), F(-1.0f), F(1.0f)}, {F(9.0f), F(-1.0f), F(1.0f)}};
    ExpectOpcode(Opcode::FPClamp32, clamp, [](const Args& a) {
        return F(std::fmin(std::fmax(AsF32(a[0]), AsF32(a[1])), AsF32(a[2])));
    });
    // Includes both bounds, which have to come through unchanged, along with a value beyond each.
    ExpectOpcode(Opcode::FPSaturate32, Unary({-2.0f, 0.0f, 0.5f, 1.0f, 3.0f}),
                 [](const Args& a) { return F(std::fmin(std::fmax(AsF32(a[0]), 0.0f), 1.0f)); });
}

TEST(FloatingPointEmitters, Unary32) {
    ExpectOpcode(Opcode::FPAbs32, Unary(kFloats), F32Of([](f32 v) { return std::fabs(v); }));
    ExpectOpcode(Opcode::FPNeg32, Unary(kFloats), F32Of([](f32 v) { return -v; }));
    // nearbyint follows the host's rounding mode, which by default rounds halves to even: 0.5
    // gives 0, 1.5 gives 2, and 2.5 gives 2. std::round would give 1 and 3 for the first and last,
    // so it can't replace it.
    ExpectOpcode(Opcode::FPRoundEven32, Unary({0.5f, 1.5f, 2.5f, -2.5f, 3.7f, -0.2f}),
                 {F32Of([](f32 v) { return std::nearbyint(v); }),
                  {"roundEven(a0)", GLSL_OP(RoundEven, IR::Type::F32)}});
    // The negative fraction -2.5 is what tells the next three apart: floor gives -3, while ceil
    // and trunc give -2. The positive 3.75 then separates ceil, 4, from trunc, 3.
    ExpectOpcode(Opcode::FPFloor32, Unary(kFloats),
                 {F32Of([](f32 v) { return std::floor(v); }),
                  {"floor(a0)", GLSL_OP(Floor, IR::Type::F32)}});
    ExpectOpcode(Opcode::FPCeil32, Unary(kFloats),
                 {F32Of([](f32 v) { return std::ceil(v); }),
                  {"ceil(a0)", GLSL_OP(Ceil, IR::Type::F32)}});
    ExpectOpcode(Opcode::FPTrunc32, Unary(kFloats),
                 {F32Of([](f32 v) { return std::trunc(v); }),
                  {"trunc(a0)", GLSL_OP(Trunc, IR::Type::F32)}});
    // At the edges: a tiny negative value's fraction rounds up to 1, and a huge value has none.
    ExpectOpcode(Opcode::FPFract32, Unary({0.25f, 1.75f, -2.5f, 3.0f, -0.0f, -1e-10f, 1e20f}),
                 {F32Of([](f32 v) { return v - std::floor(v); }),
                  {"fract(a0)", GLSL_OP(Fract, IR::Type::F32)}});
    // Shared by the square roots and the logarithm, which are undefined or infinite at zero and
    // below.
    const auto positive = Unary({1.0f, 4.0f, 0.25f, 2.0f, 1e10f, 3.0f});
    ExpectOpcode(Opcode::FPRecip32, Unary({1.0f, -4.0f, 3.0f, 1e10f}),
                 F32Of([](f32 v) { return 1.0f / v; }), WithinUlps(3));
    // The host reference rounds twice, once in the square root and once in the division, so it can
    // itself be slightly off. The tolerance has to cover that as well as the device's error.
    ExpectOpcode(Opcode::FPRecipSqrt32, positive, F32Of([](f32 v) { return 1.0f / std::sqrt(v); }),
                 WithinUlps(4));
    ExpectOpcode(Opcode::FPSqrt, positive, F32Of([](f32 v) { return std::sqrt(v); }),
                 WithinUlps(4));
    ExpectOpcode(Opcode::FPExp2, Unary({0.0f, 1.0f, -2.0f, 10.0f, 0.5f}),
                 F32Of([](f32 v) { return std::exp2(v); }), WithinUlps(8));
    // The tolerance is absolute because log2(1) is 0, and near zero a tiny error already amounts
    // to a huge number of ULPs. At the other end, log2(1e10) is about 33.2, where 1e-5 is between
    // 2 and 3 ULP.
    ExpectOpcode(Opcode::FPLog2, positive, F32Of([](f32 v) { return std::log2(v); }),
                 WithinAbsolute(1e-5f));
}

// The guest's angles are in turns: a quarter turn is the sine's maximum.
TEST(FloatingPointEmitters, SineAndCosineTakeTurns) {
    const auto turns = Unary({0.0f, 0.25f, 0.5f, -0.125f, 0.375f});
    // The host works in radians, so its operand is scaled while the device gets the turns as they
    // are. For 0.25 the sine is 1, and for 0.5 the cosine is -1. The 32-bit pi isn't exact, so the
    // sine of half a turn comes out near -9e-8 instead of 0, which is why the tolerance is
    // absolute.
    const f32 two_pi = 2.0f * std::numbers::pi_v<f32>;
    ExpectOpcode(
        Opcode::FPSin, turns, [two_pi](const Args& a) { return F(std::sin(two_pi * AsF32(a[0]))); },
        WithinAbsolute(1e-3f));
    ExpectOpcode(
        Opcode::FPCos, turns, [two_pi](const Args& a) { return F(std::cos(two_pi * AsF32(a[0]))); },
        WithinAbsolute(1e-3f));
}

// Frexp splits into a significand in [0.5, 1) and an exponent; 0.25 is 0.5 * 2^-1.
TEST(FloatingPointEmitters, FrexpSignificandAndExponent) {
    // Zero of either sign splits into itself and the exponent 0; a denormal's exponent reaches
    // below the normal range.
    const auto cases = Unary({8.0f, 0.25f, -3.0f, 1.0f, 1e10f, 0.0f, -0.0f, 0x1p-149f, -3e-40f});
    // FrexpStruct returns the significand and exponent together, so both opcodes are expected to
    // use the same instruction and each takes its own part of the result.
    const auto frexp32 = GLSL_OP(FrexpStruct, IR::Type::Void, IR::Type::F32);
    ExpectOpcode(Opcode::FPFrexpSig32, cases,
                 {[](const Args& a) {
                      // std::frexp needs somewhere to store the exponent, though this reference
                      // returns just the significand: 8 gives 0.5 and -3 gives -0.75.
                      int exp = 0;
                      return F(std::frexp(AsF32(a[0]), &exp));
                  },
                  {"FrexpSignificand(a0)", frexp32, kFrexpFunctions}});
    // 8 is 0.5 * 2^4 and gives 4. The smallest denormal, 0x1p-149, is 0.5 * 2^-148 and gives -148,
    // so a device that flushed it to zero would answer 0 instead.
    ExpectOpcode(Opcode::FPFrexpExp32, cases,
                 {[](const Args& a) {
                      int exp = 0;
                      std::frexp(AsF32(a[0]), &exp);
                      return S(exp);
                  },
                  {"FrexpExponent(a0)", frexp32, kFrexpFunctions}});
    // The last two are denormal doubles. 0x1p-1074 is 0.5 * 2^-1073, so its exponent is -1073.
    const auto cases64 = Unary64({8.0, 0.25, -3.0e100, 1.0e-300, 0.0, -0.0, 0x1p-1074, -1e-310});
    const auto frexp64 = GLSL_OP(FrexpStruct, IR::Type::Void, IR::Type::F64);
    // The GLSL helpers are overloaded for float and double, so the expression is the same as in
    // the 32-bit case.
    ExpectOpcode(Opcode::FPFrexpSig64, cases64,
                 {[](const Args& a) {
                      int exp = 0;
                      return D(std::frexp(AsF64(a[0]), &exp));
                  },
                  {"FrexpSignificand(a0)", frexp64, kFrexpFunctions}});
    // The exponent of a double is still a 32-bit integer, so the result is packed with S and not
    // as a 64-bit value.
    ExpectOpcode(Opcode::FPFrexpExp64, cases64,
                 {[](const Args& a) {
                      int exp = 0;
                      std::frexp(AsF64(a[0]), &exp);
                      return S(exp);
                  },
                  {"FrexpExponent(a0)", frexp64, kFrexpFunctions}});
}

// Ordered comparisons are false and unordered ones true when an operand is NaN.
TEST(FloatingPointEmitters, ComparisonsAndClassTests) {
    std::vector<Args> cases;
    std::vector<Args> cases64;
    // The nine pairs cover less, equal and greater, and five of them have a NaN on one or both
    // sides.
    for (const f32 a : {1.0f, 2.0f, NAN32}) {
        for (const f32 b : {1.0f, 2.0f, NAN32}) {
            cases.push_back({F(a), F(b)});
            // Widening a float to a double is exact and a NaN stays a NaN, so both tables hold the
            // same pairs.
            cases64.push_back({D(a), D(b)});
        }
    }
    // The GLSL forms spell out the unordered cases, since its operators are the ordered ones.
    struct Row {
        Opcode op32;
        Opcode op64;
        // The answer when an operand is NaN is the opposite of this flag.
        bool ordered;
        // Takes doubles so that one function serves both widths; 32-bit operands widen without
        // changing how they compare.
        bool (*compare)(f64, f64);
        const char* glsl;
        // Left without an operand type in the table, because the row is used for both widths.
        ExpectedInstruction instruction;
    };
    // The ordered and unordered rows of a relation share the C++ comparison but differ in GLSL.
    // For 1 against NaN, `a0 < a1 || a0 > a1` is false, as ordered not-equal needs, whereas C++
    // `!=` would be true. Likewise `!(a0 >= a1)` is true for a NaN, which makes it the unordered
    // less-than.
    const Row rows[] = {
        {Opcode::FPOrdEqual32, Opcode::FPOrdEqual64, true, [](f64 a, f64 b) { return a == b; },
         "a0 == a1", CORE_OP(OpFOrdEqual, IR::Type::U1)},
        {Opcode::FPUnordEqual32, Opcode::FPUnordEqual64, false, [](f64 a, f64 b) { return a == b; },
         "isnan(a0) || isnan(a1) || a0 == a1", CORE_OP(OpFUnordEqual, IR::Type::U1)},
        {Opcode::FPOrdNotEqual32, Opcode::FPOrdNotEqual64, true,
         [](f64 a, f64 b) { return a != b; }, "a0 < a1 || a0 > a1",
         CORE_OP(OpFOrdNotEqual, IR::Type::U1)},
        {Opcode::FPUnordNotEqual32, Opcode::FPUnordNotEqual64, false,
         [](f64 a, f64 b) { return a != b; }, "!(a0 == a1)",
         CORE_OP(OpFUnordNotEqual, IR::Type::U1)},
        {Opcode::FPOrdLessThan32, Opcode::FPOrdLessThan64, true,
         [](f64 a, f64 b) { return a < b; }, "a0 < a1", CORE_OP(OpFOrdLessThan, IR::Type::U1)},
        {Opcode::FPUnordLessThan32, Opcode::FPUnordLessThan64, false,
         [](f64 a, f64 b) { return a < b; }, "!(a0 >= a1)",
         CORE_OP(OpFUnordLessThan, IR::Type::U1)},
        {Opcode::FPOrdGreaterThan32, Opcode::FPOrdGreaterThan64, true,
         [](f64 a, f64 b) { return a > b; }, "a0 > a1",
         CORE_OP(OpFOrdGreaterThan, IR::Type::U1)},
        {Opcode::FPUnordGreaterThan32, Opcode::FPUnordGreaterThan64, false,
         [](f64 a, f64 b) { return a > b; }, "!(a0 <= a1)",
         CORE_OP(OpFUnordGreaterThan, IR::Type::U1)},
        {Opcode::FPOrdLessThanEqual32, Opcode::FPOrdLessThanEqual64, true,
         [](f64 a, f64 b) { return a <= b; }, "a0 <= a1",
         CORE_OP(OpFOrdLessThanEqual, IR::Type::U1)},
        {Opcode::FPUnordLessThanEqual32, Opcode::FPUnordLessThanEqual64, false,
         [](f64 a, f64 b) { return a <= b; }, "!(a0 > a1)",
         CORE_OP(OpFUnordLessThanEqual, IR::Type::U1)},
        {Opcode::FPOrdGreaterThanEqual32, Opcode::FPOrdGreaterThanEqual64, true,
         [](f64 a, f64 b) { return a >= b; }, "a0 >= a1",
         CORE_OP(OpFOrdGreaterThanEqual, IR::Type::U1)},
        {Opcode::FPUnordGreaterThanEqual32, Opcode::FPUnordGreaterThanEqual64, false,
         [](f64 a, f64 b) { return a >= b; }, "!(a0 < a1)",
         CORE_OP(OpFUnordGreaterThanEqual, IR::Type::U1)},
    };
    // The instruction of a row, on operands of the given width.
    const auto on = [](ExpectedInstruction instruction, IR::Type operand) {
        // The instruction is a by-value copy, so setting the operand type leaves the row as it was
        // for the second width.
        instruction.operand = operand;
        return instruction;
    };
    for (const Row& row : rows) {
        const auto reference = [&row](f64 a, f64 b) {
            // NaN has to be settled before compare is called, because the C++ operators know
            // nothing of the ordered flag.
            if (std::isnan(a) || std::isnan(b)) {
                return B(!row.ordered);
            }
            return B(row.compare(a, b));
        };
        ExpectOpcode(row.op32, cases,
                     {[&](const Args& a) { return reference(AsF32(a[0]), AsF32(a[1])); },
                      {row.glsl, on(row.instruction, IR::Type::F32)}});
        ExpectOpcode(row.op64, cases64,
                     {[&](const Args& a) { return reference(AsF64(a[0]), AsF64(a[1])); },
                      {row.glsl, on(row.instruction, IR::Type::F64)}});
    }
    // Both infinities are listed so that a test for one sign alone would fail, and the NaN and
    // infinity checks share the list to show that neither answers true for the other's value.
    const std::vector<f32> specials{1.0f, INF, -INF, NAN32, 0.0f};
    ExpectOpcode(Opcode::FPIsNan32, Unary(specials),
                 {[](const Args& a) { return B(std::isnan(AsF32(a[0]))); },
                  {"isnan(a0)", CORE_OP(OpIsNan, IR::Type::U1, IR::Type::F32)}});
    ExpectOpcode(Opcode::FPIsInf32, Unary(specials),
                 {[](const Args& a) { return B(std::isinf(AsF32(a[0]))); },
                  {"isinf(a0)", CORE_OP(OpIsInf, IR::Type::U1, IR::Type::F32)}});
    const std::vector<f64> specials64{1.0, INF64, -INF64, NAN64};
    ExpectOpcode(Opcode::FPIsNan64, Unary64(specials64),
                 {[](const Args& a) { return B(std::isnan(AsF64(a[0]))); },
                  {"isnan(a0)", CORE_OP(OpIsNan, IR::Type::U1, IR::Type::F64)}});
    ExpectOpcode(Opcode::FPIsInf64, Unary64(specials64),
                 {[](const Args& a) { return B(std::isinf(AsF64(a[0]))); },
                  {"isinf(a0)", CORE_OP(OpIsInf, IR::Type::U1, IR::Type::F64)}});
}

// A double-precision operation, its host arithmetic and the same operation in GLSL.
struct Row64 {
    Opcode op;
    // Held per row, since the opcodes take one, two or three operands.
    std::vector<Args> cases;
    HostReference host;
    const char* glsl;
    ExpectedInstruction instruction;
};

// Passes no tolerance, so an opcode whose result may differ from the host's doesn't fit into these
// tables and needs its own ExpectOpcode call.
void ExpectRows(const std::vector<Row64>& rows) {
    for (const Row64& row : rows) {
        ExpectOpcode(row.op, row.cases, {row.host, {row.glsl, row.instruction}});
    }
}

// The closure reads operands 0 and 1, so the cases of its row need at least two.
HostReference F64Of(f64 (*op)(f64, f64)) {
    return [op](const Args& a) { return D(op(AsF64(a[0]), AsF64(a[1]))); };
}

TEST(FloatingPointEmitters, Arithmetic64) {
    using IR::Type::F64;
    const auto pairs = Pairs64(kDoubles);
    // The fused cases give 0.5 * 10 - 1 = 4, 3 * 4 + 5 = 17 and a sum dominated by 1e300. The
    // reciprocal is expected as a plain OpFDiv of 1 by the operand. Its GLSL form writes 1.0lf,
    // because the suffix makes the literal a double.
    ExpectRows({
        {Opcode::FPAdd64, pairs, F64Of([](f64 a, f64 b) { return a + b; }), "a0 + a1",
         CORE_OP(OpFAdd, F64)},
        {Opcode::FPMul64, pairs, F64Of([](f64 a, f64 b) { return a * b; }), "a0 * a1",
         CORE_OP(OpFMul, F64)},
        {Opcode::FPDiv64, pairs, F64Of([](f64 a, f64 b) { return a / b; }), "a0 / a1",
         CORE_OP(OpFDiv, F64)},
        {Opcode::FPMax64, pairs, F64Of([](f64 a, f64 b) { return std::fmax(a, b); }),
         "max(a0, a1)", GLSL_OP(FMax, F64)},
        {Opcode::FPMin64, pairs, F64Of([](f64 a, f64 b) { return std::fmin(a, b); }),
         "min(a0, a1)", GLSL_OP(FMin, F64)},
        {Opcode::FPFma64,
         {{D(0.5), D(10.0), D(-1.0)}, {D(3.0), D(4.0), D(5.0)}, {D(-1e100), D(2.0), D(1e300)}},
         [](const Args& a) { return D(std::fma(AsF64(a[0]), AsF64(a[1]), AsF64(a[2]))); },
         "fma(a0, a1, a2)", GLSL_OP(Fma, F64)},
        {Opcode::FPClamp64,
         {{D(-3.0), D(-1.0), D(1.0)}, {D(0.1), D(-1.0), D(1.0)}, {D(9.0), D(-1.0), D(1.0)}},
         [](const Args& a) {
             // Maximum with the lower bound first, then minimum with the upper one: -3 becomes -1,
             // 0.1 stays, and 9 becomes 1.
             return D(std::fmin(std::fmax(AsF64(a[0]), AsF64(a[1])), AsF64(a[2])));
         },
         "clamp(a0, a1, a2)", GLSL_OP(FClamp, F64)},
        {Opcode::FPRecip64, Unary64({1.0, -4.0, 0.1, 3.0e100}),
         F64Of([](f64 v) { return 1.0 / v; }), "1.0lf / a0", CORE_OP(OpFDiv, F64)},
    });
}

TEST(FloatingPointEmitters, Unary64) {
    using IR::Type::F64;
    const auto cases = Unary64(kDoubles);
    // Round-to-even of halves, and the sign a rounding keeps: -0.2 truncates to -0.
    const auto halves = Unary64({0.5, 1.5, 2.5, -2.5, 3.7, -0.2, 12345.678, -0.0, -1e-20});
    // The tiny -1e-20 in halves tests the edges: floor gives -1, ceil gives -0, and the fraction,
    // -1e-20 + 1, rounds to exactly 1. For saturation, 0.1 has to come through with its full
    // 64-bit precision.
    ExpectRows({
        {Opcode::FPAbs64, cases, F64Of([](f64 v) { return std::fabs(v); }), "abs(a0)",
         GLSL_OP(FAbs, F64)},
        {Opcode::FPNeg64, cases, F64Of([](f64 v) { return -v; }), "-a0", CORE_OP(OpFNegate, F64)},
        {Opcode::FPSaturate64, Unary64({-2.0, 0.0, 0.1, 1.0, 3.0}),
         F64Of([](f64 v) { return std::fmin(std::fmax(v, 0.0), 1.0); }), "clamp(a0, 0.0lf, 1.0lf)",
         GLSL_OP(FClamp, F64)},
        {Opcode::FPRoundEven64, halves, F64Of([](f64 v) { return std::nearbyint(v); }),
         "roundEven(a0)", GLSL_OP(RoundEven, F64)},
        {Opcode::FPFloor64, halves, F64Of([](f64 v) { return std::floor(v); }), "floor(a0)",
         GLSL_OP(Floor, F64)},
        {Opcode::FPCeil64, halves, F64Of([](f64 v) { return std::ceil(v); }), "ceil(a0)",
         GLSL_OP(Ceil, F64)},
        {Opcode::FPTrunc64, halves, F64Of([](f64 v) { return std::trunc(v); }), "trunc(a0)",
         GLSL_OP(Trunc, F64)},
        {Opcode::FPFract64, halves, F64Of([](f64 v) { return v - std::floor(v); }), "fract(a0)",
         GLSL_OP(Fract, F64)},
    });
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
