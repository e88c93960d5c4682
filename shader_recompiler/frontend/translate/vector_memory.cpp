/*
 * Translates buffer and image memory instructions into IR. EmitVectorMemory selects a handler by
 * opcode and passes element count, typing, width and signedness as arguments, so many opcodes
 * share a few handlers. Buffer handlers begin with ReadBufferAccess, which gathers descriptor,
 * address and flags; image loads and stores begin with ReadImageAccess, and sampling goes through
 * EmitImageSample. The handlers read their source registers before writing results, so a load may
 * overwrite its own address registers. Descriptors travel as raw dwords taken from scalar
 * registers.
 */
#include <array>
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/resource_access.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

// Reads base to base + 3, lowest register first. That is a whole buffer descriptor or sampler, but
// only one half of a full image descriptor, which ReadImageHandle therefore reads in two steps.
IR::Value ReadScalarQuad(IR::IREmitter& ir, IR::ScalarReg base) {
    const IR::U32 x = ir.GetScalarReg(base);
    const IR::U32 y = ir.GetScalarReg(base + 1);
    const IR::U32 z = ir.GetScalarReg(base + 2);
    const IR::U32 w = ir.GetScalarReg(base + 3);
    return ir.CompositeConstruct(x, y, z, w);
}

// T sets the type the registers are read as, without converting their contents. Four registers are
// read whatever the instruction needs, so the consumer has to know from the flags which components
// mean something.
template <typename T>
IR::Value ReadVectorQuad(IR::IREmitter& ir, IR::VectorReg base) {
    const T x = ir.GetVectorReg<T>(base);
    const T y = ir.GetVectorReg<T>(base + 1);
    const T z = ir.GetVectorReg<T>(base + 2);
    const T w = ir.GetVectorReg<T>(base + 3);
    return ir.CompositeConstruct(x, y, z, w);
}

// The template body lives in this source file, so other translation units can link only against
// the types instantiated here.
template IR::Value ReadVectorQuad<IR::U32>(IR::IREmitter&, IR::VectorReg);
template IR::Value ReadVectorQuad<IR::F32>(IR::IREmitter&, IR::VectorReg);

IR::Value ReadImageHandle(IR::IREmitter& ir, IR::ScalarReg tsharp, bool r128) {
    const IR::Value low = ReadScalarQuad(ir, tsharp);
    // A 128-bit descriptor occupies four registers, and the next four may hold unrelated data, so
    // they are not read and the high half stays an empty value. A full descriptor at s8 takes s8
    // to s11 as the low half and s12 to s15 as the high half.
    const IR::Value high = r128 ? IR::Value{} : ReadScalarQuad(ir, tsharp + 4);
    return ir.ImageHandle(low, high);
}

// Shared start of image loads and stores. The caller still has to set has_lod, because only the
// opcode tells whether a mip level is supplied.
ImageAccess ReadImageAccess(IR::IREmitter& ir, const GcnInst& inst) {
    ImageAccess access;
    access.handle = ReadImageHandle(ir, ResourceBase(inst.src[2]), inst.control.mimg.r128);
    // Coordinates are read as integers because loads and stores address texels directly instead of
    // using filtered float coordinates.
    access.coords = ReadVectorQuad<IR::U32>(ir, VectorOperand(inst.src[0]));
    access.info = ImageFlags(inst);
    return access;
}

