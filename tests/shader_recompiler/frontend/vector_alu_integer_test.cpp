// Integer and bit instructions of the vector ALU against a C++ model of the hardware, on every
// combination of edge values: carries and borrows, shifts and fields at and past the word size,
// signed and unsigned extremes, 64-bit results.
#include <algorithm>
#include <bit>
#include <optional>

#include "vector_alu_fixture.h"

namespace KelTest::VectorAlu {
namespace {

// What a model expects of an instruction: the destination bits and, for instructions that write
// one, the carry. Models return it as a braced list, so a row that gives only a value leaves the
// carry empty.
struct Result {
    // Compared in full for wide rows only; other rows look at its low 32 bits.
    u64 value;
    // Empty means the mask is not checked at all, which differs from false: false requires the
    // written mask to be clear.
    std::optional<bool> carry{};
};

// One instruction with its model. The text is also the key for the decoder, so the operands named
// there and the sources the model reads have to agree.
struct Row {
    const char* text;
    // A plain function pointer, so the lambdas in the table cannot capture. A constant operand
    // such as the 40 in a field extract is therefore written out again inside the model.
    Result (*model)(const Sources&);
    bool wide{}; // a 64-bit result in v[0:1]
};

// Shared by 32-bit and 64-bit sources. Models of 32-bit operands cut these with Lo, so
// 0x00000001'00000000 acts as 0 there and shows whether high bits leak into a result. The small
// values surround the shift limits: 31, 32 and 33 for words, 63 and 64 for doublewords.
constexpr u64 kEdges[] = {
    0,
    1,
    2,
    7,
    31,
    32,
    33,
    40,
    63,
    64,
    0x7FFFFFFF,
    0x80000000,
    0xFFFFFFFE,
    0xFFFFFFFF,
    0x00FFFFFF,
    0x00800000,
    0x12345678,
    0xFFFFFFFF'FFFFFFFF,
    0x80000000'00000000,
    0x00000001'00000000,
    0x9ABCDEF0'12345678,
};

// Drops the high half, so an edge wider than 32 bits becomes what a single register holds.
u32 Lo(u64 v) {
    return static_cast<u32>(v);
}
// Reads the low word as two's complement: 0xFFFFFFFF becomes -1 and 0x80000000 the smallest value.
s32 S(u64 v) {
    return static_cast<s32>(Lo(v));
}
// Moves bit 23 up to bit 31 and lets the arithmetic shift copy it back down. 0x00800000 becomes
// 0xFF800000, while 0x12345678 loses its top byte and gives 0x00345678.
u32 Sext24(u64 v) {
    return static_cast<u32>(static_cast<s32>(Lo(v) << 8) >> 8);
}
// Model of the bit field extracts, signed and unsigned, including fields that reach past the top
// of the word.
u32 Field(u32 base, u32 offset, u32 width, bool is_signed) {
    // An offset of 40 acts as 8, and a width of 32 acts as 0.
    offset &= 31;
    width &= 31;
    // An empty field is 0 in both forms. Leaving here also keeps the shift by width - 1 below from
    // running with a wrapped count.
    if (width == 0) {
        return 0;
    }
    // The signed form shifts in copies of bit 31, so a field that runs past the top is filled with
    // the sign rather than with zeros.
    const u32 shifted =
        is_signed ? static_cast<u32>(static_cast<s32>(base) >> offset) : base >> offset;
    const u32 value = width == 32 ? shifted : shifted & ((1u << width) - 1);
    if (!is_signed) {
        return value;
    }
    // Flipping the field's top bit and subtracting it again extends the sign. With base
    // 0x80000000, offset 24 and width 16, the masked value 0xFF80 turns into 0x7F80 and then into
    // 0xFFFFFF80.
    const u32 sign = 1u << (width - 1);
    return (value ^ sign) - sign;
}
// The smaller of a and b, raised to c where c lies between them and capped at the larger one. For
// 7, 1, 2 that is max(1, min(7, 2)) = 2. The type decides the order, so signed rows must pass S
// values.
template <typename T>
T Median(T a, T b, T c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}
// Number of leading zeros, with all ones for 0, where countl_zero alone would give 32.
u32 Msb(u32 v) {
    return v == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countl_zero(v));
}

// In the models a, b and c are the first, second and third source by position, and a constant
// operand still takes up its place: in the sum of absolute differences with a leading 0, v4 is
// still b. The carry is the incoming mask bit, from vcc or s[12:13].
const Row kRows[] = {
    {"v_add_i32_e32 v0, vcc, v2, v4",
     [](const Sources& s) -> Result {
         // The carry is bit 32 of the sum taken in 64 bits: 0xFFFFFFFF + 1 gives value 0 with
         // carry set.
         return {Lo(Lo(s.a) + u64{Lo(s.b)}), (u64{Lo(s.a)} + Lo(s.b)) >> 32 != 0};
     }},
    {"v_add_i32_e64 v0, s[10:11], v2, v4",
     [](const Sources& s) -> Result {
         return {Lo(Lo(s.a) + u64{Lo(s.b)}), (u64{Lo(s.a)} + Lo(s.b)) >> 32 != 0};
     }},
    {"v_sub_i32_e32 v0, vcc, v2, v4",
     [](const Sources& s) -> Result {
         // For subtraction the carry is a borrow, set when the second source is larger: 0 - 1
         // gives 0xFFFFFFFF with borrow.
         return {Lo(Lo(s.a) - Lo(s.b)), Lo(s.b) > Lo(s.a)};
     }},
    {"v_subrev_i32_e64 v0, s[10:11], v2, v4",
     [](const Sources& s) -> Result {
         // The reversed form subtracts the first source from the second, so the borrow test swaps
         // as well.
         return {Lo(Lo(s.b) - Lo(s.a)), Lo(s.a) > Lo(s.b)};
     }},
    {"v_addc_u32_e32 v0, vcc, v2, v4, vcc",
     [](const Sources& s) -> Result {
         // The carry in can itself cause the carry out: 0xFFFFFFFF + 0 + 1 gives 0 with carry.
         const u64 sum = u64{Lo(s.a)} + Lo(s.b) + (s.carry ? 1 : 0);
         return {Lo(sum), (sum >> 32) != 0};
     }},
    {"v_addc_u32_e64 v0, s[10:11], v2, v4, s[12:13]",
     [](const Sources& s) -> Result {
         const u64 sum = u64{Lo(s.a)} + Lo(s.b) + (s.carry ? 1 : 0);
         return {Lo(sum), (sum >> 32) != 0};
     }},
    {"v_subb_u32_e64 v0, s[10:11], v2, v4, s[12:13]",
     [](const Sources& s) -> Result {
         // The borrow in is added in 64 bits because it may overflow a word. With b at 0xFFFFFFFF
         // and a borrow in, 0x100000000 is taken away, which exceeds any 32-bit a and so borrows;
         // a 32-bit sum would wrap to 0 and lose that.
         const u64 taken = u64{Lo(s.b)} + (s.carry ? 1 : 0);
         return {Lo(Lo(s.a) - taken), taken > Lo(s.a)};
     }},
    {"v_subbrev_u32_e32 v0, vcc, v2, v4, vcc",
     [](const Sources& s) -> Result {
         const u64 taken = u64{Lo(s.a)} + (s.carry ? 1 : 0);
         return {Lo(Lo(s.b) - taken), taken > Lo(s.b)};
     }},
    {"v_mul_lo_u32 v0, v2, v4", [](const Sources& s) -> Result { return {Lo(s.a) * Lo(s.b)}; }},
    {"v_mul_lo_i32 v0, v2, v4", [](const Sources& s) -> Result { return {Lo(s.a) * Lo(s.b)}; }},
    {"v_mul_hi_u32 v0, v2, v4",
     [](const Sources& s) -> Result { return {Lo((u64{Lo(s.a)} * Lo(s.b)) >> 32)}; }},
    {"v_mul_hi_i32 v0, v2, v4",
     [](const Sources& s) -> Result { return {Lo(static_cast<u64>(s64{S(s.a)} * S(s.b)) >> 32)}; }},
    {"v_mul_i32_i24_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {Sext24(s.a) * Sext24(s.b)}; }},
    {"v_mul_u32_u24_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {(Lo(s.a) & 0xFFFFFF) * (Lo(s.b) & 0xFFFFFF)}; }},
    {"v_mad_i32_i24 v0, v2, v4, v6",
     [](const Sources& s) -> Result { return {Sext24(s.a) * Sext24(s.b) + Lo(s.c)}; }},
    {"v_mad_u32_u24 v0, v2, v4, v6",
     [](const Sources& s) -> Result {
         // The product of two 24-bit values can need 48 bits; unsigned arithmetic keeps the low
         // 32, so 0xFFFFFF squared contributes 0xFE000001.
         return {(Lo(s.a) & 0xFFFFFF) * (Lo(s.b) & 0xFFFFFF) + Lo(s.c)};
     }},
    // The carry of the 64-bit multiply-add goes to the mask the instruction names.
    {"v_mad_u64_u32 v[0:1], s[10:11], v2, v4, v[6:7]",
     [](const Sources& s) -> Result {
         // Two 32-bit factors cannot overflow 64 bits, so only adding c can wrap. It did exactly
         // when the sum is below the product: 1 * 1 plus all ones gives 0, and 0 < 1 sets the
         // carry.
         const u64 product = u64{Lo(s.a)} * Lo(s.b);
         return {product + s.c, product + s.c < product};
     },
     true},
    {"v_mad_u64_u32 v[0:1], vcc, v2, v4, v[6:7]",
     [](const Sources& s) -> Result {
         const u64 product = u64{Lo(s.a)} * Lo(s.b);
         return {product + s.c, product + s.c < product};
     },
     true},
    {"v_sad_u32 v0, v2, v4, v6",
     [](const Sources& s) -> Result {
         // Larger minus smaller cannot go below zero, so the difference is right for unsigned
         // sources; adding c may still wrap.
         return {std::max(Lo(s.a), Lo(s.b)) - std::min(Lo(s.a), Lo(s.b)) + Lo(s.c)};
     }},
    {"v_sad_u32 v0, 0, v4, v6", [](const Sources& s) -> Result { return {Lo(s.b) + Lo(s.c)}; }},
    {"v_min_i32_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {static_cast<u32>(std::min(S(s.a), S(s.b)))}; }},
    {"v_max_i32_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {static_cast<u32>(std::max(S(s.a), S(s.b)))}; }},
    {"v_min_u32_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {std::min(Lo(s.a), Lo(s.b))}; }},
    {"v_max_u32_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {std::max(Lo(s.a), Lo(s.b))}; }},
    {"v_min3_i32 v0, v2, v4, v6",
     [](const Sources& s) -> Result {
         return {static_cast<u32>(std::min({S(s.a), S(s.b), S(s.c)}))};
     }},
    {"v_min3_u32 v0, v2, v4, v6",
     [](const Sources& s) -> Result {
         return {std::min({Lo(s.a), Lo(s.b), Lo(s.c)})};
     }},
    {"v_max3_i32 v0, v2, v4, v6",
     [](const Sources& s) -> Result {
         return {static_cast<u32>(std::max({S(s.a), S(s.b), S(s.c)}))};
     }},
    {"v_max3_u32 v0, v2, v4, v6",
     [](const Sources& s) -> Result {
         return {std::max({Lo(s.a), Lo(s.b), Lo(s.c)})};
     }},
    {"v_med3_i32 v0, v2, v4, v6",
     [](const Sources& s) -> Result { return {static_cast<u32>(Median(S(s.a), S(s.b), S(s.c)))}; }},
    {"v_med3_u32 v0, v2, v4, v6",
     [](const Sources& s) -> Result { return {Median(Lo(s.a), Lo(s.b), Lo(s.c))}; }},
    {"v_and_b32_e32 v0, v2, v4", [](const Sources& s) -> Result { return {Lo(s.a & s.b)}; }},
    {"v_or_b32_e32 v0, v2, v4", [](const Sources& s) -> Result { return {Lo(s.a | s.b)}; }},
    {"v_xor_b32_e32 v0, v2, v4", [](const Sources& s) -> Result { return {Lo(s.a ^ s.b)}; }},
    {"v_not_b32_e32 v0, v2", [](const Sources& s) -> Result { return {Lo(~s.a)}; }},
    // Shift counts are taken modulo the width, also for an immediate count.
    {"v_lshlrev_b32_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {Lo(s.b) << (s.a & 31)}; }},
    {"v_lshrrev_b32_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {Lo(s.b) >> (s.a & 31)}; }},
    {"v_ashrrev_i32_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {static_cast<u32>(S(s.b) >> (s.a & 31))}; }},
    {"v_lshlrev_b32_e32 v0, 32, v4", [](const Sources& s) -> Result { return {Lo(s.b)}; }},
    {"v_lshl_b32_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {Lo(s.a) << (s.b & 31)}; }},
    {"v_lshr_b32_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {Lo(s.a) >> (s.b & 31)}; }},
    {"v_ashr_i32_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {static_cast<u32>(S(s.a) >> (s.b & 31))}; }},
    {"v_lshl_b64 v[0:1], v[2:3], v4",
     [](const Sources& s) -> Result { return {s.a << (s.b & 63)}; }, true},
    {"v_lshr_b64 v[0:1], v[2:3], v4",
     [](const Sources& s) -> Result { return {s.a >> (s.b & 63)}; }, true},
    {"v_ashr_i64 v[0:1], v[2:3], v4",
     [](const Sources& s) -> Result {
         // The cast to signed makes the shift copy bit 63: 0x80000000'00000000 shifted by 63 is
         // all ones. A count of 64 acts as 0.
         return {static_cast<u64>(static_cast<s64>(s.a) >> (s.b & 63))};
     },
     true},
    // Fields use five bits of offset and width and end at bit 31 at the latest.
    {"v_bfe_u32 v0, v2, v4, v6",
     [](const Sources& s) -> Result { return {Field(Lo(s.a), Lo(s.b), Lo(s.c), false)}; }},
    {"v_bfe_i32 v0, v2, v4, v6",
     [](const Sources& s) -> Result { return {Field(Lo(s.a), Lo(s.b), Lo(s.c), true)}; }},
    {"v_bfe_u32 v0, v2, 40, v6",
     [](const Sources& s) -> Result { return {Field(Lo(s.a), 40, Lo(s.c), false)}; }},
    {"v_bfe_i32 v0, v2, 24, 16",
     [](const Sources& s) -> Result { return {Field(Lo(s.a), 24, 16, true)}; }},
    {"v_bfi_b32 v0, v2, v4, v6",
     [](const Sources& s) -> Result { return {Lo((s.a & s.b) | (~s.a & s.c))}; }},
    {"v_bfm_b32_e32 v0, v2, v4",
     [](const Sources& s) -> Result { return {((1u << (s.a & 31)) - 1) << (s.b & 31)}; }},
    {"v_bfrev_b32_e32 v0, v2",
     [](const Sources& s) -> Result {
         u32 r = 0;
         for (u32 i = 0; i < 32; ++i) {
             // Bit i lands at 31 - i, so 1 becomes 0x80000000.
             r |= ((Lo(s.a) >> i) & 1) << (31 - i);
         }
         return {r};
     }},
    {"v_bcnt_u32_b32_e32 v0, v2, v4",
     [](const Sources& s) -> Result {
         return {static_cast<u32>(std::popcount(Lo(s.a))) + Lo(s.b)};
     }},
    // Lane 37 counts the five lanes 32 to 36 of the high half and none of the low half.
    {"v_mbcnt_lo_u32_b32_e32 v0, v2, v4",
     [](const Sources& s) -> Result {
         // All 32 lanes of the low half lie below lane 37, so no mask bit is cut off here.
         return {static_cast<u32>(std::popcount(Lo(s.a))) + Lo(s.b)};
     }},
    {"v_mbcnt_hi_u32_b32_e32 v0, v2, v4",
     [](const Sources& s) -> Result {
         // Bits 0 to 4 stand for lanes 32 to 36. A full mask with 2 in the second source gives 5 +
         // 2 = 7.
         return {static_cast<u32>(std::popcount(Lo(s.a) & 0x1F)) + Lo(s.b)};
     }},
    {"v_ffbl_b32_e32 v0, v2",
     [](const Sources& s) -> Result {
         // Zero needs its own case, since countr_zero returns 32 for it and all ones are expected.
         // 0x00800000 gives 23.
         return {Lo(s.a) == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countr_zero(Lo(s.a)))};
     }},
    {"v_ffbh_i32_e32 v0, v2",
     [](const Sources& s) -> Result { return {Msb(S(s.a) < 0 ? ~Lo(s.a) : Lo(s.a))}; }},
    // Counted from the top: 0 has no set bit, 1 has bit 31 from the top.
    {"v_ffbh_u32_e32 v0, v2", [](const Sources& s) -> Result { return {Msb(Lo(s.a))}; }},
    {"v_alignbit_b32 v0, v2, v4, v6",
     [](const Sources& s) -> Result {
         // The first source is the high word of a 64-bit value from which 32 bits are taken. A
         // count of 0 returns the second source; a = 1, b = 0 and a count of 1 give 0x80000000.
         return {Lo(((u64{Lo(s.a)} << 32) | Lo(s.b)) >> (s.c & 31))};
     }},
    {"v_alignbyte_b32 v0, v2, v4, v6",
     [](const Sources& s) -> Result {
         // The same window, moved in whole bytes: a count of 7 acts as 3 and shifts by 24 bits.
         return {Lo(((u64{Lo(s.a)} << 32) | Lo(s.b)) >> (8 * (s.c & 3)))};
     }},
    {"v_cndmask_b32_e32 v0, v2, v4, vcc",
     [](const Sources& s) -> Result { return {Lo(s.carry ? s.b : s.a)}; }},
    {"v_cndmask_b32_e64 v0, v2, v4, s[12:13]",
     [](const Sources& s) -> Result { return {Lo(s.carry ? s.b : s.a)}; }},
};

class VectorAluInteger : public VectorAluTest {};

TEST_F(VectorAluInteger, MatchesTheModelOnEdgeValues) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.text);
        const GcnInst inst = DecodeListed("vector_alu", row.text);
        // Translated once per row; the same block then runs on all inputs of that row.
        IR::Block* const block = Translate(inst);
        const std::vector<Sources> inputs =
            Combinations(kEdges, kEdges, inst.src_count, {false, true});
        // The callback reports a mismatch as text and a match as an empty string.
        CheckRuns(*block, inputs, [&](const Sources& in, const IR::Test::LaneRegisters& regs) {
            const Result expected = row.model(in);
            // The low half of a wide result is in v0 and the high half in v1.
            const u64 actual = row.wide ? (u64{regs.vgpr[1]} << 32 | regs.vgpr[0]) : regs.vgpr[0];
            const u64 wanted = row.wide ? expected.value : Lo(expected.value);
            const bool carry_ok = !expected.carry || WrittenMask(inst, regs) == *expected.carry;
            if (actual == wanted && carry_ok) {
                // Spelled as std::string so that both returns of the lambda deduce the same type.
                return std::string{};
            }
            return fmt::format("got {:#x}, want {:#x}{}", actual, wanted,
                               expected.carry ? fmt::format(" with carry {}", *expected.carry)
                                              : "");
        });
    }
}

// With a zero first source the absolute difference is the second source itself: no
// subtraction, minimum or maximum is built.
TEST_F(VectorAluInteger, SumOfAbsoluteDifferenceFromAnInlineZeroBuildsNoDifference) {
    const IR::Block* const block = Translate(DecodeListed("vector_alu", "v_sad_u32 v0, 0, v4, v6"));
    // The table row with the same text checks the value; this looks at the instructions built.
    // EXPECT lets the loop go on, so each offending opcode is named.
    for (const IR::Inst& inst : *block) {
        const IR::Opcode op = inst.GetOpcode();
        EXPECT_TRUE(op != IR::Opcode::ISub32 && op != IR::Opcode::UMax32 &&
                    op != IR::Opcode::UMin32)
            << IR::NameOf(op);
    }
}

// Relative moves reach the registers from the operand's up to the last one the shader allocates;
// an index past them reads V0 and writes nothing.
TEST_F(VectorAluInteger, RelativeMovesStayInsideTheAllocatedRegisters) {
    // Set ahead of the translations below. The loops and the bound in target repeat this 8, so
    // they have to change together.
    runtime_info.props.num_allocated_vgprs = 8;
    const GcnInst read = DecodeListed("vector_alu", "v_movrels_b32_e32 v0, v2");
    const GcnInst write = DecodeListed("vector_alu", "v_movreld_b32_e32 v4, v2");
    // Both operands are relative: M0 is added to 2 for the source and to 4 for the destination.
    const GcnInst both = DecodeListed("vector_alu", "v_movrelsd_b32_e32 v4, v2");
    IR::Block* const read_block = Translate(read);
    IR::Block* const write_block = Translate(write);
    IR::Block* const both_block = Translate(both);
    const auto fresh = [] {
        IR::Test::LaneEvaluator lane = Lane({});
        for (u32 i = 0; i < 8; ++i) {
            // Each register starts with a value of its own, so a result tells which register it
            // came from.
            lane.regs.vgpr[i] = 100 + i;
        }
        return lane;
    };
    // From base 2, an index of 5 reaches the last register, V7, and 6 is the first past it; from
    // base 4, 3 is the last that fits. The largest index checks for wrapping: target adds in 64
    // bits, as a 32-bit 2 + 0xFFFFFFFF would come out as register 1. Its 99 means not allocated
    // and equals no register number in the loops.
    for (const u32 m0 : {0u, 3u, 5u, 6u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(m0);
        // The register M0 names from a base, if it is allocated.
        const auto target = [m0](u64 base) { return base + m0 < 8 ? base + m0 : u64{99}; };
        IR::Test::LaneEvaluator lane = fresh();
        lane.regs.m0 = m0;
        lane.Run(*read_block);
        // With M0 = 3 this expects 105, the start value of V5; past the end it expects 100, that
        // of V0.
        EXPECT_EQ(lane.regs.vgpr[0], target(2) != 99 ? 100 + target(2) : 100u);

        // A fresh lane is needed because the previous run has written V0.
        lane = fresh();
        lane.regs.m0 = m0;
        lane.Run(*write_block);
        // All eight registers are compared, so a stray write shows too. With M0 = 3 only V7
        // changes, to 102; with 5 the target is 99 and nothing may change.
        for (u32 i = 0; i < 8; ++i) {
            EXPECT_EQ(lane.regs.vgpr[i], i == target(4) ? 102u : 100 + i) << i;
        }

        lane = fresh();
        lane.regs.m0 = m0;
        lane.Run(*both_block);
        for (u32 i = 0; i < 8; ++i) {
            // Source and destination are bounded separately. With M0 = 3, V5 moves to V7; with 5
            // the source V7 is allocated but the destination would be register 9, so all values
            // stay.
            const u64 moved = target(2) != 99 ? 100 + target(2) : 100;
            EXPECT_EQ(lane.regs.vgpr[i], i == target(4) ? moved : 100 + i) << i;
        }
    }
}

} // namespace
} // namespace KelTest::VectorAlu
