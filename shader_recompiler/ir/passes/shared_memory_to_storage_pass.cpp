/*
 * Moves a compute shader's shared memory into a storage buffer when the profile cannot host it as
 * workgroup memory. The pass collects the access types, compares size and types with the profile,
 * and leaves the IR untouched if workgroup memory will do. Otherwise it appends one buffer
 * resource, and LowerToBuffer redirects the shared loads, writes and atomics to that handle. Each
 * workgroup uses its own slice of the buffer, found from the WorkgroupIndex attribute.
 */
#include <stdexcept>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;
using IR::Type;
using IR::Value;

bool IsSharedMemoryInst(Opcode op) {
    // Relies on the loads, writes and atomics being declared in one run of opcodes.
    // SharedMemoryOpcodes has to cover the same run, or the block filter would skip blocks that
    // hold matching instructions.
    return InRange(op, Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64);
}

constexpr IR::OpcodeSet SharedMemoryOpcodes =
    IR::OpcodeSet::Range(Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64);

Type SharedTypeOf(Opcode op) {
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        return Type::U16;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
        return Type::U32;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        return Type::U64;
    default:
        // Expects an atomic here: an even distance from SharedAtomicIAdd32 counts as 32-bit, an
        // odd one as 64-bit. Other opcodes would get a meaningless type, so callers test
        // IsSharedMemoryInst first.
        return (static_cast<u32>(op) - static_cast<u32>(Opcode::SharedAtomicIAdd32)) % 2 == 0
                   ? Type::U32
                   : Type::U64;
    }
}

Type CalculateSharedMemoryTypes(const IR::Program& program) {
    // Void survives only if the program has no shared access, which the pass takes as its sign to
    // stop.
    Type types = Type::Void;
    for (const IR::Block* const block : program.blocks) {
        if (!block->Opcodes().Intersects(SharedMemoryOpcodes)) {
            continue;
        }
        for (const IR::Inst& inst : *block) {
            if (IsSharedMemoryInst(inst.GetOpcode())) {
                types |= SharedTypeOf(inst.GetOpcode());
            }
        }
    }
    return types;
}

// Base-2 logarithm of the access size in bytes: byte address 24 is element 12, 6 or 3 for 16, 32
// or 64 bits.
u32 ElementShift(Opcode op) {
    switch (SharedTypeOf(op)) {
    case Type::U16:
        return 1;
    case Type::U64:
        return 3;
    default:
        return 2;
    }
}

