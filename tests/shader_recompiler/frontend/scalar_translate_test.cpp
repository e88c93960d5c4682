// Scalar instructions translated one at a time and run for one lane against the hardware's result.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "translate_fixture.h"

namespace {

using namespace Shader::Gcn;
using KelTest::Gcn::Listing;
using KelTest::Gcn::OneBlock;
using KelTest::Gcn::ThrowingAsserts;
namespace IR = Shader::IR;
using IR::Opcode;

// Decoded instructions for the tests below come from this one listing, which is built on the first
// call and then shared. A test hands an instruction's text to Decode, translates the result into a
// fresh block, and either runs that block in a lane evaluator with preset registers or inspects
// the emitted IR directly. Blocks and evaluators are created anew for each case, so no register
// value or emitted instruction carries over from one case to the next.
const Listing& Cases() {
    static const Listing listing{"scalar_cases"};
    return listing;
}

using Regs = std::initializer_list<std::pair<u32, u32>>;

// The tables fill this by position, so the field order is part of their format: text, inputs,
// incoming SCC, expected registers, expected SCC.
struct ScalarCase {
    const char* text;
    // An initializer_list refers to its elements without owning them. The tables are safe to walk
    // in the scope that declares them, but a copied or returned case must not outlive its table.
    Regs in;
    bool scc_in;
    // Only registers named here are compared. An empty list leaves SCC as the sole result, which
    // is how the compare instructions are written.
    Regs out;
    // Nothing: the instruction leaves SCC as it was.
    std::optional<bool> scc_out;
};

// Runs `text` with the given registers; checks the named registers and SCC afterwards.
void Check(const ScalarCase& c) {
    // The cases of a table share the same EXPECT lines, so the trace is what ties a failure to its
    // instruction.
    SCOPED_TRACE(c.text);
    OneBlock one;
    one.Translate(Cases().Decode(c.text));
    IR::Test::LaneEvaluator lane;
    for (const auto& [reg, value] : c.in) {
        lane.regs.sgpr.at(reg) = value;
    }
    // SCC must be set before the run because it is an input to some instructions: S_ADDC and
    // S_SUBB take it as carry or borrow, S_CSELECT and S_CMOVK as the condition.
    lane.regs.scc = c.scc_in;
    lane.Run(*one.block);
    for (const auto& [reg, value] : c.out) {
        EXPECT_EQ(lane.regs.sgpr.at(reg), value) << "s" << reg;
    }
    // With no expected SCC the incoming value is expected back. A stray write is therefore noticed
    // only when it differs from scc_in: S_MUL_I32 runs with SCC set, so clearing it would fail the
    // case.
    EXPECT_EQ(lane.regs.scc, c.scc_out.value_or(c.scc_in));
}

// The sign bit alone: the most negative signed value, or 2^31 when read as unsigned.
constexpr u32 Min32 = 0x80000000u;
// Reads as -1 in signed operations and as the largest value in unsigned ones.
constexpr u32 Ones = 0xFFFFFFFFu;

// SCC means carry or borrow for the unsigned forms and signed overflow for the I32 add and
// subtract. Ones + 1 under S_ADD_I32 is -1 + 1 = 0: it carries out of bit 31 but does not
// overflow, so SCC is clear. Under S_ADD_U32, Ones + 2 wraps to 1 and SCC is set.
TEST(ScalarTranslate, ArithmeticCarriesAndOverflow) {
    // Where SCC is written but not read, scc_in is the opposite of the expected value, so a
    // missing write fails. The borrow-in counts towards the borrow-out: 7 - 7 - 1 gives Ones with
    // SCC set, and 0 - Ones - 1 gives 0 with SCC still set. S_ABS_I32 of Min32 stays Min32, as
    // +2^31 has no signed 32-bit form. The S_MULK_I32 immediate 0xfffe is sign-extended to -2,
    // hence 3 * -2 = -6.
    const ScalarCase cases[]{
        {"s_add_u32 s0, s1, s2", {{1, Ones}, {2, 2}}, false, {{0, 1}}, true},
        {"s_add_u32 s0, s1, s2", {{1, 5}, {2, 2}}, true, {{0, 7}}, false},
        {"s_add_i32 s0, s1, s2", {{1, 0x7FFFFFFF}, {2, 1}}, false, {{0, Min32}}, true},
        {"s_add_i32 s0, s1, s2", {{1, Ones}, {2, 1}}, true, {{0, 0}}, false},
        {"s_add_i32 s0, s1, s2", {{1, Min32}, {2, Ones}}, false, {{0, 0x7FFFFFFF}}, true},
        {"s_addc_u32 s0, s1, s2", {{1, Ones}, {2, 0}}, true, {{0, 0}}, true},
        {"s_addc_u32 s0, s1, s2", {{1, 1}, {2, 2}}, false, {{0, 3}}, false},
        {"s_addc_u32 s0, s1, s2", {{1, Ones}, {2, Ones}}, true, {{0, Ones}}, true},
        {"s_sub_u32 s0, s1, s2", {{1, 3}, {2, 5}}, false, {{0, 0xFFFFFFFE}}, true},
        {"s_sub_u32 s0, s1, s2", {{1, 5}, {2, 3}}, true, {{0, 2}}, false},
        {"s_sub_i32 s0, s1, s2", {{1, Min32}, {2, 1}}, false, {{0, 0x7FFFFFFF}}, true},
        {"s_sub_i32 s0, s1, s2", {{1, 1}, {2, 2}}, true, {{0, Ones}}, false},
        {"s_subb_u32 s0, s1, s2", {{1, 7}, {2, 7}}, true, {{0, Ones}}, true},
        {"s_subb_u32 s0, s1, s2", {{1, 7}, {2, 6}}, true, {{0, 0}}, false},
        {"s_subb_u32 s0, s1, s2", {{1, 0}, {2, Ones}}, true, {{0, 0}}, true},
        {"s_mul_i32 s0, s1, s2", {{1, Ones}, {2, 3}}, true, {{0, 0xFFFFFFFD}}, std::nullopt},
        {"s_absdiff_i32 s0, s1, s2", {{1, 3}, {2, 10}}, false, {{0, 7}}, true},
        {"s_abs_i32 s0, s1", {{1, Min32}}, false, {{0, Min32}}, true},
        {"s_abs_i32 s0, s1", {{1, 0}}, true, {{0, 0}}, false},
        {"s_addk_i32 s0, 0x1", {{0, 0x7FFFFFFF}}, false, {{0, Min32}}, true},
        {"s_mulk_i32 s0, 0xfffe", {{0, 3}}, true, {{0, static_cast<u32>(-6)}}, std::nullopt},
    };
    for (const ScalarCase& c : cases) {
        Check(c);
    }
}

// SCC of S_MIN and S_MAX tells whether the first operand was chosen; with equal operands the
// hardware chooses the second.
TEST(ScalarTranslate, MinimumAndMaximumChooseTheSecondOperandWhenEqual) {
    // The 7 and 7 rows start with SCC set and expect it clear, which a "less or equal" comparison
    // would get wrong although the chosen value is the same. Ones against 1 separates the
    // signednesses: S_MAX_U32 picks Ones, while S_MAX_I32 sees -1 and picks 1.
    const ScalarCase cases[]{
        {"s_min_u32 s0, s1, s2", {{1, 7}, {2, 7}}, true, {{0, 7}}, false},
        {"s_min_u32 s0, s1, s2", {{1, 3}, {2, 5}}, false, {{0, 3}}, true},
        {"s_min_i32 s0, s1, s2", {{1, Ones}, {2, 1}}, false, {{0, Ones}}, true},
        {"s_min_i32 s0, s1, s2", {{1, 1}, {2, Ones}}, true, {{0, Ones}}, false},
        {"s_max_u32 s0, s1, s2", {{1, 7}, {2, 7}}, true, {{0, 7}}, false},
        {"s_max_u32 s0, s1, s2", {{1, Ones}, {2, 1}}, false, {{0, Ones}}, true},
        {"s_max_i32 s0, s1, s2", {{1, Ones}, {2, 1}}, true, {{0, 1}}, false},
    };
    for (const ScalarCase& c : cases) {
        Check(c);
    }
}

// For the logic, shift, field-extract and bit-count cases SCC tells whether the result is nonzero;
// over 64 bits both halves count, so 1 shifted left by 32 has a zero low half and still sets SCC.
// The mask, reverse, find-bit and bit-set cases expect SCC to be left alone.
TEST(ScalarTranslate, LogicShiftsAndBitFields) {
    // S_BFE takes the offset from the low bits of its second operand and the width from bit 16 up:
    // 0x00080004 is width 8 at offset 4, so 0xABCD1234 gives 0x23. The width is not cut to five
    // bits: 0x28 is 40, which from offset 8 yields 0x00ABCD12, where a width of 8 would yield
    // 0x12. S_BFM does wrap both operands, so 36 and 40 act as 4 and 8 and give 0xF00. Searching
    // zero for a bit returns Ones, not 32 or 64.
    const ScalarCase cases[]{
        {"s_and_b32 s0, s1, s2", {{1, 0xF0}, {2, 0x0F}}, true, {{0, 0}}, false},
        {"s_andn2_b32 s0, s1, s2", {{1, 0xFF}, {2, 0x0F}}, false, {{0, 0xF0}}, true},
        {"s_nand_b32 s0, s1, s2", {{1, Ones}, {2, Ones}}, true, {{0, 0}}, false},
        {"s_or_b32 s0, s1, s2", {{1, 0xF0}, {2, 0x0F}}, false, {{0, 0xFF}}, true},
        {"s_xor_b32 s0, s1, s2", {{1, 0xFF}, {2, 0xFF}}, true, {{0, 0}}, false},
        {"s_not_b32 s0, s1", {{1, Ones}}, true, {{0, 0}}, false},
        // Shift amounts use their low five (six for 64 bits) bits.
        {"s_lshl_b32 s0, s1, s2", {{1, 1}, {2, 33}}, false, {{0, 2}}, true},
        {"s_lshr_b32 s0, s1, s2", {{1, Min32}, {2, 32}}, false, {{0, Min32}}, true},
        {"s_lshr_b32 s0, s1, s2", {{1, 1}, {2, 1}}, true, {{0, 0}}, false},
        {"s_ashr_i32 s0, s1, s2", {{1, Min32}, {2, 31}}, false, {{0, Ones}}, true},
        {"s_lshl_b64 s[0:1], s[2:3], s4", {{2, 1}, {3, 0}, {4, 32}}, false, {{0, 0}, {1, 1}},
         true},
        {"s_lshl_b64 s[0:1], s[2:3], s4", {{2, 1}, {3, 0}, {4, 65}}, false, {{0, 2}, {1, 0}},
         true},
        {"s_lshl_b64 s[0:1], s[2:3], s4", {{2, 0}, {3, 1}, {4, 32}}, true, {{0, 0}, {1, 0}},
         false},
        // The same for amounts that are constants.
        {"s_lshl_b32 s0, s1, 33", {{1, 1}}, false, {{0, 2}}, true},
        {"s_lshl_b64 s[0:1], s[2:3], 0x41", {{2, 1}, {3, 0}}, false, {{0, 2}, {1, 0}}, true},
        {"s_ashr_i64 s[0:1], s[2:3], s4", {{2, 0}, {3, Min32}, {4, 63}}, false,
         {{0, Ones}, {1, Ones}}, true},
        {"s_bfm_b32 s0, s1, s2", {{1, 4}, {2, 8}}, true, {{0, 0xF00}}, std::nullopt},
        {"s_bfm_b32 s0, s1, s2", {{1, 36}, {2, 40}}, false, {{0, 0xF00}}, std::nullopt},
        // Eight bits from bit 4.
        {"s_bfe_u32 s0, s1, s2", {{1, 0xABCD1234}, {2, 0x00080004}}, false, {{0, 0x23}}, true},
        {"s_bfe_i32 s0, s1, s2", {{1, 0x00000800}, {2, 0x00080004}}, false, {{0, 0xFFFFFF80}},
         true},
        {"s_bfe_u32 s0, s1, s2", {{1, 0xABCD1234}, {2, 0x00000004}}, true, {{0, 0}}, false},
        // A field running past bit 31 takes the bits up to bit 31.
        {"s_bfe_u32 s0, s1, s2", {{1, 0xABCD1234}, {2, 0x00280008}}, false, {{0, 0x00ABCD12}},
         true},
        {"s_bfe_u32 s0, s1, 0x280008", {{1, 0xABCD1234}}, false, {{0, 0x00ABCD12}}, true},
        {"s_bfe_i32 s0, s1, s2", {{1, 0xABCD1234}, {2, 0x007F0008}}, false, {{0, 0xFFABCD12}},
         true},
        {"s_brev_b32 s0, s1", {{1, 1}}, true, {{0, Min32}}, std::nullopt},
        {"s_bcnt1_i32_b32 s0, s1", {{1, 0xF0F0}}, false, {{0, 8}}, true},
        {"s_bcnt1_i32_b64 s0, s[2:3]", {{2, Ones}, {3, Ones}}, false, {{0, 64}}, true},
        {"s_bcnt1_i32_b64 s0, s[2:3]", {{2, 0}, {3, 0}}, true, {{0, 0}}, false},
        {"s_ff1_i32_b32 s0, s1", {{1, 0x100}}, true, {{0, 8}}, std::nullopt},
        {"s_ff1_i32_b32 s0, s1", {{1, 0}}, true, {{0, Ones}}, std::nullopt},
        {"s_ff1_i32_b64 s0, s[2:3]", {{2, 0}, {3, 1}}, false, {{0, 32}}, std::nullopt},
        {"s_flbit_i32_b32 s0, s1", {{1, 0}}, false, {{0, Ones}}, std::nullopt},
        {"s_flbit_i32_b32 s0, s1", {{1, 1}}, false, {{0, 31}}, std::nullopt},
        {"s_flbit_i32_b64 s0, s[2:3]", {{2, 0}, {3, 0}}, false, {{0, Ones}}, std::nullopt},
        {"s_flbit_i32_b64 s0, s[2:3]", {{2, 1}, {3, 0}}, false, {{0, 63}}, std::nullopt},
        {"s_flbit_i32_b64 s0, s[2:3]", {{2, 0}, {3, Min32}}, false, {{0, 0}}, std::nullopt},
        // The bit-set instructions change one bit of their destination and nothing else.
        {"s_bitset1_b32 s0, s1", {{0, 0x10}, {1, 33}}, true, {{0, 0x12}}, std::nullopt},
        {"s_bitset0_b32 s0, s1", {{0, Ones}, {1, 31}}, false, {{0, 0x7FFFFFFF}}, std::nullopt},
        {"s_bitset0_b64 s[0:1], s2", {{0, Ones}, {1, Ones}, {2, 127}}, false,
         {{0, Ones}, {1, 0x7FFFFFFF}}, std::nullopt},
        {"s_bitset1_b64 s[0:1], s2", {{0, 0}, {1, 0}, {2, 32}}, true, {{0, 0}, {1, 1}},
         std::nullopt},
    };
    for (const ScalarCase& c : cases) {
        Check(c);
    }
}

// The same registers go through signed and unsigned compares to tell them apart: Ones < 0 holds
// for S_CMP_LT_I32 and fails for S_CMP_LT_U32. A conditional move with SCC clear must keep the old
// destination, so s0 stays 77. Bit indices wrap as shift amounts do: S_BITCMP0_B32 with 32 tests
// bit 0 of 0xFFFFFFFE, which is clear, and SCC becomes set.
TEST(ScalarTranslate, MovesSelectsAndCompares) {
    const ScalarCase cases[]{
        {"s_mov_b32 s0, s1", {{1, 0xCAFE}}, true, {{0, 0xCAFE}}, std::nullopt},
        {"s_mov_b32 s0, -1", {}, false, {{0, Ones}}, std::nullopt},
        {"s_mov_b32 s0, 0x12345678", {}, false, {{0, 0x12345678}}, std::nullopt},
        {"s_mov_b64 s[0:1], s[2:3]", {{2, 1}, {3, 2}}, false, {{0, 1}, {1, 2}}, std::nullopt},
        // Inline integers sign-extend to 64 bits; a literal zero-extends.
        {"s_mov_b64 s[0:1], -1", {}, false, {{0, Ones}, {1, Ones}}, std::nullopt},
        {"s_mov_b64 s[0:1], 0x80000000", {}, false, {{0, Min32}, {1, 0}}, std::nullopt},
        {"s_cselect_b32 s0, s1, s2", {{1, 1}, {2, 2}}, true, {{0, 1}}, std::nullopt},
        {"s_cselect_b32 s0, s1, s2", {{1, 1}, {2, 2}}, false, {{0, 2}}, std::nullopt},
        {"s_cselect_b64 s[0:1], s[2:3], s[4:5]", {{2, 1}, {3, 2}, {4, 3}, {5, 4}}, false,
         {{0, 3}, {1, 4}}, std::nullopt},
        {"s_movk_i32 s0, 0x8000", {}, false, {{0, 0xFFFF8000}}, std::nullopt},
        {"s_cmovk_i32 s0, 0x1234", {{0, 77}}, false, {{0, 77}}, std::nullopt},
        {"s_cmovk_i32 s0, 0x1234", {{0, 77}}, true, {{0, 0x1234}}, std::nullopt},
        // The immediate is sign-extended for the unsigned compares too.
        {"s_cmpk_eq_u32 s0, 0x8000", {{0, 0xFFFF8000}}, false, {}, true},
        {"s_cmpk_eq_u32 s0, 0x8000", {{0, 0x8000}}, true, {}, false},
        {"s_cmpk_lt_i32 s0, 0x1", {{0, static_cast<u32>(-5)}}, false, {}, true},
        {"s_cmpk_gt_u32 s0, 0x1", {{0, Ones}}, false, {}, true},
        {"s_cmp_lt_i32 s1, s2", {{1, Ones}, {2, 0}}, false, {}, true},
        {"s_cmp_lt_u32 s1, s2", {{1, Ones}, {2, 0}}, true, {}, false},
        {"s_cmp_eq_u32 s1, s2", {{1, 4}, {2, 4}}, false, {}, true},
        {"s_cmp_ge_i32 s1, s2", {{1, 4}, {2, 4}}, false, {}, true},
        {"s_bitcmp0_b32 s1, s2", {{1, 0xFFFFFFFE}, {2, 32}}, false, {}, true},
        {"s_bitcmp1_b32 s1, s2", {{1, 0x80000000}, {2, 31}}, false, {}, true},
        // S1 of 64 tests bit 0.
        {"s_bitcmp1_b64 s[2:3], s4", {{2, 1}, {3, 0}, {4, 64}}, false, {}, true},
        {"s_bitcmp1_b64 s[2:3], s4", {{2, 0}, {3, 2}, {4, 33}}, false, {}, true},
        {"s_wqm_b64 s[0:1], s[2:3]", {{0, 9}, {2, 1}}, true, {{0, 9}}, std::nullopt},
    };
    for (const ScalarCase& c : cases) {
        Check(c);
    }
}

// 64-bit mask logic runs per lane: SCC is the lane's own bit of the result.
TEST(ScalarTranslate, LaneMaskLogicGivesTheLanesBit) {
    // A lane below 32 keeps its mask bit in the low register of each pair, so the cases need to
    // set only s2 and s4. For lane 5 the bit is 0x20.
    constexpr u32 lane = 5;
    constexpr u32 bit = 1u << lane;
    struct MaskCase {
        const char* text;
        u32 src0_lo;
        u32 src1_lo;
        // Expected both in SCC and in the lane's bit of s0.
        bool lane_bit;
    };
    // NAND of 0x20 with 0x20 leaves the other mask bits set and only bit 5 clear, yet SCC is
    // expected clear. That rules out computing SCC as "the whole mask is nonzero".
    const MaskCase cases[]{
        {"s_and_b64 s[0:1], s[2:3], s[4:5]", bit, bit, true},
        {"s_and_b64 s[0:1], s[2:3], s[4:5]", bit, 0, false},
        {"s_andn2_b64 s[0:1], s[2:3], s[4:5]", bit, 0, true},
        {"s_andn2_b64 s[0:1], s[2:3], s[4:5]", bit, bit, false},
        {"s_nand_b64 s[0:1], s[2:3], s[4:5]", bit, bit, false},
        {"s_or_b64 s[0:1], s[2:3], s[4:5]", 0, bit, true},
        {"s_orn2_b64 s[0:1], s[2:3], s[4:5]", 0, 0, true},
        {"s_nor_b64 s[0:1], s[2:3], s[4:5]", 0, 0, true},
        {"s_xor_b64 s[0:1], s[2:3], s[4:5]", bit, bit, false},
        {"s_xnor_b64 s[0:1], s[2:3], s[4:5]", bit, bit, true},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.text);
        OneBlock one;
        one.Translate(Cases().Decode(c.text));
        IR::Test::LaneEvaluator eval;
        eval.regs.lane = lane;
        eval.regs.sgpr[2] = c.src0_lo;
        eval.regs.sgpr[4] = c.src1_lo;
        // Starting from the opposite value makes a translation that never writes SCC fail.
        eval.regs.scc = !c.lane_bit;
        eval.Run(*one.block);
        EXPECT_EQ(eval.regs.scc, c.lane_bit);
        // Only this lane's bit is compared; the rest of s0 is left unchecked, since one lane is
        // evaluated.
        EXPECT_EQ((eval.regs.sgpr[0] & bit) != 0, c.lane_bit);
    }
    {
        OneBlock one;
        one.Translate(Cases().Decode("s_not_b64 s[0:1], s[2:3]"));
        IR::Test::LaneEvaluator eval;
        eval.regs.lane = lane;
        // Only the low source is set here. The expectation on s1 below also relies on s3 starting
        // at zero in a new evaluator.
        eval.regs.sgpr[2] = 0;
        eval.Run(*one.block);
        EXPECT_TRUE(eval.regs.scc);
        // The high half must be inverted as well, even though lane 5 has its bit in the low half.
        EXPECT_EQ(eval.regs.sgpr[1], Ones);
    }
}

