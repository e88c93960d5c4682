/*
 * Translates the decoded instructions of a shader, block by block, into IR and links the resulting
 * blocks into a graph. EmitControlFlowGraph drives it: one Translator translates the blocks in
 * order, then writes the prologue at the front of the first block, and the branches are added
 * last. The prologue has to come after translation because it uses the fetch_data that EmitFetch
 * fills on the way. Within a block, scalar register values are cached, and the writes of scalar
 * ALU instructions are held back until another kind of instruction or the end of the block needs
 * them.
 */
#include <algorithm>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

// The barycentric inputs of a fragment shader in the order of its input VGPRs: the enable bit
// of `addr_flags`, the VGPRs each takes and the attribute they carry.
struct BarycentricInput {
    u32 bit;
    u32 num_vgprs;
    IR::Attribute attribute;
};
// The constructor and EmitPrologue both walk this table, so its order decides the register numbers
// in both. With all seven bits set it covers 15 registers, which vgpr_to_interp must have room
// for.
constexpr std::array<BarycentricInput, 7> BarycentricInputs{{
    {0, 2, IR::Attribute::BaryCoordSmoothSample},
    {1, 2, IR::Attribute::BaryCoordSmooth},
    {2, 2, IR::Attribute::BaryCoordSmoothCentroid},
    {3, 3, IR::Attribute::BaryCoordPullModel},
    {4, 2, IR::Attribute::BaryCoordNoPerspSample},
    {5, 2, IR::Attribute::BaryCoordNoPersp},
    {6, 2, IR::Attribute::BaryCoordNoPerspCentroid},
}};

constexpr bool IsBitSet(u32 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

// The user-data SGPR an indirect draw writes through a shader register offset.
u32 UdRegFromShOffset(u32 offset, HwStage stage) {
    // For a stage outside the switch the base stays 0, so the offset itself has to be a register
    // number from 0 to 15.
    u32 base = 0;
    switch (stage) {
    case HwStage::Vertex:
        base = 0x4C;
        break;
    case HwStage::Export:
        base = 0xCC;
        break;
    case HwStage::Local:
        base = 0x14C;
        break;
    default:
        break;
    }
    // In the vertex stage, offset 0x4E gives register 2. The subtraction is unsigned, so an offset
    // below the base wraps to a huge number and the assertion catches it as well.
    const u32 reg = offset - base;
    ASSERT_MSG(reg <= 15, "Out of bounds indirect SGPR copy");
    return reg;
}

} // Anonymous namespace

// Scratch registers are numbered from the first VGPR after those the shader has allocated. For a
// fragment shader, the constructor also records which barycentric attribute each input VGPR
// carries.
Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_},
      next_vgpr_num{runtime_info_.props.num_allocated_vgprs} {
    if (runtime_info.hw_stage != HwStage::Fragment) {
        return;
    }
    const u32 addr_flags = runtime_info.hw.fs.addr_flags.raw;
    size_t slot = 0;
    for (const BarycentricInput& input : BarycentricInputs) {
        if (!IsBitSet(addr_flags, input.bit)) {
            continue;
        }
        for (u32 i = 0; i < input.num_vgprs; ++i) {
            // Only enabled inputs take slots, so the numbering stays dense: with bits 1 and 4 set,
            // slots 0 and 1 are BaryCoordSmooth and slots 2 and 3 are BaryCoordNoPerspSample.
            vgpr_to_interp[slot++] = input.attribute;
        }
    }
}

