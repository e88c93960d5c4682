/*
 * Checks that the value-numbering table gives equal computations one number and keeps different
 * ones apart. The hash test works on plain vectors; the fixture tests append instructions to one
 * block and hand them to a table that lives as long as the test, so numbers given out early stay
 * in force for later queries. Numbers are compared only with each other, never with fixed values.
 */
#include <gtest/gtest.h>

#include "ir_fixture.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/srt_gvn_table.h"

namespace Shader::IR {
namespace {

using Optimization::HashInstVector;
using Optimization::InstVector;
using Optimization::SrtGvnTable;

TEST(SrtGvnHash, MixesEachElementIntoTheSeed) {
    EXPECT_EQ(HashInstVector(InstVector{0}), 0x9E3779B9U);
    // The expected value equals 1 ^ ((1 << 6) + 0x9E3779B9): the sum is 0x9E3779F9, and flipping
    // its lowest bit gives 0x9E3779F8.
    EXPECT_EQ(HashInstVector(InstVector{1}), 0x9E3779F8U);
    EXPECT_NE(HashInstVector(InstVector{1, 2}), HashInstVector(InstVector{2, 1}));
}

class SrtGvnTest : public Test::IrTest {
protected:
    SrtGvnTest() : block{NewBlock()} {}

    // Inserting before end() appends, so instructions stand in call order, and an operand built
    // inside args comes before its user.
    Inst* Op(Opcode op, std::initializer_list<Value> args, u32 flags = 0) {
        return &*block->PrependNewInst(block->end(), op, args, flags);
    }
    Value Ud(ScalarReg reg) {
        return Value{Op(Opcode::GetUserData, {Value{reg}})};
    }

    Block* block;
    SrtGvnTable table;
};

TEST_F(SrtGvnTest, EqualComputationsShareANumberAndArgumentOrderCounts) {
    const Value x1 = Ud(ScalarReg::S4);
    const Value x2 = Ud(ScalarReg::S4);
    Inst* const add1 = Op(Opcode::IAdd32, {x1, Value{4U}});
    Inst* const add2 = Op(Opcode::IAdd32, {x2, Value{4U}});
    Inst* const swapped = Op(Opcode::IAdd32, {Value{4U}, x1});
    Inst* const other_reg = Op(Opcode::IAdd32, {Ud(ScalarReg::S5), Value{4U}});
    EXPECT_EQ(table.GetValueNumber(add1), table.GetValueNumber(add2));
    // Addition commutes, but operands count in the order given, so 4 + x1 gets a number of its
    // own.
    EXPECT_NE(table.GetValueNumber(swapped), table.GetValueNumber(add1));
    EXPECT_NE(table.GetValueNumber(other_reg), table.GetValueNumber(add1));
    // Equal immediates are one value; asking again gives the number already handed out.
    EXPECT_EQ(table.GetValueNumber(Value{4U}), table.GetValueNumber(Value{4U}));
    EXPECT_EQ(table.GetValueNumber(add2), table.GetValueNumber(add1));

    // Two reads through equal addresses at equal offsets are one read.
    const Value base1 = Value{Op(Opcode::CompositeConstructU32x2, {x1, Ud(ScalarReg::S5)})};
    const Value base2 = Value{Op(Opcode::CompositeConstructU32x2, {x2, Ud(ScalarReg::S5)})};
    Inst* const read1 = Op(Opcode::ReadConst, {base1, Value{add1}});
    Inst* const read2 = Op(Opcode::ReadConst, {base2, Value{add2}});
    EXPECT_EQ(table.GetValueNumber(read1), table.GetValueNumber(read2));
}

TEST_F(SrtGvnTest, FlagsAndPhisKeepValuesApart) {
    const Value descriptor = Value{Op(Opcode::CompositeConstructU32x4,
                                      {Ud(ScalarReg::S0), Ud(ScalarReg::S1), Ud(ScalarReg::S2),
                                       Ud(ScalarReg::S3)})};
    BufferInstInfo near{};
    near.inst_offset = 1;
    BufferInstInfo far{};
    far.inst_offset = 2;
    // Opcode and operands are the same for a and b. Only the flags differ, so a table that ignored
    // them would merge reads at different offsets.
    Inst* const a = Op(Opcode::ReadConstBuffer, {descriptor, Value{0U}}, static_cast<u32>(near.raw));
    Inst* const b = Op(Opcode::ReadConstBuffer, {descriptor, Value{0U}}, static_cast<u32>(far.raw));
    EXPECT_NE(table.GetValueNumber(a), table.GetValueNumber(b));

    Inst* const phi = Op(Opcode::Phi, {});
    phi->AddPhiOperand(block, Ud(ScalarReg::S6));
    Inst* const twin = Op(Opcode::Phi, {});
    twin->AddPhiOperand(block, Ud(ScalarReg::S6));
    // Both phis take an S6 read from the same block and still differ: a phi is not hashed by its
    // arguments, as IsArgHashInst reports below.
    EXPECT_NE(table.GetValueNumber(phi), table.GetValueNumber(twin));
    EXPECT_FALSE(SrtGvnTable::IsArgHashInst(phi));
    EXPECT_TRUE(SrtGvnTable::IsArgHashInst(a));
}

} // namespace
} // namespace Shader::IR