// Instructions of one block read the SGPRs the block wrote before them, whichever way they
// were written, and the incoming value before the block writes them.
TEST(ScalarTranslate, ReadsInABlockSeeItsEarlierWrites) {
    // Unlike ScalarCase this holds several instructions, and SCC is neither preset nor checked.
    struct SequenceCase {
        std::vector<const char*> texts;
        Regs in;
        Regs out;
    };
    // Stale reads give different sums here. In the first case 5 + 3 = 8 and then 8 + 3 = 11;
    // reading the old s0 twice would give 8. In the second, s2 must capture 5 before s0 becomes 3,
    // so s3 is 8. The fourth mixes widths: a 32-bit write of s0 has to show in the 64-bit read of
    // s[0:1]. In the last, 0xF + 0xFFFFFFFF wraps to 0xE.
    const SequenceCase cases[]{
        {{"s_add_u32 s0, s0, s1", "s_add_u32 s0, s0, s1"}, {{0, 5}, {1, 3}}, {{0, 11}}},
        {{"s_mov_b32 s2, s0", "s_mov_b32 s0, s1", "s_add_u32 s3, s0, s2"},
         {{0, 5}, {1, 3}},
         {{0, 3}, {3, 8}}},
        {{"s_mov_b64 s[0:1], s[2:3]", "s_add_u32 s4, s1, s0"},
         {{0, 1}, {1, 1}, {2, 20}, {3, 30}},
         {{4, 50}}},
        {{"s_mov_b32 s0, s1", "s_mov_b64 s[2:3], s[0:1]"}, {{0, 4}, {1, 6}}, {{2, 6}, {3, 6}}},
        {{"s_not_b64 s[0:1], s[2:3]", "s_add_u32 s4, s1, s0"},
         {{2, 0}, {3, 0xFFFFFFF0u}},
         {{0, 0xFFFFFFFFu}, {1, 0xFu}, {4, 0xEu}}},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.texts.front());
        OneBlock one;
        for (const char* text : c.texts) {
            // The whole sequence goes into one block, in order; a block per instruction would not
            // exercise reads of earlier writes.
            one.Translate(Cases().Decode(text));
        }
        IR::Test::LaneEvaluator lane;
        for (const auto& [reg, value] : c.in) {
            lane.regs.sgpr.at(reg) = value;
        }
        lane.Run(*one.block);
        for (const auto& [reg, value] : c.out) {
            EXPECT_EQ(lane.regs.sgpr.at(reg), value) << "s" << reg;
        }
    }
}

