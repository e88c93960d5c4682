/*
 * Turns formatted buffer loads and stores into raw accesses plus explicit unpacking or packing.
 * LowerBufferFormatToRaw walks the program and hands each formatted access to
 * LowerBufferFormatInst, which reads the descriptor, picks the format and emits the replacement in
 * front of the old instruction. A load unpacks, converts numbers and then swizzles; a store takes
 * the same steps backwards, so a change to one side needs its mirror on the other. The format is
 * settled while the shader is compiled, so code lowered from an untyped access fits only the
 * descriptor format it was compiled with.
 */
#include <array>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Optimization {
namespace {

using AmdGpu::CompMapping;
using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using IR::Inst;
using IR::Opcode;
using IR::Value;

// Describes the access after remapping. data_format and swizzle belong together, since a mirrored
// layout gives the right order only with its own swizzle, and num_components counts what the
// remapped layout stores.
struct FormatInfo {
    DataFormat data_format;
    NumberFormat num_format;
    CompMapping swizzle;
    AmdGpu::NumberConversion num_conversion;
    u32 num_components;
};

// The format a formatted access uses: the instruction's own when it is typed, else the
// descriptor's. The packed 10/11-bit layouts are read through their mirrored formats.
FormatInfo ChooseFormat(const Inst& inst, const AmdGpu::Buffer& buffer) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    const u32 inst_dfmt = static_cast<u32>(flags.inst_data_fmt);
    FormatInfo info{};
    // A nonzero data format marks a typed instruction; the descriptor's format and selectors then
    // play no part.
    if (inst_dfmt != 0) {
        const auto nfmt = static_cast<NumberFormat>(flags.inst_num_fmt);
        const auto dfmt = static_cast<DataFormat>(inst_dfmt);
        info.data_format = dfmt;
        info.swizzle = CompMapping::Identity();
        switch (dfmt) {
        case DataFormat::Format11_11_10:
            info.data_format = DataFormat::Format10_11_11;
            // Mirroring reverses the order, so x comes from unpacked component 2 and z from
            // component 0, while y stays in place.
            info.swizzle = CompMapping::Of(CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red,
                                           CompSwizzle::Alpha);
            break;
        case DataFormat::Format10_10_10_2:
            info.data_format = DataFormat::Format2_10_10_10;
            // All four places are reversed here: x takes unpacked component 3, y takes 2, z takes
            // 1 and w takes 0.
            info.swizzle = CompMapping::Of(CompSwizzle::Alpha, CompSwizzle::Blue,
                                           CompSwizzle::Green, CompSwizzle::Red);
            break;
        case DataFormat::Format8:
        case DataFormat::Format16:
        case DataFormat::Format32:
            // Only red is stored, so alpha is pointed at it. A loaded 0.5 gives (0.5, 0, 0, 0.5).
            info.swizzle = CompMapping::Of(CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue,
                                           CompSwizzle::Red);
            break;
        default:
            break;
        }
        info.num_format = AmdGpu::RemapNumberFormat(nfmt, info.data_format);
        // Looks up the conversion from the formats as the instruction encodes them, not from the
        // remapped ones now held in info.
        info.num_conversion = AmdGpu::GuestNumberConversion(nfmt, dfmt);
        info.num_components = AmdGpu::NumComponents(info.data_format);
        return info;
    }
    const auto nfmt = static_cast<NumberFormat>(buffer.num_format);
    const auto dfmt = static_cast<DataFormat>(buffer.data_format);
    info.data_format = dfmt;
    info.num_format = AmdGpu::RemapNumberFormat(nfmt, dfmt);
    info.num_conversion = AmdGpu::GuestNumberConversion(nfmt, dfmt);
    info.swizzle = CompMapping::Of(
        static_cast<CompSwizzle>(buffer.dst_sel_x), static_cast<CompSwizzle>(buffer.dst_sel_y),
        static_cast<CompSwizzle>(buffer.dst_sel_z), static_cast<CompSwizzle>(buffer.dst_sel_w));
    switch (dfmt) {
    case DataFormat::Format11_11_10:
        info.data_format = DataFormat::Format10_11_11;
        std::swap(info.swizzle.array[0], info.swizzle.array[2]);
        break;
    case DataFormat::Format10_10_10_2:
        info.data_format = DataFormat::Format2_10_10_10;
        std::swap(info.swizzle.array[0], info.swizzle.array[3]);
        std::swap(info.swizzle.array[1], info.swizzle.array[2]);
        break;
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // The load fills missing components with zero, so an alpha selector would read zero for
        // these one-component formats. Selectors of Red, Red, Red, Alpha become Red in all four
        // places.
        for (CompSwizzle& sel : info.swizzle.array) {
            if (sel == CompSwizzle::Alpha) {
                sel = CompSwizzle::Red;
            }
        }
        break;
    default:
        break;
    }
    // An invalid format counts zero components, and LowerBufferFormatInst filters it out before a
    // load or store is built.
    info.num_components =
        dfmt == DataFormat::FormatInvalid ? 0 : AmdGpu::NumComponents(info.data_format);
    return info;
}

