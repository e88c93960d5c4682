/*
 * Translates the fragment shader instructions that fetch interpolated parameters. When the host
 * interpolates, P1 emits nothing, while P2 records the qualifiers for the attribute in
 * info.fs_interpolation and reads the finished value. When interpolation is manual, P1 leaves a
 * partial sum in its destination and P2 reads that register back to complete it, so P1 has to run
 * first with the same destination. V_INTERP_MOV_F32 bypasses barycentrics and yields a vertex
 * value or a difference between two vertices.
 */
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

using Interpolation = Shader::Info::Interpolation;

// The barycentric input a VGPR holds, to the qualifiers the attribute is interpolated with.
Interpolation GetInterpolation(IR::Attribute attribute) {
    switch (attribute) {
    case IR::Attribute::BaryCoordNoPersp:
        return {Qualifier::NoPerspective, Qualifier::None};
    case IR::Attribute::BaryCoordNoPerspCentroid:
        return {Qualifier::NoPerspective, Qualifier::Centroid};
    case IR::Attribute::BaryCoordNoPerspSample:
        return {Qualifier::NoPerspective, Qualifier::Sample};
    case IR::Attribute::BaryCoordSmooth:
        return {Qualifier::Smooth, Qualifier::None};
    case IR::Attribute::BaryCoordSmoothCentroid:
        return {Qualifier::Smooth, Qualifier::Centroid};
    case IR::Attribute::BaryCoordSmoothSample:
        return {Qualifier::Smooth, Qualifier::Sample};
    case IR::Attribute::BaryCoordPullModel:
        // The pull model input gets the same qualifiers as plain smooth interpolation at the pixel
        // centre.
        return {Qualifier::Smooth, Qualifier::None};
    default:
        UNREACHABLE_MSG("Unhandled barycentric attribute {}", IR::NameOf(attribute));
    }
}

// The fragment input an interpolation reads. The attribute field has six bits but a fragment
// shader has 32 inputs.
const auto& InterpolatedInput(const RuntimeInfo& runtime_info, const GcnInst& inst) {
    const u32 attr = inst.control.vintrp.attr;
    const auto& inputs = runtime_info.hw.fs.inputs;
    // The field can encode up to 63, so an attribute such as 40 has to stop here before it indexes
    // past the array.
    ASSERT_MSG(attr < inputs.size(), "Interpolated attribute {} is past the {} fragment inputs",
               attr, inputs.size());
    return inputs[attr];
}

// The parameter's value at one vertex of the primitive.
IR::F32 GetVertexParameter(IR::IREmitter& ir, const GcnInst& inst, u32 vertex) {
    const auto& vintrp = inst.control.vintrp;
    // Parameters are consecutive attributes, so attr 3 is Param0 + 3, and chan picks the
    // component.
    return ir.GetAttribute(IR::Attribute::Param0 + static_cast<s32>(vintrp.attr), vintrp.chan,
                           vertex);
}

} // Anonymous namespace

// The value of a default (unwritten) input per default_value and component.
constexpr std::array<std::array<f32, 4>, 4> DefaultValTable = {{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
}};

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
        return V_INTERP_P1_F32(inst);
    case Opcode::V_INTERP_P2_F32:
        return V_INTERP_P2_F32(inst);
    case Opcode::V_INTERP_MOV_F32:
        return V_INTERP_MOV_F32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::V_INTERP_P1_F32(const GcnInst& inst) {
    const auto& input = InterpolatedInput(runtime_info, inst);
    // A default input that is not flat is skipped in manual mode too, because P2 writes its
    // constant without looking at the partial sum.
    if (!profile.needs_manual_interpolation || (input.is_default && !input.is_flat)) {
        // The attribute is read whole by V_INTERP_P2_F32.
        return;
    }
    const IR::F32 p0 = GetVertexParameter(ir, inst, 0);
    const IR::F32 p1 = GetVertexParameter(ir, inst, 1);
    const IR::F32 delta = IR::F32{ir.FPSub(p1, p0)};
    const IR::F32 i = GetSrc<IR::F32>(inst.src[0]);
    // First half of p0 + i * (p1 - p0) + j * (p2 - p0). With p0 = 2, p1 = 6 and i = 0.25 the
    // register receives 3.
    SetDst(inst.dst[0], IR::F32{ir.FPFma(delta, i, p0)});
}