// Each part runs a single lane, so EXEC is a bool in the evaluator while the saved copy in s[0:1]
// is a mask holding that lane's bit.
TEST(ScalarTranslate, SaveExecReadsItsSourceBeforeSavingExec) {
    constexpr u32 lane = 3;
    constexpr u32 bit = 1u << lane;
    // EXEC = s[0:1] AND EXEC, with s[0:1] both source and destination: the lane's bit of the
    // source decides, and the old EXEC lands in s[0:1] afterwards.
    for (const bool source_bit : {false, true}) {
        OneBlock one;
        one.Translate(Cases().Decode("s_and_saveexec_b64 s[0:1], s[0:1]"));
        IR::Test::LaneEvaluator eval;
        eval.regs.lane = lane;
        eval.regs.exec = true;
        // The clear case is the one that detects a wrong order. If EXEC were saved first, s0 would
        // already hold the lane's bit when read as the source, and EXEC would stay true instead of
        // becoming false.
        eval.regs.sgpr[0] = source_bit ? bit : 0;
        eval.Run(*one.block);
        EXPECT_EQ(eval.regs.exec, source_bit);
        EXPECT_EQ(eval.regs.scc, source_bit);
        // The old EXEC was true in both rounds, so the saved mask is the lane's bit whatever the
        // source held, with no other bits set.
        EXPECT_EQ(eval.regs.sgpr[0], bit);
    }
    // EXEC = s[2:3] OR EXEC, as compilers open an else side: the lane's bit of the source
    // turns an inactive lane on.
    for (const bool source_bit : {false, true}) {
        OneBlock one;
        one.Translate(Cases().Decode("s_or_saveexec_b64 s[0:1], s[2:3]"));
        IR::Test::LaneEvaluator eval;
        eval.regs.lane = lane;
        eval.regs.exec = false;
        eval.regs.sgpr[2] = source_bit ? bit : 0;
        // Junk in the destination proves that the save happens: the old EXEC is false, so s0 must
        // be overwritten with 0, not left alone.
        eval.regs.sgpr[0] = 0xFFFF;
        eval.Run(*one.block);
        EXPECT_EQ(eval.regs.exec, source_bit);
        EXPECT_EQ(eval.regs.scc, source_bit);
        EXPECT_EQ(eval.regs.sgpr[0], 0u);
    }
    // EXEC = s[2:3] OR NOT EXEC: an inactive lane becomes active.
    OneBlock one;
    // The source pair is not preset, because NOT EXEC of an inactive lane is already true and
    // decides the OR by itself.
    one.Translate(Cases().Decode("s_orn2_saveexec_b64 s[0:1], s[2:3]"));
    IR::Test::LaneEvaluator eval;
    eval.regs.lane = lane;
    eval.regs.exec = false;
    eval.Run(*one.block);
    EXPECT_TRUE(eval.regs.exec);
    EXPECT_TRUE(eval.regs.scc);
    EXPECT_EQ(eval.regs.sgpr[0], 0u);
}

