// Integer, bit-field, logical and select emitters on the device against the C++ reference.
#include <algorithm>
#include <bit>

#include "probe_device.h"
#include "probe_table.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;

// Mixes zero, small numbers, both signed extremes, all ones and -7 (0xFFFFFFF9). The list contains
// zero, so it may supply dividends but not divisors; Pairs takes its right operands from a
// separate list.
const std::vector<u32> kWords{0,          1,          2,          7,         0x7FFFFFFF,
                              0x80000000, 0xFFFFFFFF, 0x12345678, 0xFFFFFFF9};
// These values occupy the low half, the high half or both, so a carry, borrow or sign lost between
// the two 32-bit halves changes the result.
const std::vector<u64> kQwords{0,
                               1,
                               0x100000000ULL,
                               0x8000000000000000ULL,
                               ~0ULL,
                               0x0123456789ABCDEFULL,
                               0xFFFFFFFF00000001ULL};

std::vector<Args> Unary(const std::vector<u32>& values) {
    std::vector<Args> cases;
    for (const u32 v : values) {
        cases.push_back({U(v)});
    }
    return cases;
}

std::vector<Args> Unary64(const std::vector<u64>& values) {
    std::vector<Args> cases;
    for (const u64 v : values) {
        cases.push_back({Q(v)});
    }
    return cases;
}

std::vector<Args> Pairs(const std::vector<u32>& values) {
    std::vector<Args> cases;
    for (const u32 a : values) {
        // Zero is kept out of the right operands because UDiv32 and UMod32 divide by them, which
        // is undefined in the C++ reference too. Read as signed, 0x80000000 and 0xFFFFFFFF are
        // INT_MIN and -1, so the same table also covers mixed signs.
        for (const u32 b : {1U, 3U, 0x80000000U, 0xFFFFFFFFU, 0x10000U}) {
            cases.push_back({U(a), U(b)});
        }
    }
    return cases;
}

std::vector<Args> Pairs64(const std::vector<u64>& values) {
    std::vector<Args> cases;
    for (const u64 a : values) {
        // 0xFFFFFFFF fills just the low half. Added to 0xFFFFFFFF00000001 it carries out of the
        // low half, and the whole sum wraps to 0.
        for (const u64 b : {1ULL, 0xFFFFFFFFULL, 0x8000000000000001ULL, ~0ULL}) {
            cases.push_back({Q(a), Q(b)});
        }
    }
    return cases;
}

// The index i counts arguments, not words: after a Q argument the next one is still at i = 1. Only
// the first word is read, so a 64-bit argument has to go through A64.
u32 A(const Args& a, size_t i = 0) {
    return a[i][0];
}
// Reinterprets the same 32 bits as signed, so 0xFFFFFFF9 reads as -7.
s32 SA(const Args& a, size_t i = 0) {
    return static_cast<s32>(a[i][0]);
}
u64 A64(const Args& a, size_t i = 0) {
    return AsU64(a[i]);
}

TEST(IntegerEmitters, Arithmetic32) {
    const auto pairs = Pairs(kWords);
    // The references subtract and multiply as u32 because unsigned wraparound is defined in C++,
    // while signed overflow is not. 0 - 1 gives 0xFFFFFFFF, the same bits as a signed -1.
    ExpectOpcode(Opcode::ISub32, pairs, [](const Args& a) { return U(A(a) - A(a, 1)); });
    ExpectOpcode(Opcode::IMul32, pairs, [](const Args& a) { return U(A(a) * A(a, 1)); });
    ExpectOpcode(Opcode::UDiv32, pairs, [](const Args& a) { return U(A(a) / A(a, 1)); });
    ExpectOpcode(Opcode::UMod32, pairs, [](const Args& a) { return U(A(a) % A(a, 1)); });
    // Signed division truncates. INT_MIN / -1 overflows and is left out.
    const std::vector<Args> signed_pairs{{S(7), S(2)},   {S(-7), S(2)}, {S(7), S(-2)},
                                         {S(-7), S(-2)}, {S(0), S(5)},  {S(-8), S(3)}};
    // Pairs(kWords) can't be used here, as it holds 0x80000000 with 0xFFFFFFFF, which is INT_MIN /
    // -1. The rows with one negative operand tell truncation from rounding down: -7 / 2 gives -3,
    // not -4.
    ExpectOpcode(Opcode::SDiv32, signed_pairs, [](const Args& a) { return S(SA(a) / SA(a, 1)); });
    // The software device takes the remainder's sign from the dividend where SPIR-V asks for the
    // divisor's, so only operands of one sign are compared.
    ExpectOpcode(Opcode::SMod32, {{S(7), S(2)}, {S(-7), S(-2)}, {S(0), S(5)}, {S(9), S(3)}},
                 [](const Args& a) { return S(SA(a) % SA(a, 1)); });
    // Subtracting from an unsigned zero keeps the reference defined for 0x80000000, which negates
    // to itself.
    ExpectOpcode(Opcode::INeg32, Unary(kWords), [](const Args& a) { return U(0U - A(a)); });
    // 0x80000000 is absent because std::abs of INT_MIN is undefined.
    ExpectOpcode(Opcode::IAbs32, Unary({0, 5, static_cast<u32>(-5), 0x7FFFFFFF}),
                 [](const Args& a) { return S(std::abs(SA(a))); });
}

