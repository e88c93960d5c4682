// Instructions of later generations the decoder also reads (packed 16-bit math, mixed
// precision, 16-bit halves, three-operand integer forms) against a C++ model of the hardware:
// wrap-around and clamping of each half, half selection, shift counts past 15, the half-precision
// edge values and the half of the destination a 16-bit result leaves alone.
#include <algorithm>
#include <cmath>

#include "vector_alu_fixture.h"

namespace KelTest::VectorAlu {
namespace {

using IR::Test::F16ToF32;
using IR::Test::F32ToF16;

// The same patterns feed the float rows and the packed integer and shift rows. As a shift count
// 0x0014 is 20, which four bits cut to 4, and 0xFFFF becomes 15.
constexpr u32 kHalfEdges[] = {
    0x0000, 0x8000, 0x3C00, 0xBC00, 0x7C00, 0xFC00, 0x7E00, 0x0001,
    0x7BFF, 0x3800, 0x0003, 0x0014, 0x7FFF, 0xFFFF, 0x1234,
};

// Registers that put every edge value once in each half, each time beside a different one.
std::vector<u64> HalfPairs() {
    // The high half comes from index (i * 4 + 3) % n. With 15 entries, 4 and n share no factor, so
    // the index visits every entry exactly once; a table with an even length would repeat some and
    // drop others. For i = 0 the partner is entry 3, giving 0xBC000000, and for i = 1 it is entry
    // 7, giving 0x00018000.
    std::vector<u64> values;
    const size_t n = std::size(kHalfEdges);
    for (size_t i = 0; i < n; ++i) {
        values.push_back(kHalfEdges[i] | kHalfEdges[(i * 4 + 3) % n] << 16);
    }
    return values;
}

// Values on both sides of 31 show whether a shift count is cut to five bits: 32 must shift by 0
// and 33 by 1. The large ones make 32-bit sums wrap.
constexpr u64 kWordEdges[] = {0,  1,          15,         16,         31,        32,
                              33, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678};

u32 Lo16(u64 v) {
    return static_cast<u32>(v) & 0xFFFF;
}
u32 Hi16(u64 v) {
    return (static_cast<u32>(v) >> 16) & 0xFFFF;
}
u32 Half(u64 v, bool high) {
    return high ? Hi16(v) : Lo16(v);
}
// The cast to s16 makes the widening to s32 copy the sign: 0xFFFF becomes -1 and 0x8000 becomes
// -32768.
s32 SHalf(u64 v, bool high) {
    return static_cast<s16>(Half(v, high));
}
// Halves are widened so that the models calculate in 32-bit floats and round to 16 bits once, in
// ToHalf. The product of two halves is exact in an f32, since two 11-bit significands need at most
// 22 bits.
f32 FHalf(u64 v, bool high) {
    return F16ToF32(static_cast<u16>(Half(v, high)));
}
// The masks are what wraps the packed integer results: a low sum of 0x10000 is stored as 0 and its
// carry never reaches the high half.
u32 Pack(u32 low, u32 high) {
    return (low & 0xFFFF) | (high & 0xFFFF) << 16;
}
u32 ToHalf(f32 v) {
    return F32ToF16(v);
}
// NaN becomes 0, negative infinity 0 and positive infinity 1.
f32 Clamp01(f32 v) {
    return std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), 1.0f);
}
// A 16-bit result in the low half of the destination, the old high half kept.
u32 IntoLow(const Sources& s, u32 value) {
    // With 0xAAAA5555 in the destination and a value of 0x1BEEF the result is 0xAAAABEEF: bits
    // above the sixteenth are dropped, not merged into the kept half.
    return (static_cast<u32>(s.dst) & 0xFFFF0000) | (value & 0xFFFF);
}
// The mirror of IntoLow, for results that the op_sel destination bit or a "mixhi" form sends to
// the upper half.
u32 IntoHigh(const Sources& s, u32 value) {
    return (static_cast<u32>(s.dst) & 0xFFFF) | (value & 0xFFFF) << 16;
}

