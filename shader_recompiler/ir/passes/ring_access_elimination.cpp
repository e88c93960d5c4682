/*
 * Turns ring and shared-memory traffic between geometry pipeline stages into attribute reads and
 * writes. RingAccessElimination picks one lowering by hardware stage: local-stage shared writes
 * become parameters, export-stage ring stores become the position and parameters, and
 * geometry-stage loads read those slots back per vertex. Geometry-stage stores are resolved
 * through the parsed copy shader, whose map tells which attribute a ring offset feeds. The
 * attribute accesses exist in the IR only afterwards, so a pass that gathers them has to run
 * later.
 */
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"
#include "shader_recompiler/ir/position.h"

namespace Shader::Optimization {
namespace {

using IR::Attribute;
using IR::Opcode;
using IR::Value;

bool IsRingAccess(const IR::Inst& inst) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    // Both coherency flags must be set; an access with only one of them stays an ordinary buffer
    // access.
    return flags.system_coherent && flags.globally_coherent;
}

// A parameter slot of the ring; past the last parameter the translation fails.
Attribute ParamAttribute(u32 slot) {
    return Attribute::Param0 + static_cast<s32>(slot);
}

void LowerLocalStage(const IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::WriteSharedU32 && op != Opcode::WriteSharedU64) {
                continue;
            }
            const Value address = inst.Arg(0);
            ASSERT(address.IsImmediate());
            const u32 offset = address.U32();
            IR::IREmitter ir{*block, IteratorOf(inst)};
            const auto dwords = SharedWriteDwords(ir, inst);
            for (u32 i = 0; i < dwords.size(); ++i) {
                // Sixteen bytes make one slot of four components. Two dwords written at offset 12
                // cover bytes 12 and 16, so they go to Param0 component 3 and Param1 component 0.
                const u32 byte = offset + 4 * i;
                ir.SetAttribute(ParamAttribute(byte >> 4), ir.BitCast<IR::F32>(dwords[i]),
                                (byte >> 2) & 3);
            }
            inst.Invalidate();
        }
    }
}

void LowerExportStage(const IR::Program& program, const RuntimeInfo& runtime_info) {
    const u32 vertex_bytes = runtime_info.hw.es.vertex_data_size * 4;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::StoreBufferU32 || !IsRingAccess(inst)) {
                continue;
            }
            const u32 offset = static_cast<u32>(inst.Flags<IR::BufferInstInfo>().inst_offset);
            ASSERT(offset < vertex_bytes);
            const u32 slot = offset >> 4;
            // Slot 0 is the position here, so parameters start one slot later than in the local
            // stage: offset 36 is slot 2, hence Param1, component 1.
            const Attribute attribute = slot == 0 ? Attribute::Position0 : ParamAttribute(slot - 1);
            IR::IREmitter ir{*block, IteratorOf(inst)};
            ir.SetAttribute(attribute, ir.BitCast<IR::F32>(IR::U32{inst.Arg(2)}), (offset >> 2) & 3);
            inst.Invalidate();
        }
    }
}

// Ring reads and their offsets are immediates in every geometry shader the compiler emits; a
// computed one cannot name an input and fails the translation of that shader.
u32 ImmediateOf(const IR::U32& value) {
    ASSERT_MSG(value.IsImmediate(), "Ring offset is computed at run time");
    return value.U32();
}

void LowerGeometryStage(const IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    const auto& gs = runtime_info.hw.gs;
    // Has to precede the walk, because the stores below are looked up in attr_map.
    info.gs_copy_data = ParseCopyShader(gs.vs_copy);
    const CopyShaderData& copy = info.gs_copy_data;
    u32 dwords_per_vertex = gs.out_vertex_data_size;
    // The larger of the two vertex sizes wins, since too short a span would fold different
    // attributes onto one key below.
    if (dwords_per_vertex < copy.num_comps) {
        LOG_WARNING(Render_Vulkan, "VERT_ITEMSIZE {} is different than actual number of dwords per "
                                   "vertex {}",
                    gs.out_vertex_data_size, copy.num_comps);
        dwords_per_vertex = copy.num_comps;
    }
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if ((op != Opcode::LoadBufferU32 && op != Opcode::StoreBufferU32) ||
                !IsRingAccess(inst)) {
                continue;
            }
            const auto flags = inst.Flags<IR::BufferInstInfo>();
            IR::IREmitter ir{*block, IteratorOf(inst)};
            if (op == Opcode::LoadBufferU32) {
                const IR::U32 vertex_operand =
                    IR::GetBufferAddressComponent(&inst, flags.index_enable ? 0 : 1);
                const u32 vertex = ImmediateOf(vertex_operand) >> 2;
                const u32 soffset = ImmediateOf(IR::GetBufferAddressComponent(&inst, 2));
                // A dword takes 256 units here, 64 times its byte offset in the export stage. An
                // soffset of 2304 is slot 2, so Param1, and (2304 >> 8) & 3 gives component 1,
                // matching export offset 36.
                const Attribute attribute =
                    soffset < 1024 ? Attribute::Position0 : ParamAttribute((soffset >> 10) - 1);
                const IR::F32 value = ir.GetAttribute(attribute, (soffset >> 8) & 3, vertex);
                inst.ReplaceUsesWith(ir.BitCast<IR::U32>(value));
                continue;
            }
            const IR::F32 value = ir.BitCast<IR::F32>(IR::U32{inst.Arg(2)});
            const u32 offset = static_cast<u32>(flags.inst_offset);
            const u32 out_vertices = copy.output_vertices;
            const u32 span = 4 * dwords_per_vertex * gs.output_vertices;
            // Rounds down to a whole run of one dword per output vertex; a zero count skips the
            // modulo, which would divide by zero.
            const u32 within = out_vertices == 0 ? offset : offset - offset % (4 * out_vertices);
            // With 4 output vertices in both counts and 8 dwords per vertex, span is 128: offset
            // 148 rounds down to 144, wraps to 16 and gives key 256.
            const u32 key = (span == 0 ? within : within % span) * 16;
            const auto it = copy.attr_map.find(key);
            // A store whose key the copy shader does not map fails here.
            ASSERT(it != copy.attr_map.end());
            const auto [attribute, component] = it->second;
            inst.Invalidate();
            if (attribute >= Attribute::Position0 && attribute <= Attribute::Position3) {
                IR::ExportPosition(ir, gs, attribute, component, value);
            } else {
                ir.SetAttribute(attribute, value, component);
            }
        }
    }
}

} // Anonymous namespace

void RingAccessElimination(const IR::Program& program, const RuntimeInfo& runtime_info) {
    switch (program.info.hw_stage) {
    case HwStage::Local:
        return LowerLocalStage(program);
    case HwStage::Export:
        return LowerExportStage(program, runtime_info);
    case HwStage::Geometry:
        return LowerGeometryStage(program, runtime_info);
    default:
        return;
    }
}

} // namespace Shader::Optimization
