/*
 * Pins down the opcode table through its lookup functions: numbers, names, argument counts and the
 * types of results and arguments, plus the set type built on those numbers. The expected values
 * are written out by hand, so a change to the table has to be repeated here on purpose. One test
 * also walks the whole table by index and so holds new rows to the same rule without naming them.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/ir/opcodes.h"

namespace Shader::IR {
namespace {

TEST(IrOpcodeTable, CountsFollowTheRows) {
    // Numbering starts at 0, so the last opcode is the count minus one: 417 rows put Memtime at
    // 416. A row added before it moves both figures.
    EXPECT_EQ(Detail::NUM_OPCODES, 417U);
    EXPECT_EQ(static_cast<u32>(Opcode::Memtime), 416U);
    EXPECT_EQ(NameOf(Opcode::Phi), "Phi");
    EXPECT_EQ(NameOf(Opcode::Memtime), "Memtime");
    // The formatter prints the name letter for letter, so this string has to be spelled just as
    // the enumerator is.
    EXPECT_EQ(fmt::format("{}", Opcode::ReadTcsGenericOuputAttribute),
              "ReadTcsGenericOuputAttribute");

    // Spot checks of the numbering at the start of every group of the table.
    struct Numbered {
        Opcode op;
        u32 number;
    };
    // A row added to one group shifts the start of each later group and leaves the earlier ones
    // alone. The first entry that fails therefore points at the group before it as the one that
    // grew or shrank.
    for (const Numbered& n : {
             Numbered{Opcode::ReadConst, 8},          Numbered{Opcode::LoadSharedU16, 15},
             Numbered{Opcode::GetUserData, 45},       Numbered{Opcode::GetPcLo, 63},
             Numbered{Opcode::UndefU1, 76},           Numbered{Opcode::LoadBufferU8, 85},
             Numbered{Opcode::CompositeConstructU32x2, 130}, Numbered{Opcode::SelectU1, 156},
             Numbered{Opcode::BitCastU16F16, 160},    Numbered{Opcode::FPAbs32, 196},
             Numbered{Opcode::IAdd32, 274},           Numbered{Opcode::LogicalOr, 348},
             Numbered{Opcode::ConvertS32F32, 352},    Numbered{Opcode::ImageHandle, 371},
             Numbered{Opcode::CubeFaceIndex, 398},    Numbered{Opcode::LaneId, 402},
             Numbered{Opcode::DataAppend, 413},
         }) {
        EXPECT_EQ(static_cast<u32>(n.op), n.number) << NameOf(n.op);
    }
}

// Sets over the 417 opcodes: the words they span, both ends of a range, and intersections.
TEST(IrOpcodeTable, OpcodeSets) {
    const OpcodeSet shared = OpcodeSet::Range(Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64);
    EXPECT_TRUE(shared.Contains(Opcode::LoadSharedU16));
    EXPECT_TRUE(shared.Contains(Opcode::SharedAtomicCmpSwap64));
    // The neighbours are reached by number: LoadSharedU16 is 15, so this asks about 14, one below
    // the range.
    EXPECT_FALSE(shared.Contains(static_cast<Opcode>(static_cast<u32>(Opcode::LoadSharedU16) - 1)));
    EXPECT_FALSE(
        shared.Contains(static_cast<Opcode>(static_cast<u32>(Opcode::SharedAtomicCmpSwap64) + 1)));

    // These are numbers 0, 416 and 274, which gives the set a member at both ends of the table and
    // one in between.
    const OpcodeSet edges{Opcode::Phi, Opcode::Memtime, Opcode::IAdd32};
    for (const Opcode op : {Opcode::Phi, Opcode::Memtime, Opcode::IAdd32}) {
        EXPECT_TRUE(edges.Contains(op)) << NameOf(op);
        EXPECT_TRUE(edges.Intersects(OpcodeSet{op})) << NameOf(op);
    }
    EXPECT_FALSE(edges.Intersects(shared));
    EXPECT_FALSE(edges.Intersects(OpcodeSet{Opcode::IAdd64, Opcode::DataAppend}));
    EXPECT_TRUE((edges | shared).Intersects(OpcodeSet{Opcode::SharedAtomicCmpSwap64}));
    // An empty set meets nothing, not even a range over the whole table.
    EXPECT_FALSE(OpcodeSet{}.Intersects(OpcodeSet::Range(Opcode::Phi, Opcode::Memtime)));
    EXPECT_EQ(OpcodeSet::Range(Opcode::IAdd32, Opcode::IAdd32), OpcodeSet{Opcode::IAdd32});
}

TEST(IrOpcodeTable, ArgumentCounts) {
    struct Case {
        Opcode op;
        size_t num_args;
    };
    // Phi counts as 0 although a phi carries one operand per predecessor, because the table counts
    // only the typed entries of a row.
    for (const Case& c : {Case{Opcode::Phi, 0}, Case{Opcode::Void, 0}, Case{Opcode::Prologue, 0},
                          Case{Opcode::GetScc, 0}, Case{Opcode::LaneId, 0},
                          Case{Opcode::Memtime, 0}, Case{Opcode::CompositeShuffleU32x4, 6},
                          Case{Opcode::CompositeShuffleF32x4, 6}, Case{Opcode::ImageSampleRaw, 6},
                          Case{Opcode::ImageGradient, 6}, Case{Opcode::DebugPrint, 5},
                          Case{Opcode::IAdd32, 2}, Case{Opcode::BitFieldInsert64, 4}}) {
        EXPECT_EQ(NumArgsOf(c.op), c.num_args) << NameOf(c.op);
    }
    // Every row: the count is the number of leading typed entries, and nothing typed follows.
    size_t largest = 0;
    for (size_t index = 0; index < Detail::NUM_OPCODES; ++index) {
        const Opcode op = static_cast<Opcode>(index);
        // The bound is the widest row, so argument types are also asked for past an opcode's own
        // count and must come back as Void. If a wider row is added, the check on the largest
        // count fails and this bound has to grow with it.
        for (size_t arg = 0; arg < 6; ++arg) {
            EXPECT_EQ(ArgTypeOf(op, arg) != Type::Void, arg < NumArgsOf(op)) << NameOf(op);
        }
        largest = std::max(largest, NumArgsOf(op));
    }
    EXPECT_EQ(largest, 6U);
}

TEST(IrOpcodeTable, ResultAndArgumentTypes) {
    // Opaque marks a result whose type the opcode alone does not settle; a phi, for one, gets its
    // type through its flags.
    EXPECT_EQ(TypeOf(Opcode::GetVirtualRegister), Type::Opaque);
    EXPECT_EQ(TypeOf(Opcode::Phi), Type::Opaque);
    EXPECT_EQ(TypeOf(Opcode::StoreBufferU32), Type::Void);
    // The 64 in a name describes the operand, not always the result: exponents, bit counts and bit
    // positions come back as U32.
    EXPECT_EQ(TypeOf(Opcode::FPFrexpExp64), Type::U32);
    EXPECT_EQ(TypeOf(Opcode::CompositeConstructU32x2x2), Type::U32x4);
    EXPECT_EQ(TypeOf(Opcode::BitCount64), Type::U32);
    EXPECT_EQ(TypeOf(Opcode::FindUMsb64), Type::U32);
    EXPECT_EQ(TypeOf(Opcode::FindILsb64), Type::U32);
    EXPECT_EQ(TypeOf(Opcode::LoadBufferFormatF32), Type::F32x4);
    EXPECT_EQ(TypeOf(Opcode::ImageQueryDimensions), Type::U32x4);

    EXPECT_EQ(ArgTypeOf(Opcode::ShiftLeftLogical64, 0), Type::U64);
    EXPECT_EQ(ArgTypeOf(Opcode::ShiftLeftLogical64, 1), Type::U32);
    // Base and inserted value are 64 bits wide, while offset and count stay 32 bits.
    for (size_t arg = 0; arg < 4; ++arg) {
        EXPECT_EQ(ArgTypeOf(Opcode::BitFieldInsert64, arg), arg < 2 ? Type::U64 : Type::U32);
    }
    EXPECT_EQ(ArgTypeOf(Opcode::BitCount64, 0), Type::U64);
    EXPECT_EQ(ArgTypeOf(Opcode::DebugPrint, 0), Type::StringLiteral);
    EXPECT_EQ(ArgTypeOf(Opcode::SetAttribute, 0), Type::Attribute);
    EXPECT_EQ(ArgTypeOf(Opcode::SetAttribute, 1), Type::F32);
    EXPECT_EQ(ArgTypeOf(Opcode::SetPatch, 0), Type::Patch);
    EXPECT_EQ(ArgTypeOf(Opcode::GetVirtualRegister, 0), Type::VirtualReg);
    EXPECT_EQ(ArgTypeOf(Opcode::SetVirtualRegister, 1), Type::Opaque);
    EXPECT_EQ(ArgTypeOf(Opcode::SharedAtomicCmpSwap64, 2), Type::U64);
    EXPECT_EQ(ArgTypeOf(Opcode::MaskedBitCount32, 2), Type::U1);
}

} // namespace
} // namespace Shader::IR