TEST(ScalarTranslate, MaskMovedIntoExecSetsTheLanesBit) {
    for (const bool lane_bit : {false, true}) {
        OneBlock one;
        one.Translate(Cases().Decode("s_mov_b64 exec, s[2:3]"));
        IR::Test::LaneEvaluator eval;
        // Lane 33 has its bit in the high register of the pair: bit 33 - 32 = 1 of s3, hence the
        // value 2 below. A translation that looked only at s2 would fail.
        eval.regs.lane = 33;
        // EXEC begins as the opposite of the expected result, so leaving it untouched fails in
        // both rounds.
        eval.regs.exec = !lane_bit;
        eval.regs.sgpr[3] = lane_bit ? 2u : 0u;
        eval.Run(*one.block);
        EXPECT_EQ(eval.regs.exec, lane_bit);
    }
}

// The dword index of a load whose offset is an immediate: offset + i.
u32 ImmediateIndex(const IR::Inst* load) {
    // This reads the operands without running the block, so it depends on the index being emitted
    // as an unfolded IAdd32 of two immediates. A load with a register offset does not fit and has
    // its index evaluated instead.
    const IR::Inst* add = load->Arg(1).Inst();
    EXPECT_EQ(add->GetOpcode(), Opcode::IAdd32);
    return add->Arg(0).U32() + add->Arg(1).U32();
}