// The high halves of the full 64-bit products: -1 * 2 is all ones signed, 1 unsigned.
TEST(IntegerEmitters, HighHalvesOfProducts) {
    const auto pairs = Pairs(kWords);
    // Both factors are widened before multiplying, since a 32-bit product would already have lost
    // the half under test. Going through SA first sign-extends them: 0xFFFFFFFF times 0x80000000
    // is -1 * INT_MIN = 2^31, whose high half is 0.
    ExpectOpcode(Opcode::SMulHi, pairs, [](const Args& a) {
        return U(static_cast<u32>((s64{SA(a)} * s64{SA(a, 1)}) >> 32));
    });
    // Widening one factor is enough, as the other is then converted to u64 by zero extension.
    // 0xFFFFFFFF times 0x80000000 has the high half 0x7FFFFFFF here, against 0 for the signed
    // form.
    ExpectOpcode(Opcode::UMulHi, pairs,
                 [](const Args& a) { return U(static_cast<u32>((u64{A(a)} * A(a, 1)) >> 32)); });
}

TEST(IntegerEmitters, Arithmetic64) {
    const auto pairs = Pairs64(kQwords);
    ExpectOpcode(Opcode::IAdd64, pairs, [](const Args& a) { return Q(A64(a) + A64(a, 1)); });
    // 0x100000000 - 1 has to borrow from the high half to reach 0xFFFFFFFF.
    ExpectOpcode(Opcode::ISub64, pairs, [](const Args& a) { return Q(A64(a) - A64(a, 1)); });
    ExpectOpcode(Opcode::IMul64, pairs, [](const Args& a) { return Q(A64(a) * A64(a, 1)); });
    ExpectOpcode(Opcode::INeg64, Unary64(kQwords), [](const Args& a) { return Q(0ULL - A64(a)); });
    ExpectOpcode(Opcode::BitwiseAnd64, pairs, [](const Args& a) { return Q(A64(a) & A64(a, 1)); });
    ExpectOpcode(Opcode::BitwiseOr64, pairs, [](const Args& a) { return Q(A64(a) | A64(a, 1)); });
    ExpectOpcode(Opcode::BitwiseXor64, pairs, [](const Args& a) { return Q(A64(a) ^ A64(a, 1)); });
    ExpectOpcode(Opcode::BitwiseNot64, Unary64(kQwords), [](const Args& a) { return Q(~A64(a)); });
}

TEST(IntegerEmitters, Shifts) {
    std::vector<Args> cases;
    std::vector<Args> cases64;
    // Counts stop at 31 because a shift by the operand's width or more is undefined in both C++
    // and SPIR-V. Zero is included as the count that must leave the value alone.
    for (const u32 count : {0U, 1U, 4U, 31U}) {
        for (const u32 v : {0x80000001U, 0x12345678U, 0xFFFFFFF0U}) {
            cases.push_back({U(v), U(count)});
        }
    }
    // 31, 32 and 63 lie on either side of the boundary between halves and at the last legal count.
    // The count stays a 32-bit argument beside the 64-bit value, which is why the references read
    // it with A and not A64.
    for (const u32 count : {0U, 1U, 31U, 32U, 63U}) {
        for (const u64 v : {0x8000000000000001ULL, 0x0123456789ABCDEFULL}) {
            cases64.push_back({Q(v), U(count)});
        }
    }
    ExpectOpcode(Opcode::ShiftLeftLogical32, cases,
                 [](const Args& a) { return U(A(a) << A(a, 1)); });
    ExpectOpcode(Opcode::ShiftRightLogical32, cases,
                 [](const Args& a) { return U(A(a) >> A(a, 1)); });
    // The type of the left operand decides the kind of shift, so SA makes this one copy the sign
    // bit. 0x80000001 >> 1 gives 0xC0000000 here and 0x40000000 in the logical form above.
    ExpectOpcode(Opcode::ShiftRightArithmetic32, cases,
                 [](const Args& a) { return S(SA(a) >> A(a, 1)); });
    ExpectOpcode(Opcode::ShiftLeftLogical64, cases64,
                 [](const Args& a) { return Q(A64(a) << A(a, 1)); });
    ExpectOpcode(Opcode::ShiftRightLogical64, cases64,
                 [](const Args& a) { return Q(A64(a) >> A(a, 1)); });
    // The value is made signed for the shift and turned back to u64 for packing.
    // 0x8000000000000001 shifted by 63 gives all ones, where the logical shift gives 1.
    ExpectOpcode(Opcode::ShiftRightArithmetic64, cases64, [](const Args& a) {
        return Q(static_cast<u64>(static_cast<s64>(A64(a)) >> A(a, 1)));
    });
}