// The descriptor, sampler and address registers are parameters, while the modifiers still come
// from inst. The result is a single float for a depth compare that is not a gather, and a
// composite otherwise, so callers must tell the two apart before extracting components.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp,
                          IR::ScalarReg sampler, IR::VectorReg address, bool gather, u32 pc) {
    const auto& mimg = inst.control.mimg;
    IR::TextureInstInfo info{};
    info.is_array = mimg.da;
    info.has_lod = HasModifier(inst, MimgModifier::Lod);
    // Only the low 16 bits are kept: a pc of 0x12345 is recorded as 0x2345.
    info.pc = pc & 0xFFFF;
    info.is_unnormalized = mimg.unrm;
    info.is_r128 = mimg.r128;
    info.is_depth = HasModifier(inst, MimgModifier::Pcf);
    info.has_bias = HasModifier(inst, MimgModifier::LodBias);
    info.has_lod_clamp = HasModifier(inst, MimgModifier::LodClamp);
    info.force_level0 = HasModifier(inst, MimgModifier::Level0);
    info.has_offset = HasModifier(inst, MimgModifier::Offset);
    if (gather) {
        // For a gather, dmask names the component to fetch and is no write mask. Its highest set
        // bit gives the index: 0b0100 has a bit width of 3, which selects component 2.
        info.gather_comp = std::bit_width(static_cast<u32>(mimg.dmask)) - 1;
        info.is_gather = 1;
    } else {
        // Gathers skip this, so the flag keeps its zero from the initializer and the address count
        // below adds no derivatives.
        info.has_derivatives = HasModifier(inst, MimgModifier::Derivative);
    }

    const IR::Value handle = ReadImageHandle(ir, tsharp, mimg.r128);
    const IR::Value sampler_handle = ReadScalarQuad(ir, sampler);

    // The address registers come packed in the order offset, bias, compare value, derivatives,
    // coordinates; the resource passes unpack them by the flags, so only their count matters here.
    const u32 num_address = (info.has_offset ? 5 : 4) + info.has_bias + info.is_depth +
                            (info.has_derivatives ? 6 : 0);
    // Thirteen is the largest possible count: 5 with an offset, 1 for bias, 1 for the compare
    // value and 6 for derivatives.
    std::array<IR::F32, 13> comps;
    // Slots past the count become 0.0, so registers that do not belong to the address are left
    // alone. A sample with only a bias reads 5 registers and fills the other 8 slots.
    for (u32 k = 0; k < comps.size(); ++k) {
        comps[k] = k < num_address ? ir.GetVectorReg<IR::F32>(address + static_cast<s32>(k))
                                   : ir.Imm32(0.0f);
    }
    const IR::Value address1 = ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]);
    const IR::Value address2 = ir.CompositeConstruct(comps[4], comps[5], comps[6], comps[7]);
    const IR::Value address3 = ir.CompositeConstruct(comps[8], comps[9], comps[10], comps[11]);
    // Three groups of four hold the first twelve components; the thirteenth is passed separately.
    const IR::Value result = ir.ImageSampleRaw(handle, sampler_handle, address1, address2,
                                               address3, comps[12], info);
    // A compare gives one meaningful value, so only component 0 is handed on. A gather with
    // compare keeps its four results, one per texel.
    return info.is_depth && !gather ? ir.CompositeExtract(result, 0) : result;
}