// The loads address dwords: an immediate counts dwords, an SGPR offset counts bytes.
TEST(ScalarTranslate, ScalarLoadsReadTheAddressedDwords) {
    {
        OneBlock one;
        one.Translate(Cases().Decode("s_load_dwordx4 s[8:11], s[2:3], 0x4"));
        std::vector<u32> offsets;
        for (const IR::Inst* inst : one.Insts()) {
            // A four-dword load becomes one ReadConst per dword. Collecting the indices in
            // emission order checks both their number and their sequence, 4 to 7.
            if (inst->GetOpcode() == Opcode::ReadConst) {
                const IR::Inst* base = inst->Arg(0).Inst();
                // ASSERT leaves the test here, before the lines below follow operands that another
                // opcode might not have.
                ASSERT_EQ(base->GetOpcode(), Opcode::CompositeConstructU32x2);
                // The low half of the address comes from s2 and the high half from s3; swapped
                // halves would still give correct offsets, so the registers are checked by name.
                EXPECT_EQ(base->Arg(0).Inst()->Arg(0).ScalarReg(), IR::ScalarReg::S2);
                EXPECT_EQ(base->Arg(1).Inst()->Arg(0).ScalarReg(), IR::ScalarReg::S3);
                offsets.push_back(ImmediateIndex(inst));
            }
        }
        EXPECT_EQ(offsets, (std::vector<u32>{4, 5, 6, 7}));
    }
    {
        OneBlock one;
        one.Translate(Cases().Decode("s_load_dword s0, s[2:3], 0x100"));
        const IR::Inst* load = one.Find(Opcode::ReadConst);
        ASSERT_NE(load, nullptr);
        IR::Test::LaneEvaluator eval;
        eval.Run(*one.block, load);
        // The large immediate counts dwords too, so the index stays 0x100 and is not divided by 4.
        EXPECT_EQ(eval.Evaluate(load->Arg(1)).AsU32(), 0x100u);
    }
    {
        OneBlock one;
        one.Translate(Cases().Decode("s_buffer_load_dword s0, s[4:7], s1"), 0x40);
        const IR::Inst* load = one.Find(Opcode::ReadConstBuffer);
        ASSERT_NE(load, nullptr);
        IR::Test::LaneEvaluator eval;
        // An offset in a register is in bytes: 12 / 4 gives dword index 3.
        eval.regs.sgpr[1] = 12;
        eval.Run(*one.block, load);
        EXPECT_EQ(eval.Evaluate(load->Arg(1)).AsU32(), 3u);
        const IR::Inst* descriptor = load->Arg(0).Inst();
        ASSERT_EQ(descriptor->GetOpcode(), Opcode::CompositeConstructU32x4);
        // The descriptor is gathered from the four registers s4 to s7; looking at the last
        // component confirms that the group reaches its end.
        EXPECT_EQ(descriptor->Arg(3).Inst()->Arg(0).ScalarReg(), IR::ScalarReg::S7);
        IR::BufferInstInfo flags{};
        flags.raw = load->Flags<u32>();
        // The instruction was translated at 0x40, so a program counter that survived in the flags
        // would show up here as nonzero. Code that reads these flags back cannot rely on pc.
        EXPECT_EQ(flags.pc, 0u) << "only the low 32 bits of the flags are kept";
    }
    {
        OneBlock one;
        one.Translate(Cases().Decode("s_buffer_load_dwordx2 s[0:1], s[4:7], 0x3"));
        std::vector<u32> offsets;
        for (const IR::Inst* inst : one.Insts()) {
            if (inst->GetOpcode() == Opcode::ReadConstBuffer) {
                offsets.push_back(ImmediateIndex(inst));
            }
        }
        EXPECT_EQ(offsets, (std::vector<u32>{3, 4}));
    }
}