// Works in two passes: a backward one finds where SCC is still needed, then a forward one emits
// the IR at the end of the block. The translator's per-block state is set up again on each call,
// while fetch_data and the scratch register map carry over to later blocks.
void Translator::Translate(IR::Block* block, u32 start_pc, IR::Condition cond,
                           std::span<const GcnInst> inst_list) {
    if (inst_list.empty()) {
        return;
    }
    // SCC after each instruction is live unless a later instruction of the block overwrites it
    // before anything may read it. It is live at the end of the block: the branch condition and
    // the blocks after it may read it.
    scc_live_after.resize(inst_list.size());
    bool live = true;
    for (size_t i = inst_list.size(); i-- > 0;) {
        // The state is stored before the instruction's own access is applied, because it describes
        // what follows the instruction. For the sequence write, none, write, the last entry is
        // live and the first two are not, so the first write of SCC is dead.
        scc_live_after[i] = live;
        switch (GetSccAccess(inst_list[i])) {
        case SccAccess::Read:
            live = true;
            break;
        case SccAccess::Write:
            live = false;
            break;
        case SccAccess::None:
            break;
        }
    }
    pc = start_pc;
    ir = IR::IREmitter{*block, block->end()};
    // Cached values belong to one block. A register may hold something else when another block is
    // entered, so the cache starts empty and is filled again from the registers.
    sgpr_values.fill(IR::U32{});
    for (size_t i = 0; i < inst_list.size(); ++i) {
        const GcnInst& inst = inst_list[i];
        // The counter moves on before the instruction is translated, so handlers see the position
        // of the next instruction.
        pc += inst.length;
        scc_live = scc_live_after[i];
        // Other instructions may read SGPRs without ReadSgpr.
        hold_sgpr_writes = inst.category == InstCategory::ScalarALU;
        // Held writes must be in the IR before any instruction that is not scalar ALU, or its
        // direct register reads would get old values.
        if (!hold_sgpr_writes) {
            FlushSgprWrites();
        }
        if (inst.opcode == Opcode::S_SWAPPC_B64) {
            // A vertex shader calls its fetch shader; other stages have none.
            ASSERT(info.hw_stage == HwStage::Vertex || info.hw_stage == HwStage::Export ||
                   info.hw_stage == HwStage::Local);
            EmitFetch(inst);
        } else {
            TranslateInstruction(inst);
        }
    }
    scc_live = true;
    // The blocks that follow read the registers and not this cache, so nothing may stay held past
    // the end of the block. The flush also comes before the branch condition is emitted.
    FlushSgprWrites();
    hold_sgpr_writes = false;
    // An unconditional block gets no branch condition; its successors come from the CFG alone.
    if (cond != IR::Condition::True && cond != IR::Condition::False) {
        block->branch_cond = ir.ConditionRef(ir.Condition(cond));
    }
}

void Translator::TranslateInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
        EmitScalarAlu(inst);
        break;
    case InstCategory::ScalarMemory:
        EmitScalarMemory(inst);
        break;
    case InstCategory::VectorALU:
        EmitVectorAlu(inst);
        break;
    case InstCategory::VectorMemory:
        EmitVectorMemory(inst);
        break;
    case InstCategory::FlowControl:
        EmitFlowControl(inst);
        break;
    case InstCategory::DataShare:
        EmitDataShare(inst);
        break;
    case InstCategory::VectorInterpolation:
        EmitVectorInterpolation(inst);
        break;
    case InstCategory::Export:
        EmitExport(inst);
        break;
    // These instructions produce no IR.
    case InstCategory::DebugProfile:
        break;
    default:
        UNREACHABLE();
    }
}

// Records the failure and lets translation go on, so a single run logs the other unknown opcodes
// too. EmitControlFlowGraph asserts on the flag once all blocks are done.
void Translator::LogMissingOpcode(const GcnInst& inst) {
    LOG_ERROR(Render_Recompiler, "Unknown opcode {} ({}, category = {})",
              GetOpcodeName(inst.opcode), static_cast<u32>(inst.opcode), NameOf(inst.category));
    info.translation_failed = true;
}

