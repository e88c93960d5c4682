/*
 * Emits the IR instructions for shared memory, constant and buffer access, atomics, the append and
 * consume counters, and exchanges between lanes. A method usually ends in one Inst call: a size, a
 * sign flag or the type the data has at run time picks the opcode, modifiers such as is_gds or the
 * buffer info travel in the instruction's flags, and the other arguments become operands in a
 * fixed order. Nothing is loaded or computed here; a returned value stands for what the
 * instruction yields when the shader runs. A width or count without an opcode of its own is
 * reported, not rounded to a neighbour.
 */
#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

namespace {
// Shared atomics: U32 data takes the 32-bit opcode, U64 data the 64-bit one.
Opcode PickWidth(Type type, Opcode op32, Opcode op64, const char* function, int line) {
    switch (type) {
    case Type::U32:
        return op32;
    case Type::U64:
        return op64;
    default:
        // Data of another type, F32 for example, is reported with the caller's name and line. This
        // path produces no opcode, so the call must not return.
        ThrowInvalidType(type, function, line);
    }
}
} // Anonymous namespace

// A macro rather than a plain call, so that __func__ and __LINE__ expand inside the emitter method
// and an error points there instead of at PickWidth. It also adds the Opcode:: prefix, so callers
// pass bare opcode names.
#define PICK_WIDTH(value, op32, op64)                                                              \
    PickWidth((value).Type(), Opcode::op32, Opcode::op64, __func__, __LINE__)

