#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader {

// Without hardware clipping, the vertex side passes four clip distances as one extra input and
// the fragment shader discards what lies behind any plane; a NaN distance keeps the fragment.
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info) {
    auto& fs = runtime_info.hw.fs;
    if (!fs.clip_distance_emulation || program.info.sw_stage != SwStage::Fragment) {
        return;
    }
    IR::Block& first = *program.blocks.front();
    auto it = std::ranges::find_if(first, [](const IR::Inst& inst) {
        return inst.GetOpcode() == IR::Opcode::Prologue;
    });
    ASSERT(it != first.end());
    ++it;
    ASSERT(it != first.end());
    ++it;
    IR::IREmitter ir{first, it};
    const IR::Attribute attribute = IR::Attribute::Param0 + static_cast<s32>(fs.num_inputs);
    for (u32 component = 0; component < 4; ++component) {
        const IR::F32 distance = ir.GetAttribute(attribute, component);
        ir.Discard(ir.FPLessThan(distance, ir.Imm32(0.0f), true));
    }
    ++fs.num_inputs;
}

} // namespace Shader