// Widths up to four components, zeros for the ones the format does not have.
std::array<Value, 4> Components(IR::IREmitter& ir, const Value& vector, u32 count) {
    std::array<Value, 4> out;
    for (u32 i = 0; i < 4; ++i) {
        out[i] = i < count ? ir.CompositeExtract(vector, i) : Value{ir.Imm32(0.0f)};
    }
    return out;
}

// Fills raw with the stored components in memory order, then builds the four-component result.
// Entries past num_components stay empty Values and must not be read; the conversion loop tests
// the index first for that reason.
Value LoadBufferFormat(IR::IREmitter& ir, const Inst& inst, const FormatInfo& format) {
    const Value handle = inst.Arg(0);
    const Value address = inst.Arg(1);
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    const NumberFormat nfmt = format.num_format;
    std::array<Value, 4> raw{};
    switch (format.data_format) {
    case DataFormat::Format8: {
        // There is no one-byte unpack here, so the byte is widened to a word and only component 0
        // of the four-byte unpack is kept. With Unorm, 0x80 gives 128/255, about 0.502.
        const IR::U32 byte = IR::U32{ir.UConvert(32, ir.LoadBufferU8(handle, address, flags))};
        raw[0] = ir.CompositeExtract(ir.Unpack4x8(nfmt, byte), 0);
        break;
    }
    case DataFormat::Format16: {
        const IR::U32 half = IR::U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))};
        raw[0] = ir.CompositeExtract(ir.Unpack2x16(nfmt, half), 0);
        break;
    }
    case DataFormat::Format8_8: {
        // One 16-bit load brings both bytes into the low half of the word, where they are
        // components 0 and 1 of the unpack.
        const IR::U32 half = IR::U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))};
        const Value unpacked = ir.Unpack4x8(nfmt, half);
        raw[0] = ir.CompositeExtract(unpacked, 0);
        raw[1] = ir.CompositeExtract(unpacked, 1);
        break;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32: {
        // 32-bit components skip the unpack step, so only number formats that need no rescaling or
        // expansion are accepted.
        ASSERT(nfmt == NumberFormat::Uint || nfmt == NumberFormat::Sint ||
               nfmt == NumberFormat::Float);
        const Value loaded =
            ir.LoadBufferF32(static_cast<int>(format.num_components), handle, address, flags);
        // A one-component load yields a scalar, which has nothing to extract from.
        if (format.num_components == 1) {
            raw[0] = loaded;
        } else {
            for (u32 i = 0; i < format.num_components; ++i) {
                raw[i] = ir.CompositeExtract(loaded, i);
            }
        }
        break;
    }
    case DataFormat::Format16_16:
    case DataFormat::Format10_11_11:
    case DataFormat::Format2_10_10_10:
    case DataFormat::Format8_8_8_8: {
        // These layouts fill exactly one dword, so they share the load and differ only in the
        // unpack.
        const IR::U32 word = IR::U32{ir.LoadBufferU32(1, handle, address, flags)};
        Value unpacked;
        if (format.data_format == DataFormat::Format16_16) {
            unpacked = ir.Unpack2x16(nfmt, word);
        } else if (format.data_format == DataFormat::Format10_11_11) {
            unpacked = ir.Unpack10_11_11(nfmt, word);
        } else if (format.data_format == DataFormat::Format2_10_10_10) {
            unpacked = ir.Unpack2_10_10_10(nfmt, word);
        } else {
            unpacked = ir.Unpack4x8(nfmt, word);
        }
        for (u32 i = 0; i < format.num_components; ++i) {
            raw[i] = ir.CompositeExtract(unpacked, i);
        }
        break;
    }
    case DataFormat::Format16_16_16_16: {
        // Two dwords hold two halves each: the first gives components 0 and 1, the second 2 and 3.
        const Value words = ir.LoadBufferU32(2, handle, address, flags);
        const Value low = ir.Unpack2x16(nfmt, IR::U32{ir.CompositeExtract(words, 0)});
        const Value high = ir.Unpack2x16(nfmt, IR::U32{ir.CompositeExtract(words, 1)});
        raw = {ir.CompositeExtract(low, 0), ir.CompositeExtract(low, 1),
               ir.CompositeExtract(high, 0), ir.CompositeExtract(high, 1)};
        break;
    }
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", format.data_format);
    }
    std::array<Value, 4> converted;
    for (u32 i = 0; i < 4; ++i) {
        // Missing components bypass the conversion and are plain zeros. The swizzle comes last, so
        // its selectors pick from converted values.
        converted[i] = i < format.num_components
                           ? Value{IR::ApplyReadNumberConversion(ir, IR::F32{raw[i]},
                                                                 format.num_conversion)}
                           : Value{ir.Imm32(0.0f)};
    }
    return IR::ApplySwizzle(ir, ir.CompositeConstruct(converted), format.swizzle);
}

