/*
 * Translates an export to the depth target, which can carry depth, stencil reference and sample
 * mask at once. ExportDepth collects the components that are present, from packed halves or whole
 * registers, and then writes each to an attribute of its own.
 */
#include <array>
#include <optional>

#include "shader_recompiler/frontend/translate/export_format.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

void Translator::ExportDepth(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    if (exp.en == 0) {
        return;
    }
    const auto& fs = runtime_info.hw.fs;
    const auto vgpr = [&](u32 i) { return static_cast<IR::VectorReg>(inst.src[i].code); };
    std::array<std::optional<IR::F32>, 4> components;
    if (exp.compr) {
        const AmdGpu::NumberFormat format = NumberFormatCompressed(fs.z_export_format);
        if (exp.en & 0b0001) {
            const IR::Value pair = ir.Unpack2x16(format, ir.GetVectorReg(vgpr(0)));
            components[0] = IR::F32{ir.CompositeExtract(pair, 0)};
            components[1] = IR::F32{ir.CompositeExtract(pair, 1)};
        }
        if (exp.en & 0b0100) {
            // Only the low half of the second register is exported: the sample mask.
            const IR::Value pair = ir.Unpack2x16(format, ir.GetVectorReg(vgpr(1)));
            components[2] = IR::F32{ir.CompositeExtract(pair, 0)};
        }
    } else {
        // A component must pass the instruction's enable bits, mrtz_mask and the format. With en =
        // 0b0111, mrtz_mask = 0b0011 and GR_32, depth and stencil remain.
        const u8 mask =
            MaskFromExportFormat(static_cast<u8>(exp.en & fs.mrtz_mask), fs.z_export_format);
        for (u32 i = 0; i < 4; ++i) {
            if ((mask >> i) & 1) {
                components[i] = ir.GetVectorReg<IR::F32>(vgpr(i));
            }
        }
    }
    constexpr std::array<IR::Attribute, 4> targets{IR::Attribute::Depth, IR::Attribute::StencilRef,
                                                   IR::Attribute::SampleMask, IR::Attribute::Null};
    // The index selects the attribute, not a component of one: every write goes to component 0.
    for (u32 i = 0; i < 4; ++i) {
        if (components[i]) {
            ir.SetAttribute(targets[i], *components[i], 0);
        }
    }
}

} // namespace Shader::Gcn