// Replaces one shared-memory access by the same access to the workgroup's slice of the buffer.
// Shared-memory addresses count bytes, buffer addresses count elements of the access's size.
void LowerToBuffer(IR::Inst& inst, const Value& handle, u32 slice_size) {
    IR::IREmitter ir{*inst.GetParent(), IteratorOf(inst)};
    // With slices of 1024 bytes, address 8 in workgroup 3 becomes 3080, and a 32-bit access then
    // uses element 3080 >> 2 = 770.
    const IR::U32 byte_address =
        ir.IAdd(IR::U32{inst.Arg(0)},
                ir.IMul(ir.Imm32(slice_size), ir.GetAttributeU32(IR::Attribute::WorkgroupIndex)));
    const IR::U32 address =
        ir.ShiftRightLogical(byte_address, ir.Imm32(ElementShift(inst.GetOpcode())));
    // An instruction with nothing but an address leaves data empty; the cases for loads,
    // increments and decrements do not use it.
    const Value data = inst.NumArgs() > 1 ? inst.Arg(1) : Value{};
    const IR::BufferInstInfo flags{};
    const Opcode op = inst.GetOpcode();
    Value result;
    switch (op) {
    case Opcode::LoadSharedU16:
        result = ir.LoadBufferU16(handle, address, flags);
        break;
    case Opcode::LoadSharedU32:
        result = ir.LoadBufferU32(1, handle, address, flags);
        break;
    case Opcode::LoadSharedU64:
        result = ir.LoadBufferU64(handle, address, flags);
        break;
    case Opcode::WriteSharedU16:
        ir.StoreBufferU16(handle, address, IR::U16{data}, flags);
        // A write has no result to pass on, so it is removed and the function returns before
        // ReplaceUsesWith.
        inst.Invalidate();
        return;
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, address, data, flags);
        inst.Invalidate();
        return;
    case Opcode::WriteSharedU64:
        ir.StoreBufferU64(handle, address, IR::U64{data}, flags);
        inst.Invalidate();
        return;
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicIAdd64:
        result = ir.BufferAtomicIAdd(handle, address, data, flags);
        break;
    case Opcode::SharedAtomicISub32:
    case Opcode::SharedAtomicISub64:
        result = ir.BufferAtomicISub(handle, address, data, flags);
        break;
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicUMin64:
        // Signed and unsigned forms share one emitter call; the flag is true for the two SMin
        // opcodes only.
        result = ir.BufferAtomicIMin(handle, address, data,
                                     op == Opcode::SharedAtomicSMin32 ||
                                         op == Opcode::SharedAtomicSMin64,
                                     flags);
        break;
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicUMax64:
        result = ir.BufferAtomicIMax(handle, address, data,
                                     op == Opcode::SharedAtomicSMax32 ||
                                         op == Opcode::SharedAtomicSMax64,
                                     flags);
        break;
    case Opcode::SharedAtomicInc32:
        result = ir.BufferAtomicInc(handle, address, flags);
        break;
    case Opcode::SharedAtomicDec32:
        result = ir.BufferAtomicDec(handle, address, flags);
        break;
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicAnd64:
        result = ir.BufferAtomicAnd(handle, address, data, flags);
        break;
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicOr64:
        result = ir.BufferAtomicOr(handle, address, data, flags);
        break;
    case Opcode::SharedAtomicXor32:
    case Opcode::SharedAtomicXor64:
        result = ir.BufferAtomicXor(handle, address, data, flags);
        break;
    case Opcode::SharedAtomicCmpSwap32:
    case Opcode::SharedAtomicCmpSwap64:
        result = ir.BufferAtomicCmpSwap(handle, address, data, inst.Arg(2), flags);
        break;
    default:
        UNREACHABLE();
    }
    // Loads and atomics arrive here with result set, and their users now read the value from the
    // buffer.
    inst.ReplaceUsesWith(result);
}

} // Anonymous namespace

void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile) {
    if (program.info.hw_stage != HwStage::Compute) {
        return;
    }
    const Type types = CalculateSharedMemoryTypes(program);
    if (types == Type::Void) {
        return;
    }
    const u32 size = runtime_info.hw.cs.shared_memory_size;
    // Clearing the lowest set bit leaves zero when a single type is present: U32 alone passes, U32
    // together with U64 does not.
    const bool one_type = (static_cast<u32>(types) & (static_cast<u32>(types) - 1)) == 0;
    // Workgroup memory stays only if it fits the size limit and can be typed, either because the
    // device can view it as several types or because one is enough.
    if (size <= profile.max_shared_memory_size &&
        (profile.supports_workgroup_explicit_memory_layout || one_type)) {
        return;
    }
    BufferResource shared{};
    shared.sharp_fetch.summary = SharpSummary::MultiLoad;
    shared.used_types = types;
    shared.buffer_type = BufferType::SharedMemory;
    shared.is_written = true;
    // Appended once before the walk, so the rewritten accesses share one handle.
    const Value handle{AppendBuffer(program.info, shared)};
    for (IR::Block* const block : program.blocks) {
        if (!block->Opcodes().Intersects(SharedMemoryOpcodes)) {
            continue;
        }
        for (IR::Inst& inst : *block) {
            if (IsSharedMemoryInst(inst.GetOpcode())) {
                LowerToBuffer(inst, handle, size);
            }
        }
    }
}

} // namespace Shader::Optimization