// The leading arguments of the buffer handlers are the element count, whether the format comes
// from the instruction (TBUFFER) and whether it comes from the buffer descriptor (FORMAT). Both
// flags are false for raw accesses. Opcodes without a case are logged as missing.
void Translator::EmitVectorMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::BUFFER_LOAD_FORMAT_X:
        return BUFFER_LOAD(1, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, false, true, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_X:
        return BUFFER_LOAD(1, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, true, false, inst);
    case Opcode::BUFFER_LOAD_DWORD:
        return BUFFER_LOAD(1, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX2:
        return BUFFER_LOAD(2, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX3:
        return BUFFER_LOAD(3, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX4:
        return BUFFER_LOAD(4, false, false, inst);
    // Narrow loads give the memory width and whether to sign-extend, since the value has to fill a
    // 32-bit register. The narrow stores below need no sign flag because they only drop upper
    // bits.
    case Opcode::BUFFER_LOAD_UBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, false);
    case Opcode::BUFFER_LOAD_SBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, true);
    case Opcode::BUFFER_LOAD_USHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, false);
    case Opcode::BUFFER_LOAD_SSHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, true);
    case Opcode::BUFFER_STORE_DWORD:
        return BUFFER_STORE(1, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX2:
        return BUFFER_STORE(2, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX3:
        return BUFFER_STORE(3, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX4:
        return BUFFER_STORE(4, false, false, inst);
    case Opcode::BUFFER_STORE_BYTE:
        return BUFFER_STORE(1, false, false, inst, 8);
    case Opcode::BUFFER_STORE_SHORT:
        return BUFFER_STORE(1, false, false, inst, 16);

    // The template argument decides how the data registers are read: U32 for one integer register,
    // F32 for one float register and U64 for a register pair.
    case Opcode::BUFFER_ATOMIC_SWAP:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Swap, inst);
    case Opcode::BUFFER_ATOMIC_CMPSWAP:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::CmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_ADD:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Add, inst);
    case Opcode::BUFFER_ATOMIC_SMIN:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Umax, inst);
    case Opcode::BUFFER_ATOMIC_AND:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::And, inst);
    case Opcode::BUFFER_ATOMIC_OR:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Or, inst);
    case Opcode::BUFFER_ATOMIC_XOR:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Xor, inst);
    case Opcode::BUFFER_ATOMIC_INC:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Inc, inst);
    case Opcode::BUFFER_ATOMIC_DEC:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Dec, inst);
    case Opcode::BUFFER_ATOMIC_FCMPSWAP:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::FCmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_FMIN:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmin, inst);
    case Opcode::BUFFER_ATOMIC_FMAX:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmax, inst);
    // The X2 forms reuse the operation names of the 32-bit ones; only the U64 type makes them
    // 64-bit.
    case Opcode::BUFFER_ATOMIC_SMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umax, inst);

    // The flag says whether the address also carries an explicit mip level.
    case Opcode::IMAGE_LOAD:
        return IMAGE_LOAD(false, inst);
    case Opcode::IMAGE_LOAD_MIP:
        return IMAGE_LOAD(true, inst);
    case Opcode::IMAGE_STORE:
        return IMAGE_STORE(false, inst);
    case Opcode::IMAGE_STORE_MIP:
        return IMAGE_STORE(true, inst);
    case Opcode::IMAGE_GET_RESINFO:
        return IMAGE_GET_RESINFO(inst);
    case Opcode::IMAGE_GET_LOD:
        return IMAGE_GET_LOD(inst);

    case Opcode::IMAGE_ATOMIC_SWAP:
        return IMAGE_ATOMIC(AtomicOp::Swap, inst);
    case Opcode::IMAGE_ATOMIC_CMPSWAP:
        return IMAGE_ATOMIC(AtomicOp::CmpSwap, inst);
    case Opcode::IMAGE_ATOMIC_ADD:
        return IMAGE_ATOMIC(AtomicOp::Add, inst);
    case Opcode::IMAGE_ATOMIC_SMIN:
        return IMAGE_ATOMIC(AtomicOp::Smin, inst);
    case Opcode::IMAGE_ATOMIC_UMIN:
        return IMAGE_ATOMIC(AtomicOp::Umin, inst);
    case Opcode::IMAGE_ATOMIC_SMAX:
        return IMAGE_ATOMIC(AtomicOp::Smax, inst);
    case Opcode::IMAGE_ATOMIC_UMAX:
        return IMAGE_ATOMIC(AtomicOp::Umax, inst);
    case Opcode::IMAGE_ATOMIC_AND:
        return IMAGE_ATOMIC(AtomicOp::And, inst);
    case Opcode::IMAGE_ATOMIC_OR:
        return IMAGE_ATOMIC(AtomicOp::Or, inst);
    case Opcode::IMAGE_ATOMIC_XOR:
        return IMAGE_ATOMIC(AtomicOp::Xor, inst);
    case Opcode::IMAGE_ATOMIC_INC:
        return IMAGE_ATOMIC(AtomicOp::Inc, inst);
    case Opcode::IMAGE_ATOMIC_DEC:
        return IMAGE_ATOMIC(AtomicOp::Dec, inst);
    case Opcode::IMAGE_ATOMIC_FMIN:
        return IMAGE_ATOMIC(AtomicOp::Fmin, inst);
    case Opcode::IMAGE_ATOMIC_FMAX:
        return IMAGE_ATOMIC(AtomicOp::Fmax, inst);

    // The variants need no separate arguments, because EmitImageSample recovers bias, offset,
    // compare and the rest from the modifiers in the instruction.
    case Opcode::IMAGE_SAMPLE:
    case Opcode::IMAGE_SAMPLE_D:
    case Opcode::IMAGE_SAMPLE_L:
    case Opcode::IMAGE_SAMPLE_B:
    case Opcode::IMAGE_SAMPLE_LZ:
    case Opcode::IMAGE_SAMPLE_C:
    case Opcode::IMAGE_SAMPLE_C_LZ:
    case Opcode::IMAGE_SAMPLE_O:
    case Opcode::IMAGE_SAMPLE_D_O:
    case Opcode::IMAGE_SAMPLE_L_O:
    case Opcode::IMAGE_SAMPLE_B_O:
    case Opcode::IMAGE_SAMPLE_LZ_O:
    case Opcode::IMAGE_SAMPLE_C_O:
    case Opcode::IMAGE_SAMPLE_C_LZ_O:
    case Opcode::IMAGE_SAMPLE_CD:
        return IMAGE_SAMPLE(inst);

    case Opcode::IMAGE_GATHER4:
    case Opcode::IMAGE_GATHER4_L:
    case Opcode::IMAGE_GATHER4_LZ:
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_LZ:
    case Opcode::IMAGE_GATHER4_O:
    case Opcode::IMAGE_GATHER4_LZ_O:
    case Opcode::IMAGE_GATHER4_C_O:
    case Opcode::IMAGE_GATHER4_C_LZ_O:
        return IMAGE_GATHER(inst);

    default:
        return LogMissingOpcode(inst);
    }
}