// Sets the registers to what the hardware provides when the shader starts. It inserts at the
// beginning of a block that is already translated, so these writes precede the shader's own reads.
void Translator::EmitPrologue(IR::Block* first_block) {
    ir = IR::IREmitter{*first_block, first_block->begin()};
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));

    const u32 num_user_data = runtime_info.props.num_user_data;
    // The stage has at most 16 user-data registers; a larger count comes from bad registers.
    ASSERT_MSG(num_user_data <= 16, "Shader has {} user-data registers", num_user_data);
    // User data fills the SGPRs from s0 upward. The vertex case below may overwrite some of them
    // with the draw's base values, so this loop has to run first.
    for (u32 i = 0; i < num_user_data; ++i) {
        const auto reg = static_cast<IR::ScalarReg>(i);
        ir.SetScalarReg(reg, ir.GetUserData(reg));
    }
    // System values follow the user data without gaps: with 8 user-data registers, the first call
    // of take_sgpr returns s8 and the next one s9.
    IR::ScalarReg next_sgpr = static_cast<IR::ScalarReg>(num_user_data);
    const auto take_sgpr = [&next_sgpr] {
        const IR::ScalarReg reg = next_sgpr;
        next_sgpr = next_sgpr + 1;
        return reg;
    };
    const auto set_v = [this](u32 index, const IR::U32F32& value) {
        ir.SetVectorReg(static_cast<IR::VectorReg>(index), value);
    };

    switch (info.sw_stage) {
    case SwStage::Fragment: {
        if (runtime_info.hw_stage != HwStage::Fragment) {
            break;
        }
        const auto& fs = runtime_info.hw.fs;
        const u32 addr_flags = fs.addr_flags.raw;
        const u32 en_flags = fs.en_flags.raw;
        // Either extension is enough to read barycentric attributes.
        const bool has_barycentrics = profile.supports_amd_shader_explicit_vertex_parameter ||
                                      profile.supports_fragment_shader_barycentric;
        u32 vgpr = 0;
        for (const BarycentricInput& input : BarycentricInputs) {
            if (!IsBitSet(addr_flags, input.bit)) {
                continue;
            }
            for (u32 c = 0; c < input.num_vgprs; ++c, ++vgpr) {
                // Without barycentrics the registers are still counted, so the inputs after them
                // land where the hardware puts them.
                if (has_barycentrics) {
                    set_v(vgpr, ir.GetAttribute(input.attribute, c));
                }
            }
        }
        // The line stipple input occupies one register. It is skipped without a write, which keeps
        // the position inputs after it at their right numbers.
        if (fs.addr_flags.line_stipple_tex_ena) {
            ++vgpr;
        }
        // The address flags decide whether an input has a register, and the enable flags whether
        // it carries a real value. An input with a register but not enabled reads as zero.
        const auto input_value = [&](u32 bit) -> IR::U32F32 {
            const bool enabled = IsBitSet(en_flags, bit);
            switch (bit) {
            case 8:
            case 9:
            case 10:
                return enabled ? IR::U32F32{ir.GetAttribute(IR::Attribute::FragCoord, bit - 8)}
                               : IR::U32F32{ir.Imm32(0.0f)};
            case 11:
                return enabled ? IR::U32F32{ir.FPRecip(
                                     ir.GetAttribute(IR::Attribute::FragCoord, 3))}
                               : IR::U32F32{ir.Imm32(0.0f)};
            case 12: {
                if (!enabled) {
                    return ir.Imm32(0u);
                }
                const IR::U1 front = ir.GetAttributeU1(IR::Attribute::IsFrontFace);
                // The facing is either the integer 1 or 0, or the float 1.0 or -1.0, depending on
                // how the register state asks for it.
                if (fs.front_face_all_bits) {
                    return IR::U32{ir.Select(front, ir.Imm32(1u), ir.Imm32(0u))};
                }
                return IR::F32{ir.Select(front, ir.Imm32(1.0f), ir.Imm32(-1.0f))};
            }
            case 13:
                return enabled ? ir.GetAttributeU32(IR::Attribute::PackedAncillary)
                               : ir.Imm32(0u);
            // The loop below passes bits 8 to 14, so this case is bit 14, the sample coverage.
            default: {
                if (!enabled) {
                    return ir.Imm32(0u);
                }
                IR::U32 coverage = ir.Imm32(1u);
                if (fs.num_samples > 1) {
                    // Four samples give the mask 0xF. The upper bound of 16 keeps the shift well
                    // inside 32 bits.
                    const u32 n = std::clamp<u32>(fs.num_samples, 1, 16);
                    coverage = ir.BitwiseAnd(ir.GetAttributeU32(IR::Attribute::SampleMask),
                                             ir.Imm32((1u << n) - 1));
                }
                const IR::U1 helper = ir.GetAttributeU1(IR::Attribute::IsHelperInvocation);
                // Helper invocations cover no samples, so they see an empty mask.
                return IR::U32{ir.Select(helper, ir.Imm32(0u), coverage)};
            }
            }
        };
        // Registers are handed out in bit order after the barycentrics. With address bits 1, 8 and
        // 12 set, v0 and v1 hold barycentrics, v2 the x position and v3 the facing.
        for (u32 bit = 8; bit <= 14; ++bit) {
            if (IsBitSet(addr_flags, bit)) {
                set_v(vgpr++, input_value(bit));
            }
        }
        break;
    }
    case SwStage::TessellationControl:
        set_v(0, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        set_v(1, ir.GetAttributeU32(IR::Attribute::PackedHullInvocationInfo));
        // The order matters: with 8 user-data registers and off-chip LDS, s8 gets the LDS base and
        // s9 the tessellation factor base. Without off-chip LDS the factor base moves down to s8.
        if (runtime_info.sw.tcs.offchip_lds_enable) {
            ir.SetScalarReg(take_sgpr(), ir.GetAttributeU32(IR::Attribute::OffChipLdsBase));
        }
        ir.SetScalarReg(take_sgpr(), ir.GetAttributeU32(IR::Attribute::TessFactorsBufferBase));
        break;
    case SwStage::TessellationEval:
        set_v(0, ir.GetAttribute(IR::Attribute::TessellationEvaluationPointU));
        set_v(1, ir.GetAttribute(IR::Attribute::TessellationEvaluationPointV));
        set_v(2, ir.Imm32(0u));
        set_v(3, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        break;
    case SwStage::Vertex: {
        const auto& vs = runtime_info.sw.vs;
        const HwStage hw_stage = runtime_info.hw_stage;
        // An indirect draw hands the base vertex and instance to the shader in user-data SGPRs.
        const auto base_sgpr = [&](u16 offset, IR::Attribute attribute) -> std::optional<u32> {
            // Offset 0 means that the draw passes no such register, and the empty result tells
            // draw_index to leave the index as it is.
            if (offset == 0) {
                return std::nullopt;
            }
            const u32 reg = UdRegFromShOffset(offset, hw_stage);
            ir.SetScalarReg(static_cast<IR::ScalarReg>(reg), ir.GetAttributeU32(attribute));
            return reg;
        };
        const std::optional<u32> vertex_sgpr = base_sgpr(vs.vertex_sgpr_offset,
                                                         IR::Attribute::BaseVertex);
        const std::optional<u32> instance_sgpr = base_sgpr(vs.instance_sgpr_offset,
                                                           IR::Attribute::BaseInstance);
        // The index relative to the draw's base, unless the fetch shader adds the base itself.
        const auto draw_index = [&](IR::Attribute index, IR::Attribute base,
                                    const std::optional<u32>& sgpr, s8 offset_sgpr,
                                    const char* message) -> IR::U32 {
            const IR::U32 id = ir.GetAttributeU32(index);
            if (!sgpr) {
                return id;
            }
            // Subtracting the base turns vertex 103 of a draw with base 100 into 3. The index
            // keeps its base only if the fetch shader names an offset SGPR and fetch_data.size is
            // 0; that SGPR must then be the one the draw writes.
            if (fetch_data.size != 0 || offset_sgpr == -1) {
                return IR::U32{ir.ISub(id, ir.GetAttributeU32(base))};
            }
            ASSERT_MSG(static_cast<u32>(offset_sgpr) == *sgpr, "{}", message);
            return id;
        };
        set_v(0, draw_index(IR::Attribute::VertexId, IR::Attribute::BaseVertex, vertex_sgpr,
                            fetch_data.vertex_offset_sgpr,
                            "Fetch shader in indirect draw uses wrong base vertex"));
        // Kept as a lambda so that its IR and its assertion come into play only when the shader
        // takes the instance index in v3.
        const auto instance_id = [&] {
            return draw_index(IR::Attribute::InstanceId, IR::Attribute::BaseInstance,
                              instance_sgpr, fetch_data.instance_offset_sgpr,
                              "Fetch shader in indirect draw uses wrong base instance");
        };
        const auto step_rate = [&](u32 rate) -> IR::U32 {
            // A rate of 0 gives a constant instead of a division by zero. With a rate of 2,
            // instance 5 gives 2.
            if (rate == 0) {
                return ir.Imm32(0u);
            }
            return ir.IDiv(ir.GetAttributeU32(IR::Attribute::InstanceId), ir.Imm32(rate));
        };
        const u32 num_input_vgprs = runtime_info.props.num_input_vgprs;
        // A local stage gets 0 in v1 and no write to v2, where the other stages get the two
        // step-rate indices.
        if (hw_stage == HwStage::Local) {
            if (num_input_vgprs >= 1) {
                set_v(1, ir.Imm32(0u));
            }
        } else {
            if (num_input_vgprs >= 1) {
                set_v(1, step_rate(vs.step_rate_0));
            }
            if (num_input_vgprs >= 2) {
                set_v(2, step_rate(vs.step_rate_1));
            }
        }
        if (num_input_vgprs >= 3) {
            set_v(3, instance_id());
        }
        break;
    }
    case SwStage::Geometry: {
        using AmdGpu::PrimitiveType;
        const auto primitive_id = [this] {
            return ir.GetAttributeU32(IR::Attribute::PrimitiveId);
        };
        // The hardware's vertex offsets become small vertex indices.
        const auto indices = [&](std::initializer_list<u32> vgprs) {
            for (const u32 v : vgprs) {
                // v2 holds the primitive ID, so registers above it are shifted down by one: v0,
                // v1, v3, v4, v5 and v6 become vertices 0 to 5.
                set_v(v, ir.Imm32(v == 0 ? 0u : (v >= 3 ? v - 1 : v)));
            }
            set_v(2, primitive_id());
        };
        switch (runtime_info.hw.gs.in_primitive) {
        case PrimitiveType::AdjTriangleList:
        case PrimitiveType::AdjTriangleStrip:
            indices({6, 5, 4, 3, 1, 0});
            break;
        case PrimitiveType::AdjLineList:
        case PrimitiveType::AdjLineStrip:
            indices({4, 3, 1, 0});
            break;
        case PrimitiveType::TriangleList:
        case PrimitiveType::TriangleStrip:
        case PrimitiveType::RectList:
            indices({3, 1, 0});
            break;
        case PrimitiveType::LineList:
        case PrimitiveType::LineStrip:
            indices({1, 0});
            break;
        default:
            // Any other primitive type is treated as having a single vertex.
            indices({0});
            break;
        }
        break;
    }
    case SwStage::Compute: {
        for (u32 c = 0; c < 3; ++c) {
            set_v(c, ir.GetAttributeU32(IR::Attribute::LocalInvocationId, c));
        }
        const auto& cs = runtime_info.hw.cs;
        // Disabled components take no register. With 8 user-data registers and only x and z
        // enabled, s8 holds x and s9 holds z.
        for (u32 c = 0; c < 3; ++c) {
            if (cs.tgid_enable[c]) {
                ir.SetScalarReg(take_sgpr(), ir.GetAttributeU32(IR::Attribute::WorkgroupId, c));
            }
        }
        break;
    }
    default:
        UNREACHABLE_MSG("Unknown shader stage");
    }
}

// Replaces the call of the fetch shader by loads of the vertex attributes straight into their
// destination VGPRs. The two info fields are set before parsing, so they are filled in even when
// the parse does not succeed.
void Translator::EmitFetch(const GcnInst& inst) {
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr_base = inst.src[0].code;
    // A fetch shader that cannot be served loads nothing here: the permutation made for it
    // refuses its work before this module is used.
    if (TryParseFetchShader(info, fetch_data) != FetchShaderParse::Parsed) {
        return;
    }

    for (size_t i = 0; i < fetch_data.attributes.size(); ++i) {
        const VertexAttribute& attribute = fetch_data.attributes[i];
        // The parameter number is the attribute's position in the parsed list.
        const IR::Attribute param = IR::Attribute::Param0 + static_cast<s32>(i);
        // GetSharp already applies the fetch shader's own format, when it has one.
        const AmdGpu::Buffer buffer = attribute.GetSharp(info);
        const auto data_format = static_cast<AmdGpu::DataFormat>(buffer.data_format);
        const auto num_format = static_cast<AmdGpu::NumberFormat>(buffer.num_format);

        std::array<IR::Value, 4> components;
        for (u32 c = 0; c < 4; ++c) {
            components[c] = ir.GetAttribute(param, c);
        }
        const AmdGpu::NumberConversion conversion =
            AmdGpu::GuestNumberConversion(num_format, data_format);
        // Conversion runs on the loaded components before the swizzle, so the constants 0.0 and
        // 1.0 that a select can pick are not converted.
        if (conversion != AmdGpu::NumberConversion::None) {
            for (IR::Value& component : components) {
                component = IR::ApplyReadNumberConversion(ir, IR::F32{component}, conversion);
            }
        }
        const IR::Value values = ir.CompositeConstruct(components);

        // The selects index the eight values formed by the constants and the loaded components: 0
        // picks 0.0, 1 picks 1.0, and 4 to 7 pick components 0 to 3.
        std::array<u32, 4> selects{static_cast<u32>(buffer.dst_sel_x),
                                   static_cast<u32>(buffer.dst_sel_y),
                                   static_cast<u32>(buffer.dst_sel_z),
                                   static_cast<u32>(buffer.dst_sel_w)};
        constexpr u32 SelectRed = 4;
        constexpr u32 SelectAlpha = 7;
        switch (data_format) {
        case AmdGpu::DataFormat::Format8:
        case AmdGpu::DataFormat::Format16:
        case AmdGpu::DataFormat::Format32:
            // These formats store one component, so a select of alpha is redirected to red; the
            // selects 7, 0, 0, 1 become 4, 0, 0, 1.
            for (u32& select : selects) {
                select = select == SelectAlpha ? SelectRed : select;
            }
            break;
        case AmdGpu::DataFormat::Format11_11_10:
            // The first and third selects trade places: 4, 5, 6, 1 becomes 6, 5, 4, 1.
            std::swap(selects[0], selects[2]);
            break;
        case AmdGpu::DataFormat::Format10_10_10_2:
            // The whole order is turned around: 4, 5, 6, 7 becomes 7, 6, 5, 4.
            std::reverse(selects.begin(), selects.end());
            break;
        default:
            break;
        }
        const IR::Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f),
                                                          ir.Imm32(0.0f), ir.Imm32(0.0f));
        const IR::Value swizzled = ir.CompositeShuffle(constants, values, selects[0], selects[1],
                                                       selects[2], selects[3]);
        // Only the first num_elements results are written; the registers after them keep their
        // contents.
        for (u32 e = 0; e < attribute.num_elements; ++e) {
            const IR::F32 value{ir.CompositeExtract(swizzled, e)};
            ir.SetVectorReg(static_cast<IR::VectorReg>(attribute.dest_vgpr) + static_cast<s32>(e),
                            value);
        }
    }
}