TEST(IntegerEmitters, BitFields) {
    // Each row is value, offset, count, with offset + count at most 32, since SPIR-V leaves a
    // field past the top bit undefined. The rows include the top bit alone, the full width and an
    // empty field.
    const std::vector<Args> extract{{U(0xF0F0F0F0), U(4), U(8)}, {U(0x80000000), U(31), U(1)},
                                    {U(0x0000FF00), U(8), U(8)}, {U(0x12345678), U(0), U(32)},
                                    {U(0x00000700), U(8), U(3)}, {U(0xDEADBEEF), U(5), U(0)}};
    // A count of 32 is handled apart because 1U << 32 is undefined; the offset must then be 0, so
    // the value is returned unshifted. A count of 0 makes the mask 0 and the result 0.
    const auto field = [](u32 value, u32 offset, u32 count) {
        return count == 32 ? value : (value >> offset) & ((1U << count) - 1U);
    };
    ExpectOpcode(Opcode::BitFieldUExtract, extract,
                 [field](const Args& a) { return U(field(A(a), A(a, 1), A(a, 2))); });
    ExpectOpcode(Opcode::BitFieldSExtract, extract, [field](const Args& a) {
        const u32 count = A(a, 2);
        const u32 bits = field(A(a), A(a, 1), count);
        // An empty field has no sign bit, and count - 1 would wrap to an illegal shift. A
        // full-width field already has its sign in bit 31.
        if (count == 0 || count == 32) {
            return U(bits);
        }
        // Flipping the field's top bit and then subtracting it sign-extends without a signed
        // shift. For 0x700 at offset 8, count 3, the bits are 7: 7 ^ 4 = 3, and 3 - 4 = -1. A
        // clear top bit is added and taken away again.
        const u32 sign = 1U << (count - 1);
        return U((bits ^ sign) - sign);
    });
    // Rows are base, inserted value, offset, count. The second puts 0xAB over the top byte of
    // 0x12345678 and gives 0xAB345678.
    const std::vector<Args> insert{{U(0xFFFFFFFF), U(0), U(4), U(8)},
                                   {U(0x12345678), U(0xAB), U(24), U(8)},
                                   {U(0), U(0xFFFF), U(16), U(16)},
                                   {U(0xAAAAAAAA), U(0x5), U(30), U(2)}};
    ExpectOpcode(Opcode::BitFieldInsert32, insert, [](const Args& a) {
        // The mask marks the bits to replace, with full width split off as in the extract
        // reference. In the last row it is 0xC0000000: the base keeps 0x2AAAAAAA, 0x5 << 30 is cut
        // to 0x40000000, and the result is 0x6AAAAAAA.
        const u32 mask = (A(a, 3) == 32 ? ~0U : (1U << A(a, 3)) - 1U) << A(a, 2);
        return U((A(a) & ~mask) | ((A(a, 1) << A(a, 2)) & mask));
    });
    // The first field covers bits 28 to 35 and so straddles both halves, giving
    // 0xFFFFFFF00FFFFFFF. The others lie wholly in the high half, on the top bit, over the full
    // width, and nowhere at all.
    const std::vector<Args> insert64{{Q(~0ULL), Q(0), U(28), U(8)},
                                     {Q(0x0123456789ABCDEFULL), Q(0xFFFF), U(40), U(16)},
                                     {Q(0), Q(1), U(63), U(1)},
                                     {Q(0x0123456789ABCDEFULL), Q(~0ULL), U(0), U(64)},
                                     {Q(0x0123456789ABCDEFULL), Q(~0ULL), U(5), U(0)}};
    ExpectOpcode(Opcode::BitFieldInsert64, insert64, [](const Args& a) {
        // The constants must be 64-bit, as a 32-bit 1 could not be shifted this far. With a count
        // of 0 the mask is 0 and the base comes back unchanged.
        const u64 mask = (A(a, 3) == 64 ? ~0ULL : (1ULL << A(a, 3)) - 1ULL) << A(a, 2);
        return Q((A64(a) & ~mask) | ((A64(a, 1) << A(a, 2)) & mask));
    });
}

