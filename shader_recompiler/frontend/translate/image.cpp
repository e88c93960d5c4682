/*
 * Translates image queries, gathers and atomics. Each handler reads its operands from consecutive
 * VGPRs, obtains the image handle through the shared resource helpers, emits one IR operation and
 * spreads the result over the destination registers. What dmask means differs: for the queries it
 * selects the result components to write, for a gather it names the channel to fetch.
 */
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/resource_access.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

// The mip level comes from the first address register, and the size query returns all its
// components at once; dmask then decides which of them reach registers.
void Translator::IMAGE_GET_RESINFO(const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    const IR::U32 level = ir.GetVectorReg(VectorOperand(inst.src[0]));
    const IR::Value handle = ReadImageHandle(ir, ResourceBase(inst.src[2]), mimg.r128);
    // The mip count is only asked for when the fourth component is written.
    const IR::U1 has_mips = ir.Imm1(((mimg.dmask >> 3) & 1) != 0);
    const IR::Value size = ir.ImageQueryDimension(handle, level, has_mips, ImageFlags(inst));
    ForEachMaskedRegister(VectorOperand(inst.dst[0]), mimg.dmask, [&](u32 comp, IR::VectorReg reg) {
        ir.SetVectorReg(reg, IR::U32{ir.CompositeExtract(size, comp)});
    });
}

void Translator::IMAGE_GET_LOD(const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    const IR::Value handle = ReadImageHandle(ir, ResourceBase(inst.src[2]), mimg.r128);
    const IR::Value coords = ReadVectorQuad<IR::F32>(ir, VectorOperand(inst.src[0]));
    const IR::Value lod = ir.ImageQueryLod(handle, coords, ImageFlags(inst));
    // Only the accessed level and the computed level of detail exist.
    ForEachMaskedRegister(VectorOperand(inst.dst[0]), mimg.dmask & 0b11,
                          [&](u32 comp, IR::VectorReg reg) {
                              ir.SetVectorReg(reg, IR::F32{ir.CompositeExtract(lod, comp)});
                          });
}

// Since dmask names the channel to gather, exactly one bit must be set. It does not limit the
// output: four registers from dest on are always written, one for each texel.
void Translator::IMAGE_GATHER(const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    ASSERT_MSG(std::popcount(static_cast<u32>(mimg.dmask)) == 1, "Unexpected bits in gather dmask");
    // A depth-compare gather returns compare results, which exist for the first component only.
    ASSERT(!HasModifier(inst, MimgModifier::Pcf) || mimg.dmask == 1);
    const IR::Value texels =
        EmitImageSample(ir, inst, ResourceBase(inst.src[2]), ResourceBase(inst.src[3]),
                        VectorOperand(inst.src[0]), true, pc);
    const IR::VectorReg dest = VectorOperand(inst.dst[0]);
    for (u32 comp = 0; comp < 4; ++comp) {
        ir.SetVectorReg(dest + static_cast<s32>(comp), IR::F32{ir.CompositeExtract(texels, comp)});
    }
}

// Emits one atomic operation on a texel. inst.dst[0] names the data register, which supplies the
// operand and, if glc is set, also receives the result.
void Translator::IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    const IR::VectorReg vdata = VectorOperand(inst.dst[0]);
    // The float operations compare floats, so their operand is read as one.
    const bool is_float = op == AtomicOp::Fmin || op == AtomicOp::Fmax;
    const IR::Value value = is_float ? IR::Value{ir.GetVectorReg<IR::F32>(vdata)}
                                     : IR::Value{ir.GetVectorReg<IR::U32>(vdata)};
    // This info belongs to the image access and hides the translator's member of the same name for
    // the rest of the method.
    const auto [handle, coords, info] = ReadImageAccess(ir, inst);
    IR::Value result;
    switch (op) {
    case AtomicOp::Swap:
        result = ir.ImageAtomicExchange(handle, coords, value, {});
        break;
    case AtomicOp::CmpSwap:
        // The new value is in the first data register and the compare value in the one after it,
        // the opposite of the operand order in DS_CMPST.
        result = ir.ImageAtomicCmpSwap(handle, coords, value, ir.GetVectorReg(vdata + 1), info);
        break;
    case AtomicOp::Add:
        result = ir.ImageAtomicIAdd(handle, coords, value, info);
        break;
    case AtomicOp::Smin:
        result = ir.ImageAtomicSMin(handle, coords, value, info);
        break;
    case AtomicOp::Umin:
        result = ir.ImageAtomicUMin(handle, coords, value, info);
        break;
    case AtomicOp::Smax:
        result = ir.ImageAtomicSMax(handle, coords, value, info);
        break;
    case AtomicOp::Umax:
        result = ir.ImageAtomicUMax(handle, coords, value, info);
        break;
    case AtomicOp::And:
        result = ir.ImageAtomicAnd(handle, coords, value, info);
        break;
    case AtomicOp::Or:
        result = ir.ImageAtomicOr(handle, coords, value, info);
        break;
    case AtomicOp::Xor:
        result = ir.ImageAtomicXor(handle, coords, value, info);
        break;
    case AtomicOp::Inc:
        result = ir.ImageAtomicInc(handle, coords, value, info);
        break;
    case AtomicOp::Dec:
        result = ir.ImageAtomicDec(handle, coords, value, info);
        break;
    case AtomicOp::Fmin:
        result = ir.ImageAtomicFMin(handle, coords, value, info);
        break;
    case AtomicOp::Fmax:
        result = ir.ImageAtomicFMax(handle, coords, value, info);
        break;
    default:
        UNREACHABLE();
    }
    // Without glc the result is dropped and the data register keeps the operand. Even a
    // compare-and-swap, which reads two registers, writes back only the first.
    if (mimg.glc) {
        // The wrapper has to match the type of the IR result, which is a float exactly for Fmin
        // and Fmax.
        if (is_float) {
            ir.SetVectorReg(vdata, IR::F32{result});
        } else {
            ir.SetVectorReg(vdata, IR::U32{result});
        }
    }
}

} // namespace Shader::Gcn