Value IREmitter::LoadShared(int bit_size, bool is_signed, const U32& offset, bool is_gds) {
    // There is no sign-extending shared load; the caller widens a 16-bit value itself.
    static_cast<void>(is_signed);
    // The width of the result follows bit_size: 16 yields a U16, not a U32 with a cleared upper
    // half. That is why the method returns an untyped Value.
    switch (bit_size) {
    case 16:
        return Inst<U16>(Opcode::LoadSharedU16, Flags{is_gds}, offset);
    case 32:
        return Inst<U32>(Opcode::LoadSharedU32, Flags{is_gds}, offset);
    case 64:
        return Inst<U64>(Opcode::LoadSharedU64, Flags{is_gds}, offset);
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The value arrives untyped and nothing here compares it with bit_size, so the caller has to pass
// a U16, U32 or U64 that fits the chosen opcode. The offset comes before the value in the operand
// list, although the parameters are the other way round.
void IREmitter::WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds) {
    switch (bit_size) {
    case 16:
        Inst<void>(Opcode::WriteSharedU16, Flags{is_gds}, offset, value);
        break;
    case 32:
        Inst<void>(Opcode::WriteSharedU32, Flags{is_gds}, offset, value);
        break;
    case 64:
        Inst<void>(Opcode::WriteSharedU64, Flags{is_gds}, offset, value);
        break;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The return type admits both widths because the opcode is settled only by the type that data has
// when this runs: U64 data gives SharedAtomicIAdd64. The address stays a U32 in either case.
U32U64 IREmitter::SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = PICK_WIDTH(data, SharedAtomicIAdd32, SharedAtomicIAdd64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

// Subtraction has its own opcode pair, so callers pass the amount as it is and do not negate it
// for SharedAtomicIAdd.
U32U64 IREmitter::SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = PICK_WIDTH(data, SharedAtomicISub32, SharedAtomicISub64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    // U32 and U64 carry no sign, so the opcode has to say how the bits compare. For 0xFFFFFFFF and
    // 1, a signed minimum is 0xFFFFFFFF, read as -1, while an unsigned one is 1.
    const Opcode op = is_signed ? PICK_WIDTH(data, SharedAtomicSMin32, SharedAtomicSMin64)
                                : PICK_WIDTH(data, SharedAtomicUMin32, SharedAtomicUMin64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    // As for the minimum, the sign flag changes the answer: for 0xFFFFFFFF and 1, a signed maximum
    // is 1 and an unsigned one is 0xFFFFFFFF.
    const Opcode op = is_signed ? PICK_WIDTH(data, SharedAtomicSMax32, SharedAtomicSMax64)
                                : PICK_WIDTH(data, SharedAtomicUMax32, SharedAtomicUMax64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

// The bitwise atomics take no sign flag, since and, or and xor give the same bits for signed and
// unsigned data.
U32U64 IREmitter::SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = PICK_WIDTH(data, SharedAtomicAnd32, SharedAtomicAnd64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = PICK_WIDTH(data, SharedAtomicOr32, SharedAtomicOr64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = PICK_WIDTH(data, SharedAtomicXor32, SharedAtomicXor64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const U32U64& value,
                                      const U32U64& cmp_value, bool is_gds) {
    // Only the type of value picks the width. The comparison value must have the same type, which
    // is not checked at this point. The new value precedes the comparison value in the operands,
    // and swapping the two would still compile because both are U32U64.
    const Opcode op = PICK_WIDTH(value, SharedAtomicCmpSwap32, SharedAtomicCmpSwap64);
    return Inst<U32U64>(op, Flags{is_gds}, address, value, cmp_value);
}

// There is no data operand whose type could pick a width, so the width comes from the template
// argument instead. This specialization covers U32 and goes straight to the 32-bit opcode.
template <>
U32 IREmitter::SharedAtomicInc(const U32& address, bool is_gds) {
    return Inst<U32>(Opcode::SharedAtomicInc32, Flags{is_gds}, address);
}

template <>
U32 IREmitter::SharedAtomicDec(const U32& address, bool is_gds) {
    return Inst<U32>(Opcode::SharedAtomicDec32, Flags{is_gds}, address);
}

// Unlike the buffer reads below, this takes a base instead of a buffer handle and carries no
// flags.
U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    return Inst<U32>(Opcode::ReadConst, base, offset);
}

// The buffer info goes into the flags, not the operands, so operand 0 is the handle and operand 1
// the index. Code that walks the arguments sees just those two.
U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info) {
    return Inst<U32>(Opcode::ReadConstBuffer, Flags{info}, handle, index);
}

// The result keeps its narrow type. A caller that needs 32 bits has to convert the U8 itself, and
// the same goes for the U16 load below.
U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst<U8>(Opcode::LoadBufferU8, Flags{info}, handle, address);
}

U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst<U16>(Opcode::LoadBufferU16, Flags{info}, handle, address);
}

// One dword gives a scalar and two to four give a vector, so the result type depends on num_dwords
// and is returned as a plain Value. With num_dwords of 3, for instance, the opcode is
// LoadBufferU32x3. Zero or more than four is a caller error.
Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        return Inst(Opcode::LoadBufferU32, Flags{info}, handle, address);
    case 2:
        return Inst(Opcode::LoadBufferU32x2, Flags{info}, handle, address);
    case 3:
        return Inst(Opcode::LoadBufferU32x3, Flags{info}, handle, address);
    case 4:
        return Inst(Opcode::LoadBufferU32x4, Flags{info}, handle, address);
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst<U64>(Opcode::LoadBufferU64, Flags{info}, handle, address);
}

// Mirrors LoadBufferU32 with float opcodes. The choice between the two fixes the type of the
// result, so a caller that picks the wrong one needs a bit cast afterwards.
Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        return Inst(Opcode::LoadBufferF32, Flags{info}, handle, address);
    case 2:
        return Inst(Opcode::LoadBufferF32x2, Flags{info}, handle, address);
    case 3:
        return Inst(Opcode::LoadBufferF32x3, Flags{info}, handle, address);
    case 4:
        return Inst(Opcode::LoadBufferF32x4, Flags{info}, handle, address);
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

// No dword count is taken: one opcode serves every formatted load, so the caller cannot ask for
// fewer components here.
Value IREmitter::LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst(Opcode::LoadBufferFormatF32, Flags{info}, handle, address);
}

void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                              BufferInstInfo info) {
    Inst<void>(Opcode::StoreBufferU8, Flags{info}, handle, address, data);
}

void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                               BufferInstInfo info) {
    Inst<void>(Opcode::StoreBufferU16, Flags{info}, handle, address, data);
}

// The count must agree with the shape of data: a scalar for 1, a vector of that many components
// for 2 to 4. Data is untyped here and is passed on without a check. Each case breaks because a
// store yields nothing to return.
void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        Inst<void>(Opcode::StoreBufferU32, Flags{info}, handle, address, data);
        break;
    case 2:
        Inst<void>(Opcode::StoreBufferU32x2, Flags{info}, handle, address, data);
        break;
    case 3:
        Inst<void>(Opcode::StoreBufferU32x3, Flags{info}, handle, address, data);
        break;
    case 4:
        Inst<void>(Opcode::StoreBufferU32x4, Flags{info}, handle, address, data);
        break;
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                               BufferInstInfo info) {
    Inst<void>(Opcode::StoreBufferU64, Flags{info}, handle, address, data);
}

// Same contract as StoreBufferU32, but data has to hold floats, as the opcode and not the data
// decides how the operand is typed.
void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        Inst<void>(Opcode::StoreBufferF32, Flags{info}, handle, address, data);
        break;
    case 2:
        Inst<void>(Opcode::StoreBufferF32x2, Flags{info}, handle, address, data);
        break;
    case 3:
        Inst<void>(Opcode::StoreBufferF32x3, Flags{info}, handle, address, data);
        break;
    case 4:
        Inst<void>(Opcode::StoreBufferF32x4, Flags{info}, handle, address, data);
        break;
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

// Like LoadBufferFormat, this has a single opcode and no count, so data must already have the
// shape that opcode takes.
void IREmitter::StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                                  BufferInstInfo info) {
    Inst<void>(Opcode::StoreBufferFormatF32, Flags{info}, handle, address, data);
}