// One instruction and its expected result. When a record is given, the text only labels failures
// and is not looked up in the listing, so the record has to agree with the text by hand.
struct Row {
    const char* text; // a listing line, or the name of a record below
    // A plain function pointer, so a model's lambda cannot capture anything and depends on its
    // Sources alone.
    u32 (*model)(const Sources&);
    bool halves = true; // sources from the half-precision edges, else from 32-bit words
    // Null means that the instruction is decoded from the listing by its text.
    GcnInst (*record)() = nullptr;
};

// VOP3 instructions numbered 512 and up are read in a layout of the decoder's own (bit 16 the
// opcode's high bit, the clamp in bit 11) that no assembler writes, so the translator gets their
// decoded records: v0 from v2, v4 and v6, with the half selects and clamp given.
template <Opcode op, u32 num_sources, u32 op_sel = 0, bool clamp = false>
GcnInst Vop3() {
    // Value initialization leaves the modifiers not set below at zero, so a record carries only
    // the half selects and the clamp it was asked for.
    GcnInst inst{};
    inst.opcode = op;
    inst.encoding = Shader::Gcn::InstEncoding::VOP3;
    inst.category = Shader::Gcn::InstCategory::VectorALU;
    inst.length = 8;
    inst.src_count = num_sources;
    inst.dst_count = 1;
    for (u32 i = 0; i < num_sources; ++i) {
        inst.src[i].field = Shader::Gcn::OperandField::VectorGPR;
        // Sources 0, 1 and 2 become v2, v4 and v6, matching the registers in the row texts.
        inst.src[i].code = 2 + 2 * i;
        // Bit i of the mask selects the high half of source i. The destination uses bit 3 even
        // when there are only two sources, so 0b1111 means three high sources and a high result.
        inst.src[i].op_sel.op_sel = ((op_sel >> i) & 1) != 0;
    }
    inst.dst[0].field = Shader::Gcn::OperandField::VectorGPR;
    inst.dst[0].code = 0;
    inst.dst[0].op_sel.op_sel = ((op_sel >> 3) & 1) != 0;
    inst.dst[0].output_modifier.clamp = clamp;
    return inst;
}

// Each half computed alone with the same operation.
template <typename Op>
u32 EachHalf(const Sources& s, Op op) {
    // The flag passed to the operation is false for the low half and true for the high one.
    // Operations may return more than 16 bits, because Pack trims them.
    return Pack(op(s, false), op(s, true));
}

