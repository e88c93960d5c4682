/*
 * Replaces instructions whose result is known while translating, or equal to an existing value, by
 * that value. The pass visits the instructions and a large switch sends each opcode to a folding
 * helper. A helper usually redirects the uses of the instruction to an immediate or to an earlier
 * value; some rewrite its arguments or opcode in place. When a helper cannot prove a result it
 * leaves the instruction as it is, so returning early is always a valid outcome. Since operands in
 * the same block are visited first, one fold can enable the next.
 */
#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

// Reads an immediate as the C++ type a folding lambda works on. The signed types reuse the
// unsigned payload, so a U32 of 0xFFFFFFFF becomes -1 for s32. That is how the signed comparisons
// get their meaning. The value must be an immediate of the matching IR type.
template <typename T>
T Arg(const Value& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.U1();
    } else if constexpr (std::is_same_v<T, u32>) {
        return value.U32();
    } else if constexpr (std::is_same_v<T, s32>) {
        return static_cast<s32>(value.U32());
    } else if constexpr (std::is_same_v<T, f32>) {
        return value.F32();
    } else if constexpr (std::is_same_v<T, u64>) {
        return value.U64();
    } else if constexpr (std::is_same_v<T, s64>) {
        return static_cast<s64>(value.U64());
    }
}

// Folds an operation that is both commutative and associative; passing one that is not would give
// wrong results, because constants are moved and regrouped. Afterwards a lone constant sits in
// argument 1, so callers only have to test that side for identities. False means both arguments
// were constants and the uses are already redirected, so the caller must stop.
template <typename T>
bool FoldCommutative(Inst& inst, T (*op)(T, T)) {
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    const bool lhs_imm = lhs.IsImmediate();
    const bool rhs_imm = rhs.IsImmediate();
    if (lhs_imm && rhs_imm) {
        inst.ReplaceUsesWith(Value{op(Arg<T>(lhs), Arg<T>(rhs))});
        return false;
    }
    if (lhs_imm && !rhs_imm) {
        Inst* const rhs_inst = rhs.Inst();
        if (rhs_inst->GetOpcode() == inst.GetOpcode() && rhs_inst->Arg(1).IsImmediate()) {
            // For 5 + (x + 3) the two constants merge: the instruction becomes x + 8 and no longer
            // refers to the inner addition. The inner one is left untouched, as other instructions
            // may still use it.
            const T combined = op(Arg<T>(lhs), Arg<T>(rhs_inst->Arg(1)));
            inst.SetArg(0, rhs_inst->Arg(0));
            inst.SetArg(1, Value{combined});
        } else {
            // Nothing to merge, so the arguments trade places: 5 + x becomes x + 5. This lets a
            // later instruction that uses the result find the constant in argument 1.
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
    }
    if (!lhs_imm && rhs_imm) {
        Inst* const lhs_inst = lhs.Inst();
        // The inner constant is looked for in argument 1 only. That suffices when the inner
        // instruction has already been through this function, which puts it there. Here (x + 3) +
        // 5 becomes x + 8.
        if (lhs_inst->GetOpcode() == inst.GetOpcode() && lhs_inst->Arg(1).IsImmediate()) {
            const T combined = op(Arg<T>(rhs), Arg<T>(lhs_inst->Arg(1)));
            inst.SetArg(0, lhs_inst->Arg(0));
            inst.SetArg(1, Value{combined});
        }
    }
    return true;
}

// Removes a conversion applied to the result of its opposite: when the argument was produced by
// the reverse opcode, the uses go to what that instruction started from. An immediate argument is
// not evaluated here, so callers that want that handle it first. The result tells whether a fold
// took place.
bool FoldInverseFunc(Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        return false;
    }
    Inst* const arg_inst = value.Inst();
    if (arg_inst->GetOpcode() == reverse) {
        inst.ReplaceUsesWith(arg_inst->Arg(0));
        return true;
    }
    return false;
}

