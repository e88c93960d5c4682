/*
 * Routes one component of a position export to the output attribute it stands for. Position0 is
 * written straight through; for the other position attributes, the stage's outputs table names a
 * point size, an index, or a clip or cull distance.
 */
#pragma once

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {

// Writes one component of a position export. Position0 is the position itself; the components of
// Position1 to Position3 carry the system outputs that the stage's `outputs` rows name.
template <typename StageRuntimeInfo>
void ExportPosition(IREmitter& ir, const StageRuntimeInfo& stage, Attribute attribute, u32 comp,
                    const F32& value) {
    if (attribute == Attribute::Position0) {
        ir.SetAttribute(Attribute::Position0, value, comp);
        return;
    }
    // Position1 maps to row 0, so component 1 of Position2 is looked up in outputs[1][1]. An
    // attribute numbered below Position1 wraps to a huge row and fails the assertion, which has to
    // precede the table access.
    const u32 row = static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position1);
    ASSERT_MSG(row < stage.outputs.size() && comp < 4,
               "Position export {} component {} has no output", NameOf(attribute), comp);
    const Output output = stage.outputs[row][comp];
    const u32 code = static_cast<u32>(output);
    switch (output) {
    case Output::None:
        LOG_WARNING(Render_Recompiler, "The {} component of {} isn't mapped, skipping",
                    "xyzw"[comp], NameOf(attribute));
        return;
    case Output::PointSize:
        ir.SetAttribute(Attribute::PointSize, value, 0);
        return;
    case Output::RenderTargetIndex:
        ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
        return;
    case Output::ViewportIndex:
        ir.SetAttribute(Attribute::ViewportIndex, value, 0);
        return;
    default:
        break;
    }
    // The eight distances are numbered consecutively, so the offset from the first is the array
    // component: CullDist3 writes component 3.
    if (code >= static_cast<u32>(Output::CullDist0) &&
        code <= static_cast<u32>(Output::CullDist7)) {
        ir.SetAttribute(Attribute::CullDistance, value, code - static_cast<u32>(Output::CullDist0));
        return;
    }
    if (code >= static_cast<u32>(Output::ClipDist0) &&
        code <= static_cast<u32>(Output::ClipDist7)) {
        ir.SetAttribute(Attribute::ClipDistance, value, code - static_cast<u32>(Output::ClipDist0));
        return;
    }
    UNREACHABLE_MSG("Unhandled output {} on attribute {}", code, NameOf(attribute));
}

} // namespace Shader::IR
