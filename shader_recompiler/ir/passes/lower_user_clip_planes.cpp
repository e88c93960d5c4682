/*
 * Emulates the guest's fixed-function clip planes by computing clip distances in the vertex
 * shader. The pass registers a buffer for the plane coefficients, finds the values written to the
 * position output, and emits one dot product per enabled plane after the last of those writes.
 * Shaders that export clip distances themselves, or do not write all four position components, get
 * no extra code.
 */
#include <array>
#include <stdexcept>

#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {

// One clip distance per enabled guest plane: the dot product of the final position with the
// plane's coefficients, read from a buffer the shader's binder fills.
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    if (info.hw_stage != HwStage::Vertex) {
        return;
    }
    // The buffer is added before the plane mask is looked at, so every vertex shader lists it,
    // even with no plane enabled.
    BufferResource planes{};
    planes.sharp_fetch.summary = SharpSummary::MultiLoad;
    planes.used_types = IR::Type::F32;
    planes.buffer_type = BufferType::ClipPlanes;
    if (info.buffers.size() >= info.buffers.capacity()) {
        throw std::length_error("shader resource list is full");
    }
    info.buffers.push_back(planes);
    // Index of the entry just appended, used as the handle of the loads below.
    const u32 binding = static_cast<u32>(info.buffers.size() - 1);
    const auto& vs = runtime_info.hw.vs;
    const u32 mask = vs.user_clip_plane_mask;
    if (mask == 0) {
        return;
    }
    for (u32 row = 0; row < std::min<u32>(vs.num_outputs, 3); ++row) {
        for (const Output output : vs.outputs[row]) {
            if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
                LOG_WARNING(Render_Vulkan,
                            "Skipping user clip plane lowering: shader {:#x} exports its own clip "
                            "distances",
                            info.pgm_hash);
                return;
            }
        }
    }
    std::array<IR::Value, 4> position;
    IR::Block* insert_block = nullptr;
    IR::Block::iterator insert_at;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (inst.GetOpcode() != IR::Opcode::SetAttribute ||
                inst.Arg(0).Attribute() != IR::Attribute::Position0) {
                continue;
            }
            const u32 component = inst.Arg(2).U32();
            if (component < 4) {
                // A later write to a component, in block order, replaces an earlier one, and the
                // insertion point moves along with it.
                position[component] = inst.Arg(1);
                insert_block = block;
                insert_at = std::next(IteratorOf(inst));
            }
        }
    }
    for (const IR::Value& component : position) {
        // An empty value means no write to that component was found. Passing this check also
        // proves that insert_block is set.
        if (component.IsEmpty()) {
            return;
        }
    }
    IR::IREmitter ir{*insert_block, insert_at};
    const IR::Value handle = ir.Imm32(binding);
    for (u32 plane = 0; plane < 6; ++plane) {
        if (((mask >> plane) & 1) == 0) {
            continue;
        }
        // Each plane takes four consecutive floats, so plane 2 starts at element 8.
        const IR::Value coefficients = ir.LoadBufferF32(4, handle, ir.Imm32(plane * 4), {});
        IR::F32 distance{ir.FPMul(IR::F32{position[0]}, IR::F32{ir.CompositeExtract(coefficients, 0)})};
        for (u32 c = 1; c < 4; ++c) {
            distance = IR::F32{ir.FPFma(IR::F32{position[c]},
                                        IR::F32{ir.CompositeExtract(coefficients, c)}, distance)};
        }
        // The distance keeps the guest's plane number: a mask of 0b101 writes distances 0 and 2,
        // not 0 and 1.
        ir.SetAttribute(IR::Attribute::ClipDistance, distance, plane);
    }
}

} // namespace Shader::Optimization