// Common first step of buffer loads, stores and atomics. It only reads registers and fills in
// flags; the final address is not computed here, as its parts go to the IR separately.
Translator::BufferAccess Translator::ReadBufferAccess(const GcnInst& inst, bool is_inst_typed,
                                                      bool is_buffer_typed) {
    // MUBUF and MTBUF share the addressing bits.
    const auto& mubuf = inst.control.mubuf;
    const IR::VectorReg vaddr = VectorOperand(inst.src[0]);
    // A disabled index or offset becomes constant zero, so the address keeps its three-part shape.
    const IR::U32 index = mubuf.idxen ? ir.GetVectorReg(vaddr) : ir.Imm32(0u);
    IR::U32 voffset = ir.Imm32(0u);
    if (mubuf.offen) {
        // The offset follows the index when both are enabled: with vaddr at v4 the index is v4 and
        // the offset v5. With offen alone the offset is in v4 itself.
        voffset = ir.GetVectorReg(mubuf.idxen ? vaddr + 1 : vaddr);
    }
    const IR::U32 soffset = GetSrc<IR::U32>(inst.src[3]);

    BufferAccess access;
    access.address = ir.CompositeConstruct(index, voffset, soffset);
    access.info.index_enable = mubuf.idxen;
    access.info.voffset_enable = mubuf.offen;
    // The immediate offset travels in the flags and is not added to voffset, so the address triple
    // holds register operands only.
    access.info.inst_offset = mubuf.offset;
    access.info.system_coherent = mubuf.slc;
    access.info.globally_coherent = mubuf.glc;
    access.info.typed = is_inst_typed || is_buffer_typed;
    // Only MTBUF encodings carry a data and number format. For the other encodings these bits do
    // not describe a format, so they are not copied.
    if (is_inst_typed) {
        access.info.inst_data_fmt = inst.control.mtbuf.dfmt;
        access.info.inst_num_fmt = inst.control.mtbuf.nfmt;
    }
    access.info.pc = pc & 0xFFFF;
    access.handle = ReadScalarQuad(ir, ResourceBase(inst.src[2]));
    return access;
}

