/*
 * Turns export instructions into writes of IR attributes. EmitExport routes by target number:
 * colour targets go to ExportRenderTarget, the depth target to ExportDepth, and the remaining ones
 * are written in its own loop. A colour value is first unpacked into a slot, then picked by the
 * colour buffer's swizzle, put through its number conversion and, for some formats, lowered by a
 * tiny bias. Formats and swizzles come from the runtime info, so the emitted code depends on
 * render state as well as on the shader.
 */
#include <array>
#include <bit>
#include <optional>
#include <string_view>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/translate/export_format.h"
#include "shader_recompiler/frontend/translate/resource_access.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "video_core/amdgpu/registers.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::ShaderExportFormat;

// Both conditions are needed: a normalized 16-bit buffer or an 8-bit integer buffer is left
// without the bias.
bool NeedsUnormFixup(const PsColorBuffer& cb) {
    const AmdGpu::NumberFormat num_format = cb.num_format;
    const AmdGpu::DataFormat data_format = cb.data_format;
    const bool normalized = num_format == AmdGpu::NumberFormat::Unorm ||
                            num_format == AmdGpu::NumberFormat::Snorm ||
                            num_format == AmdGpu::NumberFormat::Srgb;
    const bool eight_bit = data_format == AmdGpu::DataFormat::Format8 ||
                           data_format == AmdGpu::DataFormat::Format8_8 ||
                           data_format == AmdGpu::DataFormat::Format8_8_8_8;
    return normalized && eight_bit;
}

// About 2^-17 (0.002 of an 8-bit step) taken off each value, so that 8-bit normalized targets land
// on the codes the guest's hardware writes.
constexpr u32 UnormFixupBits = 0x37039605;

// Rect and quad lists are drawn through generated tessellation stages, which do not pass these
// outputs on; their name, or nothing for an output that survives.
std::optional<std::string_view> OutputLostToEmulation(Output output) {
    switch (output) {
    case Output::PointSize:
        return "PointSize";
    case Output::RenderTargetIndex:
        return "RenderTargetIndex";
    case Output::ViewportIndex:
        return "ViewportIndex";
    default:
        return std::nullopt;
    }
}

} // Anonymous namespace

void Translator::EmitExport(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    if (info.hw_stage == Shader::HwStage::Fragment && exp.vm) {
        // Lanes outside EXEC are killed before anything is exported.
        ir.Discard(ir.LogicalNot(ir.GetExec()));
    }
    const u32 target = exp.target;
    // One upper bound is enough because the colour targets come first in the numbering. Colour and
    // depth exports both leave before the assertion below, as they are the ones that accept the
    // compressed form.
    if (target <= static_cast<u32>(IR::Attribute::RenderTarget7)) {
        return ExportRenderTarget(inst);
    }
    if (target == static_cast<u32>(IR::Attribute::Depth)) {
        return ExportDepth(inst);
    }
    ASSERT_MSG(!exp.compr, "Compressed exports only supported for render targets");

    const bool emulated =
        info.sw_stage == Shader::SwStage::Vertex && runtime_info.sw.vs.tess_emulated_primitive;
    const auto attribute = static_cast<IR::Attribute>(target);
    // Each bit of en enables one component: 0b0101 writes components 0 and 2, taken from
    // inst.src[0] and inst.src[2].
    for (u32 comp = 0; comp < 4; ++comp) {
        if (((exp.en >> comp) & 1) == 0) {
            continue;
        }
        const IR::F32 value = ir.GetVectorReg<IR::F32>(VectorOperand(inst.src[comp]));
        // A component of a position export can carry something other than a coordinate, such as
        // the point size, so these go through ExportPosition with the vertex stage's output table.
        // Other attributes are written unchanged.
        if (!IR::IsPosition(attribute)) {
            ir.SetAttribute(attribute, value, comp);
            continue;
        }
        if (emulated && attribute != IR::Attribute::Position0) {
            // Row 0 of the table belongs to Position1. Position0 has to be ruled out first,
            // because the unsigned subtraction would wrap for it.
            const auto& row =
                runtime_info.hw.vs.outputs[target - static_cast<u32>(IR::Attribute::Position1)];
            if (const auto name = OutputLostToEmulation(row[comp])) {
                LOG_WARNING(Render,
                            "{} is exported in vertex shader but tessellation-based primitive "
                            "emulation is active. Not implemented yet.",
                            *name);
                continue;
            }
        }
        IR::ExportPosition(ir, runtime_info.hw.vs, attribute, comp, value);
    }
}

