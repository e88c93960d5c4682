/*
 * Exercises IR instructions: the state a new one starts with, the use list each value keeps of its
 * readers, operand edits, phi operands, flag storage and a few opcode queries. Tests append
 * instructions to one block and, where operands change, compare whole use lists, so the order of
 * the entries is checked as well as their content. Misuse is covered by death tests, which run
 * their statement in a child process and leave the instructions of the running test untouched.
 */
#include <vector>

#include <gtest/gtest.h>

#include "ir_fixture.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::IR {
namespace {

using Test::IrTest;

class IrInstTest : public IrTest {
protected:
    // Inserting before end() appends, so the instructions stand in the block in the order of the
    // Make calls. The returned iterator is turned into a plain pointer so that it can be wrapped
    // in a Value or compared with a Use.
    Inst* Make(Opcode op, std::initializer_list<Value> args, u32 flags = 0) {
        return &*block->PrependNewInst(block->end(), op, args, flags);
    }

    // Copies the list into a vector, which lets a test compare all entries and their order at once
    // and keeps the result independent of later edits.
    std::vector<Use> UsesOf(const Inst* inst) const {
        return {inst->Uses().begin(), inst->Uses().end()};
    }

    // GoogleTest builds a new fixture object for each test, so no test sees instructions left by
    // another.
    Block* block = NewBlock();
};

TEST_F(IrInstTest, CreationState) {
    Inst* const inst = Make(Opcode::ReadConstBuffer, {Value{1U}, Value{2U}}, 0x1234);
    EXPECT_EQ(inst->GetOpcode(), Opcode::ReadConstBuffer);
    EXPECT_EQ(inst->GetParent(), block);
    EXPECT_EQ(inst->Flags<u64>(), 0x1234U);
    EXPECT_EQ(inst->Definition(), 0U);
    EXPECT_EQ(inst->scc_index, 0U);
    EXPECT_EQ(inst->GetRegTag().type, RegType::None);
    EXPECT_FALSE(inst->HasUses());
    EXPECT_EQ(inst->NumArgs(), 2U);
    EXPECT_EQ(inst->Arg(1), Value{2U});

    // Built directly instead of through the block, so it has no parent and asking for one must
    // assert.
    Inst unlinked{Opcode::GetScc, 0};
    EXPECT_DEATH(static_cast<void>(unlinked.GetParent()), "Assertion Failed!");
}

TEST_F(IrInstTest, SetArgKeepsOneEntryPerPosition) {
    Inst* const x = Make(Opcode::GetVccLo, {});
    Inst* const y = Make(Opcode::GetVccHi, {});
    Inst* const add = Make(Opcode::IAdd32, {Value{x}, Value{x}});
    // One instruction that reads x twice gives two entries, told apart by the operand index.
    EXPECT_EQ(UsesOf(x), (std::vector<Use>{{add, 0}, {add, 1}}));
    EXPECT_EQ(x->UseCount(), 2);

    add->SetArg(0, Value{y});
    EXPECT_EQ(UsesOf(x), (std::vector<Use>{{add, 1}}));
    EXPECT_EQ(UsesOf(y), (std::vector<Use>{{add, 0}}));

    // Re-setting the same value moves its entry to the end of the list.
    Inst* const sub = Make(Opcode::ISub32, {Value{x}, Value{5U}});
    // Before this call the list of x is {add, 1}, {sub, 0}. Removing the entry of add and
    // appending it again gives {sub, 0}, {add, 1}.
    add->SetArg(1, Value{x});
    EXPECT_EQ(UsesOf(x), (std::vector<Use>{{sub, 0}, {add, 1}}));

    // IAdd32 takes two arguments, so 2 is the first index past the end.
    EXPECT_DEATH(add->SetArg(2, Value{1U}), "Out of bounds argument index 2 in opcode IAdd32");
}

TEST_F(IrInstTest, ReplaceUsesWithRewritesUsersInListOrder) {
    Inst* const old_value = Make(Opcode::GetM0, {});
    Inst* const replacement = Make(Opcode::GetVccLo, {});
    Inst* const first = Make(Opcode::IAdd32, {Value{1U}, Value{old_value}});
    Inst* const second = Make(Opcode::SetVccHi, {Value{old_value}});
    // Reads the old value in both operands, so one user has to be rewritten twice.
    Inst* const third = Make(Opcode::IMul32, {Value{old_value}, Value{old_value}});

    old_value->ReplaceUsesWith(Value{replacement});
    EXPECT_EQ(old_value->GetOpcode(), Opcode::Void);
    EXPECT_EQ(old_value->NumArgs(), 0U);
    EXPECT_FALSE(old_value->HasUses());
    EXPECT_EQ(first->Arg(1), Value{replacement});
    EXPECT_EQ(second->Arg(0), Value{replacement});
    EXPECT_EQ(third->Arg(0), Value{replacement});
    EXPECT_EQ(third->Arg(1), Value{replacement});
    // The new list follows the order in which the users were created, and the two entries of third
    // follow its operand order.
    EXPECT_EQ(UsesOf(replacement),
              (std::vector<Use>{{first, 1}, {second, 0}, {third, 0}, {third, 1}}));

    // Replacing with an immediate drops the uses entirely; the replaced instruction's own
    // arguments are released as well.
    third->ReplaceUsesWith(Value{7U});
    EXPECT_EQ(UsesOf(replacement), (std::vector<Use>{{first, 1}, {second, 0}}));
}

// Each rewrite records a use in the very list that is being emptied, so a replacement that simply
// looped until the list was empty would not end here.
TEST_F(IrInstTest, ReplacingWithItselfEnds) {
    Inst* const value = Make(Opcode::GetM0, {});
    Inst* const user = Make(Opcode::SetVccLo, {Value{value}});
    value->ReplaceUsesWith(Value{value});
    EXPECT_EQ(value->GetOpcode(), Opcode::Void);
    EXPECT_EQ(user->Arg(0), Value{value});
    // The user still names the now-Void value, and that use is recorded.
    EXPECT_EQ(UsesOf(value), (std::vector<Use>{{user, 0}}));
    // Invalidating the user releases its operand, which was the last recorded use of the value.
    user->Invalidate();
    EXPECT_FALSE(value->HasUses());
}

TEST_F(IrInstTest, InvalidateAndReplaceOpcode) {
    Inst* const x = Make(Opcode::GetVccLo, {});
    Inst* const user = Make(Opcode::BitwiseNot32, {Value{x}}, 5);
    user->Invalidate();
    EXPECT_EQ(user->GetOpcode(), Opcode::Void);
    EXPECT_FALSE(x->HasUses());
    // Invalidation drops the opcode and the arguments but leaves the flags as they were.
    EXPECT_EQ(user->Flags<u64>(), 5U);

    // Phi is refused as a target from any starting opcode: x is an ordinary instruction, and the
    // second check starts from an instruction that is already a phi.
    EXPECT_DEATH(x->ReplaceOpcode(Opcode::Phi), "Cannot transition into Phi");
    Inst* const phi = Make(Opcode::Phi, {});
    EXPECT_DEATH(phi->ReplaceOpcode(Opcode::Phi), "Cannot transition into Phi");

    // Leaving Phi gives six empty arguments.
    phi->ReplaceOpcode(Opcode::IAdd32);
    EXPECT_EQ(phi->NumArgs(), 2U);
    EXPECT_TRUE(phi->Arg(0).IsEmpty());
    phi->SetArg(0, Value{1U});
    phi->SetArg(1, Value{2U});

    // A phi that still reads a value gives its uses up as it leaves Phi: replacing the value later
    // must not write into the arguments the instruction has now.
    Inst* const read = Make(Opcode::GetVccLo, {});
    Inst* const reader = Make(Opcode::Phi, {});
    reader->AddPhiOperand(NewBlock(), Value{read});
    reader->AddPhiOperand(NewBlock(), Value{read});
    // Without the release, read would still list operands 0 and 1 of reader, and the replacement
    // below would overwrite the new arguments 1 and 2 with 7.
    reader->ReplaceOpcode(Opcode::IAdd32);
    EXPECT_FALSE(read->HasUses());
    reader->SetArg(0, Value{1U});
    reader->SetArg(1, Value{2U});
    read->ReplaceUsesWith(Value{7U});
    EXPECT_EQ(reader->Arg(0), Value{1U});
    EXPECT_EQ(reader->Arg(1), Value{2U});
}

TEST_F(IrInstTest, PhiOperands) {
    Block* const pred_a = NewBlock();
    Block* const pred_b = NewBlock();
    Block* const pred_c = NewBlock();
    Inst* const a = Make(Opcode::GetVccLo, {});
    Inst* const phi = Make(Opcode::Phi, {});
    // The result type of a phi is taken from its flags, so it has to be stored there before Type()
    // is asked.
    phi->SetFlags(Type::F32);
    EXPECT_EQ(phi->Type(), Type::F32);

    phi->AddPhiOperand(pred_a, Value{a});
    phi->AddPhiOperand(pred_b, Value{2U});
    phi->AddPhiOperand(pred_c, Value{a});
    ASSERT_EQ(phi->NumArgs(), 3U);
    EXPECT_EQ(phi->PhiBlock(0), pred_a);
    EXPECT_EQ(phi->PhiBlock(1), pred_b);
    EXPECT_EQ(phi->PhiBlock(2), pred_c);
    EXPECT_EQ(phi->Arg(1), Value{2U});
    // Operand 1 is an immediate and records no use, so the entries for a skip from 0 to 2.
    EXPECT_EQ(UsesOf(a), (std::vector<Use>{{phi, 0}, {phi, 2}}));

    // A phi operand keeps its block when its value changes.
    phi->SetArg(0, Value{3U});
    EXPECT_EQ(phi->PhiBlock(0), pred_a);
    EXPECT_EQ(UsesOf(a), (std::vector<Use>{{phi, 2}}));

    EXPECT_DEATH(static_cast<void>(phi->PhiBlock(3)),
                 "Out of bounds argument index 3 in phi instruction");
    EXPECT_DEATH(static_cast<void>(a->PhiBlock(0)), "GetVccLo is not a Phi instruction");
    EXPECT_DEATH(static_cast<void>(phi->AreAllArgsImmediates()),
                 "Testing for all arguments are immediates on phi instruction");

    // Operand 2 still reads a at this point, so clearing has to release that use as well as empty
    // the operand list.
    phi->ClearArgs();
    EXPECT_EQ(phi->NumArgs(), 0U);
    EXPECT_FALSE(a->HasUses());
}

TEST_F(IrInstTest, TypeOfResults) {
    // The type of this read comes from the virtual register it names, whereas the two opcodes
    // below have a fixed result type.
    Inst* const vreg = Make(Opcode::GetVirtualRegister, {Value{VirtualReg(0, Type::U64)}});
    EXPECT_EQ(vreg->Type(), Type::U64);
    EXPECT_EQ(Make(Opcode::IAdd32, {Value{1U}, Value{2U}})->Type(), Type::U32);
    EXPECT_EQ(Make(Opcode::Barrier, {})->Type(), Type::Void);
}

TEST_F(IrInstTest, FlagViewsTouchOnlyTheirBytes) {
    Inst* const inst = Make(Opcode::GetScc, {});
    inst->SetFlags<u64>(0x1111222233334444ULL);
    // A 16-bit write replaces only the two lowest bytes: 0x4444 becomes 0xABCD and the other six
    // bytes stay.
    inst->SetFlags<u16>(0xABCD);
    EXPECT_EQ(inst->Flags<u64>(), 0x111122223333ABCDULL);
    inst->SetFlags(Type::F32);
    // The type is written as a 32-bit value, so 0x3333ABCD is replaced by 0x00001000 while the
    // upper word 0x11112222 stays.
    EXPECT_EQ(inst->Flags<u64>(), 0x1111222200001000ULL);
    EXPECT_EQ(inst->Flags<u32>(), 0x1000U);
    inst->SetFlags(true);
    // A bool covers one byte, so only the lowest byte is compared.
    EXPECT_EQ(inst->Flags<u64>() & 0xFF, 1U);
    EXPECT_TRUE(inst->Flags<bool>());
}

TEST_F(IrInstTest, Queries) {
    // A register name counts as an immediate; only a result of another instruction, like x below,
    // makes the answer false.
    EXPECT_TRUE(
        Make(Opcode::SetScalarRegister, {Value{ScalarReg::S3}, Value{1U}})->AreAllArgsImmediates());
    Inst* const x = Make(Opcode::GetM0, {});
    EXPECT_FALSE(Make(Opcode::IAdd32, {Value{1U}, Value{x}})->AreAllArgsImmediates());

    struct Case {
        Opcode op;
        bool side_effects;
    };
    for (const Case& c : {Case{Opcode::SetScalarRegister, false}, Case{Opcode::SetVcc, false},
                          Case{Opcode::DataAppend, false}, Case{Opcode::GetAttribute, false},
                          Case{Opcode::LoadSharedU32, false}, Case{Opcode::Memtime, false},
                          Case{Opcode::LoadBufferFormatF32, false},
                          Case{Opcode::SetAttribute, true}, Case{Opcode::ImageWrite, true},
                          Case{Opcode::StoreBufferFormatF32, true},
                          Case{Opcode::BufferAtomicInc32, true},
                          Case{Opcode::BufferAtomicFCmpSwap32, true},
                          Case{Opcode::SharedAtomicIAdd32, true},
                          Case{Opcode::SharedAtomicCmpSwap64, true},
                          Case{Opcode::ImageAtomicCmpSwap32, true},
                          Case{Opcode::ImageHandle, false}, Case{Opcode::ConditionRef, true},
                          Case{Opcode::EmitPrimitive, true}}) {
        // The probe is unlinked and gets no arguments, so the answer can depend on the opcode
        // alone.
        const Inst probe{c.op, 0};
        EXPECT_EQ(probe.MayHaveSideEffects(), c.side_effects) << NameOf(c.op);
    }
}

TEST_F(IrInstTest, BufferAddressComponent) {
    Inst* const x = Make(Opcode::GetM0, {});
    Inst* const address =
        Make(Opcode::CompositeConstructU32x3, {Value{1U}, Value{x}, Value{3U}});
    Inst* const load = Make(Opcode::LoadBufferU32, {Value{}, Value{address}});
    // The address is argument 1 of the load. The lookup goes through the composite to the operand
    // it was built from: component 1 gives x itself, not an extract instruction.
    EXPECT_EQ(GetBufferAddressComponent(load, 1), Value{x});
    EXPECT_EQ(GetBufferAddressComponent(load, 2), Value{3U});

    Inst* const pair = Make(Opcode::CompositeConstructU32x2, {Value{1U}, Value{2U}});
    Inst* const other = Make(Opcode::LoadBufferU32, {Value{}, Value{pair}});
    // Component 0 does exist in the pair, yet the call must assert, because the address of this
    // load is not a three-element composite.
    EXPECT_DEATH(static_cast<void>(GetBufferAddressComponent(other, 0)), "Assertion Failed!");
}

} // namespace
} // namespace Shader::IR
