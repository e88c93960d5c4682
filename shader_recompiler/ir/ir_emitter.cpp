/*
 * Turns register, condition, attribute and control requests into opcodes with typed operands.
 * Guest registers are read and written as raw 32-bit words, so float access passes through BitCast
 * in both directions. Most methods make a single Inst call; Condition is the one that expands an
 * enum value into a chain of the others. Because each call creates its instruction at once, the
 * order of C++ calls here is the order of instructions in the block. The type checks at the top
 * report mixed operand types through UNREACHABLE_MSG instead of returning an error.
 */
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

// function and line describe the calling builder method, so the message points at the method that
// met the type and not at this helper.
void ThrowInvalidType(Type type, const char* function, int line) {
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", type, function, line);
}

void CheckSameType(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", a.Type(), b.Type());
    }
}

void CheckSameType(const Value& a, const Value& b, const Value& c) {
    // Comparing b and c directly is unnecessary: if both equal a, they equal each other.
    if (a.Type() != b.Type() || a.Type() != c.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", a.Type(), b.Type(), c.Type());
    }
}

U1 IREmitter::Imm1(bool value) const {
    return U1{Value{value}};
}

U8 IREmitter::Imm8(u8 value) const {
    return U8{Value{value}};
}

U16 IREmitter::Imm16(u16 value) const {
    return U16{Value{value}};
}

U32 IREmitter::Imm32(u32 value) const noexcept {
    return U32{Value{value}};
}

U32 IREmitter::Imm32(s32 value) const noexcept {
    // The cast keeps the two's complement bits, so -1 is stored as 0xFFFFFFFF. Signedness is not
    // recorded in the value; the opcode that consumes it decides how to read it.
    return U32{Value{static_cast<u32>(value)}};
}

F32 IREmitter::Imm32(f32 value) const noexcept {
    return F32{Value{value}};
}

U64 IREmitter::Imm64(u64 value) const noexcept {
    return U64{Value{value}};
}

U64 IREmitter::Imm64(s64 value) const noexcept {
    return U64{Value{static_cast<u64>(value)}};
}

F64 IREmitter::Imm64(f64 value) const noexcept {
    return F64{Value{value}};
}

template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value) {
    return Inst<F32>(Opcode::BitCastF32U32, value);
}

template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
    return Inst<U32>(Opcode::BitCastU32F32, value);
}

template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value) {
    return Inst<F16>(Opcode::BitCastF16U16, value);
}

template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value) {
    return Inst<U16>(Opcode::BitCastU16F16, value);
}

template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value) {
    // A U1 has no 32-bit pattern to reinterpret, so this cast is a selection: true gives 1 and
    // false gives 0, not an all-ones mask.
    return Inst<U32>(Opcode::SelectU32, value, Imm32(1U), Imm32(0U));
}

U1 IREmitter::ConditionRef(const U1& value) {
    return Inst<U1>(Opcode::ConditionRef, value);
}

void IREmitter::Prologue() {
    Inst<void>(Opcode::Prologue);
}

void IREmitter::Epilogue() {
    Inst<void>(Opcode::Epilogue);
}

void IREmitter::Discard() {
    Inst<void>(Opcode::Discard);
}

void IREmitter::Discard(const U1& cond) {
    Inst<void>(Opcode::DiscardCond, cond);
}

void IREmitter::Barrier() {
    Inst<void>(Opcode::Barrier);
}

void IREmitter::WorkgroupMemoryBarrier() {
    Inst<void>(Opcode::WorkgroupMemoryBarrier);
}

void IREmitter::DeviceMemoryBarrier() {
    Inst<void>(Opcode::DeviceMemoryBarrier);
}

U32 IREmitter::GetUserData(IR::ScalarReg reg) {
    // Max is one past the last accepted register, so passing Max itself also fails the assertion.
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(IR::ScalarReg::Max));
    return Inst<U32>(Opcode::GetUserData, reg);
}

template <>
U32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(IR::ScalarReg::Max));
    return Inst<U32>(Opcode::GetScalarRegister, reg);
}

template <>
F32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    // Emits two instructions, the raw register read and then the cast. The range check happens
    // inside the U32 version.
    return BitCast<F32>(GetScalarReg<U32>(reg));
}

template <>
U32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(IR::VectorReg::Max));
    return Inst<U32>(Opcode::GetVectorRegister, reg);
}

template <>
F32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    return BitCast<F32>(GetVectorReg<U32>(reg));
}

void IREmitter::SetScalarReg(IR::ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(IR::ScalarReg::Max));
    // SetScalarRegister takes a U32, so an F32 is cast first: 1.0f is written as 0x3F800000. The
    // type test runs while building, so a U32 value adds no cast instruction.
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32>(F32{value}) : U32{value};
    Inst<void>(Opcode::SetScalarRegister, reg, bits);
}