TEST(ScalarTranslate, ProgramCounterAndMemoryTime) {
    OneBlock one;
    const GcnInst getpc = Cases().Decode("s_getpc_b64 s[0:1]");
    one.Translate(getpc, 0x100);
    const IR::Inst* pc_lo = one.Find(Opcode::GetPcLo);
    ASSERT_NE(pc_lo, nullptr);
    // The value is the address of the following instruction: 0x100 plus the 4 bytes of S_GETPC_B64
    // itself.
    EXPECT_EQ(pc_lo->Arg(0).U32(), 0x104u);
    const auto insts = one.Insts();
    // The exact count guards the indexing below and fixes the layout: the GetPcLo, then the write
    // of s0, then the write of s1. The high half is an immediate zero, not a second
    // program-counter instruction.
    ASSERT_EQ(insts.size(), 3u);
    EXPECT_EQ(insts[1]->Arg(0).ScalarReg(), IR::ScalarReg::S0);
    EXPECT_EQ(insts[1]->Arg(1).Inst(), pc_lo);
    EXPECT_EQ(insts[2]->Arg(0).ScalarReg(), IR::ScalarReg::S1);
    EXPECT_EQ(insts[2]->Arg(1).U32(), 0u);

    // A separate block keeps the register writes of S_GETPC_B64 out of the count below.
    OneBlock memtime;
    memtime.Translate(Cases().Decode("s_memtime s[0:1]"));
    const IR::Inst* clock = memtime.Find(Opcode::Memtime);
    ASSERT_NE(clock, nullptr);
    // Both halves of the clock reach the register pair.
    u32 writes = 0;
    for (const IR::Inst* inst : memtime.Insts()) {
        writes += inst->GetOpcode() == Opcode::SetScalarRegister ? 1 : 0;
    }
    EXPECT_EQ(writes, 2u);
}