const Row kRows[] = {
    {"v_lshl_add_u32 v0, v2, v4, v6",
     [](const Sources& s) -> u32 {
         // The shift is done in 32 bits, so bits pushed out at the top are lost before the
         // addition. With a = 1, b = 33 and c = 15 the count is 1 and the result 2 + 15 = 17.
         return (static_cast<u32>(s.a) << (s.b & 31)) + static_cast<u32>(s.c);
     },
     false, Vop3<Opcode::V_LSHL_ADD_U32, 3>},
    {"v_add_lshl_u32 v0, v2, v4, v6",
     [](const Sources& s) -> u32 { return static_cast<u32>(s.a + s.b) << (s.c & 31); }, false,
     Vop3<Opcode::V_ADD_LSHL_U32, 3>},
    {"v_lshl_or_b32 v0, v2, v4, v6",
     [](const Sources& s) -> u32 {
         return (static_cast<u32>(s.a) << (s.b & 31)) | static_cast<u32>(s.c);
     },
     false, Vop3<Opcode::V_LSHL_OR_B32, 3>},
    {"v_or3_b32 v0, v2, v4, v6",
     [](const Sources& s) -> u32 { return static_cast<u32>(s.a | s.b | s.c); }, false,
     Vop3<Opcode::V_OR3_B32, 3>},
    {"v_and_or_b32 v0, v2, v4, v6",
     [](const Sources& s) -> u32 { return static_cast<u32>((s.a & s.b) | s.c); }, false,
     Vop3<Opcode::V_AND_OR_B32, 3>},
    {"v_add3_u32 v0, v2, v4, v6",
     [](const Sources& s) -> u32 { return static_cast<u32>(s.a + s.b + s.c); }, false,
     Vop3<Opcode::V_ADD3_U32, 3>},
    // 16-bit shifts count with four bits: 17 shifts by 1.
    {"v_lshlrev_b16 v0, v2, v4",
     [](const Sources& s) { return IntoLow(s, Lo16(s.b) << (s.a & 15)); }, true,
     Vop3<Opcode::V_LSHLREV_B16, 2>},
    {"v_lshrrev_b16 v0, v2, v4",
     [](const Sources& s) { return IntoLow(s, Lo16(s.b) >> (s.a & 15)); }, true,
     Vop3<Opcode::V_LSHRREV_B16, 2>},
    {"v_ashrrev_i16 v0, v2, v4",
     [](const Sources& s) { return IntoLow(s, static_cast<u32>(SHalf(s.b, false) >> (s.a & 15))); },
     true, Vop3<Opcode::V_ASHRREV_I16, 2>},
    {"v_add_f16_e32 v0, v2, v4",
     [](const Sources& s) { return IntoLow(s, ToHalf(FHalf(s.a, false) + FHalf(s.b, false))); }},
    {"v_sub_f16_e32 v0, v2, v4",
     [](const Sources& s) { return IntoLow(s, ToHalf(FHalf(s.a, false) - FHalf(s.b, false))); }},
    {"v_mul_f16_e32 v0, v2, v4",
     [](const Sources& s) { return IntoLow(s, ToHalf(FHalf(s.a, false) * FHalf(s.b, false))); }},
    {"v_max_f16_e32 v0, v2, v4",
     [](const Sources& s) {
         // When just one operand is NaN, std::fmax returns the other one, and std::fmin below does
         // the same.
         return IntoLow(s, ToHalf(std::fmax(FHalf(s.a, false), FHalf(s.b, false))));
     }},
    {"v_min_f16_e32 v0, v2, v4",
     [](const Sources& s) {
         return IntoLow(s, ToHalf(std::fmin(FHalf(s.a, false), FHalf(s.b, false))));
     }},
    {"v_add_f16_e64 v0, v2, v4 clamp",
     [](const Sources& s) {
         // The clamp acts on the 32-bit sum, before it is rounded to a half.
         return IntoLow(s, ToHalf(Clamp01(FHalf(s.a, false) + FHalf(s.b, false))));
     },
     true, Vop3<Opcode::V_ADD_F16, 2, 0, true>},
    {"v_med3_f16 v0, v2, v4, v6 op_sel:[1,1,1,1]",
     [](const Sources& s) {
         const f32 a = FHalf(s.a, true);
         const f32 b = FHalf(s.b, true);
         const f32 c = FHalf(s.c, true);
         // The larger of min(a, b) and min(max(a, b), c) is the median: for 3, 1 and 2 these are 1
         // and 2, so 2 is picked.
         return IntoHigh(s, ToHalf(std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c))));
     },
     true, Vop3<Opcode::V_MED3_F16, 3, 0b1111>},
    // Packed integers wrap in each half unless clamped.
    {"v_pk_add_u16 v0, v2, v4",
     [](const Sources& s) {
         return EachHalf(s, [](const Sources& s, bool h) { return Half(s.a, h) + Half(s.b, h); });
     }},
    {"v_pk_add_u16 v0, v2, v4 clamp",
     [](const Sources& s) {
         return EachHalf(s, [](const Sources& s, bool h) {
             // The sum is at most 0x1FFFE, so it has to be limited here, before Pack would cut off
             // the carry that shows the overflow.
             return std::min(Half(s.a, h) + Half(s.b, h), 0xFFFFu);
         });
     }},
    {"v_pk_sub_u16 v0, v2, v4",
     [](const Sources& s) {
         // A borrow runs through the upper bits and is masked away: 0 - 1 gives 0xFFFFFFFF, stored
         // as 0xFFFF.
         return EachHalf(s, [](const Sources& s, bool h) { return Half(s.a, h) - Half(s.b, h); });
     }},
    {"v_pk_mul_lo_u16 v0, v2, v4",
     [](const Sources& s) {
         return EachHalf(s, [](const Sources& s, bool h) { return Half(s.a, h) * Half(s.b, h); });
     }},
    {"v_pk_mad_u16 v0, v2, v4, v6",
     [](const Sources& s) {
         return EachHalf(s, [](const Sources& s, bool h) {
             // This cannot overflow 32 bits: 0xFFFF * 0xFFFF + 0xFFFF is 0xFFFF0000, whose low
             // half is kept.
             return Half(s.a, h) * Half(s.b, h) + Half(s.c, h);
         });
     }},
    {"v_pk_max_u16 v0, v2, v4",
     [](const Sources& s) {
         return EachHalf(
             s, [](const Sources& s, bool h) { return std::max(Half(s.a, h), Half(s.b, h)); });
     }},
    {"v_pk_min_u16 v0, v2, v4",
     [](const Sources& s) {
         return EachHalf(
             s, [](const Sources& s, bool h) { return std::min(Half(s.a, h), Half(s.b, h)); });
     }},
    {"v_pk_add_i16 v0, v2, v4",
     [](const Sources& s) {
         return EachHalf(s, [](const Sources& s, bool h) {
             return static_cast<u32>(SHalf(s.a, h) + SHalf(s.b, h));
         });
     }},
    {"v_pk_sub_i16 v0, v2, v4",
     [](const Sources& s) {
         return EachHalf(s, [](const Sources& s, bool h) {
             return static_cast<u32>(SHalf(s.a, h) - SHalf(s.b, h));
         });
     }},
    {"v_pk_sub_i16 v0, v2, v4 clamp",
     [](const Sources& s) {
         return EachHalf(s, [](const Sources& s, bool h) {
             // The difference is formed in 32 bits and then limited: 32767 - (-1) is 32768, which
             // becomes 32767, stored as 0x7FFF.
             return static_cast<u32>(std::clamp(SHalf(s.a, h) - SHalf(s.b, h), -32768, 32767));
         });
     }},
    {"v_pk_lshlrev_b16 v0, v2, v4",
     [](const Sources& s) {
         // In the "rev" forms the first source is the count and the second the value, and each
         // half has its own count.
         return EachHalf(
             s, [](const Sources& s, bool h) { return Half(s.b, h) << (Half(s.a, h) & 15); });
     }},
    {"v_pk_lshrrev_b16 v0, v2, v4",
     [](const Sources& s) {
         return EachHalf(
             s, [](const Sources& s, bool h) { return Half(s.b, h) >> (Half(s.a, h) & 15); });
     }},
    {"v_pk_add_f16 v0, v2, v4",
     [](const Sources& s) {
         return EachHalf(
             s, [](const Sources& s, bool h) { return ToHalf(FHalf(s.a, h) + FHalf(s.b, h)); });
     }},
    {"v_pk_add_f16 v0, v2, v4 clamp",
     [](const Sources& s) {
         return EachHalf(s, [](const Sources& s, bool h) {
             return ToHalf(Clamp01(FHalf(s.a, h) + FHalf(s.b, h)));
         });
     }},
    {"v_pk_mul_f16 v0, v2, v4",
     [](const Sources& s) {
         return EachHalf(
             s, [](const Sources& s, bool h) { return ToHalf(FHalf(s.a, h) * FHalf(s.b, h)); });
     }},
    // Both results from the high halves.
    {"v_pk_mul_f16 v0, v2, v4 op_sel:[1,1]",
     [](const Sources& s) {
         return EachHalf(
             s, [](const Sources& s, bool) { return ToHalf(FHalf(s.a, true) * FHalf(s.b, true)); });
     }},
    {"v_pk_fma_f16 v0, v2, v4, v6 neg_lo:[1,0,0] neg_hi:[0,1,0]",
     [](const Sources& s) {
         return EachHalf(s, [](const Sources& s, bool h) {
             // neg_lo negates the first source for the low result only and neg_hi the second
             // source for the high result only, so a translation that mixed up the two masks would
             // give other signs.
             const f32 a = h ? FHalf(s.a, h) : -FHalf(s.a, h);
             const f32 b = h ? -FHalf(s.b, h) : FHalf(s.b, h);
             return ToHalf(std::fma(a, b, FHalf(s.c, h)));
         });
     }},
    {"v_pk_min_f16 v0, v2, v4",
     [](const Sources& s) {
         return EachHalf(s, [](const Sources& s, bool h) {
             return ToHalf(std::fmin(FHalf(s.a, h), FHalf(s.b, h)));
         });
     }},
    // Mixed precision: a separate multiply and add in 32 bits over whole floats or halves.
    {"v_fma_mix_f32 v0, v2, v4, v6 op_sel:[1,0,1] op_sel_hi:[1,1,1]",
     [](const Sources& s) {
         // op_sel_hi makes all three sources halves, and op_sel then picks high, low and high.
         const f32 product = FHalf(s.a, true) * FHalf(s.b, false);
         return Bits(product + FHalf(s.c, true));
     }},
    {"v_fma_mixlo_f16 v0, v2, v4, v6",
     [](const Sources& s) {
         // Without op_sel_hi the sources are whole floats, which is why this row takes the 32-bit
         // word values.
         const f32 product = F(s.a) * F(s.b);
         return IntoLow(s, ToHalf(product + F(s.c)));
     },
     false},
    {"v_fma_mixhi_f16 v0, v2, v4, v6 op_sel_hi:[1,1,1]",
     [](const Sources& s) {
         const f32 product = FHalf(s.a, false) * FHalf(s.b, false);
         return IntoHigh(s, ToHalf(product + FHalf(s.c, false)));
     }},
};

