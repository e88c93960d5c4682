/*
 * Interprets IR for a single lane, so that tests can compare what a program computes. Instructions
 * are executed in block order; each result is stored under its instruction, and operands are
 * looked up there or converted from immediates. Register opcodes read and write one shared
 * register state, so their effects carry over from one instruction to the next. Values travel as
 * raw bit patterns with a type tag. Input for which an operation has no defined result throws
 * UndefinedResult, while an unknown opcode or a missing operand throws std::logic_error, which
 * keeps the two kinds of failure apart.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

#include "ir_eval.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::IR::Test {

namespace {
// The pattern goes into element 0 and the rest is zero. Narrow values must arrive zero-extended,
// because packing combines whole 64-bit elements and stray upper bits would leak into the result.
LaneValue Scalar(Type type, u64 bits) {
    return LaneValue{type, {bits, 0, 0, 0}};
}
// Stores the bit pattern, not the number: 1.0f becomes 0x3F800000.
LaneValue FromF32(f32 value) {
    return Scalar(Type::F32, std::bit_cast<u32>(value));
}
LaneValue FromF64(f64 value) {
    return Scalar(Type::F64, std::bit_cast<u64>(value));
}
LaneValue FromU32(u32 value) {
    return Scalar(Type::U32, value);
}
LaneValue FromU64(u64 value) {
    return Scalar(Type::U64, value);
}
LaneValue FromU1(bool value) {
    return Scalar(Type::U1, value ? 1 : 0);
}
// Elements that are not given stay zero; the list must not be longer than the four elements a
// LaneValue holds.
LaneValue Vector(Type type, std::initializer_list<u64> elements) {
    LaneValue result{type, {}};
    size_t i = 0;
    for (const u64 element : elements) {
        result.bits[i++] = element;
    }
    return result;
}

// Float to integer conversions are defined only where the truncated value fits the target.
template <typename Int, typename Float>
Int ToIntChecked(Float value, const char* name) {
    const f64 wide = static_cast<f64>(value);
    // The open bounds lie one beyond the integer range, so fractions that truncate into range
    // pass: for u32, -0.5 is accepted and gives 0, while -1.0 and 4294967296.0 are refused. The
    // test is negated as a whole so that NaN, for which both comparisons are false, throws too.
    // The work is done in f64, which holds the bounds of 32-bit integers exactly.
    if (!(wide > static_cast<f64>(std::numeric_limits<Int>::min()) - 1.0 &&
          wide < static_cast<f64>(std::numeric_limits<Int>::max()) + 1.0)) {
        throw UndefinedResult{fmt::format("{} of {}", name, value)};
    }
    return static_cast<Int>(value);
}

// In C++ a shift by the operand width or more is undefined, so such a count is reported before the
// shift is carried out.
u32 CheckedShift(u32 count, u32 width, Opcode op) {
    if (count >= width) {
        throw UndefinedResult{fmt::format("{} by {}", op, count)};
    }
    return count;
}

// Offset and count of a bit field must lie inside the 32-bit word.
void CheckField(u32 offset, u32 count, Opcode op) {
    // Both values are tested on their own first, so the sum cannot wrap: offset 0xFFFFFFFF with
    // count 2 would otherwise add up to 1 and pass. Offset 32 is accepted, but only with count 0.
    if (offset > 32 || count > 32 || offset + count > 32) {
        throw UndefinedResult{fmt::format("{} at offset {} count {}", op, offset, count)};
    }
}

u64 FieldMask(u32 count) {
    // A count of 64 needs its own case, because shifting a 64-bit value by 64 is undefined.
    return count >= 64 ? ~u64{0} : (u64{1} << count) - 1;
}

s32 FindMsb(u32 value) {
    // Zero has no set bit and gives -1, which callers cast to 0xFFFFFFFF. For 0x10 there are 27
    // leading zeros, so the result is 31 - 27 = 4.
    return value == 0 ? -1 : 31 - std::countl_zero(value);
}

f32 Median(f32 a, f32 b, f32 c) {
    // Limits c to the range spanned by a and b. For 3, 1, 2 the range is 1 to 3, min(3, 2) is 2
    // and max(1, 2) is 2. fmin and fmax are used because they return the other operand when one is
    // NaN.
    return std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
}

template <typename T>
T Median(T a, T b, T c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

u32 PackNorm(f32 value, f32 low, f32 scale) {
    // Clamping comes before scaling, so the product fits the integer. NaN becomes the low bound,
    // since fmax returns its other operand.
    const f32 clamped = std::fmin(std::fmax(value, low), 1.0f);
    // The cast goes through s32 because the value may be negative: -1.0 with scale 32767 gives
    // -32767, whose low half is 0x8001. In the default rounding mode ties go to even, so 0.5 with
    // scale 65535, which is 32767.5, gives 32768.
    return static_cast<u32>(static_cast<s32>(std::nearbyint(clamped * scale))) & 0xFFFF;
}

// The cube-map selection of the GCN cube instructions: the major axis is the component with the
// largest magnitude, z before y before x on ties.
struct CubeFace {
    f32 id;
    f32 s;
    f32 t;
    f32 major;
};
// The greater-or-equal tests carry out the tie rule: (1, 1, 1) picks z and gives face 4 with s 1,
// t -1 and major 2. The major value keeps its sign and is twice the component: (-3, 1, 2) picks x
// and gives face 1, s 2, t -1 and major -6.
CubeFace Cube(f32 x, f32 y, f32 z) {
    const f32 ax = std::fabs(x);
    const f32 ay = std::fabs(y);
    const f32 az = std::fabs(z);
    if (az >= ax && az >= ay) {
        return {z < 0 ? 5.0f : 4.0f, z < 0 ? -x : x, -y, 2 * z};
    }
    if (ay >= ax) {
        return {y < 0 ? 3.0f : 2.0f, x, y < 0 ? -z : z, 2 * y};
    }
    return {x < 0 ? 1.0f : 0.0f, x < 0 ? z : -z, -y, 2 * x};
}

// Maps the value to exactly one class bit and tests it in the mask. Bits 2 to 5 run from negative
// infinity to negative zero and bits 6 to 9 from positive zero to positive infinity, so 1.0 is bit
// 8 and matches mask 0x100.
bool IsClass(f32 value, u32 mask) {
    const auto bit = [&] {
        switch (std::fpclassify(value)) {
        case FP_NAN:
            // The top mantissa bit tells a quiet NaN, bit 1, from a signaling one, bit 0.
            return (std::bit_cast<u32>(value) & 0x400000) != 0 ? 1 : 0;
        case FP_INFINITE:
            return value < 0 ? 2 : 9;
        case FP_NORMAL:
            return value < 0 ? 3 : 8;
        case FP_SUBNORMAL:
            return value < 0 ? 4 : 7;
        default:
            // Only zeros are left here. A comparison with 0 cannot tell -0.0 from +0.0, so the
            // sign bit is read instead.
            return std::signbit(value) ? 5 : 6;
        }
    }();
    return ((mask >> bit) & 1) != 0;
}
} // Anonymous namespace

u16 F32ToF16(f32 value) {
    // The compiler's half type does the rounding, overflow to infinity and subnormals; the copy
    // only exposes the pattern, for example 0x3C00 for 1.0.
    const _Float16 half = static_cast<_Float16>(value);
    u16 bits;
    std::memcpy(&bits, &half, sizeof(bits));
    return bits;
}

f32 F16ToF32(u16 bits) {
    _Float16 half;
    std::memcpy(&half, &bits, sizeof(bits));
    return static_cast<f32>(half);
}

f32 LaneValue::AsF32(size_t element) const {
    // Only the low 32 bits of the element are reinterpreted; the upper half is ignored.
    return std::bit_cast<f32>(static_cast<u32>(bits[element]));
}

f64 LaneValue::AsF64(size_t element) const {
    return std::bit_cast<f64>(bits[element]);
}

// Executes up to but not including stop; with a null stop, or one that is not in this block, the
// whole block runs. Results and registers persist between calls, so blocks can be run one after
// another as long as definitions come before their uses. Running a block again overwrites its
// earlier results.
void LaneEvaluator::Run(const Block& block, const Inst* stop) {
    for (const Inst& inst : block) {
        if (&inst == stop) {
            return;
        }
        results[&inst] = Execute(inst);
    }
}

LaneValue LaneEvaluator::Evaluate(const Value& value) const {
    if (const Inst* const inst = value.TryInst()) {
        const auto it = results.find(inst);
        // Reached when an instruction was not run yet, for example because its block was skipped
        // or Run stopped before it.
        if (it == results.end()) {
            throw std::logic_error{"value used before it was computed"};
        }
        return it->second;
    }
    switch (value.Tag()) {
    case Type::U1:
        return FromU1(value.U1());
    case Type::U8:
        return Scalar(Type::U8, value.U8());
    case Type::U16:
        return Scalar(Type::U16, value.U16());
    case Type::U32:
        return FromU32(value.U32());
    case Type::F32:
        return FromF32(value.F32());
    case Type::U64:
        return FromU64(value.U64());
    case Type::F64:
        return FromF64(value.F64());
    case Type::ScalarReg:
        return Scalar(Type::ScalarReg, static_cast<u64>(value.ScalarReg()));
    case Type::VectorReg:
        return Scalar(Type::VectorReg, static_cast<u64>(value.VectorReg()));
    default:
        throw std::logic_error{fmt::format("no lane value for an immediate of {}", value.Tag())};
    }
}

LaneValue LaneEvaluator::Execute(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    // The accessors differ only in how they read the bits of an operand. Each call looks the
    // operand up again, which changes nothing because Evaluate is const.
    const auto arg = [&](size_t index) { return Evaluate(inst.Arg(index)); };
    const auto f = [&](size_t index) { return arg(index).AsF32(); };
    const auto d = [&](size_t index) { return arg(index).AsF64(); };
    const auto u = [&](size_t index) { return arg(index).AsU32(); };
    const auto l = [&](size_t index) { return arg(index).AsU64(); };
    const auto s = [&](size_t index) { return static_cast<s32>(arg(index).AsU32()); };
    const auto sl = [&](size_t index) { return static_cast<s64>(arg(index).AsU64()); };
    const auto b = [&](size_t index) { return arg(index).AsU1(); };
    // Returns a reference so that the same lambda serves the read and the write. The register
    // number is taken from the operand itself, not from a computed value.
    const auto sgpr = [&]() -> u32& {
        return regs.sgpr.at(static_cast<size_t>(inst.Arg(0).ScalarReg()));
    };
    const auto vgpr = [&]() -> u32& {
        return regs.vgpr.at(static_cast<size_t>(inst.Arg(0).VectorReg()));
    };
    const LaneValue none{Type::Void, {}};
    switch (op) {
    // Control and guest state.
    case Opcode::Prologue:
    case Opcode::Epilogue:
    case Opcode::Void:
        return none;
    case Opcode::ConditionRef:
        return arg(0);
    // User data has its own storage, so a later write to a scalar register does not change what
    // this returns.
    case Opcode::GetUserData:
        return FromU32(regs.user_data.at(static_cast<size_t>(inst.Arg(0).ScalarReg())));
    case Opcode::GetScalarRegister:
        return FromU32(sgpr());
    case Opcode::SetScalarRegister:
        sgpr() = u(1);
        return none;
    case Opcode::GetVectorRegister:
        return FromU32(vgpr());
    case Opcode::SetVectorRegister:
        vgpr() = u(1);
        return none;
    case Opcode::GetScc:
        return FromU1(regs.scc);
    case Opcode::SetScc:
        regs.scc = b(0);
        return none;
    // The execution mask is reduced to the one bool of the evaluated lane.
    case Opcode::GetExec:
        return FromU1(regs.exec);
    case Opcode::SetExec:
        regs.exec = b(0);
        return none;
    case Opcode::GetVccLo:
        return FromU32(regs.vcc_lo);
    case Opcode::GetVccHi:
        return FromU32(regs.vcc_hi);
    case Opcode::SetVccLo:
        regs.vcc_lo = u(0);
        return none;
    case Opcode::SetVccHi:
        regs.vcc_hi = u(0);
        return none;
    case Opcode::GetM0:
        return FromU32(regs.m0);
    case Opcode::SetM0:
        regs.m0 = u(0);
        return none;
    // Only the evaluated lane contributes: a true condition in lane 5 gives 0x20, and the bits of
    // all other lanes are zero. InverseBallot reads the same bit back.
    case Opcode::Ballot:
        return FromU64(b(0) ? u64{1} << regs.lane : 0);
    case Opcode::InverseBallot:
        return FromU1(((l(0) >> regs.lane) & 1) != 0);
    case Opcode::LaneId:
        return FromU32(regs.lane);
    case Opcode::MaskedBitCount32: {
        // Has a bit set for each lane below the current one; argument 2 chooses which half of it
        // applies. In lane 35 the low half is 0xFFFFFFFF and the high half is 0x7. Argument 1 is
        // added so that the count of one half can be passed on to the other.
        const u64 below = (u64{1} << regs.lane) - 1;
        const u32 half = static_cast<u32>(b(2) ? below >> 32 : below);
        return FromU32(static_cast<u32>(std::popcount(u(0) & half)) + u(1));
    }

    // Casts, composites, selection and packing.
    case Opcode::BitCastU32F32:
        return FromU32(u(0));
    case Opcode::BitCastF32U32:
        return FromF32(std::bit_cast<f32>(u(0)));
    case Opcode::BitCastU16F16:
        return Scalar(Type::U16, u(0) & 0xFFFF);
    case Opcode::BitCastF16U16:
        return Scalar(Type::F16, u(0) & 0xFFFF);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
    case Opcode::SelectU64:
        return b(0) ? arg(1) : arg(2);
    case Opcode::CompositeConstructU32x2:
    case Opcode::CompositeConstructU32x3:
    case Opcode::CompositeConstructU32x4:
    case Opcode::CompositeConstructF32x2:
    case Opcode::CompositeConstructF32x3:
    case Opcode::CompositeConstructF32x4: {
        LaneValue result{inst.Type(), {}};
        for (size_t i = 0; i < inst.NumArgs(); ++i) {
            // Copies raw patterns, which is why integer and float vectors can share this code.
            result.bits[i] = arg(i).bits[0];
        }
        return result;
    }
    case Opcode::CompositeExtractU32x2:
    case Opcode::CompositeExtractU32x3:
    case Opcode::CompositeExtractU32x4:
        return FromU32(arg(0).AsU32(u(1)));
    case Opcode::CompositeExtractF32x2:
    case Opcode::CompositeExtractF32x3:
    case Opcode::CompositeExtractF32x4:
        return FromF32(arg(0).AsF32(u(1)));
    case Opcode::CompositeShuffleF32x4:
    case Opcode::CompositeShuffleU32x4: {
        const LaneValue first = arg(0);
        const LaneValue second = arg(1);
        LaneValue result{inst.Type(), {}};
        for (size_t i = 0; i < 4; ++i) {
            // Indices 0 to 3 select from the first vector and 4 to 7 from the second, so 5 means
            // element 1 of the second.
            const u32 index = u(2 + i);
            result.bits[i] = index < 4 ? first.bits[index] : second.bits[index - 4];
        }
        return result;
    }
    case Opcode::PackUint2x32: {
        const LaneValue v = arg(0);
        return FromU64(v.bits[0] | (v.bits[1] << 32));
    }
    case Opcode::PackDouble2x32: {
        const LaneValue v = arg(0);
        return Scalar(Type::F64, v.bits[0] | (v.bits[1] << 32));
    }
    case Opcode::UnpackUint2x32:
    case Opcode::UnpackDouble2x32:
        return Vector(Type::U32x2, {l(0) & 0xFFFFFFFF, l(0) >> 32});
    case Opcode::PackUint2x16:
    case Opcode::PackSint2x16: {
        const LaneValue v = arg(0);
        return FromU32(static_cast<u32>((v.bits[0] & 0xFFFF) | ((v.bits[1] & 0xFFFF) << 16)));
    }
    case Opcode::UnpackUint2x16:
        return Vector(Type::F32x2, {u(0) & 0xFFFF, u(0) >> 16});
    case Opcode::UnpackSint2x16: {
        // The detour through s16 copies bit 15 into the upper half: 0xFFFF becomes 0xFFFFFFFF, and
        // 0x7FFF stays as it is.
        const auto half = [](u32 h) {
            return static_cast<u32>(static_cast<s32>(static_cast<s16>(h)));
        };
        return Vector(Type::F32x2, {half(u(0) & 0xFFFF), half(u(0) >> 16)});
    }
    case Opcode::PackHalf2x16: {
        const LaneValue v = arg(0);
        // The high half is widened to u32 before the shift; a u16 would be promoted to int and its
        // top bit shifted into the sign.
        return FromU32(F32ToF16(v.AsF32(0)) | (u32{F32ToF16(v.AsF32(1))} << 16));
    }
    case Opcode::UnpackHalf2x16: {
        const auto half = [](u32 h) { return std::bit_cast<u32>(F16ToF32(static_cast<u16>(h))); };
        return Vector(Type::F32x2, {half(u(0) & 0xFFFF), half(u(0) >> 16)});
    }
    case Opcode::PackUnorm2x16: {
        const LaneValue v = arg(0);
        return FromU32(PackNorm(v.AsF32(0), 0.0f, 65535.0f) |
                       (PackNorm(v.AsF32(1), 0.0f, 65535.0f) << 16));
    }
    case Opcode::PackSnorm2x16: {
        const LaneValue v = arg(0);
        return FromU32(PackNorm(v.AsF32(0), -1.0f, 32767.0f) |
                       (PackNorm(v.AsF32(1), -1.0f, 32767.0f) << 16));
    }

    // Floating point.
    case Opcode::FPAbs32:
        return FromF32(std::fabs(f(0)));
    case Opcode::FPAbs64:
        return FromF64(std::fabs(d(0)));
    case Opcode::FPNeg32:
        return FromF32(-f(0));
    case Opcode::FPNeg64:
        return FromF64(-d(0));
    case Opcode::FPAdd32:
        return FromF32(f(0) + f(1));
    case Opcode::FPAdd64:
        return FromF64(d(0) + d(1));
    case Opcode::FPSub32:
        return FromF32(f(0) - f(1));
    case Opcode::FPMul32:
        return FromF32(f(0) * f(1));
    case Opcode::FPMul64:
        return FromF64(d(0) * d(1));
    case Opcode::FPDiv32:
        return FromF32(f(0) / f(1));
    case Opcode::FPDiv64:
        return FromF64(d(0) / d(1));
    case Opcode::FPFma32:
        return FromF32(std::fma(f(0), f(1), f(2)));
    case Opcode::FPFma64:
        return FromF64(std::fma(d(0), d(1), d(2)));
    // For min and max, fmin and fmax return the number when exactly one operand is NaN, so a NaN
    // is dropped here instead of being passed on.
    case Opcode::FPMin32:
        return FromF32(std::fmin(f(0), f(1)));
    case Opcode::FPMin64:
        return FromF64(std::fmin(d(0), d(1)));
    case Opcode::FPMax32:
        return FromF32(std::fmax(f(0), f(1)));
    case Opcode::FPMax64:
        return FromF64(std::fmax(d(0), d(1)));
    case Opcode::FPMinTri32:
        return FromF32(std::fmin(std::fmin(f(0), f(1)), f(2)));
    case Opcode::FPMaxTri32:
        return FromF32(std::fmax(std::fmax(f(0), f(1)), f(2)));
    case Opcode::FPMedTri32:
        return FromF32(Median(f(0), f(1), f(2)));
    // The lower bound is applied first and the upper one last, so the upper bound wins if the two
    // cross, and a NaN input ends up at the lower bound.
    case Opcode::FPClamp32:
        return FromF32(std::fmin(std::fmax(f(0), f(1)), f(2)));
    case Opcode::FPClamp64:
        return FromF64(std::fmin(std::fmax(d(0), d(1)), d(2)));
    // NaN gives 0, because fmax picks the constant.
    case Opcode::FPSaturate32:
        return FromF32(std::fmin(std::fmax(f(0), 0.0f), 1.0f));
    case Opcode::FPSaturate64:
        return FromF64(std::fmin(std::fmax(d(0), 0.0), 1.0));
    case Opcode::FPRecip32:
        return FromF32(1.0f / f(0));
    case Opcode::FPRecip64:
        return FromF64(1.0 / d(0));
    case Opcode::FPRecipSqrt32:
        return FromF32(1.0f / std::sqrt(f(0)));
    case Opcode::FPRecipSqrt64:
        return FromF64(1.0 / std::sqrt(d(0)));
    case Opcode::FPSqrt:
        return FromF32(std::sqrt(f(0)));
    // The operand counts full turns, not radians: 0.25 gives sin(pi / 2), about 1. The same holds
    // for the cosine.
    case Opcode::FPSin:
        return FromF32(std::sin(2 * std::numbers::pi_v<f32> * f(0)));
    case Opcode::FPCos:
        return FromF32(std::cos(2 * std::numbers::pi_v<f32> * f(0)));
    case Opcode::FPExp2:
        return FromF32(std::exp2(f(0)));
    case Opcode::FPLog2:
        return FromF32(std::log2(f(0)));
    case Opcode::FPPow:
        return FromF32(std::pow(f(0), f(1)));
    case Opcode::FPLdexp:
        return FromF32(std::ldexp(f(0), s(1)));
    // nearbyint follows the current rounding mode. It rounds ties to even, 2.5 to 2, as long as
    // the default mode is in force.
    case Opcode::FPRoundEven32:
        return FromF32(std::nearbyint(f(0)));
    case Opcode::FPRoundEven64:
        return FromF64(std::nearbyint(d(0)));
    case Opcode::FPFloor32:
        return FromF32(std::floor(f(0)));
    case Opcode::FPFloor64:
        return FromF64(std::floor(d(0)));
    case Opcode::FPCeil32:
        return FromF32(std::ceil(f(0)));
    case Opcode::FPCeil64:
        return FromF64(std::ceil(d(0)));
    case Opcode::FPTrunc32:
        return FromF32(std::trunc(f(0)));
    case Opcode::FPTrunc64:
        return FromF64(std::trunc(d(0)));
    // Subtracting the floor, not the truncated value, keeps negative input positive: -0.25 gives
    // -0.25 - (-1) = 0.75.
    case Opcode::FPFract32:
        return FromF32(f(0) - std::floor(f(0)));
    case Opcode::FPFract64:
        return FromF64(d(0) - std::floor(d(0)));
    // The significand has a magnitude from 0.5 up to but not including 1, and the exponent opcodes
    // below return the matching power: 8.0 splits into 0.5 and 4. Zero gives 0 for both.
    case Opcode::FPFrexpSig32: {
        int exp;
        return FromF32(std::frexp(f(0), &exp));
    }
    case Opcode::FPFrexpSig64: {
        int exp;
        return FromF64(std::frexp(d(0), &exp));
    }
    case Opcode::FPFrexpExp32: {
        int exp;
        std::frexp(f(0), &exp);
        return FromU32(static_cast<u32>(exp));
    }
    case Opcode::FPFrexpExp64: {
        int exp;
        std::frexp(d(0), &exp);
        return FromU32(static_cast<u32>(exp));
    }
    // In the comparisons that follow, ordered forms are false and unordered forms are true when an
    // operand is NaN. An ordered form compares directly; an unordered one negates the opposite
    // comparison, which is false for NaN.
    case Opcode::FPOrdEqual32:
        return FromU1(f(0) == f(1));
    case Opcode::FPOrdEqual64:
        return FromU1(d(0) == d(1));
    case Opcode::FPUnordEqual32:
        return FromU1(!(f(0) < f(1) || f(0) > f(1)));
    case Opcode::FPUnordEqual64:
        return FromU1(!(d(0) < d(1) || d(0) > d(1)));
    // A plain != would be true for NaN. Asking for less or greater keeps the ordered form false.
    case Opcode::FPOrdNotEqual32:
        return FromU1(f(0) < f(1) || f(0) > f(1));
    case Opcode::FPOrdNotEqual64:
        return FromU1(d(0) < d(1) || d(0) > d(1));
    case Opcode::FPUnordNotEqual32:
        return FromU1(!(f(0) == f(1)));
    case Opcode::FPUnordNotEqual64:
        return FromU1(!(d(0) == d(1)));
    case Opcode::FPOrdLessThan32:
        return FromU1(f(0) < f(1));
    case Opcode::FPOrdLessThan64:
        return FromU1(d(0) < d(1));
    case Opcode::FPUnordLessThan32:
        return FromU1(!(f(0) >= f(1)));
    case Opcode::FPUnordLessThan64:
        return FromU1(!(d(0) >= d(1)));
    case Opcode::FPOrdGreaterThan32:
        return FromU1(f(0) > f(1));
    case Opcode::FPOrdGreaterThan64:
        return FromU1(d(0) > d(1));
    case Opcode::FPUnordGreaterThan32:
        return FromU1(!(f(0) <= f(1)));
    case Opcode::FPUnordGreaterThan64:
        return FromU1(!(d(0) <= d(1)));
    case Opcode::FPOrdLessThanEqual32:
        return FromU1(f(0) <= f(1));
    case Opcode::FPOrdLessThanEqual64:
        return FromU1(d(0) <= d(1));
    case Opcode::FPUnordLessThanEqual32:
        return FromU1(!(f(0) > f(1)));
    case Opcode::FPUnordLessThanEqual64:
        return FromU1(!(d(0) > d(1)));
    case Opcode::FPOrdGreaterThanEqual32:
        return FromU1(f(0) >= f(1));
    case Opcode::FPOrdGreaterThanEqual64:
        return FromU1(d(0) >= d(1));
    case Opcode::FPUnordGreaterThanEqual32:
        return FromU1(!(f(0) < f(1)));
    case Opcode::FPUnordGreaterThanEqual64:
        return FromU1(!(d(0) < d(1)));
    case Opcode::FPIsNan32:
        return FromU1(std::isnan(f(0)));
    case Opcode::FPIsNan64:
        return FromU1(std::isnan(d(0)));
    case Opcode::FPIsInf32:
        return FromU1(std::isinf(f(0)));
    case Opcode::FPIsInf64:
        return FromU1(std::isinf(d(0)));
    case Opcode::FPCmpClass32:
        return FromU1(IsClass(f(0), u(1)));
    // The four cube opcodes each repeat the whole selection for the same vector, so their results
    // always describe the same face.
    case Opcode::CubeFaceIndex:
        return FromF32(Cube(f(0), f(1), f(2)).id);
    case Opcode::CubeFaceCoordS:
        return FromF32(Cube(f(0), f(1), f(2)).s);
    case Opcode::CubeFaceCoordT:
        return FromF32(Cube(f(0), f(1), f(2)).t);
    case Opcode::CubeFaceMajorAxis:
        return FromF32(Cube(f(0), f(1), f(2)).major);

    // Integers.
    case Opcode::IAdd32:
        return FromU32(u(0) + u(1));
    case Opcode::IAdd64:
        return FromU64(l(0) + l(1));
    case Opcode::ISub32:
        return FromU32(u(0) - u(1));
    case Opcode::ISub64:
        return FromU64(l(0) - l(1));
    case Opcode::IMul32:
        return FromU32(u(0) * u(1));
    case Opcode::IMul64:
        return FromU64(l(0) * l(1));
    // The operands are widened before the multiplication so that the upper half survives. The sign
    // matters here: -1 times 1 gives 0xFFFFFFFF, while the unsigned form of the same bits gives 0.
    case Opcode::SMulHi:
        return FromU32(static_cast<u32>((s64{s(0)} * s64{s(1)}) >> 32));
    case Opcode::UMulHi:
        return FromU32(static_cast<u32>((u64{u(0)} * u64{u(1)}) >> 32));
    case Opcode::UDiv32:
        // Division by zero yields all ones and does not throw.
        return FromU32(u(1) == 0 ? 0xFFFFFFFF : u(0) / u(1));
    case Opcode::INeg32:
        return FromU32(0u - u(0));
    case Opcode::INeg64:
        return FromU64(0u - l(0));
    case Opcode::IAbs32:
        // Negating as unsigned is defined for the smallest value as well: 0x80000000 stays
        // 0x80000000.
        return FromU32(s(0) < 0 ? 0u - u(0) : u(0));
    case Opcode::ShiftLeftLogical32:
        return FromU32(u(0) << CheckedShift(u(1), 32, op));
    case Opcode::ShiftLeftLogical64:
        return FromU64(l(0) << CheckedShift(u(1), 64, op));
    case Opcode::ShiftRightLogical32:
        return FromU32(u(0) >> CheckedShift(u(1), 32, op));
    case Opcode::ShiftRightLogical64:
        return FromU64(l(0) >> CheckedShift(u(1), 64, op));
    // The left operand is read as signed, so the vacated bits are filled with the sign: 0x80000000
    // shifted by 4 gives 0xF8000000.
    case Opcode::ShiftRightArithmetic32:
        return FromU32(static_cast<u32>(s(0) >> CheckedShift(u(1), 32, op)));
    case Opcode::ShiftRightArithmetic64:
        return FromU64(static_cast<u64>(sl(0) >> CheckedShift(u(1), 64, op)));
    case Opcode::BitwiseAnd32:
        return FromU32(u(0) & u(1));
    case Opcode::BitwiseAnd64:
        return FromU64(l(0) & l(1));
    case Opcode::BitwiseOr32:
        return FromU32(u(0) | u(1));
    case Opcode::BitwiseOr64:
        return FromU64(l(0) | l(1));
    case Opcode::BitwiseXor32:
        return FromU32(u(0) ^ u(1));
    case Opcode::BitwiseXor64:
        return FromU64(l(0) ^ l(1));
    case Opcode::BitwiseNot32:
        return FromU32(~u(0));
    case Opcode::BitwiseNot64:
        return FromU64(~l(0));
    case Opcode::BitFieldInsert32: {
        CheckField(u(2), u(3), op);
        // The mask is built in 64 bits, so an offset of 32 with count 0 shifts without trouble and
        // gives an empty mask. Inserting 0 into 0xFFFFFFFF at offset 8 with count 8 uses mask
        // 0xFF00 and gives 0xFFFF00FF.
        const u32 mask = static_cast<u32>(FieldMask(u(3)) << u(2));
        // Offset 32 is reduced to 0 to keep the 32-bit shift defined; the mask is empty in that
        // case, so the shifted value does not matter.
        return FromU32((u(0) & ~mask) | ((u(1) << (u(2) & 31)) & mask));
    }
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract: {
        CheckField(u(1), u(2), op);
        const u32 count = u(2);
        // An empty field has no sign bit, and the shift by count - 1 below would be out of range.
        if (count == 0) {
            return FromU32(0);
        }
        const u32 field = static_cast<u32>((u64{u(0)} >> u(1)) & FieldMask(count));
        if (op == Opcode::BitFieldUExtract) {
            return FromU32(field);
        }
        const u32 sign = 1u << (count - 1);
        // Extends the sign without a branch. Extracting 4 bits at offset 4 from 0xF0 gives field
        // 0xF and sign 8, and (0xF ^ 8) - 8 is -1. A field of 7 gives 15 - 8 = 7.
        return FromU32((field ^ sign) - sign);
    }
    case Opcode::BitReverse32: {
        u32 value = u(0);
        u32 result = 0;
        // Each round moves the lowest remaining bit to the end of the result, so the bit taken
        // first ends up highest: 1 becomes 0x80000000.
        for (int i = 0; i < 32; ++i, value >>= 1) {
            result = (result << 1) | (value & 1);
        }
        return FromU32(result);
    }
    case Opcode::BitCount32:
        return FromU32(static_cast<u32>(std::popcount(u(0))));
    case Opcode::BitCount64:
        return FromU32(static_cast<u32>(std::popcount(l(0))));
    case Opcode::FindUMsb32:
        return FromU32(static_cast<u32>(FindMsb(u(0))));
    // For a negative value the highest bit that differs from the sign is wanted, so the value is
    // inverted first: -8 becomes 7 and gives 2. Both 0 and -1 have no such bit and give
    // 0xFFFFFFFF.
    case Opcode::FindSMsb32:
        return FromU32(static_cast<u32>(FindMsb(s(0) < 0 ? ~u(0) : u(0))));
    case Opcode::FindILsb32:
        // countr_zero would return 32 for zero, so the not-found result is chosen explicitly.
        return FromU32(u(0) == 0 ? 0xFFFFFFFF : static_cast<u32>(std::countr_zero(u(0))));
    case Opcode::SMin32:
        return FromU32(static_cast<u32>(std::min(s(0), s(1))));
    case Opcode::UMin32:
        return FromU32(std::min(u(0), u(1)));
    case Opcode::SMax32:
        return FromU32(static_cast<u32>(std::max(s(0), s(1))));
    case Opcode::UMax32:
        return FromU32(std::max(u(0), u(1)));
    case Opcode::SMinTri32:
        return FromU32(static_cast<u32>(std::min({s(0), s(1), s(2)})));
    case Opcode::UMinTri32:
        return FromU32(std::min({u(0), u(1), u(2)}));
    case Opcode::SMaxTri32:
        return FromU32(static_cast<u32>(std::max({s(0), s(1), s(2)})));
    case Opcode::UMaxTri32:
        return FromU32(std::max({u(0), u(1), u(2)}));
    case Opcode::SMedTri32:
        return FromU32(static_cast<u32>(Median(s(0), s(1), s(2))));
    case Opcode::UMedTri32:
        return FromU32(Median(u(0), u(1), u(2)));
    // Like the float clamp, the upper bound is applied last and wins if the bounds cross.
    case Opcode::SClamp32:
        return FromU32(static_cast<u32>(std::min(std::max(s(0), s(1)), s(2))));
    case Opcode::UClamp32:
        return FromU32(std::min(std::max(u(0), u(1)), u(2)));
    // The signed and unsigned forms differ only in the accessor: 0xFFFFFFFF is less than 0 through
    // neither u nor l, but as s it is -1 and therefore less.
    case Opcode::SLessThan32:
        return FromU1(s(0) < s(1));
    case Opcode::SLessThan64:
        return FromU1(sl(0) < sl(1));
    case Opcode::ULessThan32:
        return FromU1(u(0) < u(1));
    case Opcode::ULessThan64:
        return FromU1(l(0) < l(1));
    case Opcode::IEqual32:
        return FromU1(u(0) == u(1));
    case Opcode::IEqual64:
        return FromU1(l(0) == l(1));
    case Opcode::INotEqual32:
        return FromU1(u(0) != u(1));
    case Opcode::INotEqual64:
        return FromU1(l(0) != l(1));
    case Opcode::SLessThanEqual32:
        return FromU1(s(0) <= s(1));
    case Opcode::SLessThanEqual64:
        return FromU1(sl(0) <= sl(1));
    case Opcode::ULessThanEqual32:
        return FromU1(u(0) <= u(1));
    case Opcode::ULessThanEqual64:
        return FromU1(l(0) <= l(1));
    case Opcode::SGreaterThan32:
        return FromU1(s(0) > s(1));
    case Opcode::SGreaterThan64:
        return FromU1(sl(0) > sl(1));
    case Opcode::UGreaterThan32:
        return FromU1(u(0) > u(1));
    case Opcode::UGreaterThan64:
        return FromU1(l(0) > l(1));
    case Opcode::SGreaterThanEqual32:
        return FromU1(s(0) >= s(1));
    case Opcode::SGreaterThanEqual64:
        return FromU1(sl(0) >= sl(1));
    case Opcode::UGreaterThanEqual32:
        return FromU1(u(0) >= u(1));
    case Opcode::UGreaterThanEqual64:
        return FromU1(l(0) >= l(1));
    case Opcode::LogicalOr:
        return FromU1(b(0) || b(1));
    case Opcode::LogicalAnd:
        return FromU1(b(0) && b(1));
    case Opcode::LogicalXor:
        return FromU1(b(0) != b(1));
    case Opcode::LogicalNot:
        return FromU1(!b(0));

    // Conversions.
    case Opcode::ConvertF32U32:
        return FromF32(static_cast<f32>(u(0)));
    case Opcode::ConvertF32S32:
        return FromF32(static_cast<f32>(s(0)));
    case Opcode::ConvertF64U32:
        return FromF64(static_cast<f64>(u(0)));
    case Opcode::ConvertF64S32:
        return FromF64(static_cast<f64>(s(0)));
    // These conversions throw for NaN and for values outside the target range, so a test cannot
    // come to depend on a result that the host happens to produce.
    case Opcode::ConvertU32F32:
        return FromU32(ToIntChecked<u32>(f(0), "ConvertU32F32"));
    case Opcode::ConvertS32F32:
        return FromU32(static_cast<u32>(ToIntChecked<s32>(f(0), "ConvertS32F32")));
    case Opcode::ConvertS32F64:
        return FromU32(static_cast<u32>(ToIntChecked<s32>(d(0), "ConvertS32F64")));
    case Opcode::ConvertF32F64:
        return FromF32(static_cast<f32>(d(0)));
    case Opcode::ConvertF64F32:
        return FromF64(static_cast<f64>(f(0)));
    case Opcode::ConvertF16F32:
        return Scalar(Type::F16, F32ToF16(f(0)));
    case Opcode::ConvertF32F16:
        return FromF32(F16ToF32(static_cast<u16>(u(0))));
    case Opcode::ConvertF32U16:
        return FromF32(static_cast<f32>(u(0) & 0xFFFF));
    case Opcode::ConvertU16U32:
        return Scalar(Type::U16, u(0) & 0xFFFF);
    case Opcode::ConvertU32U16:
        return FromU32(u(0) & 0xFFFF);
    case Opcode::ConvertU64U32:
        return FromU64(u(0));
    case Opcode::ConvertU8U32:
        return Scalar(Type::U8, u(0) & 0xFF);
    case Opcode::ConvertU32U8:
        return FromU32(u(0) & 0xFF);
    // The low byte is taken as signed and widened: 0x80 becomes 0xFFFFFF80. The upper bits of the
    // operand are ignored.
    case Opcode::ConvertS32S8:
        return FromU32(static_cast<u32>(static_cast<s32>(static_cast<s8>(u(0)))));
    case Opcode::ConvertS32S16:
        return FromU32(static_cast<u32>(static_cast<s32>(static_cast<s16>(u(0)))));
    case Opcode::BitFieldInsert64: {
        // The offset is tested first, so 64 - offset cannot wrap, and comparing the count with the
        // remainder avoids a sum that could overflow. Offset 64 is refused even with count 0.
        if (u(2) >= 64 || u(3) > 64 - u(2)) {
            throw UndefinedResult{fmt::format("{} at offset {} count {}", op, u(2), u(3))};
        }
        // Offset 0 with count 64 gives a mask of all ones, so the whole value is replaced.
        const u64 mask = FieldMask(u(3)) << u(2);
        return FromU64((l(0) & ~mask) | ((l(1) << u(2)) & mask));
    }
    case Opcode::FindUMsb64:
        return FromU32(l(0) == 0 ? 0xFFFFFFFF : static_cast<u32>(63 - std::countl_zero(l(0))));
    // Searching a ballot is the same as searching any 64-bit word: the result is the lowest lane
    // whose bit is set, or 0xFFFFFFFF if there is none.
    case Opcode::FindILsb64:
    case Opcode::BallotFindLsb:
        return FromU32(l(0) == 0 ? 0xFFFFFFFF : static_cast<u32>(std::countr_zero(l(0))));
    // Phis end up here as well: the evaluator does not track which predecessor a block was entered
    // from, so it has no way to choose an operand.
    default:
        throw std::logic_error{fmt::format("the lane evaluator does not know {}", op)};
    }
}

} // namespace Shader::IR::Test