void FoldAdd(Inst& inst) {
    if (!FoldCommutative<u32>(inst, [](u32 a, u32 b) { return a + b; })) {
        return;
    }
    // The argument is read again because FoldCommutative may have changed it. With (x + 3) +
    // 0xFFFFFFFD the merged constant wraps to 0, and the whole sum folds to x.
    const Value rhs = inst.Arg(1);
    if (rhs.IsImmediate() && rhs.U32() == 0) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

void FoldMul(Inst& inst) {
    if (!FoldCommutative<u32>(inst, [](u32 a, u32 b) { return a * b; })) {
        return;
    }
    const Value rhs = inst.Arg(1);
    if (!rhs.IsImmediate()) {
        return;
    }
    // Holds for any x, since integer multiplication has no special values. The test comes after
    // the merge, so (x * 0x10000) * 0x10000 is caught as well: the constants multiply to 0 in 32
    // bits.
    if (rhs.U32() == 0) {
        inst.ReplaceUsesWith(Value{0U});
    } else if (rhs.U32() == 1) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

// Subtraction is not commutative, so it cannot go through FoldCommutative. Only a zero on the
// right is an identity; 0 - x stays. Two constants wrap as unsigned numbers: 3 - 5 gives
// 0xFFFFFFFE.
void FoldSub(Inst& inst) {
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    if (lhs.IsImmediate() && rhs.IsImmediate()) {
        inst.ReplaceUsesWith(Value{lhs.U32() - rhs.U32()});
    } else if (rhs.IsImmediate() && rhs.U32() == 0) {
        inst.ReplaceUsesWith(lhs);
    }
}

void FoldLogicalOr(Inst& inst) {
    if (!FoldCommutative<bool>(inst, [](bool a, bool b) { return a || b; })) {
        return;
    }
    const Value rhs = inst.Arg(1);
    if (rhs.IsImmediate()) {
        // True decides the result whatever the other argument is, while false leaves that argument
        // as the result.
        inst.ReplaceUsesWith(rhs.U1() ? Value{true} : inst.Arg(0));
    }
}

void FoldLogicalAnd(Inst& inst) {
    if (!FoldCommutative<bool>(inst, [](bool a, bool b) { return a && b; })) {
        return;
    }
    const Value rhs = inst.Arg(1);
    if (rhs.IsImmediate()) {
        // The mirror image of the or case: true passes the other argument through, and false
        // decides the result.
        inst.ReplaceUsesWith(rhs.U1() ? inst.Arg(0) : Value{false});
    }
}

void FoldLogicalNot(Inst& inst) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        inst.ReplaceUsesWith(Value{!value.U1()});
    } else if (IsOpcode(value, Opcode::LogicalNot)) {
        // Two negations cancel, so the uses go to the value below both.
        inst.ReplaceUsesWith(value.Inst()->Arg(0));
    }
}

void FoldSelect(Inst& inst) {
    const Value cond = inst.Arg(0);
    if (cond.IsImmediate()) {
        // A known condition picks its side even when neither side is a constant.
        inst.ReplaceUsesWith(cond.U1() ? inst.Arg(1) : inst.Arg(2));
        return;
    }
    // Selecting true or false by a condition is the condition itself. This holds only for
    // SelectU1, where the result has the same type as the condition.
    if (inst.GetOpcode() == Opcode::SelectU1 && inst.Arg(1) == Value{true} &&
        inst.Arg(2) == Value{false}) {
        inst.ReplaceUsesWith(cond);
    }
}

// Serves both directions of the cast, and the opcode of the instruction tells which way a constant
// is reinterpreted. The bits are kept: 1.0f becomes 0x3F800000. For other arguments, a cast of the
// opposite cast folds to the original value.
void FoldBitCast(Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        if (inst.GetOpcode() == Opcode::BitCastU32F32) {
            inst.ReplaceUsesWith(Value{std::bit_cast<u32>(value.F32())});
        } else {
            inst.ReplaceUsesWith(Value{std::bit_cast<f32>(value.U32())});
        }
        return;
    }
    FoldInverseFunc(inst, reverse);
}