// The 64-bit counts and searches are built from two 32-bit halves.
TEST(IntegerEmitters, BitCountsAndSearches) {
    const auto words = Unary({0, 1, 0x80000000, 0xFFFFFFFF, 0x00F0F000, 0x7FFFFFFF, 0xFFFFFF00});
    ExpectOpcode(Opcode::BitCount32, words, [](const Args& a) { return U(std::popcount(A(a))); });
    // Bit i moves to bit 31 - i, so 0x00F0F000 becomes 0x000F0F00.
    ExpectOpcode(Opcode::BitReverse32, words, [](const Args& a) {
        u32 r = 0;
        for (u32 i = 0; i < 32; ++i) {
            r |= ((A(a) >> i) & 1U) << (31 - i);
        }
        return U(r);
    });
    ExpectOpcode(Opcode::BitwiseNot32, words, [](const Args& a) { return U(~A(a)); });
    // The result is a bit index counted from bit 0, hence 31 minus the leading zeros: 0x00F0F000
    // gives 23. With no bit set the answer is all ones.
    ExpectOpcode(Opcode::FindUMsb32, words,
                 [](const Args& a) { return U(A(a) == 0 ? ~0U : 31U - std::countl_zero(A(a))); });
    // The zero test is needed here, because std::countr_zero(0) returns 32 and not the all ones
    // expected.
    ExpectOpcode(Opcode::FindILsb32, words,
                 [](const Args& a) { return U(A(a) == 0 ? ~0U : std::countr_zero(A(a))); });
    ExpectOpcode(Opcode::FindSMsb32, words, [](const Args& a) {
        // The highest bit that differs from the sign bit.
        const u32 v = SA(a) < 0 ? ~A(a) : A(a);
        return U(v == 0 ? ~0U : 31U - std::countl_zero(v));
    });
    // Several values have one half empty, so the search must move to the other half and get the
    // offset of 32 right. For 0x0000FFFF00000000 the lowest bit is 32 and the highest 47.
    const auto qwords = Unary64({0, 1, 0x100000000ULL, 0x8000000000000001ULL, ~0ULL,
                                 0x0000FFFF00000000ULL, 0x00000000F0000000ULL});
    ExpectOpcode(Opcode::BitCount64, qwords,
                 [](const Args& a) { return U(std::popcount(A64(a))); });
    // The index is a 32-bit result even for a 64-bit source, so "none found" is the 32-bit ~0U.
    ExpectOpcode(Opcode::FindUMsb64, qwords, [](const Args& a) {
        return U(A64(a) == 0 ? ~0U : 63U - std::countl_zero(A64(a)));
    });
    ExpectOpcode(Opcode::FindILsb64, qwords,
                 [](const Args& a) { return U(A64(a) == 0 ? ~0U : std::countr_zero(A64(a))); });
}