// Returns the block's cached value and emits a register read only on the first use. This is also
// how scalar ALU code sees a write that is still held. Registers beyond the cache are read
// directly each time.
IR::U32 Translator::ReadSgpr(IR::ScalarReg reg) {
    const auto index = static_cast<size_t>(reg);
    if (index >= sgpr_values.size()) {
        return ir.GetScalarReg(reg);
    }
    IR::U32& value = sgpr_values[index];
    if (value.IsEmpty()) {
        value = ir.GetScalarReg(reg);
    }
    return value;
}

void Translator::WriteSgpr(IR::ScalarReg reg, const IR::U32F32& value) {
    // The register holds the bits of a float.
    const IR::U32 bits = value.Type() == IR::Type::F32 ? ir.BitCast<IR::U32>(IR::F32{value})
                                                       : IR::U32{value};
    const auto index = static_cast<size_t>(reg);
    if (index >= sgpr_values.size()) {
        ir.SetScalarReg(reg, bits);
        return;
    }
    // The cache is updated whether or not the write is held, so a later ReadSgpr gets the new
    // value. Several held writes to one register leave just the last value to be emitted.
    sgpr_values[index] = bits;
    if (hold_sgpr_writes) {
        held_sgprs.set(index);
    } else {
        ir.SetScalarReg(reg, bits);
    }
}