void StoreBufferFormat(IR::IREmitter& ir, const Inst& inst, const FormatInfo& format) {
    const Value handle = inst.Arg(0);
    const Value address = inst.Arg(1);
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    const NumberFormat nfmt = format.num_format;
    // The value arrives in shader order, and the inverse mapping puts it back into stored order
    // before conversion and packing. With the mirrored 10_11_11 layout of a typed store, the
    // shader's x becomes stored component 2.
    const Value swizzled = IR::ApplySwizzle(ir, inst.Arg(2), format.swizzle.Inverse());
    std::array<Value, 4> comps = Components(ir, swizzled, format.num_components);
    // Stops at the stored components, so the zeros that Components put in the other entries are
    // not converted.
    for (u32 i = 0; i < format.num_components; ++i) {
        comps[i] = IR::ApplyWriteNumberConversion(ir, IR::F32{comps[i]}, format.num_conversion);
    }
    const IR::F32 zero = ir.Imm32(0.0f);
    switch (format.data_format) {
    case DataFormat::Format8: {
        // The zeros only pad the four-byte pack. UConvert keeps the low byte, which holds
        // comps[0], and the byte store leaves the neighbouring bytes in memory untouched.
        const IR::U32 packed = ir.Pack4x8(nfmt, ir.CompositeConstruct(comps[0], zero, zero, zero));
        ir.StoreBufferU8(handle, address, IR::U8{ir.UConvert(8, packed)}, flags);
        break;
    }
    case DataFormat::Format16: {
        const IR::U32 packed = ir.Pack2x16(nfmt, ir.CompositeConstruct(comps[0], zero));
        ir.StoreBufferU16(handle, address, IR::U16{ir.UConvert(16, packed)}, flags);
        break;
    }
    case DataFormat::Format8_8: {
        const IR::U32 packed =
            ir.Pack4x8(nfmt, ir.CompositeConstruct(comps[0], comps[1], zero, zero));
        // Components 0 and 1 sit in the low 16 bits, so a 16-bit store writes both and nothing
        // after them.
        ir.StoreBufferU16(handle, address, IR::U16{ir.UConvert(16, packed)}, flags);
        break;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32: {
        ASSERT(nfmt == NumberFormat::Uint || nfmt == NumberFormat::Sint ||
               nfmt == NumberFormat::Float);
        const u32 count = format.num_components;
        // The span cuts the padding off, so the vector is as wide as the store. With Format32_32
        // two floats are written, 8 bytes, and not all four entries.
        const Value value =
            count == 1 ? comps[0]
                       : ir.CompositeConstruct(std::span<const Value>{comps.data(), count});
        ir.StoreBufferF32(static_cast<int>(count), handle, address, value, flags);
        break;
    }
    case DataFormat::Format16_16:
        ir.StoreBufferU32(1, handle, address,
                          ir.Pack2x16(nfmt, ir.CompositeConstruct(comps[0], comps[1])), flags);
        break;
    case DataFormat::Format10_11_11:
        ir.StoreBufferU32(1, handle, address,
                          ir.Pack10_11_11(nfmt, ir.CompositeConstruct(comps[0], comps[1], comps[2])),
                          flags);
        break;
    case DataFormat::Format2_10_10_10:
        ir.StoreBufferU32(1, handle, address,
                          ir.Pack2_10_10_10(nfmt, ir.CompositeConstruct(comps)), flags);
        break;
    case DataFormat::Format8_8_8_8:
        ir.StoreBufferU32(1, handle, address, ir.Pack4x8(nfmt, ir.CompositeConstruct(comps)),
                          flags);
        break;
    case DataFormat::Format16_16_16_16: {
        // Keeps the load's layout, with components 0 and 1 in the first dword and 2 and 3 in the
        // second.
        const Value low = ir.Pack2x16(nfmt, ir.CompositeConstruct(comps[0], comps[1]));
        const Value high = ir.Pack2x16(nfmt, ir.CompositeConstruct(comps[2], comps[3]));
        ir.StoreBufferU32(2, handle, address, ir.CompositeConstruct(low, high), flags);
        break;
    }
    default:
        // A format without a case ends here. A new one needs a case in both the load and the
        // store.
        UNREACHABLE_MSG("Unsupported buffer data format: {}", format.data_format);
    }
}

} // Anonymous namespace