// Typed loads ignore scalar_width and is_signed, since the format determines the conversion. An
// untyped load narrower than 32 bits writes one register whatever num_dwords says.
void Translator::BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                             const GcnInst& inst, u32 scalar_width, bool is_signed) {
    const BufferAccess access = ReadBufferAccess(inst, is_inst_typed, is_buffer_typed);
    const IR::VectorReg vdata = VectorOperand(inst.src[1]);
    if (is_inst_typed || is_buffer_typed) {
        // The format load yields a composite, of which only the first num_dwords components reach
        // registers. An XY load leaves vdata + 2 and vdata + 3 unchanged.
        const IR::Value value = ir.LoadBufferFormat(access.handle, access.address, access.info);
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(vdata + static_cast<s32>(i), IR::F32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    switch (scalar_width) {
    case 32: {
        const IR::Value value = ir.LoadBufferU32(static_cast<int>(num_dwords), access.handle,
                                                 access.address, access.info);
        // A one-dword load returns a scalar, so there is no composite to extract from.
        if (num_dwords == 1) {
            ir.SetVectorReg(vdata, IR::U32{value});
            return;
        }
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(vdata + static_cast<s32>(i), IR::U32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    case 8:
    case 16: {
        const IR::U8U16U32U64 narrow =
            scalar_width == 8
                ? IR::U8U16U32U64{ir.LoadBufferU8(access.handle, access.address, access.info)}
                : IR::U8U16U32U64{ir.LoadBufferU16(access.handle, access.address, access.info)};
        // The byte 0xFF becomes 0xFFFFFFFF when sign-extended and 0x000000FF when zero-extended.
        const IR::U8U16U32U64 wide = is_signed ? ir.SConvert(32, narrow) : ir.UConvert(32, narrow);
        ir.SetVectorReg(vdata, IR::U32{wide});
        return;
    }
    default:
        UNREACHABLE();
    }
}

// Mirrors BUFFER_LOAD: the format decides the conversion for typed stores, and scalar_width
// matters only for raw ones.
void Translator::BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                              const GcnInst& inst, u32 scalar_width) {
    const BufferAccess access = ReadBufferAccess(inst, is_inst_typed, is_buffer_typed);
    const IR::VectorReg vdata = VectorOperand(inst.src[1]);
    const bool typed = is_inst_typed || is_buffer_typed;
    std::array<IR::Value, 4> elements;
    for (u32 i = 0; i < num_dwords; ++i) {
        const IR::VectorReg reg = vdata + static_cast<s32>(i);
        // Format stores take float components, while raw stores keep the register bits as
        // integers.
        elements[i] = typed ? IR::Value{ir.GetVectorReg<IR::F32>(reg)}
                            : IR::Value{ir.GetVectorReg<IR::U32>(reg)};
    }
    if (typed) {
        // The format store is given a four-component value, so missing components are padded: an
        // XY store passes x, y, 0.0 and 0.0.
        for (u32 i = num_dwords; i < elements.size(); ++i) {
            elements[i] = ir.Imm32(0.0f);
        }
        ir.StoreBufferFormat(access.handle, access.address, ir.CompositeConstruct(elements),
                             access.info);
        return;
    }
    switch (scalar_width) {
    case 32: {
        // The span stops at num_dwords because the array entries after it are still empty values
        // in a raw store.
        const IR::Value data =
            num_dwords == 1
                ? elements[0]
                : ir.CompositeConstruct(std::span<const IR::Value>{elements.data(), num_dwords});
        ir.StoreBufferU32(static_cast<int>(num_dwords), access.handle, access.address, data,
                          access.info);
        return;
    }
    case 8:
        // Only the low bits are stored: 0x12345678 writes 0x78 here and 0x5678 in the 16-bit case.
        ir.StoreBufferU8(access.handle, access.address,
                         IR::U8{ir.UConvert(8, IR::U32{elements[0]})}, access.info);
        return;
    case 16:
        ir.StoreBufferU16(access.handle, access.address,
                          IR::U16{ir.UConvert(16, IR::U32{elements[0]})}, access.info);
        return;
    default:
        UNREACHABLE();
    }
}

// T fixes the operand type and the type written back, while op selects the IR operation. The
// operand is read before the switch, and the result is written to registers only when the
// instruction asks for it.
template <typename T>
void Translator::BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const BufferAccess access = ReadBufferAccess(inst, false, false);
    const IR::VectorReg vdata = VectorOperand(inst.src[1]);
    IR::Value data;
    if constexpr (std::is_same_v<T, IR::U64>) {
        // A 64-bit operand spans two registers, low half first: 1 in vdata and 2 in vdata + 1 form
        // 0x0000000200000001.
        const IR::U32 low = ir.GetVectorReg(vdata);
        const IR::U32 high = ir.GetVectorReg(vdata + 1);
        data = ir.PackUint2x32(ir.CompositeConstruct(low, high));
    } else {
        data = ir.GetVectorReg<T>(vdata);
    }
    // The exchanges take the value stored from VDATA and the value compared with from the next
    // register; the float exchange compares floats, so that register is read as one.
    const auto compare_value = [&]() -> IR::Value {
        if constexpr (std::is_same_v<T, IR::F32>) {
            return ir.GetVectorReg<IR::F32>(vdata + 1);
        } else {
            return ir.GetVectorReg<IR::U32>(vdata + 1);
        }
    };
    const IR::Value& handle = access.handle;
    const IR::Value& address = access.address;
    const IR::BufferInstInfo info = access.info;
    IR::Value result;
    switch (op) {
    case AtomicOp::Swap:
        result = ir.BufferAtomicSwap(handle, address, data, info);
        break;
    case AtomicOp::CmpSwap:
        // Calling the lambda only in the exchange cases keeps vdata + 1 unread for other
        // operations, where it is no operand.
        result = ir.BufferAtomicCmpSwap(handle, address, data, compare_value(), info);
        break;
    case AtomicOp::Add:
        result = ir.BufferAtomicIAdd(handle, address, data, info);
        break;
    case AtomicOp::Smin:
    case AtomicOp::Umin:
        // Signed and unsigned forms share one call and differ in the flag. Between 0xFFFFFFFF and
        // 1, the signed minimum is 0xFFFFFFFF, read as -1, and the unsigned minimum is 1.
        result = ir.BufferAtomicIMin(handle, address, data, op == AtomicOp::Smin, info);
        break;
    case AtomicOp::Smax:
    case AtomicOp::Umax:
        result = ir.BufferAtomicIMax(handle, address, data, op == AtomicOp::Smax, info);
        break;
    case AtomicOp::And:
        result = ir.BufferAtomicAnd(handle, address, data, info);
        break;
    case AtomicOp::Or:
        result = ir.BufferAtomicOr(handle, address, data, info);
        break;
    case AtomicOp::Xor:
        result = ir.BufferAtomicXor(handle, address, data, info);
        break;
    case AtomicOp::Inc:
        result = ir.BufferAtomicInc(handle, address, info);
        break;
    case AtomicOp::Dec:
        result = ir.BufferAtomicDec(handle, address, info);
        break;
    case AtomicOp::FCmpSwap:
        result = ir.BufferAtomicFCmpSwap(handle, address, data, compare_value(), info);
        break;
    case AtomicOp::Fmin:
        result = ir.BufferAtomicFMin(handle, address, data, info);
        break;
    case AtomicOp::Fmax:
        result = ir.BufferAtomicFMax(handle, address, data, info);
        break;
    default:
        UNREACHABLE();
    }
    // Without glc the instruction returns nothing, so VDATA must keep its operand for later
    // instructions.
    if (!inst.control.mubuf.glc) {
        return;
    }
    // The value before the operation goes back where the operand came from: a 64-bit one to
    // VDATA (low half) and the next register (high half).
    if constexpr (std::is_same_v<T, IR::U64>) {
        const IR::Value halves = ir.UnpackUint2x32(IR::U64{result});
        ir.SetVectorReg(vdata, IR::U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(vdata + 1, IR::U32{ir.CompositeExtract(halves, 1)});
    } else {
        ir.SetVectorReg(vdata, T{result});
    }
}

// The definition is in this source file, so a new operand type needs its own line here to be
// usable from elsewhere.
template void Translator::BUFFER_ATOMIC<IR::U32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::F32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::U64>(AtomicOp, const GcnInst&);

void Translator::IMAGE_LOAD(bool has_mip, const GcnInst& inst) {
    ImageAccess access = ReadImageAccess(ir, inst);
    // Set before the read is emitted, because the mip level shares the address quad with the
    // coordinates and only this flag marks it as present.
    access.info.has_lod = has_mip;
    const IR::Value texel = ir.ImageRead(access.handle, access.coords, {}, {}, access.info);
    // comp is the texel component selected by the mask and reg is the register paired with it.
    // Components outside dmask are dropped and write no register.
    ForEachMaskedRegister(VectorOperand(inst.dst[0]), inst.control.mimg.dmask,
                          [&](u32 comp, IR::VectorReg reg) {
                              ir.SetVectorReg(reg, IR::F32{ir.CompositeExtract(texel, comp)});
                          });
}

void Translator::IMAGE_STORE(bool has_mip, const GcnInst& inst) {
    ImageAccess access = ReadImageAccess(ir, inst);
    access.info.has_lod = has_mip;
    std::array<IR::Value, 4> color;
    // Components missing from dmask are written as 0.0, so a mask of 0b0001 stores x, 0.0, 0.0,
    // 0.0.
    color.fill(ir.Imm32(0.0f));
    // For a store, dst[0] names the registers holding the data, so they are read here and not
    // written.
    ForEachMaskedRegister(VectorOperand(inst.dst[0]), inst.control.mimg.dmask,
                          [&](u32 comp, IR::VectorReg reg) {
                              color[comp] = ir.GetVectorReg<IR::F32>(reg);
                          });
    ir.ImageWrite(access.handle, access.coords, {}, {}, ir.CompositeConstruct(color), access.info);
}

void Translator::IMAGE_SAMPLE(const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    const IR::Value result =
        EmitImageSample(ir, inst, ResourceBase(inst.src[2]), ResourceBase(inst.src[3]),
                        VectorOperand(inst.src[0]), false, pc);
    // This has to be the same test that sets is_depth in EmitImageSample, since it decides whether
    // result is a single float or a composite.
    const bool is_depth = HasModifier(inst, MimgModifier::Pcf);
    ForEachMaskedRegister(VectorOperand(inst.dst[0]), mimg.dmask, [&](u32 comp, IR::VectorReg reg) {
        if (is_depth) {
            // A depth compare yields one result; the alpha slot reads as 1.0.
            ir.SetVectorReg(reg, comp == 3 ? ir.Imm32(1.0f) : IR::F32{result});
        } else {
            // Without a compare the result has four components, and comp picks the one that
            // belongs in this register.
            ir.SetVectorReg(reg, IR::F32{ir.CompositeExtract(result, comp)});
        }
    });
}

} // namespace Shader::Gcn