void FoldUnpack32x2(IR::Block& block, Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        // Both unpack opcodes come here, so the constant may be an F64 or a U64. A double is
        // reinterpreted bit by bit, not converted to an integer.
        const u64 bits = value.Type() == IR::Type::F64 ? std::bit_cast<u64>(value.F64())
                                                       : value.U64();
        // A vector has no immediate form here, so a construct instruction is built at the position
        // of the unpack, where it is available to all the uses it takes over. The low half comes
        // first: 0x0000000100000002 gives (2, 1).
        IR::IREmitter ir{block, IteratorOf(inst)};
        const Value vector = ir.CompositeConstruct(ir.Imm32(static_cast<u32>(bits)),
                                                   ir.Imm32(static_cast<u32>(bits >> 32)));
        inst.ReplaceUsesWith(vector);
        return;
    }
    FoldInverseFunc(inst, reverse);
}

void FoldDiscardCond(Inst& inst) {
    const Value cond = inst.Arg(0);
    if (!cond.IsImmediate()) {
        return;
    }
    if (cond.U1()) {
        // The condition is known to hold, so the discard becomes unconditional. The argument is
        // dropped before the opcode changes, so that Discard does not keep a leftover condition.
        inst.ClearArgs();
        inst.ReplaceOpcode(Opcode::Discard);
    } else {
        // A discard that never fires is dropped. It yields no value, so there are no uses to
        // redirect first.
        inst.Invalidate();
    }
}

// Detects a vector that is taken apart and put together again unchanged. Element i must be an
// extract of component i, and all elements must come from one source vector. Then (v.x, v.y) is v,
// while (v.y, v.x) is left alone. The extract opcode has the same width as the construct, so a
// pair built from part of a larger vector does not match.
void FoldCompositeConstruct(Inst& inst, Opcode extract) {
    const size_t count = inst.NumArgs();
    Value vector;
    for (size_t i = 0; i < count; ++i) {
        const Inst* const element = inst.Arg(i).TryInst();
        if (!element || element->GetOpcode() != extract) {
            return;
        }
        const Value index = element->Arg(1);
        if (!index.IsImmediate() || index.U32() != i) {
            return;
        }
        // The first element sets the source vector that the later ones are compared with.
        if (i == 0) {
            vector = element->Arg(0);
        } else if (element->Arg(0) != vector) {
            return;
        }
    }
    inst.ReplaceUsesWith(vector);
}

// Walks back through a chain of inserts to find what was last written to the component. Returns
// nothing when the chain ends in an instruction it does not know or in an insert with an unknown
// index, because that insert might have written the component.
std::optional<Value> FoldCompositeExtractImpl(Value vector, Opcode construct, Opcode insert,
                                              u32 index) {
    while (true) {
        const Inst* const inst = vector.TryInst();
        if (!inst) {
            return std::nullopt;
        }
        if (inst->GetOpcode() == construct) {
            // An index beyond the vector has no element to return, and reading the argument would
            // go out of range.
            if (index >= inst->NumArgs()) {
                return std::nullopt;
            }
            return inst->Arg(index);
        }
        if (inst->GetOpcode() != insert || !inst->Arg(2).IsImmediate()) {
            return std::nullopt;
        }
        // The newest insert is met first, so the first match is the value that counts. After
        // insert(insert(v, a, 1), b, 0), component 1 skips the outer insert and yields a.
        if (inst->Arg(2).U32() == index) {
            return inst->Arg(1);
        }
        // This insert wrote a different component, so the one wanted is the same in the vector it
        // started from.
        vector = inst->Arg(0);
    }
}

void FoldCompositeExtract(Inst& inst, Opcode construct, Opcode insert) {
    const Value vector = inst.Arg(0);
    const Value index = inst.Arg(1);
    // The component must be known, and the vector must come from an instruction, since the search
    // follows instructions.
    if (vector.IsImmediate() || !index.IsImmediate()) {
        return;
    }
    if (const auto result = FoldCompositeExtractImpl(vector, construct, insert, index.U32())) {
        inst.ReplaceUsesWith(*result);
    }
}