void Translator::V_INTERP_P2_F32(const GcnInst& inst) {
    const auto& input = InterpolatedInput(runtime_info, inst);
    const u32 attr = inst.control.vintrp.attr;
    // Flat inputs have no barycentric weighting and are handled by V_INTERP_MOV_F32.
    ASSERT(!input.is_flat);
    if (input.is_default) {
        ASSERT_MSG(input.default_value < DefaultValTable.size(),
                   "Default value {} of fragment input {} is not one of the {} defaults",
                   input.default_value, attr, DefaultValTable.size());
        // A default_value of 1 gives 0.0 for channels 0 to 2 and 1.0 for channel 3. No attribute
        // is read and no qualifier is recorded.
        SetDst(inst.dst[0],
               ir.Imm32(DefaultValTable[input.default_value][inst.control.vintrp.chan]));
        return;
    }
    if (profile.needs_manual_interpolation) {
        const IR::F32 p2 = GetVertexParameter(ir, inst, 2);
        const IR::F32 p0 = GetVertexParameter(ir, inst, 0);
        const IR::F32 delta = IR::F32{ir.FPSub(p2, p0)};
        const IR::F32 j = GetSrc<IR::F32>(inst.src[0]);
        // The destination doubles as an input here: it holds what P1 wrote. Continuing that
        // example, a partial sum of 3 with p2 = 10 and j = 0.5 ends as 3 + 8 * 0.5 = 7.
        const IR::F32 partial = GetSrc<IR::F32>(inst.dst[0]);
        SetDst(inst.dst[0], IR::F32{ir.FPFma(delta, j, partial)});
        // The arithmetic above needs raw vertex values, so the input must not be interpolated by
        // the host as well.
        info.fs_interpolation[attr].primary = Qualifier::PerVertex;
        return;
    }
    // The source VGPR tells which barycentric, and so which qualifiers, the guest uses.
    const u32 bary_vgpr = inst.src[0].code;
    ASSERT_MSG(bary_vgpr < vgpr_to_interp.size(),
               "Barycentric source V{} is past the {} fragment input registers", bary_vgpr,
               vgpr_to_interp.size());
    info.fs_interpolation[attr] = GetInterpolation(vgpr_to_interp[bary_vgpr]);
    // The vertex index plays no part in weighting here; the qualifiers recorded above determine
    // how the host interpolates the value.
    SetDst(inst.dst[0], GetVertexParameter(ir, inst, 0));
}

void Translator::V_INTERP_MOV_F32(const GcnInst& inst) {
    const auto& input = InterpolatedInput(runtime_info, inst);
    const u32 attr = inst.control.vintrp.attr;
    // The selector is P10, P20 or P0: the deltas to vertices 1 and 2, or vertex 0 itself.
    const u32 sel = inst.src[0].code;
    ASSERT_MSG(sel <= 2, "Invalid V_INTERP_MOV_F32 selector {}", sel);
    // Maps selectors 0, 1 and 2 to vertices 1, 2 and 0.
    const u32 vertex = (sel + 1) % 3;
    // Either host feature is enough to read an attribute at a chosen vertex.
    const bool per_vertex = profile.supports_amd_shader_explicit_vertex_parameter ||
                            profile.supports_fragment_shader_barycentric;
    auto& interpolation = info.fs_interpolation[attr];
    if (input.is_flat || sel == 2) {
        if (!per_vertex) {
            // Without per-vertex reads, the Flat qualifier makes the input constant across the
            // primitive.
            interpolation.primary = Qualifier::Flat;
            SetDst(inst.dst[0], GetVertexParameter(ir, inst, 0));
            return;
        }
        interpolation.primary = Qualifier::PerVertex;
        if (sel == 2) {
            SetDst(inst.dst[0], GetVertexParameter(ir, inst, vertex));
            return;
        }
    } else {
        // A delta on a non-flat input needs values from two vertices, and there is no fallback for
        // hosts that cannot supply them.
        ASSERT(per_vertex);
        interpolation.primary = Qualifier::PerVertex;
    }
    IR::F32 value = GetVertexParameter(ir, inst, vertex);
    // Turns the vertex value into a delta: vertex 1 at 6 and vertex 0 at 2 give 4 for selector 0.
    // An input that is both default and flat keeps the value as read.
    if (!(input.is_default && input.is_flat)) {
        const IR::F32 p0 = GetVertexParameter(ir, inst, 0);
        value = IR::F32{ir.FPSub(value, p0)};
    }
    SetDst(inst.dst[0], value);
}

} // namespace Shader::Gcn