void IREmitter::SetVectorReg(IR::VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(IR::VectorReg::Max));
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32>(F32{value}) : U32{value};
    Inst<void>(Opcode::SetVectorRegister, reg, bits);
}

U1 IREmitter::GetScc() {
    return Inst<U1>(Opcode::GetScc);
}

U1 IREmitter::GetExec() {
    return Inst<U1>(Opcode::GetExec);
}

U32 IREmitter::GetVccLo() {
    return Inst<U32>(Opcode::GetVccLo);
}

U32 IREmitter::GetVccHi() {
    return Inst<U32>(Opcode::GetVccHi);
}

U32 IREmitter::GetM0() {
    return Inst<U32>(Opcode::GetM0);
}

void IREmitter::SetScc(const U1& value) {
    Inst<void>(Opcode::SetScc, value);
}

void IREmitter::SetExec(const U1& value) {
    Inst<void>(Opcode::SetExec, value);
}

void IREmitter::SetVccLo(const U32& value) {
    Inst<void>(Opcode::SetVccLo, value);
}

void IREmitter::SetVccHi(const U32& value) {
    Inst<void>(Opcode::SetVccHi, value);
}

void IREmitter::SetM0(const U32& value) {
    Inst<void>(Opcode::SetM0, value);
}

U32 IREmitter::GetPcLo(const U32& pc) {
    return Inst<U32>(Opcode::GetPcLo, pc);
}

Value IREmitter::GetVirtualReg(IR::VirtualReg reg) {
    // No result type is requested, so the caller gets a plain Value and must know what was stored
    // under this register.
    return Inst(Opcode::GetVirtualRegister, reg);
}

void IREmitter::SetVirtualReg(IR::VirtualReg reg, const Value& value) {
    Inst<void>(Opcode::SetVirtualRegister, reg, value);
}

U1 IREmitter::GetGotoVariable(u32 id) {
    // The id becomes an immediate operand, so reads and writes of one variable are matched by
    // equal numbers.
    return Inst<U1>(Opcode::GetGotoVariable, Imm32(id));
}

void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    Inst<void>(Opcode::SetGotoVariable, Imm32(id), value);
}

// The returned U1 is true when the named condition holds. False and True give immediates; the
// other cases emit fresh reads at the insertion point, so the result reflects the state there, not
// at a later branch.
U1 IREmitter::Condition(IR::Condition cond) {
    switch (cond) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc0:
        return LogicalNot(GetScc());
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Execz:
        return LogicalNot(GetExec());
    case IR::Condition::Execnz:
        return GetExec();
    case IR::Condition::Vccz:
    case IR::Condition::Vccnz: {
        // The halves are read into named locals because C++ leaves the evaluation order of
        // function arguments unspecified. Nesting both reads in CompositeConstruct would let the
        // instruction order differ between compilers.
        const U32 hi = GetVccHi();
        const U32 lo = GetVccLo();
        // lo goes first because element 0 becomes bits 0 to 31 of the mask.
        const U64 mask = PackUint2x32(CompositeConstruct(lo, hi));
        // Picks the current lane's own bit out of the mask, so Vccz and Vccnz are per-lane tests
        // here, not a test of the whole 64-bit mask against zero.
        const U1 bit = InverseBallot(mask);
        return cond == IR::Condition::Vccz ? LogicalNot(bit) : bit;
    }
    }
    // Every case above returns, so this is reached only by a value outside the listed conditions.
    UNREACHABLE();
}

F32 IREmitter::GetAttribute(IR::Attribute attribute, u32 comp, u32 index) {
    return Inst<F32>(Opcode::GetAttribute, attribute, Imm32(comp), Imm32(index));
}

U1 IREmitter::GetAttributeU1(IR::Attribute attribute, u32 comp) {
    return Inst<U1>(Opcode::GetAttributeU1, attribute, Imm32(comp));
}

U32 IREmitter::GetAttributeU32(IR::Attribute attribute, u32 comp) {
    return Inst<U32>(Opcode::GetAttributeU32, attribute, Imm32(comp));
}

void IREmitter::SetAttribute(IR::Attribute attribute, const F32& value, u32 comp) {
    Inst<void>(Opcode::SetAttribute, attribute, value, Imm32(comp));
}

F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                       const U32& comp_index) {
    return Inst<F32>(Opcode::GetTessGenericAttribute, vertex_index, attr_index, comp_index);
}

void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attr_index,
                                       const U32& comp_index) {
    Inst<void>(Opcode::SetTcsGenericAttribute, value, attr_index, comp_index);
}

F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                            const U32& comp_index) {
    return Inst<F32>(Opcode::ReadTcsGenericOuputAttribute, vertex_index, attr_index, comp_index);
}

F32 IREmitter::GetPatch(IR::Patch patch) {
    return Inst<F32>(Opcode::GetPatch, patch);
}

void IREmitter::SetPatch(IR::Patch patch, const F32& value) {
    Inst<void>(Opcode::SetPatch, patch, value);
}

} // namespace Shader::IR
