/*
 * Rewrites image instructions from the guest's flat list of address registers into typed operands,
 * guided by the descriptor of the bound image. PatchImageArgs is the entry point: it takes the
 * coordinates, mip level and sample index of reads and writes from the construct that gathered
 * them, and hands raw samples to PatchImageSampleArgs. That function consumes registers in a fixed
 * order and emits the matching sample, gather, gradient or fetch. Texels are also converted
 * between the guest's number format and what the shader expects.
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

using AmdGpu::ImageType;
using IR::Inst;
using IR::Opcode;
using IR::Value;

bool IsMultisampled(ImageType type) {
    return type == ImageType::Color2DMsaa || type == ImageType::Color2DMsaaArray;
}

// The address registers of a raw sample: component k mod 4 of argument 2 + k / 4, then the last
// scalar argument.
class AddressRegisters {
public:
    AddressRegisters(IR::IREmitter& ir_, const Inst& inst_) : ir{ir_}, inst{inst_} {}

    // Takes the next register in sequence. The meaning of a register depends on how many were
    // taken before it, so callers must ask for the operands in the guest's order.
    IR::F32 Next() {
        return Get(next++);
    }

    IR::F32 Get(u32 k) {
        // Register 6, for example, is component 2 of argument 3. Twelve registers fit in the three
        // vectors, and register 12 is the separate scalar.
        if (k < 12) {
            const Value vector = inst.Arg(2 + k / 4);
            // The front end gathers the registers with a construct; read them from it directly.
            if (IsOpcode(vector, Opcode::CompositeConstructF32x4)) {
                return IR::F32{vector.Inst()->Arg(k % 4)};
            }
            return IR::F32{ir.CompositeExtract(vector, k % 4)};
        }
        if (k == 12) {
            return IR::F32{inst.Arg(5)};
        }
        UNREACHABLE_MSG("Address register {} out of range", k);
    }

    // Index of the register that Next reads; Get does not move it.
    u32 next{};

private:
    IR::IREmitter& ir;
    const Inst& inst;
};

// A single value stays a scalar, since a one-component image takes no vector. The span must not be
// empty.
Value MakeVector(IR::IREmitter& ir, std::span<const Value> values) {
    if (values.size() == 1) {
        return values[0];
    }
    return ir.CompositeConstruct(values);
}

Value ReadOffset(IR::IREmitter& ir, const Value& reg, ImageType view) {
    // The offset travels as integer bits in a float register, so the bitcast is peeled off to
    // reach the integer itself. A register that is neither an immediate nor such a cast is
    // refused.
    Value bits = reg;
    if (!reg.IsImmediate()) {
        const Inst* const cast = reg.Inst();
        ASSERT(cast->GetOpcode() == Opcode::BitCastF32U32);
        bits = cast->Arg(0);
    }
    const auto component = [&](u32 shift) -> Value {
        if (bits.IsImmediate()) {
            const u32 raw = bits.Type() == IR::Type::F32 ? std::bit_cast<u32>(bits.F32())
                                                          : bits.U32();
            // Sign-extends a 6-bit field: the left shift puts its top bit at bit 31 and the
            // arithmetic right shift brings it back down. With shift 8, raw 0x3F00 becomes
            // 0xFC000000 and then -1. Folding it here keeps a constant offset an immediate.
            const s32 field = static_cast<s32>(raw << (26 - shift)) >> 26;
            return ir.Imm32(static_cast<u32>(field));
        }
        return ir.BitFieldExtract(IR::U32{bits}, ir.Imm32(shift), ir.Imm32(6U), true);
    };
    // One field per axis, at bits 0, 8 and 16. Array layers have no offset, so a 1D array takes
    // one field and a 2D array two.
    switch (view) {
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return component(0);
    case ImageType::Color2D:
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
        return ir.CompositeConstruct(component(0), component(8));
    case ImageType::Color3D:
        return ir.CompositeConstruct(component(0), component(8), component(16));
    default:
        UNREACHABLE();
    }
}

// Counts the layer or cube face as a coordinate, so a 1D array has two and a cube three.
u32 NumCoords(ImageType view) {
    switch (view) {
    case ImageType::Color3D:
    case ImageType::Cube:
    case ImageType::Color2DArray:
        return 3;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
    case ImageType::Color2DMsaa:
        return 2;
    case ImageType::Color1D:
        return 1;
    default:
        UNREACHABLE();
    }
}

// Unlike NumCoords, this leaves out the layer and face: gradients exist only along the axes of the
// surface, so a cube or a 2D array has two.
u32 NumDerivatives(ImageType view) {
    switch (view) {
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return 1;
    case ImageType::Color2D:
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
        return 2;
    case ImageType::Color3D:
        return 3;
    default:
        UNREACHABLE();
    }
}

void PatchImageSampleArgs(Inst& inst, Info& info, const ImageResource& resource,
                          const AmdGpu::Image& image) {
    // The handle packs two indices, the image in the low 16 bits and the sampler above: 0x00020005
    // means sampler 2 and image 5.
    const u32 handle = inst.Arg(0).U32();
    const SamplerResource& sampler_resource = info.samplers[handle >> 16];
    const AmdGpu::Sampler sampler = sampler_resource.GetSharp(info);
    auto flags = inst.Flags<IR::TextureInstInfo>();
    const ImageType view = image.GetViewType(resource.is_array);
    IR::IREmitter ir{*inst.GetParent(), IteratorOf(inst)};
    AddressRegisters regs{ir, inst};

    // From here on the order of the regs.Next() calls is the register layout: offset, bias, depth
    // reference, derivatives, coordinates, then level or level clamp. An operand whose flag is off
    // takes no register, so moving one of these blocks would shift everything after it.
    Value offset;
    if (flags.has_offset) {
        offset = ReadOffset(ir, regs.Next(), view);
    }
    IR::F32 bias = ir.Imm32(0.0f);
    if (flags.has_bias) {
        bias = regs.Next();
    }
    IR::F32 dref = ir.Imm32(0.0f);
    if (flags.is_depth) {
        dref = regs.Next();
    }
    Value dpdx;
    Value dpdy;
    if (flags.has_derivatives) {
        const u32 count = NumDerivatives(view);
        std::array<Value, 3> dx;
        std::array<Value, 3> dy;
        // All x-direction derivatives come before the first y-direction one, hence two loops
        // instead of one.
        for (u32 i = 0; i < count; ++i) {
            dx[i] = regs.Next();
        }
        for (u32 i = 0; i < count; ++i) {
            dy[i] = regs.Next();
        }
        dpdx = MakeVector(ir, {dx.data(), count});
        dpdy = MakeVector(ir, {dy.data(), count});
    }
    const bool multisampled = IsMultisampled(view);
    const bool unnormalized = sampler.force_unnormalized || flags.is_unnormalized;
    const u32 num_coords = NumCoords(view);
    Value dimensions;
    // The size is needed only when the coordinates come in the wrong form. Sampling wants
    // normalized ones and a multisampled fetch wants texel positions, so a width of 1920 turns 960
    // into 0.5 in the first case and 0.5 into 960 in the second. In the other two cases dimensions
    // stays empty and size() must not be called.
    if (unnormalized != multisampled) {
        dimensions =
            ir.ImageQueryDimension(ir.Imm32(handle & 0xFFFF), ir.Imm32(0U), ir.Imm1(false), flags);
    }
    std::array<Value, 3> coords;
    for (u32 d = 0; d < num_coords; ++d) {
        const IR::F32 c = regs.Next();
        const auto size = [&] {
            return ir.ConvertUToF(32, 32, ir.CompositeExtract(dimensions, d));
        };
        if (multisampled) {
            coords[d] = ir.ConvertFToU(32, unnormalized ? c : IR::F32{ir.FPMul(c, size())});
        } else {
            coords[d] = unnormalized ? Value{ir.FPDiv(c, size())} : Value{c};
        }
    }
    Value coordinates = MakeVector(ir, {coords.data(), num_coords});
    IR::F32 lod = ir.Imm32(0.0f);
    // The level and its clamp would both be read from the register after the coordinates, so a
    // sample can have only one of them.
    ASSERT(!(flags.has_lod && flags.has_lod_clamp));
    if (flags.has_lod) {
        lod = regs.Next();
    }
    IR::F32 lod_clamp = ir.Imm32(0.0f);
    if (flags.has_lod_clamp) {
        lod_clamp = regs.Next();
    }

    // Operations whose table types the coordinates as four floats take them padded; the device
    // ignores components past the ones the image needs.
    const auto padded = [&] {
        std::array<Value, 4> four{};
        for (u32 i = 0; i < 4; ++i) {
            four[i] = i < num_coords ? coords[i] : Value{ir.Imm32(0.0f)};
        }
        return ir.CompositeConstruct(four);
    };
    // These tests mirror the branches below that end in ImageSampleImplicitLod; a change to one
    // has to be made in the other. The padding applies only if that opcode's table entry asks for
    // four floats.
    if (!multisampled && !flags.is_gather && !flags.has_derivatives && !flags.is_depth &&
        !(flags.has_lod || flags.force_level0) &&
        IR::ArgTypeOf(Opcode::ImageSampleImplicitLod, 1) == IR::Type::F32x4) {
        coordinates = padded();
    }
    Value texel;
    if (multisampled) {
        auto read_flags = flags;
        // Multisampled images cannot be filtered, so the sample becomes a fetch of sample 0 at
        // level 0, and the level flag is cleared to match.
        read_flags.has_lod = 0;
        texel = ir.ImageRead(inst.Arg(0), coordinates, ir.Imm32(0U), ir.Imm32(0U), read_flags);
    } else if (flags.is_gather) {
        texel = flags.is_depth ? ir.ImageGatherDref(inst.Arg(0), coordinates, offset, dref, flags)
                               : ir.ImageGather(inst.Arg(0), coordinates, offset, flags);
    } else if (flags.has_derivatives) {
        texel = ir.ImageGradient(inst.Arg(0), coordinates, dpdx, dpdy, offset, lod_clamp, flags);
    } else if (flags.is_depth) {
        texel = flags.has_lod || flags.force_level0
                    ? ir.ImageSampleDrefExplicitLod(inst.Arg(0), coordinates, dref, lod, offset,
                                                    flags)
                    : ir.ImageSampleDrefImplicitLod(inst.Arg(0), coordinates, dref, bias, offset,
                                                    flags);
    } else {
        // With force_level0 and no level register, lod still has its initial 0.0, which selects
        // the base level.
        texel = flags.has_lod || flags.force_level0
                    ? ir.ImageSampleExplicitLod(inst.Arg(0), coordinates, lod, offset, flags)
                    : ir.ImageSampleImplicitLod(inst.Arg(0), coordinates, bias, offset, flags);
    }
    const auto num_format = static_cast<AmdGpu::NumberFormat>(image.num_format);
    const auto data_format = static_cast<AmdGpu::DataFormat>(image.data_format);
    texel = IR::ApplyReadNumberConversionVec4(
        ir, texel, AmdGpu::GuestNumberConversion(num_format, data_format));
    // An sRGB format is decoded when it is sampled, so applying the curve here as well would
    // decode twice. Alpha is linear and is passed through unchanged.
    if (sampler.force_degamma &&
        AmdGpu::RemapNumberFormat(num_format, data_format) != AmdGpu::NumberFormat::Srgb) {
        std::array<Value, 4> components;
        for (u32 i = 0; i < 3; ++i) {
            components[i] = IR::ApplyGammaToLinear(ir, IR::F32{ir.CompositeExtract(texel, i)});
        }
        components[3] = ir.CompositeExtract(texel, 3);
        texel = ir.CompositeConstruct(components);
    }
    inst.ReplaceUsesWith(texel);
}

} // Anonymous namespace

// Entry point for one image instruction. Argument 0 holds the image index in its low 16 bits, and
// size queries return early because they have no coordinates to patch.
void PatchImageArgs(IR::Inst& inst, Info& info) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::ImageQueryDimensions) {
        return;
    }
    const ImageResource& resource = info.images[inst.Arg(0).U32() & 0xFFFF];
    const AmdGpu::Image image = resource.GetSharp(info);
    if (op == Opcode::ImageSampleRaw) {
        PatchImageSampleArgs(inst, info, resource, image);
        return;
    }
    auto flags = inst.Flags<IR::TextureInstInfo>();
    const ImageType view = image.GetViewType(resource.is_array);
    // Argument 1 must be the instruction that gathered the address registers; its operands are
    // read directly, with a bounds check.
    const Inst* const raw = inst.Arg(1).TryInst();
    ASSERT(raw);
    const auto r = [raw](u32 i) {
        ASSERT(i < raw->NumArgs());
        return raw->Arg(i);
    };
    IR::IREmitter ir{*inst.GetParent(), IteratorOf(inst)};
    Value coords;
    // Read for the non-multisampled types even when the instruction has no level, so the construct
    // must carry one operand more than the coordinates: a 2D image needs at least three.
    Value lod_candidate;
    Value sample;
    switch (view) {
    case ImageType::Color1D:
        coords = r(0);
        lod_candidate = r(1);
        break;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
        coords = ir.CompositeConstruct(r(0), r(1));
        lod_candidate = r(2);
        break;
    case ImageType::Color3D:
    case ImageType::Cube:
    case ImageType::Color2DArray:
        coords = ir.CompositeConstruct(r(0), r(1), r(2));
        lod_candidate = r(3);
        break;
    case ImageType::Color2DMsaaArray:
        ASSERT(!flags.has_lod);
        coords = ir.CompositeConstruct(r(0), r(1), r(2));
        sample = r(3);
        break;
    case ImageType::Color2DMsaa:
        coords = ir.CompositeConstruct(r(0), r(1));
        // With a mip operand the registers are x, y, mip, sample, otherwise x, y, sample.
        // Multisampled images have a single level, so the mip must be a constant zero; the flag is
        // then dropped and stored back, so that the instruction no longer claims a level.
        if (flags.has_lod) {
            const Value mip = r(2);
            if (!mip.IsImmediate() || mip.U32() != 0) {
                UNREACHABLE_MSG(
                    "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
            }
            LOG_WARNING(Render_Recompiler,
                        "Encountered a _mip instruction with MSAA image, and mipid is 0, "
                        "skipping LoD");
            flags.has_lod = 0;
            inst.SetFlags(flags);
            sample = r(3);
        } else {
            sample = r(2);
        }
        break;
    default:
        UNREACHABLE_MSG("Unknown image type {}", static_cast<u32>(view));
    }
    Value lod;
    // With ConstantIndex the mip operand is not passed on, and the level falls back to 0 below.
    if (flags.has_lod && resource.mip_fallback_mode != MipStorageFallbackMode::ConstantIndex) {
        lod = lod_candidate;
    }
    const auto conversion = AmdGpu::GuestNumberConversion(
        static_cast<AmdGpu::NumberFormat>(image.num_format),
        static_cast<AmdGpu::DataFormat>(image.data_format));
    const IR::U32 lod_value = lod.IsEmpty() ? ir.Imm32(0U) : IR::U32{lod};
    const IR::U32 sample_value = sample.IsEmpty() ? ir.Imm32(0U) : IR::U32{sample};
    switch (op) {
    case Opcode::ImageRead: {
        Value texel = ir.ImageRead(inst.Arg(0), coords, lod_value, sample_value, flags);
        // Images that are also written get the descriptor's channel order applied in the shader.
        // It goes before the number conversion, matching the write path, which applies the inverse
        // order and then converts.
        if (resource.is_written) {
            texel = IR::ApplySwizzle(ir, texel, image.DstSelect());
        }
        texel = IR::ApplyReadNumberConversionVec4(ir, texel, conversion);
        inst.ReplaceUsesWith(texel);
        return;
    }
    case Opcode::ImageWrite: {
        // A write is edited in place instead of being replaced; only the instructions that prepare
        // its value are new, and they are inserted in front of it.
        inst.SetArg(1, coords);
        inst.SetArg(2, lod_value);
        inst.SetArg(3, sample_value);
        IR::IREmitter write_ir{*inst.GetParent(), IteratorOf(inst)};
        Value value = IR::ApplySwizzle(write_ir, inst.Arg(4), image.DstSelect().Inverse());
        // Without a conversion the vector is stored as it is, which avoids splitting and
        // rebuilding it.
        if (conversion != AmdGpu::NumberConversion::None) {
            std::array<Value, 4> components;
            for (u32 i = 0; i < 4; ++i) {
                components[i] = IR::ApplyWriteNumberConversion(
                    write_ir, IR::F32{write_ir.CompositeExtract(value, i)}, conversion);
            }
            value = write_ir.CompositeConstruct(components);
        }
        inst.SetArg(4, value);
        return;
    }
    default:
        // Other operations take only the patched coordinates; level and sample index are not
        // passed to them.
        inst.SetArg(1, coords);
        return;
    }
}

} // namespace Shader::Optimization