bool SameResult(u32 expected, u32 actual, const GcnInst& inst) {
    if (expected == actual) {
        return true;
    }
    // Any NaN matches any NaN, per half for half-precision results; for the median of three the
    // sign of a zero picked from two zeros is not specified either.
    if (inst.opcode == Opcode::V_MAD_MIX_F32) {
        // The result is one 32-bit float, so splitting it into halves would misread it.
        return std::isnan(F(expected)) && std::isnan(F(actual));
    }
    const bool zero_sign_free = inst.opcode == Opcode::V_MED3_F16;
    // Both halves are compared even when only one is written, so a changed bystander half is
    // noticed as well.
    for (const bool h : {false, true}) {
        const f32 e = FHalf(expected, h);
        const f32 a = FHalf(actual, h);
        const bool same = Half(expected, h) == Half(actual, h) ||
                          (std::isnan(e) && std::isnan(a)) ||
                          (zero_sign_free && e == 0.0f && a == 0.0f);
        if (!same) {
            return false;
        }
    }
    return true;
}

class VectorAluPacked : public VectorAluTest {};

TEST_F(VectorAluPacked, MatchesTheModelOnEdgeValues) {
    // The spans made in the loop only view this vector, so it has to outlive them.
    const std::vector<u64> halves = HalfPairs();
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.text);
        const GcnInst inst = row.record ? row.record() : DecodeListed("vector_alu_gfx10", row.text);
        IR::Block* const block = Translate(inst);
        const std::span<const u64> edges =
            row.halves ? std::span<const u64>{halves} : std::span<const u64>{kWordEdges};
        CheckRuns(*block, Combinations(edges, edges, inst.src_count),
                  [&](const Sources& in, const IR::Test::LaneRegisters& regs) {
                      const u32 expected = row.model(in);
                      const u32 actual = regs.vgpr[0];
                      // An empty string reports a match; other text describes the mismatch.
                      return SameResult(expected, actual, inst)
                                 ? std::string{}
                                 : fmt::format("got {:#x}, want {:#x}", actual, expected);
                  });
    }
}

} // namespace
} // namespace KelTest::VectorAlu