// Data is a plain Value here, not a U32U64, so the compiler does not reject a wrong type.
// PICK_WIDTH catches it while emitting: anything but U32 or U64 is reported.
Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    const Opcode op = PICK_WIDTH(value, BufferAtomicIAdd32, BufferAtomicIAdd64);
    return Inst(op, Flags{info}, handle, address, value);
}

// The opcode is fixed at 32 bits and the type of value is not looked at, in contrast to
// BufferAtomicIAdd. Callers have to pass 32-bit data.
Value IREmitter::BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicISub32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    // Two choices are combined, sign first and then width, giving four possible opcodes. Signed
    // U64 data, for example, ends at BufferAtomicSMin64.
    const Opcode op = is_signed ? PICK_WIDTH(value, BufferAtomicSMin32, BufferAtomicSMin64)
                                : PICK_WIDTH(value, BufferAtomicUMin32, BufferAtomicUMin64);
    return Inst(op, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    const Opcode op = is_signed ? PICK_WIDTH(value, BufferAtomicSMax32, BufferAtomicSMax64)
                                : PICK_WIDTH(value, BufferAtomicUMax32, BufferAtomicUMax64);
    return Inst(op, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // Float minimum and maximum need no sign flag and exist here in 32 bits only, so there is
    // nothing to pick.
    return Inst(Opcode::BufferAtomicFMin32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicFMax32, Flags{info}, handle, address, value);
}

// Increment and decrement take no data, which leaves the handle and the address as the only
// operands.
Value IREmitter::BufferAtomicInc(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicInc32, Flags{info}, handle, address);
}

Value IREmitter::BufferAtomicDec(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicDec32, Flags{info}, handle, address);
}

// This and the or, xor and swap emitters below share one operand order, handle, address, value,
// and a fixed 32-bit opcode.
Value IREmitter::BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicAnd32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                                BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicOr32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicXor32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicSwap32, Flags{info}, handle, address, value);
}

// Operands 2 and 3 are the new value and the value to compare with, in the same order as in
// SharedAtomicCmpSwap. Both are plain Values, so a mix-up would go unnoticed here.
Value IREmitter::BufferAtomicCmpSwap(const Value& handle, const Value& address,
                                     const Value& vdata, const Value& cmp_value,
                                     BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicCmpSwap32, Flags{info}, handle, address, vdata, cmp_value);
}

Value IREmitter::BufferAtomicFCmpSwap(const Value& handle, const Value& address,
                                      const Value& vdata, const Value& cmp_value,
                                      BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicFCmpSwap32, Flags{info}, handle, address, vdata, cmp_value);
}

// The exec bit is read right before the counter so that it is defined where it is used.
U32 IREmitter::DataAppend(const U32& gds_dw_offset) {
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataAppend, gds_dw_offset, exec);
}

// Follows DataAppend step by step: the exec bit is fetched first and becomes the last operand, so
// the instruction depends on it explicitly.
U32 IREmitter::DataConsume(const U32& gds_dw_offset) {
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataConsume, gds_dw_offset, exec);
}

U32 IREmitter::LaneId() {
    return Inst<U32>(Opcode::LaneId);
}

// In these lane operations the value comes first and the lane selector second. QuadBroadcast and
// Shuffle take an index, while ShuffleXor takes a mask to combine with the lane number: with a
// mask of 1, lanes 0 and 1 trade values.
U32 IREmitter::QuadBroadcast(const U32& value, const U32& index) {
    return Inst<U32>(Opcode::QuadBroadcast, value, index);
}

U32 IREmitter::Shuffle(const U32& value, const U32& index) {
    return Inst<U32>(Opcode::Shuffle, value, index);
}

U32 IREmitter::ShuffleXor(const U32& value, const U32& mask) {
    return Inst<U32>(Opcode::ShuffleXor, value, mask);
}

U32 IREmitter::ReadFirstLane(const U32& value) {
    return Inst<U32>(Opcode::ReadFirstLane, value);
}

U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return Inst<U32>(Opcode::ReadLane, value, lane);
}

// The first operand is the value being modified and the second the one written into the chosen
// lane. Both are U32, so their order has to be kept with care. The result is a new value; the IR
// value passed in is not changed.
U32 IREmitter::WriteLane(const U32& value, const U32& write_value, const U32& lane) {
    return Inst<U32>(Opcode::WriteLane, value, write_value, lane);
}

// Turns a per-lane bit into a U64 mask with one bit for each lane. InverseBallot goes the other
// way, and constant propagation relies on this: an InverseBallot whose operand is a Ballot folds
// to the original bit.
U64 IREmitter::Ballot(const U1& bit) {
    return Inst<U64>(Opcode::Ballot, bit);
}

U32 IREmitter::BallotFindLsb(const U64& mask) {
    return Inst<U32>(Opcode::BallotFindLsb, mask);
}

U1 IREmitter::InverseBallot(const U64& mask) {
    return Inst<U1>(Opcode::InverseBallot, mask);
}

} // namespace Shader::IR
