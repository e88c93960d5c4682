#pragma once

#include <optional>
#include <stdexcept>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

// Takes an instruction out of its block's list without destroying it; its pool owns it.
inline void Unlink(IR::Inst& inst) {
    IR::Block* const block = inst.GetParent();
    block->Instructions().erase(IR::Block::InstructionList::s_iterator_to(inst));
}

inline IR::Block::iterator IteratorOf(IR::Inst& inst) {
    return IR::Block::InstructionList::s_iterator_to(inst);
}

// The position just past a block's phis.
inline IR::Block::iterator FirstNonPhi(IR::Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == IR::Opcode::Phi) {
        ++it;
    }
    return it;
}

inline bool InRange(IR::Opcode op, IR::Opcode first, IR::Opcode last) {
    return op >= first && op <= last;
}

inline bool IsOpcode(const IR::Value& value, IR::Opcode op) {
    const IR::Inst* const inst = value.TryInst();
    return inst && inst->GetOpcode() == op;
}

// Walks a dominator chain upward; a block that is its own dominator ends the walk.
inline bool Dominates(const IR::Block* dominator, const IR::Block* block) {
    while (block) {
        if (block == dominator) {
            return true;
        }
        if (block->immediate_dominator == block) {
            return false;
        }
        block = block->immediate_dominator;
    }
    return false;
}

// Instructions that read or write through a buffer descriptor.
inline bool IsBufferInst(IR::Opcode op) {
    return op == IR::Opcode::ReadConstBuffer ||
           InRange(op, IR::Opcode::LoadBufferU8, IR::Opcode::BufferAtomicFCmpSwap32);
}

inline bool IsImageAtomic(IR::Opcode op) {
    return InRange(op, IR::Opcode::ImageAtomicIAdd32, IR::Opcode::ImageAtomicCmpSwap32);
}

// Instructions that use an image descriptor as the front end emits them.
inline bool IsImageInst(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::ImageSampleRaw:
    case IR::Opcode::ImageQueryDimensions:
    case IR::Opcode::ImageQueryLod:
    case IR::Opcode::ImageRead:
    case IR::Opcode::ImageWrite:
        return true;
    default:
        return IsImageAtomic(op);
    }
}

// Appends a buffer the passes add themselves; a full list fails the translation of this shader.
inline u32 AppendBuffer(Info& info, const BufferResource& buffer) {
    if (info.buffers.size() >= info.buffers.capacity()) {
        throw std::length_error("shader resource list is full");
    }
    info.buffers.push_back(buffer);
    return static_cast<u32>(info.buffers.size() - 1);
}

// The one value a phi takes apart from itself, or nothing when it takes two; an empty value
// when it only takes itself.
inline std::optional<IR::Value> TrivialPhiValue(const IR::Inst& phi) {
    IR::Value same;
    for (size_t i = 0; i < phi.NumArgs(); ++i) {
        const IR::Value operand = phi.Arg(i);
        if (operand == same || operand == IR::Value{const_cast<IR::Inst*>(&phi)}) {
            continue;
        }
        if (!same.IsEmpty()) {
            return std::nullopt;
        }
        same = operand;
    }
    return same;
}

// The dwords a 32- or 64-bit shared-memory write stores, low first.
inline boost::container::small_vector<IR::U32, 2> SharedWriteDwords(IR::IREmitter& ir,
                                                                     const IR::Inst& write) {
    if (write.GetOpcode() == IR::Opcode::WriteSharedU32) {
        return {IR::U32{write.Arg(1)}};
    }
    const IR::Value halves = ir.UnpackUint2x32(IR::U64{write.Arg(1)});
    return {IR::U32{ir.CompositeExtract(halves, 0)}, IR::U32{ir.CompositeExtract(halves, 1)}};
}

inline u32 NumInvocations(const HwComputeRuntimeInfo& cs) {
    return cs.workgroup_size[0] * cs.workgroup_size[1] * cs.workgroup_size[2];
}

} // namespace Shader::Optimization