TEST(IntegerEmitters, MinMaxMedianAndClamps) {
    const auto pairs = Pairs(kWords);
    // Signed and unsigned forms share one table because they disagree on it: of 0x80000000 and 1,
    // SMin32 picks the first and UMin32 the second.
    ExpectOpcode(Opcode::SMin32, pairs, [](const Args& a) { return S(std::min(SA(a), SA(a, 1))); });
    ExpectOpcode(Opcode::SMax32, pairs, [](const Args& a) { return S(std::max(SA(a), SA(a, 1))); });
    ExpectOpcode(Opcode::UMin32, pairs, [](const Args& a) { return U(std::min(A(a), A(a, 1))); });
    ExpectOpcode(Opcode::UMax32, pairs, [](const Args& a) { return U(std::max(A(a), A(a, 1))); });

    std::vector<Args> triples;
    // The three values sort differently by signedness. Signed, 0x90000000 < -5 < 3, so the median
    // is -5; unsigned, 3 < 0x90000000 < 0xFFFFFFFB, so it is 0x90000000. The loops build all 27
    // triples, repeats included, so the median is tried in every position.
    const u32 values[] = {static_cast<u32>(-5), 3, 0x90000000};
    for (const u32 x : values) {
        for (const u32 y : values) {
            for (const u32 z : values) {
                triples.push_back({U(x), U(y), U(z)});
            }
        }
    }
    // The median is the larger of min(x, y) and whatever z leaves below max(x, y). For 3, -5,
    // 0x90000000 signed: min is -5, max is 3, z cuts 3 down to 0x90000000, and the larger of that
    // and -5 is -5.
    const auto smed = [](s32 x, s32 y, s32 z) {
        return std::max(std::min(x, y), std::min(std::max(x, y), z));
    };
    const auto umed = [](u32 x, u32 y, u32 z) {
        return std::max(std::min(x, y), std::min(std::max(x, y), z));
    };
    ExpectOpcode(Opcode::SMinTri32, triples, [](const Args& a) {
        return S(std::min({SA(a), SA(a, 1), SA(a, 2)}));
    });
    ExpectOpcode(Opcode::SMaxTri32, triples, [](const Args& a) {
        return S(std::max({SA(a), SA(a, 1), SA(a, 2)}));
    });
    ExpectOpcode(Opcode::UMinTri32, triples, [](const Args& a) {
        return U(std::min({A(a), A(a, 1), A(a, 2)}));
    });
    ExpectOpcode(Opcode::UMaxTri32, triples, [](const Args& a) {
        return U(std::max({A(a), A(a, 1), A(a, 2)}));
    });
    ExpectOpcode(Opcode::SMedTri32, triples,
                 [smed](const Args& a) { return S(smed(SA(a), SA(a, 1), SA(a, 2))); });
    ExpectOpcode(Opcode::UMedTri32, triples,
                 [umed](const Args& a) { return U(umed(A(a), A(a, 1), A(a, 2))); });

    // Bounds in order, on both clamp forms; the min-then-max form lets the minimum win when
    // the bounds cross.
    const std::vector<Args> clamps{
        {S(-20), S(-10), S(10)}, {S(5), S(-10), S(10)}, {S(20), S(-10), S(10)}};
    const std::vector<Args> uclamps{
        {U(1), U(10), U(100)}, {U(50), U(10), U(100)}, {U(0xFFFFFFFF), U(10), U(100)}};
    // The flag is set on a copy, so the same tables run once with the device's own profile and
    // once with the flag on.
    Profile broken = ProbeDevice::Get().DeviceProfile();
    broken.has_broken_spirv_clamp = true;
    for (const Profile& profile : {ProbeDevice::Get().DeviceProfile(), broken}) {
        ExpectOpcode(
            Opcode::SClamp32, clamps,
            [](const Args& a) { return S(std::min(std::max(SA(a), SA(a, 1)), SA(a, 2))); }, {},
            profile);
        // 0xFFFFFFFF must clamp to 100; a signed comparison would see -1 and give 10.
        ExpectOpcode(
            Opcode::UClamp32, uclamps,
            [](const Args& a) { return U(std::min(std::max(A(a), A(a, 1)), A(a, 2))); }, {},
            profile);
    }
    // Only the flagged profile is tried with crossed bounds, as SPIR-V's own clamp is undefined
    // when the minimum exceeds the maximum. min(5, 0) = 0, then max(0, 10) = 10. The loop's
    // reference applies the steps the other way round and would give 0, so the expected value is
    // written out.
    ExpectOpcode(
        Opcode::SClamp32, {{S(5), S(10), S(0)}}, [](const Args&) { return S(10); }, {}, broken);
    ExpectOpcode(
        Opcode::UClamp32, {{U(5), U(10), U(0)}}, [](const Args&) { return U(10); }, {}, broken);
}