// Emits the held writes in register order and clears their marks. The cached values stay valid, so
// later reads in the block still need no IR.
void Translator::FlushSgprWrites() {
    if (held_sgprs.none()) {
        return;
    }
    for (size_t index = 0; index < held_sgprs.size(); ++index) {
        if (held_sgprs.test(index)) {
            ir.SetScalarReg(static_cast<IR::ScalarReg>(index), sgpr_values[index]);
        }
    }
    held_sgprs.reset();
}

// Gives an offset the same VGPR whenever it is asked for. The map lasts as long as the translator,
// so a value stored in one block can be found from another. v255 is the last register that can be
// handed out.
IR::VectorReg Translator::GetScratchVgpr(u32 offset) {
    const auto it = vgpr_map.find(offset);
    if (it != vgpr_map.end()) {
        return it->second;
    }
    ASSERT_MSG(next_vgpr_num <= 255, "Out of VGPRs");
    const auto reg = static_cast<IR::VectorReg>(next_vgpr_num++);
    vgpr_map.emplace(offset, reg);
    return reg;
}

} // namespace Shader::Gcn

namespace Shader {

// Fills program.blocks in CFG order and makes the first one the entry. The block indices of the
// CFG must refer to program.ins_list.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          RuntimeInfo& runtime_info, const Profile& profile) {
    Gcn::Translator translator{program.info, runtime_info, profile};
    const std::span<const Gcn::GcnInst> inst_list{program.ins_list};
    for (Gcn::Block& block : cfg) {
        IR::Block* const ir_block = pools.block_pool.Create(pools.inst_pool);
        ir_block->cfg_block = &block;
        block.ir_block = ir_block;
        // Both ends are included; a block split off before its first instruction is empty.
        const u32 count = block.end_index + 1 - block.begin_index;
        translator.Translate(ir_block, block.begin, block.cond,
                             inst_list.subspan(block.begin_index, count));
        program.blocks.push_back(ir_block);
    }
    // The prologue needs a first block, so an empty list has to be caught here.
    ASSERT_MSG(!program.blocks.empty(), "Shader has no code");
    translator.EmitPrologue(program.blocks.front());
    ASSERT_MSG(!program.info.translation_failed, "Shader translation has failed");

    // Edges wait for a second pass because a branch may lead to a later block, whose IR block does
    // not exist during the first. The true successor is added before the false one, and a missing
    // successor adds no edge.
    for (Gcn::Block& block : cfg) {
        if (block.branch_true) {
            block.ir_block->AddBranch(block.branch_true->ir_block);
        }
        if (block.branch_false) {
            block.ir_block->AddBranch(block.branch_false->ir_block);
        }
    }
    // The traversal follows the edges, so it has to come after the loop that adds them.
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

} // namespace Shader