TEST(ScalarTranslate, MessagesAndBarriers) {
    struct MessageCase {
        const char* text;
        // An empty list means that the instruction is accepted and emits nothing, which differs
        // from the forms that make the translation fail.
        std::vector<Opcode> emitted;
    };
    const MessageCase cases[]{
        {"s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)", {Opcode::EmitVertex}},
        {"s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 1)", {Opcode::EmitPrimitive}},
        {"s_sendmsg sendmsg(2, 0, 0)", {}},
        {"s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)", {}},
        {"s_barrier", {Opcode::Barrier}},
        {"s_nop 0", {}},
        {"s_waitcnt vmcnt(0)", {}},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The geometry stage is given explicitly here because the table includes the messages that
        // emit vertices and cut primitives.
        OneBlock one{Shader::HwStage::Geometry, Shader::SwStage::Geometry};
        one.Translate(Cases().Decode(c.text));
        std::vector<Opcode> emitted;
        for (const IR::Inst* inst : one.Insts()) {
            emitted.push_back(inst->GetOpcode());
        }
        // Comparing the full list catches an extra instruction as well as a missing one.
        EXPECT_EQ(emitted, c.emitted);
    }

    // Capturing has to start before Translate, which is what prints the message. GetCapturedStderr
    // then ends the capture and hands back the text.
    testing::internal::CaptureStderr();
    OneBlock one;
    one.Translate(Cases().Decode("s_setprio 2"));
    EXPECT_TRUE(one.Insts().empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("S_SETPRIO instruction!"),
              std::string::npos);
}