void Translator::ExportRenderTarget(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    const u32 target = exp.target;
    // The bit is set before the early return, so a target is recorded even when the export writes
    // no component.
    info.mrt_mask |= static_cast<u8>(1u << target);

    const auto& fs = runtime_info.hw.fs;
    // With dual-source blending both sources are formatted by the first colour buffer.
    const PsColorBuffer& cb = fs.color_buffers[fs.dual_source_blending && target == 1 ? 0 : target];
    const ShaderExportFormat export_format = cb.export_format;
    // Zero must leave here, since neither NumberFormatCompressed nor MaskFromExportFormat has a
    // case for it.
    if (export_format == ShaderExportFormat::Zero || exp.en == 0) {
        return;
    }

    // Indexed by the shader's component, before the swizzle. An empty slot was not exported and
    // leads to no attribute write, which differs from writing zero.
    std::array<std::optional<IR::F32>, 4> slots;
    if (exp.compr) {
        // Each of the first two data VGPRs packs two 16-bit components.
        const AmdGpu::NumberFormat num_format = NumberFormatCompressed(export_format);
        for (u32 half = 0; half < 2; ++half) {
            // One enable bit speaks for two components: bit 0 for components 0 and 1, bit 2 for
            // components 2 and 3.
            if (((exp.en >> (2 * half)) & 1) == 0) {
                continue;
            }
            const IR::U32 packed = ir.GetVectorReg(VectorOperand(inst.src[half]));
            const IR::Value pair = ir.Unpack2x16(num_format, packed);
            slots[2 * half] = IR::F32{ir.CompositeExtract(pair, 0)};
            slots[2 * half + 1] = IR::F32{ir.CompositeExtract(pair, 1)};
        }
    } else {
        const u32 mask = MaskFromExportFormat(static_cast<u8>(exp.en), export_format);
        for (u32 comp = 0; comp < 4; ++comp) {
            if ((mask >> comp) & 1) {
                slots[comp] = ir.GetVectorReg<IR::F32>(VectorOperand(inst.src[comp]));
            }
        }
    }

    const bool fixup = profile.needs_unorm_fixup && NeedsUnormFixup(cb);
    const AmdGpu::NumberConversion conversion = cb.num_conversion;
    const IR::Attribute attribute = IR::Attribute::RenderTarget0 + static_cast<s32>(target);
    // Here comp counts the components of the output, and Map names the slot that feeds each. If
    // Map(0) is 2, component 0 of the attribute takes the shader's third component.
    for (u32 comp = 0; comp < 4; ++comp) {
        const u32 source = cb.swizzle.Map(comp);
        ASSERT_MSG(source < slots.size(), "Colour buffer {} swizzles component {} from select {}",
                   target, comp, static_cast<u32>(cb.swizzle.array[comp]));
        if (!slots[source]) {
            continue;
        }
        IR::F32 value = IR::ApplyWriteNumberConversion(ir, *slots[source], conversion);
        // The bias comes after the number conversion, so it is taken off the value that is
        // actually written.
        if (fixup) {
            value = IR::F32{ir.FPSub(value, ir.Imm32(std::bit_cast<f32>(UnormFixupBits)))};
        }
        ir.SetAttribute(attribute, value, comp);
    }
}

} // namespace Shader::Gcn