void FoldInverseBallot(Inst& inst) {
    const Value mask = inst.Arg(0);
    if (mask.IsImmediate()) {
        // Only a mask that is the same for every lane gives a constant. A mask of 1, for example,
        // is true in lane 0 and false elsewhere, so it stays for the device.
        if (mask.U64() == 0) {
            inst.ReplaceUsesWith(Value{false});
        } else if (mask.U64() == ~u64{0}) {
            inst.ReplaceUsesWith(Value{true});
        }
        return;
    }
    if (IsOpcode(mask, Opcode::Ballot)) {
        inst.ReplaceUsesWith(mask.Inst()->Arg(0));
    }
}

// Guest constants decide whether an operation is defined; an undefined one is left for the
// device to evaluate rather than ending the translation.
void FoldBitFieldInsert32(Inst& inst) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const u32 base = inst.Arg(0).U32();
    const u32 insert = inst.Arg(1).U32();
    const u32 offset = inst.Arg(2).U32();
    const u32 count = inst.Arg(3).U32();
    // Keeps the shifts below within the 32 bits C++ defines. A count of 32 is left unfolded for
    // this reason, as 1U << 32 is undefined.
    if (offset >= 32 || count >= 32) {
        return;
    }
    // With offset 8 and count 8 the mask is 0xFF00. Inserting 0xAB into 0xFFFFFFFF clears that
    // byte and gives 0xFFFFABFF. Bits of insert above the count are cut off by the mask.
    const u32 mask = ((1U << count) - 1) << offset;
    inst.ReplaceUsesWith(Value{(base & ~mask) | ((insert << offset) & mask)});
}

void FoldBitFieldInsert64(Inst& inst) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const u64 base = inst.Arg(0).U64();
    const u64 insert = inst.Arg(1).U64();
    const u32 offset = inst.Arg(2).U32();
    const u32 count = inst.Arg(3).U32();
    if (offset >= 64 || count >= 64) {
        return;
    }
    // The one has to be a u64: counts go up to 63, and shifting a 32-bit one that far is
    // undefined.
    const u64 mask = ((u64{1} << count) - 1) << offset;
    inst.ReplaceUsesWith(Value{(base & ~mask) | ((insert << offset) & mask)});
}

void FoldBitFieldExtract(Inst& inst, bool is_signed) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const u32 base = inst.Arg(0).U32();
    const u32 offset = inst.Arg(1).U32();
    const u32 count = inst.Arg(2).U32();
    // Offset and count are tested on their own first, because their sum could wrap: 0xFFFFFFFF + 1
    // is 0 and would pass the last test.
    if (offset > 32 || count > 32 || offset + count > 32) {
        return;
    }
    if (is_signed) {
        // An empty field would need a right shift by 32 below, which is undefined, so it is not
        // folded.
        if (count == 0) {
            return;
        }
        // Moves the field to the top so that its highest bit becomes the sign, then shifts it back
        // with sign extension. Base 0xF00 with offset 8 and count 4 becomes 0xF0000000 and then
        // 0xFFFFFFFF, that is -1.
        const s32 shifted = static_cast<s32>(base << (32 - offset - count));
        inst.ReplaceUsesWith(Value{static_cast<u32>(shifted >> (32 - count))});
        return;
    }
    if (count == 0) {
        inst.ReplaceUsesWith(Value{0U});
        return;
    }
    const u32 field = offset == 32 ? 0 : base >> offset;
    // A full-width field needs its own mask, as 1U << 32 is undefined. For base 0xABCD, offset 4
    // and count 8, the field is 0xABC and the mask 0xFF, which leaves 0xBC.
    const u32 mask = count == 32 ? ~0U : (1U << count) - 1;
    inst.ReplaceUsesWith(Value{field & mask});
}

// Division by zero has no result the guest could rely on; the device evaluates it.
void FoldDivMod(Inst& inst, bool is_mod) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const u32 a = inst.Arg(0).U32();
    const u32 b = inst.Arg(1).U32();
    if (b == 0) {
        return;
    }
    inst.ReplaceUsesWith(Value{is_mod ? a % b : a / b});
}

// T sets how the bits are read, and with it the meaning of the comparison: 0xFFFFFFFF < 1 is true
// for s32 and false for u32. The result is stored as a U1.
template <typename T>
void FoldCompare(Inst& inst, bool (*compare)(T, T)) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    inst.ReplaceUsesWith(Value{compare(Arg<T>(inst.Arg(0)), Arg<T>(inst.Arg(1)))});
}