// Instructions the scalar translation cannot express: unknown ALU opcodes are reported and mark
// the translation failed; flow-control and message forms it does not know stop it at once.
TEST(ScalarTranslate, UnhandledInstructionsFailTheTranslation) {
    {
        testing::internal::CaptureStderr();
        OneBlock one;
        // The 32-bit form is unknown to the translator although S_ORN2_B64 is translated in the
        // mask tests above. It is reported through the flag and the log without an exception, and
        // nothing is emitted.
        one.Translate(Cases().Decode("s_orn2_b32 s0, s1, s2"));
        EXPECT_TRUE(one.info.translation_failed);
        EXPECT_TRUE(one.Insts().empty());
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "Unknown opcode S_ORN2_B32 (22, category = ScalarALU)"),
                  std::string::npos);
    }
    // Declared after the first case and alive until the end of the test, so that in the loop below
    // a failed assertion arrives as a std::runtime_error that EXPECT_THROW can catch.
    const ThrowingAsserts throwing;
    // These are close neighbours of forms that do work: EMIT and CUT are handled separately but
    // not EMIT_CUT, and EXEC can be written as a 64-bit pair but not through exec_lo alone.
    for (const char* text : {"s_sleep 1", "s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT_CUT, 0)",
                             "s_sendmsg sendmsg(MSG_SYSMSG, SYSMSG_OP_ECC_ERR_INTERRUPT)",
                             "s_mov_b32 exec_lo, s1"}) {
        SCOPED_TRACE(text);
        OneBlock one;
        EXPECT_THROW(one.Translate(Cases().Decode(text)), std::runtime_error);
    }
}

} // namespace