// Expects Arg(0) to be an immediate index into info.buffers already, so descriptors must be bound
// before this runs. An opcode other than the formatted load is handled as a store.
void LowerBufferFormatInst(IR::Block& block, IR::Inst& inst, const Info& info) {
    const BufferResource& resource = info.buffers[inst.Arg(0).U32()];
    const AmdGpu::Buffer buffer = resource.GetSharp(info);
    const FormatInfo format = ChooseFormat(inst, buffer);
    // Emits in front of the old instruction, so the new value is defined before the users that it
    // is handed to.
    IR::IREmitter ir{block, IteratorOf(inst)};
    const bool is_load = inst.GetOpcode() == Opcode::LoadBufferFormatF32;
    if (format.data_format == DataFormat::FormatInvalid) {
        LOG_WARNING(Render_Recompiler, "Skipping lowering for null buffer sharp");
        if (is_load) {
            const IR::F32 zero = ir.Imm32(0.0f);
            // Users expect a four-component vector, so a load without a valid format still gives
            // one, made of zeros.
            inst.ReplaceUsesWith(ir.CompositeConstruct(zero, zero, zero, zero));
        } else {
            // A store without a valid format is dropped and writes nothing.
            inst.Invalidate();
        }
        return;
    }
    if (is_load) {
        inst.ReplaceUsesWith(LoadBufferFormat(ir, inst, format));
    } else {
        StoreBufferFormat(ir, inst, format);
        // A store has no result to redirect, so it is removed explicitly; otherwise the formatted
        // store would remain beside the raw one.
        inst.Invalidate();
    }
}

void LowerBufferFormatToRaw(IR::Program& program) {
    static constexpr IR::OpcodeSet FormatOpcodes{Opcode::LoadBufferFormatF32,
                                                 Opcode::StoreBufferFormatF32};
    for (IR::Block* const block : program.blocks) {
        // The block's opcode set lets blocks without formatted accesses be skipped without walking
        // their instructions.
        if (!block->Opcodes().Intersects(FormatOpcodes)) {
            continue;
        }
        // Lowering inserts before the current instruction, so the walk goes on to the next
        // original one and does not visit the code just emitted.
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32) {
                LowerBufferFormatInst(*block, inst, program.info);
            }
        }
    }
}

} // namespace Shader::Optimization