// Evaluates only when both arguments are constants. Unlike FoldCommutative it neither moves nor
// merges them, so it also suits shifts, where the order matters.
template <typename T>
void FoldBinary(Inst& inst, T (*op)(T, T)) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    inst.ReplaceUsesWith(Value{op(Arg<T>(inst.Arg(0)), Arg<T>(inst.Arg(1)))});
}

// The result type may differ from the argument type, as in BitCount64, which reads a u64 and
// yields a u32. R must match the type the instruction had, since its users expect that.
template <typename R, typename T>
void FoldUnary(Inst& inst, R (*op)(T)) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    inst.ReplaceUsesWith(Value{op(Arg<T>(inst.Arg(0)))});
}

} // Anonymous namespace

// Handles one instruction. Cases that need a matching opcode pass it along, so each helper serves
// several widths or both directions. Opcodes without a case fall through to the table of pairs
// below and otherwise stay unchanged.
void ConstantPropagation(IR::Block& block, IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::DiscardCond:
        return FoldDiscardCond(inst);
    case Opcode::CompositeConstructU32x2:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
    case Opcode::CompositeConstructU32x3:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
    case Opcode::CompositeConstructU32x4:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
    case Opcode::CompositeExtractU32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x2,
                                    Opcode::CompositeInsertU32x2);
    case Opcode::CompositeExtractU32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x3,
                                    Opcode::CompositeInsertU32x3);
    case Opcode::CompositeExtractU32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x4,
                                    Opcode::CompositeInsertU32x4);
    case Opcode::CompositeExtractF32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x2,
                                    Opcode::CompositeInsertF32x2);
    case Opcode::CompositeExtractF32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x3,
                                    Opcode::CompositeInsertF32x3);
    case Opcode::CompositeExtractF32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x4,
                                    Opcode::CompositeInsertF32x4);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
        return FoldSelect(inst);
    case Opcode::BitCastU32F32:
        return FoldBitCast(inst, Opcode::BitCastF32U32);
    case Opcode::BitCastF32U32:
        return FoldBitCast(inst, Opcode::BitCastU32F32);
    case Opcode::PackUint2x32:
        FoldInverseFunc(inst, Opcode::UnpackUint2x32);
        return;
    case Opcode::PackDouble2x32:
        FoldInverseFunc(inst, Opcode::UnpackDouble2x32);
        return;
    case Opcode::UnpackUint2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackUint2x32);
    case Opcode::UnpackDouble2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackDouble2x32);
    case Opcode::FPNeg32:
        return FoldUnary<f32, f32>(inst, [](f32 a) {
            // Flips the sign bit alone, so 1.0f, 0x3F800000, becomes 0xBF800000. This is also
            // exact for zero, where 0 - a would turn +0 into +0 instead of -0.
            return std::bit_cast<f32>(std::bit_cast<u32>(a) ^ 0x80000000U);
        });
    case Opcode::IAdd32:
        return FoldAdd(inst);
    case Opcode::ISub32:
        return FoldSub(inst);
    case Opcode::IMul32:
        return FoldMul(inst);
    case Opcode::UDiv32:
        return FoldDivMod(inst, false);
    case Opcode::UMod32:
        return FoldDivMod(inst, true);
    case Opcode::ShiftLeftLogical32:
        // Only the low five bits of the count are used, so 33 shifts by 1. Without the mask,
        // counts of 32 and more would be undefined in C++. The other two shifts do the same.
        return FoldBinary<u32>(inst, [](u32 a, u32 b) { return a << (b & 31); });
    case Opcode::ShiftRightLogical32:
        return FoldBinary<u32>(inst, [](u32 a, u32 b) { return a >> (b & 31); });
    case Opcode::ShiftRightArithmetic32:
        return FoldBinary<u32>(inst, [](u32 a, u32 b) {
            // The cast to s32 makes the shift copy the sign: 0x80000000 shifted by 4 gives
            // 0xF8000000, where the logical shift gives 0x08000000.
            return static_cast<u32>(static_cast<s32>(a) >> (b & 31));
        });
    case Opcode::BitwiseAnd32:
        return FoldBinary<u32>(inst, [](u32 a, u32 b) { return a & b; });
    case Opcode::BitwiseOr32:
        return FoldBinary<u32>(inst, [](u32 a, u32 b) { return a | b; });
    case Opcode::BitwiseXor32:
        return FoldBinary<u32>(inst, [](u32 a, u32 b) { return a ^ b; });
    case Opcode::BitwiseAnd64:
        return FoldBinary<u64>(inst, [](u64 a, u64 b) { return a & b; });
    case Opcode::BitwiseOr64:
        return FoldBinary<u64>(inst, [](u64 a, u64 b) { return a | b; });
    case Opcode::BitFieldInsert32:
        return FoldBitFieldInsert32(inst);
    case Opcode::BitFieldInsert64:
        return FoldBitFieldInsert64(inst);
    case Opcode::BitFieldSExtract:
        return FoldBitFieldExtract(inst, true);
    case Opcode::BitFieldUExtract:
        return FoldBitFieldExtract(inst, false);
    case Opcode::BitReverse32:
        return FoldUnary<u32, u32>(inst, [](u32 a) {
            u32 result = 0;
            for (u32 bit = 0; bit < 32; ++bit) {
                // Bit n moves to bit 31 - n, so 1 becomes 0x80000000.
                result |= ((a >> bit) & 1) << (31 - bit);
            }
            return result;
        });
    case Opcode::BitCount32:
        return FoldUnary<u32, u32>(inst, [](u32 a) { return static_cast<u32>(std::popcount(a)); });
    case Opcode::BitCount64:
        return FoldUnary<u32, u64>(inst, [](u64 a) { return static_cast<u32>(std::popcount(a)); });
    case Opcode::BitwiseNot32:
        return FoldUnary<u32, u32>(inst, [](u32 a) { return ~a; });
    case Opcode::UMin32:
        return FoldBinary<u32>(inst, [](u32 a, u32 b) { return std::min(a, b); });
    case Opcode::UMax32:
        return FoldBinary<u32>(inst, [](u32 a, u32 b) { return std::max(a, b); });
    case Opcode::SLessThan32:
        return FoldCompare<s32>(inst, [](s32 a, s32 b) { return a < b; });
    case Opcode::SLessThan64:
        return FoldCompare<s64>(inst, [](s64 a, s64 b) { return a < b; });
    case Opcode::ULessThan32:
        return FoldCompare<u32>(inst, [](u32 a, u32 b) { return a < b; });
    case Opcode::ULessThan64:
        return FoldCompare<u64>(inst, [](u64 a, u64 b) { return a < b; });
    case Opcode::SLessThanEqual32:
        return FoldCompare<s32>(inst, [](s32 a, s32 b) { return a <= b; });
    case Opcode::SLessThanEqual64:
        return FoldCompare<s64>(inst, [](s64 a, s64 b) { return a <= b; });
    case Opcode::ULessThanEqual32:
        return FoldCompare<u32>(inst, [](u32 a, u32 b) { return a <= b; });
    case Opcode::ULessThanEqual64:
        return FoldCompare<u64>(inst, [](u64 a, u64 b) { return a <= b; });
    case Opcode::SGreaterThan32:
        return FoldCompare<s32>(inst, [](s32 a, s32 b) { return a > b; });
    case Opcode::SGreaterThan64:
        return FoldCompare<s64>(inst, [](s64 a, s64 b) { return a > b; });
    case Opcode::UGreaterThan32:
        return FoldCompare<u32>(inst, [](u32 a, u32 b) { return a > b; });
    case Opcode::UGreaterThan64:
        return FoldCompare<u64>(inst, [](u64 a, u64 b) { return a > b; });
    case Opcode::SGreaterThanEqual32:
        return FoldCompare<s32>(inst, [](s32 a, s32 b) { return a >= b; });
    case Opcode::SGreaterThanEqual64:
        return FoldCompare<s64>(inst, [](s64 a, s64 b) { return a >= b; });
    case Opcode::UGreaterThanEqual32:
        return FoldCompare<u32>(inst, [](u32 a, u32 b) { return a >= b; });
    case Opcode::UGreaterThanEqual64:
        return FoldCompare<u64>(inst, [](u64 a, u64 b) { return a >= b; });
    case Opcode::IEqual32:
        return FoldCompare<u32>(inst, [](u32 a, u32 b) { return a == b; });
    case Opcode::IEqual64:
        return FoldCompare<u64>(inst, [](u64 a, u64 b) { return a == b; });
    case Opcode::INotEqual32:
        return FoldCompare<u32>(inst, [](u32 a, u32 b) { return a != b; });
    case Opcode::INotEqual64:
        return FoldCompare<u64>(inst, [](u64 a, u64 b) { return a != b; });
    case Opcode::LogicalOr:
        return FoldLogicalOr(inst);
    case Opcode::LogicalAnd:
        return FoldLogicalAnd(inst);
    case Opcode::LogicalNot:
        return FoldLogicalNot(inst);
    case Opcode::ConvertF16F32:
        FoldInverseFunc(inst, Opcode::ConvertF32F16);
        return;
    case Opcode::ConvertF32F16:
        FoldInverseFunc(inst, Opcode::ConvertF16F32);
        return;
    case Opcode::ConvertF32U32:
        return FoldUnary<f32, u32>(inst, [](u32 a) { return static_cast<f32>(a); });
    case Opcode::InverseBallot:
        return FoldInverseBallot(inst);
    default:
        break;
    }
    // The packing pairs fold each other away.
    static constexpr std::pair<Opcode, Opcode> inverse_pairs[]{
        {Opcode::PackUnorm2x16, Opcode::UnpackUnorm2x16},
        {Opcode::PackSnorm2x16, Opcode::UnpackSnorm2x16},
        {Opcode::PackUint2x16, Opcode::UnpackUint2x16},
        {Opcode::PackSint2x16, Opcode::UnpackSint2x16},
        {Opcode::PackHalf2x16, Opcode::UnpackHalf2x16},
        {Opcode::PackUnorm4x8, Opcode::UnpackUnorm4x8},
        {Opcode::PackSnorm4x8, Opcode::UnpackSnorm4x8},
        {Opcode::PackUint4x8, Opcode::UnpackUint4x8},
        {Opcode::PackSint4x8, Opcode::UnpackSint4x8},
        {Opcode::PackUfloat10_11_11, Opcode::UnpackUfloat10_11_11},
        {Opcode::PackUnorm2_10_10_10, Opcode::UnpackUnorm2_10_10_10},
        {Opcode::PackSnorm2_10_10_10, Opcode::UnpackSnorm2_10_10_10},
        {Opcode::PackUint2_10_10_10, Opcode::UnpackUint2_10_10_10},
        {Opcode::PackSint2_10_10_10, Opcode::UnpackSint2_10_10_10},
    };
    // Reached only by opcodes that broke out of the switch. Each pair works in both directions,
    // pack of unpack and unpack of pack. Constants are not evaluated for these formats, because
    // FoldInverseFunc skips immediates.
    for (const auto& [pack, unpack] : inverse_pairs) {
        if (inst.GetOpcode() == pack) {
            FoldInverseFunc(inst, unpack);
            return;
        } else if (inst.GetOpcode() == unpack) {
            FoldInverseFunc(inst, pack);
            return;
        }
    }
}

void ConstantPropagationPass(const IR::BlockList& blocks) {
    // Blocks are taken from the end of the list to its start, but the instructions inside a block
    // run forwards, so an operand computed earlier in the block has already been folded when its
    // user is reached.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        IR::Block& block = **it;
        for (auto inst = block.begin(); inst != block.end();) {
            IR::Inst& current = *inst;
            // Steps on before folding, because the fold may invalidate the current instruction or
            // insert a new one at its position. The loop then continues with the instruction that
            // originally came next.
            ++inst;
            ConstantPropagation(block, current);
        }
    }
}

} // namespace Shader::Optimization
