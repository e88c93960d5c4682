#pragma once

// Operand reading shared by the buffer and image handlers.

#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::Gcn {

inline IR::VectorReg VectorOperand(const InstOperand& operand) {
    return IR::VectorReg::V0 + static_cast<s32>(operand.code);
}

// Resource operands name groups of four scalar registers.
inline IR::ScalarReg ResourceBase(const InstOperand& operand) {
    return IR::ScalarReg::S0 + static_cast<s32>(operand.code * 4);
}

inline bool HasModifier(const GcnInst& inst, MimgModifier modifier) {
    return (inst.control.mimg.mod >> static_cast<u32>(modifier)) & 1;
}

// Four consecutive registers as one vector.
IR::Value ReadScalarQuad(IR::IREmitter& ir, IR::ScalarReg base);
template <typename T>
IR::Value ReadVectorQuad(IR::IREmitter& ir, IR::VectorReg base);

// The opaque image handle over the descriptor at `tsharp`: eight registers, or four for r128.
IR::Value ReadImageHandle(IR::IREmitter& ir, IR::ScalarReg tsharp, bool r128);

// The flags every image instruction takes from its control bits.
inline IR::TextureInstInfo ImageFlags(const GcnInst& inst) {
    IR::TextureInstInfo info{};
    info.is_array = inst.control.mimg.da;
    info.is_r128 = inst.control.mimg.r128;
    return info;
}

// What an image load, store or atomic reads first: the handle, the four coordinate registers
// from VADDR and the image flags.
struct ImageAccess {
    IR::Value handle;
    IR::Value coords;
    IR::TextureInstInfo info;
};
ImageAccess ReadImageAccess(IR::IREmitter& ir, const GcnInst& inst);

// Calls fn(component, register) for every set bit of `mask`, the registers packed from `base`
// upwards, so cleared bits take no register.
template <typename Fn>
void ForEachMaskedRegister(IR::VectorReg base, u32 mask, Fn&& fn) {
    s32 next = 0;
    for (u32 comp = 0; comp < 4; ++comp) {
        if ((mask >> comp) & 1) {
            fn(comp, base + next++);
        }
    }
}

} // namespace Shader::Gcn