TEST(IntegerEmitters, Comparisons) {
    const auto pairs = Pairs(kWords);
    const auto pairs64 = Pairs64(kQwords);
    // One function type serves both widths: operands arrive as u64, with 32-bit ones
    // zero-extended, and is_64 says how to read them.
    struct Row {
        Opcode op;
        bool is_64;
        bool (*compare)(u64, u64, bool is_64);
    };
// A 32-bit operand is cut to s32 before it widens to s64, so that 0xFFFFFFFF compares as -1 and
// not as 4294967295.
#define SIGNED(expr)                                                                               \
    [](u64 x, u64 y, bool w) {                                                                     \
        const s64 a = w ? static_cast<s64>(x) : static_cast<s32>(x);                               \
        const s64 b = w ? static_cast<s64>(y) : static_cast<s32>(y);                               \
        return expr;                                                                               \
    }
// Zero extension preserves unsigned order and equality, so the width can be ignored.
#define UNSIGNED(expr) [](u64 a, u64 b, bool) { return expr; }
    // The pair tables contain equal operands, such as 1 with 1, which separate the strict
    // comparisons from those that accept equality.
    const Row rows[] = {
        {Opcode::SLessThan32, false, SIGNED(a < b)},
        {Opcode::SLessThan64, true, SIGNED(a < b)},
        {Opcode::ULessThan32, false, UNSIGNED(a < b)},
        {Opcode::ULessThan64, true, UNSIGNED(a < b)},
        {Opcode::IEqual32, false, UNSIGNED(a == b)},
        {Opcode::IEqual64, true, UNSIGNED(a == b)},
        {Opcode::INotEqual32, false, UNSIGNED(a != b)},
        {Opcode::INotEqual64, true, UNSIGNED(a != b)},
        {Opcode::SLessThanEqual32, false, SIGNED(a <= b)},
        {Opcode::SLessThanEqual64, true, SIGNED(a <= b)},
        {Opcode::ULessThanEqual32, false, UNSIGNED(a <= b)},
        {Opcode::ULessThanEqual64, true, UNSIGNED(a <= b)},
        {Opcode::SGreaterThan32, false, SIGNED(a > b)},
        {Opcode::SGreaterThan64, true, SIGNED(a > b)},
        {Opcode::UGreaterThan32, false, UNSIGNED(a > b)},
        {Opcode::UGreaterThan64, true, UNSIGNED(a > b)},
        {Opcode::SGreaterThanEqual32, false, SIGNED(a >= b)},
        {Opcode::SGreaterThanEqual64, true, SIGNED(a >= b)},
        {Opcode::UGreaterThanEqual32, false, UNSIGNED(a >= b)},
        {Opcode::UGreaterThanEqual64, true, UNSIGNED(a >= b)},
    };
#undef SIGNED
#undef UNSIGNED
    for (const Row& row : rows) {
        ExpectOpcode(row.op, row.is_64 ? pairs64 : pairs, [&row](const Args& a) {
            return B(
                row.compare(row.is_64 ? A64(a) : A(a), row.is_64 ? A64(a, 1) : A(a, 1), row.is_64));
        });
    }
}

TEST(IntegerEmitters, LogicalAndSelect) {
    std::vector<Args> bools;
    for (const bool x : {false, true}) {
        for (const bool y : {false, true}) {
            bools.push_back({B(x), B(y)});
        }
    }
    ExpectOpcode(Opcode::LogicalOr, bools, [](const Args& a) { return B(A(a) || A(a, 1)); });
    ExpectOpcode(Opcode::LogicalAnd, bools, [](const Args& a) { return B(A(a) && A(a, 1)); });
    // Inequality acts as exclusive or provided that B stores true as one fixed word.
    ExpectOpcode(Opcode::LogicalXor, bools, [](const Args& a) { return B(A(a) != A(a, 1)); });
    ExpectOpcode(Opcode::LogicalNot, {{B(false)}, {B(true)}},
                 [](const Args& a) { return B(!A(a)); });
    // The chosen argument is returned as it was packed, so the same reference serves every operand
    // type below.
    ExpectOpcode(Opcode::SelectU1, {{B(true), B(true), B(false)}, {B(false), B(true), B(false)}},
                 [](const Args& a) { return a[0][0] ? a[1] : a[2]; });
    ExpectOpcode(Opcode::SelectU32, {{B(true), U(7), U(9)}, {B(false), U(7), U(9)}},
                 [](const Args& a) { return a[0][0] ? a[1] : a[2]; });
    ExpectOpcode(Opcode::SelectF32, {{B(true), F(1.5f), F(-2.0f)}, {B(false), F(1.5f), F(-2.0f)}},
                 [](const Args& a) { return a[0][0] ? a[1] : a[2]; });
    // 1 << 40 has bits only in the high half and 3 only in the low half, so a select that mixed
    // the halves would show.
    ExpectOpcode(Opcode::SelectU64,
                 {{B(true), Q(1ULL << 40), Q(3)}, {B(false), Q(1ULL << 40), Q(3)}},
                 [](const Args& a) { return a[0][0] ? a[1] : a[2]; });
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
