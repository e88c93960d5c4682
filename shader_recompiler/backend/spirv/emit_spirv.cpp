/*
 * Turns a recompiled shader program into a SPIR-V module. Each block first gets a label id, then
 * the structured syntax list is walked once: blocks emit their instructions through emitters
 * picked by opcode, and control-flow nodes emit the merges and branches between them. The entry
 * point, capabilities and float modes are added after the body, from the shader info, the runtime
 * state and what the device supports. Phi operands are filled in last, since they may name values
 * defined later than the phi. The emit context carries all shared state, and each instruction or
 * block stores its SPIR-V id as its definition.
 */
#include <array>
#include <bit>
#include <mutex>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {
// Off until the pipeline cache has asked the device: storage images then carry their formats,
// which every device accepts.
bool image_read_without_format = false;
// Separate from the read flag because Vulkan reports the two abilities as separate device
// features.
bool image_write_without_format = false;
} // namespace Shader

namespace Shader::Backend::SPIRV {
namespace {

// Logs a warning at most once per process for each call site, however many threads get there.
#define LOG_WARNING_ONCE(log_class, ...)                                                           \
    do {                                                                                           \
        static std::once_flag once_flag_;                                                          \
        std::call_once(once_flag_, [&] { LOG_WARNING(log_class, __VA_ARGS__); });                  \
    } while (0)

// Takes the type of an emitter function apart at compile time, so that Invoke can convert each IR
// argument to the parameter type the emitter declares.
template <typename Func>
struct FuncTraits;

// Positions count the context: for an emitter taking (EmitContext&, Id, u32), NUM_ARGS is 3,
// ArgType<0> is the context and ArgType<1> is Id.
template <typename ReturnType_, typename... Args>
struct FuncTraits<ReturnType_ (*)(Args...)> {
    using ReturnType = ReturnType_;
    static constexpr size_t NUM_ARGS = sizeof...(Args);
    template <size_t I>
    using ArgType = std::tuple_element_t<I, std::tuple<Args...>>;
};

// Calls the emitter and, if it returns an Id, stores that id on the instruction, where later uses
// of its result can find it. For an emitter with another return type nothing is stored, so one
// that produces a value must either return its Id or set the definition itself.
template <auto func, typename... Args>
void SetDefinition(EmitContext& ctx, IR::Inst* inst, Args&&... args) {
    using ReturnType = typename FuncTraits<decltype(func)>::ReturnType;
    if constexpr (std::is_same_v<ReturnType, Id>) {
        inst->SetDefinition(func(ctx, std::forward<Args>(args)...).value);
    } else {
        func(ctx, std::forward<Args>(args)...);
    }
}

// Converts one IR argument to the emitter's parameter type. Id parameters take the SPIR-V id of a
// value, whether constant or computed; the plain C++ types take the immediate held in the
// argument, so they suit only operands that are constant in the IR.
template <typename ArgType>
ArgType Arg(EmitContext& ctx, const IR::Value& arg) {
    if constexpr (std::is_same_v<ArgType, Id>) {
        return ctx.Def(arg);
    } else if constexpr (std::is_same_v<ArgType, const IR::Value&>) {
        return arg;
    } else if constexpr (std::is_same_v<ArgType, u32>) {
        return arg.U32();
    } else if constexpr (std::is_same_v<ArgType, bool>) {
        return arg.U1();
    } else if constexpr (std::is_same_v<ArgType, IR::Attribute>) {
        return arg.Attribute();
    } else if constexpr (std::is_same_v<ArgType, IR::Patch>) {
        return arg.Patch();
    } else if constexpr (std::is_same_v<ArgType, IR::ScalarReg>) {
        return arg.ScalarReg();
    } else {
        // The condition depends on ArgType, so it fails only when an emitter with an unsupported
        // parameter type is actually instantiated, not whenever this template is parsed.
        static_assert(!sizeof(ArgType), "unsupported emitter parameter type");
    }
}

// Expands one IR argument per index. The offset skips the leading parameters that do not come from
// the IR: one for the context, or two when the emitter also takes the instruction. With
// (EmitContext&, IR::Inst*, Id, u32), argument 0 is therefore converted to ArgType<2>, an Id, and
// argument 1 to ArgType<3>, a u32.
template <auto func, bool is_first_arg_inst, size_t... I>
void Invoke(EmitContext& ctx, IR::Inst* inst, std::index_sequence<I...>) {
    using Traits = FuncTraits<decltype(func)>;
    // Arguments are copied out first so that emitters taking the value itself get a reference
    // that lives for the whole call.
    [[maybe_unused]] const std::array<IR::Value, sizeof...(I)> values{inst->Arg(I)...};
    if constexpr (is_first_arg_inst) {
        SetDefinition<func>(ctx, inst, inst,
                            Arg<typename Traits::template ArgType<I + 2>>(ctx, values[I])...);
    } else {
        SetDefinition<func>(ctx, inst,
                            Arg<typename Traits::template ArgType<I + 1>>(ctx, values[I])...);
    }
}

// Works out from the emitter's signature how many IR arguments to pass. Four parameters with the
// instruction second leave 4 - 2 = 2 arguments; three without it leave 3 - 1 = 2. The emitter's
// parameter list must therefore match the operand order of its opcode.
template <auto func>
void Invoke(EmitContext& ctx, IR::Inst* inst) {
    using Traits = FuncTraits<decltype(func)>;
    static_assert(Traits::NUM_ARGS >= 1, "emitters take the context first");
    // Handled apart because an emitter that takes only the context has no ArgType<1> to look at.
    if constexpr (Traits::NUM_ARGS == 1) {
        Invoke<func, false>(ctx, inst, std::make_index_sequence<0>{});
    } else {
        using FirstArgType = typename Traits::template ArgType<1>;
        static constexpr bool is_first_arg_inst = std::is_same_v<FirstArgType, IR::Inst*>;
        using Indices = std::make_index_sequence<Traits::NUM_ARGS - (is_first_arg_inst ? 2 : 1)>;
        Invoke<func, is_first_arg_inst>(ctx, inst, Indices{});
    }
}

// Expands the opcode list into one case per opcode, each calling the function named Emit plus the
// opcode's name. A new opcode in the list therefore needs an emitter of that name, or this switch
// does not compile.
void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    switch (inst->GetOpcode()) {
#define OPCODE(name, ...)                                                                          \
    case IR::Opcode::name:                                                                         \
        return Invoke<&Emit##name>(ctx, inst);
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }
    UNREACHABLE_MSG("Invalid opcode {}", static_cast<u32>(inst->GetOpcode()));
}

// Reads the label id that EmitSPIRV stored as the block's definition. It is valid only after that
// loop has run, and it lets a branch name a block that has not been emitted yet.
Id BlockLabel(const IR::Block* block) {
    return Id{block->Definition()};
}

// Emits the function body from the structured syntax list. SPIR-V wants every block to start with
// a label and end with exactly one terminator, so the walk tracks whether the block emitted last
// is still open. Block nodes leave it open, and the node that follows must close it.
void Traverse(EmitContext& ctx, const IR::Program& program) {
    bool fall_through_open = false;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        // Holds whether the previous node left a block without a terminator. The flag itself is
        // cleared for each node, so only a Block node can set it for the next one.
        const bool was_open = fall_through_open;
        fall_through_open = false;
        switch (node.type) {
        case IR::AbstractSyntaxNode::Type::Block: {
            IR::Block* const block = node.data.block;
            const Id label{BlockLabel(block)};
            // Two blocks in a row have no control-flow node between them, so the first must branch
            // to the second explicitly; SPIR-V has no fall-through.
            if (was_open) {
                ctx.OpBranch(label);
            }
            ctx.AddLabel(label);
            for (IR::Inst& inst : block->Instructions()) {
                EmitInst(ctx, &inst);
            }
            // An emitter may open further labels of its own, so the block can end under a
            // different label from the one it began with. Phis must name the label that really
            // branches to them, and PatchPhiNodes looks it up here.
            ctx.first_to_last_label_map[label.value] = ctx.last_label;
            fall_through_open = true;
            break;
        }
        case IR::AbstractSyntaxNode::Type::If: {
            const Id merge{BlockLabel(node.data.if_node.merge)};
            const Id body{BlockLabel(node.data.if_node.body)};
            // The merge instruction must stand directly before the conditional branch. There is no
            // else target: a false condition goes straight to the merge block.
            ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond), body, merge);
            break;
        }
        case IR::AbstractSyntaxNode::Type::EndIf:
            // If the body already ended in a return or another branch, its block is closed, and a
            // second terminator would make the module invalid.
            if (was_open) {
                ctx.OpBranch(BlockLabel(node.data.end_if.merge));
            }
            break;
        // Closes the loop header, which is the block emitted just before this node. The header
        // declares the merge and continue targets and then enters the body without a test; the
        // test stands at the end, in Repeat.
        case IR::AbstractSyntaxNode::Type::Loop: {
            const Id body{BlockLabel(node.data.loop.body)};
            const Id continue_label{BlockLabel(node.data.loop.continue_block)};
            const Id merge{BlockLabel(node.data.loop.merge)};
            ctx.OpLoopMerge(merge, continue_label, spv::LoopControlMask::MaskNone);
            ctx.OpBranch(body);
            break;
        }
        case IR::AbstractSyntaxNode::Type::Repeat: {
            const Id loop_header{BlockLabel(node.data.repeat.loop_header)};
            const Id merge{BlockLabel(node.data.repeat.merge)};
            // The back edge: true runs the loop again from its header, false leaves through the
            // merge block.
            ctx.OpBranchConditional(ctx.Def(node.data.repeat.cond), loop_header, merge);
            break;
        }
        case IR::AbstractSyntaxNode::Type::Break: {
            const Id merge{BlockLabel(node.data.break_node.merge)};
            const Id skip{BlockLabel(node.data.break_node.skip)};
            // True leaves the loop, false goes on at the skip block. No selection merge is
            // declared, since one target is the merge block of the enclosing loop.
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond), merge, skip);
            break;
        }
        case IR::AbstractSyntaxNode::Type::Return:
            // The entry function returns void, so results leave the shader through output
            // variables and memory, not through a return value.
            ctx.OpReturn();
            break;
        case IR::AbstractSyntaxNode::Type::Unreachable:
            ctx.OpUnreachable();
            break;
        }
    }
}

// Picks the domain that the tessellator subdivides, which SPIR-V has the evaluation shader declare
// as an execution mode.
spv::ExecutionMode ExecutionMode(AmdGpu::TessellationType primitive) {
    switch (primitive) {
    case AmdGpu::TessellationType::Isoline:
        return spv::ExecutionMode::Isolines;
    case AmdGpu::TessellationType::Triangle:
        return spv::ExecutionMode::Triangles;
    case AmdGpu::TessellationType::Quad:
        return spv::ExecutionMode::Quads;
    }
    UNREACHABLE_MSG("Tessellation primitive {}", static_cast<u32>(primitive));
}

spv::ExecutionMode ExecutionMode(AmdGpu::TessellationPartitioning spacing) {
    switch (spacing) {
    case AmdGpu::TessellationPartitioning::Integer:
        return spv::ExecutionMode::SpacingEqual;
    // Equal spacing does not round the levels to powers of two, so the pattern can differ from the
    // one asked for; the warning marks such shaders.
    case AmdGpu::TessellationPartitioning::Pow2:
        LOG_WARNING(Render_Vulkan, "Tessellation partitioning Pow2 has no Vulkan equivalent, "
                                   "falling back to SpacingEqual");
        return spv::ExecutionMode::SpacingEqual;
    case AmdGpu::TessellationPartitioning::FracOdd:
        return spv::ExecutionMode::SpacingFractionalOdd;
    case AmdGpu::TessellationPartitioning::FracEven:
        return spv::ExecutionMode::SpacingFractionalEven;
    }
    UNREACHABLE_MSG("Tessellation spacing {}", static_cast<u32>(spacing));
}

// Chooses how many vertices the geometry shader receives for each primitive.
spv::ExecutionMode GetInputPrimitiveType(AmdGpu::PrimitiveType type) {
    switch (type) {
    case AmdGpu::PrimitiveType::PointList:
        return spv::ExecutionMode::InputPoints;
    case AmdGpu::PrimitiveType::LineList:
    // Strips are taken apart before the geometry shader runs, so they use the same mode as the
    // matching list.
    case AmdGpu::PrimitiveType::LineStrip:
        return spv::ExecutionMode::InputLines;
    case AmdGpu::PrimitiveType::TriangleList:
    case AmdGpu::PrimitiveType::TriangleStrip:
    // A rectangle is handed over as three vertices, so it reads its input like a triangle.
    case AmdGpu::PrimitiveType::RectList:
        return spv::ExecutionMode::Triangles;
    case AmdGpu::PrimitiveType::AdjLineList:
        return spv::ExecutionMode::InputLinesAdjacency;
    case AmdGpu::PrimitiveType::AdjTriangleList:
        return spv::ExecutionMode::InputTrianglesAdjacency;
    default:
        UNREACHABLE_MSG("Unknown input primitive type {}", static_cast<u32>(type));
    }
}

// The geometry shader's output modes cover points and strips only, so there are no list variants
// to map for lines or triangles.
spv::ExecutionMode GetOutputPrimitiveType(AmdGpu::GsOutputPrimitiveType type) {
    switch (type) {
    case AmdGpu::GsOutputPrimitiveType::PointList:
        return spv::ExecutionMode::OutputPoints;
    case AmdGpu::GsOutputPrimitiveType::LineStrip:
        return spv::ExecutionMode::OutputLineStrip;
    case AmdGpu::GsOutputPrimitiveType::TriangleStrip:
        return spv::ExecutionMode::OutputTriangleStrip;
    }
    UNREACHABLE_MSG("Unknown output primitive type {}", static_cast<u32>(type));
}

// Declares `main` as the entry point for the shader's software stage, with the execution modes
// that stage needs. It runs after the body has been emitted, so that ctx.interfaces also holds
// whatever variables were added on the way.
void DefineEntryPoint(const Info& info, EmitContext& ctx, Id main) {
    const RuntimeInfo& runtime_info = ctx.runtime_info;
    spv::ExecutionModel execution_model{};
    switch (info.sw_stage) {
    case SwStage::Fragment:
        execution_model = spv::ExecutionModel::Fragment;
        // Vulkan itself accepts only the upper-left origin for fragment shaders; the profile can
        // ask for the other one.
        ctx.AddExecutionMode(main, ctx.profile.lower_left_origin_mode
                                       ? spv::ExecutionMode::OriginLowerLeft
                                       : spv::ExecutionMode::OriginUpperLeft);
        if (info.has_discard) {
            ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
        }
        // Without this mode a depth value written by the shader does not replace the one from
        // rasterisation.
        if (info.stores.GetAny(IR::Attribute::Depth)) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::DepthReplacing);
        }
        break;
    case SwStage::TessellationControl:
        execution_model = spv::ExecutionModel::TessellationControl;
        ctx.AddCapability(spv::Capability::Tessellation);
        // The size of the output patch is fixed at compile time, so a change of the control point
        // count needs a new module.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices,
                             runtime_info.sw.tcs.NumOutputControlPoints());
        break;
    case SwStage::TessellationEval: {
        execution_model = spv::ExecutionModel::TessellationEvaluation;
        const SwTessEvalRuntimeInfo& tes = runtime_info.sw.tes;
        ctx.AddExecutionMode(main, ExecutionMode(tes.tess_type));
        ctx.AddExecutionMode(main, ExecutionMode(tes.tess_partitioning));
        // Every topology other than counter-clockwise triangles gets clockwise order, including
        // lines and points, where winding has no effect.
        ctx.AddExecutionMode(main, tes.tess_topology == AmdGpu::TessellationTopology::TriangleCcw
                                       ? spv::ExecutionMode::VertexOrderCcw
                                       : spv::ExecutionMode::VertexOrderCw);
        break;
    }
    case SwStage::Vertex:
        execution_model = spv::ExecutionModel::Vertex;
        break;
    case SwStage::Geometry: {
        execution_model = spv::ExecutionModel::Geometry;
        const HwGeometryRuntimeInfo& gs = runtime_info.hw.gs;
        ctx.AddExecutionMode(main, GetInputPrimitiveType(gs.in_primitive));
        // A SPIR-V geometry shader has a single output primitive type, so only the first entry is
        // used.
        ctx.AddExecutionMode(main, GetOutputPrimitiveType(gs.out_primitive[0]));
        // An upper limit on the vertices one invocation may emit, not an exact count.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, gs.output_vertices);
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations, gs.num_invocations);
        break;
    }
    case SwStage::Compute: {
        execution_model = spv::ExecutionModel::GLCompute;
        const auto& size = runtime_info.hw.cs.workgroup_size;
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, size[0], size[1], size[2]);
        break;
    }
    default:
        UNREACHABLE_MSG("Stage {}", static_cast<u32>(info.sw_stage));
    }
    // The name must match the one given in the pipeline's shader stage, or Vulkan does not find
    // the entry point.
    ctx.AddEntryPoint(execution_model, main, "main", ctx.interfaces);
}

// Declares the capabilities and extensions the module relies on. Some are declared for every
// shader; the rest depend on what the shader uses, its stage and what the device supports. Vulkan
// rejects a capability the device lacks, so a new feature here needs a matching profile check
// unless every target device has it.
void SetupCapabilities(const Info& info, const Profile& profile, const RuntimeInfo& runtime_info,
                       EmitContext& ctx) {
    ctx.AddCapability(spv::Capability::Image1D);
    ctx.AddCapability(spv::Capability::Sampled1D);
    ctx.AddCapability(spv::Capability::ImageQuery);
    ctx.AddCapability(spv::Capability::Int8);
    ctx.AddCapability(spv::Capability::Int16);
    ctx.AddCapability(spv::Capability::Int64);
    ctx.AddCapability(spv::Capability::StorageBuffer8BitAccess);
    ctx.AddCapability(spv::Capability::StorageBuffer16BitAccess);
    if (info.uses_fp16) {
        ctx.AddCapability(spv::Capability::Float16);
    }
    if (info.uses_fp64) {
        ctx.AddCapability(spv::Capability::Float64);
    }
    if (info.has_storage_images) {
        ctx.AddCapability(spv::Capability::StorageImageExtendedFormats);
        // Without these the storage images carry their formats (see the image declarations).
        if (image_read_without_format) {
            ctx.AddCapability(spv::Capability::StorageImageReadWithoutFormat);
        }
        if (image_write_without_format) {
            ctx.AddCapability(spv::Capability::StorageImageWriteWithoutFormat);
        }
        if (profile.supports_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(spv::Capability::ImageReadWriteLodAMD);
        }
    }
    if (info.has_image_gather) {
        ctx.AddCapability(spv::Capability::ImageGatherExtended);
    }
    if (info.has_image_query) {
        ctx.AddCapability(spv::Capability::ImageQuery);
    }
    // The shader's use and the device's support must match for the same kind of memory: a shader
    // using image atomics gains nothing from support for buffer atomics alone.
    if ((info.uses_image_atomic_float_min_max && profile.supports_image_fp32_atomic_min_max) ||
        (info.uses_buffer_atomic_float_min_max && profile.supports_buffer_fp32_atomic_min_max)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);
    }
    if (info.uses_lane_id) {
        ctx.AddCapability(spv::Capability::GroupNonUniform);
    }
    if (info.uses_group_quad) {
        ctx.AddCapability(spv::Capability::GroupNonUniformQuad);
    }
    if (info.uses_group_shuffle) {
        ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
    }
    // The subgroup mask built-ins belong to the ballot capability, so reading one needs it even if
    // the shader runs no ballot operation.
    if (info.uses_group_ballot || info.loads.GetAny(IR::Attribute::SubgroupLtMask)) {
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    }
    if (info.uses_shader_clock) {
        if (profile.supports_shader_subgroup_clock) {
            ctx.AddExtension("SPV_KHR_shader_clock");
            ctx.AddCapability(spv::Capability::ShaderClockKHR);
        } else {
            LOG_WARNING(Render_Recompiler,
                        "Shader requires support for ShaderClockKHR capability that your Vulkan "
                        "instance does not advertise. Results may vary");
        }
    }
    if (info.sw_stage == SwStage::Vertex) {
        // Gives vertex shaders access to the base vertex, base instance and draw index built-ins.
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(spv::Capability::DrawParameters);
    }
    if (info.sw_stage == SwStage::Geometry) {
        ctx.AddCapability(spv::Capability::Geometry);
    }
    if (info.hw_stage == HwStage::Fragment) {
        // Remembers which barycentric path was taken, since only the KHR one adds a reason for
        // sample-rate shading below.
        bool khr_barycentrics = false;
        // The AMD extension is preferred when a device has both; just one of the two is declared.
        // With neither, the shader gets no barycentric capability.
        if (profile.supports_amd_shader_explicit_vertex_parameter) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (profile.supports_fragment_shader_barycentric) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(spv::Capability::FragmentBarycentricKHR);
            ctx.AddCapability(spv::Capability::InterpolationFunction);
            khr_barycentrics = true;
        }
        const AmdGpu::PsInput& addr_flags = runtime_info.hw.fs.addr_flags;
        // Reading the sample index or interpolating at the sample position means the shader runs
        // once per sample, which SPIR-V allows only with this capability.
        if (info.loads.GetAny(IR::Attribute::SampleIndex) || addr_flags.persp_sample_ena ||
            addr_flags.linear_sample_ena ||
            (khr_barycentrics && info.loads.GetAny(IR::Attribute::BaryCoordSmoothSample))) {
            ctx.AddCapability(spv::Capability::SampleRateShading);
        }
        // The layer built-in is tied to the Geometry capability even when a fragment shader only
        // reads it.
        if (info.loads.GetAny(IR::Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::Capability::Geometry);
        }
        if (info.stores.GetAny(IR::Attribute::StencilRef) &&
            profile.supports_shader_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(spv::Capability::StencilExportEXT);
        }
    }
    const bool is_tess = info.sw_stage == SwStage::TessellationControl ||
                         info.sw_stage == SwStage::TessellationEval;
    if (is_tess) {
        ctx.AddCapability(spv::Capability::Tessellation);
    }
    // Before the geometry stage, writing the layer or viewport index needs capabilities of its
    // own. A geometry shader already gets the layer from Geometry, so only its viewport index
    // needs an addition.
    if (is_tess || info.sw_stage == SwStage::Vertex) {
        if (info.stores.GetAny(IR::Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::Capability::ShaderLayer);
        }
        if (info.stores.GetAny(IR::Attribute::ViewportIndex)) {
            ctx.AddCapability(spv::Capability::ShaderViewportIndex);
        }
    } else if (info.sw_stage == SwStage::Geometry &&
               info.stores.GetAny(IR::Attribute::ViewportIndex)) {
        ctx.AddCapability(spv::Capability::MultiViewport);
    }
    const u32 shared_type_bits = static_cast<u32>(info.shared_types);
    // Each set bit is one type through which shared memory is accessed. Two or more, such as bits
    // 0b101 with a count of 2, need explicit layouts so that differently typed views can overlay
    // the same bytes; a single type manages without the extension.
    if (std::popcount(shared_type_bits) > 1 && profile.supports_workgroup_explicit_memory_layout) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        // Buffer and shared memory support are separate device features behind a single SPIR-V
        // capability, so each is checked before the capability is added.
        if (info.uses_buffer_int64_atomics) {
            ASSERT_MSG(profile.supports_buffer_int64_atomics,
                       "Shader requires support for atomic Int64 buffer operations that your "
                       "Vulkan instance does not advertise");
        }
        if (info.uses_shared_int64_atomics) {
            ASSERT_MSG(profile.supports_shared_int64_atomics,
                       "Shader requires support for atomic Int64 shared memory operations that "
                       "your Vulkan instance does not advertise");
        }
        ctx.AddCapability(spv::Capability::Int64Atomics);
    }
}

// Declares a float-control mode for one width: the capability of the same name, then the
// execution mode with the width as its literal.
void DeclareFloatMode(EmitContext& ctx, Id main, spv::Capability capability,
                      spv::ExecutionMode mode, u32 width) {
    ctx.AddCapability(capability);
    ctx.AddExecutionMode(main, mode, width);
}

// Gives readable names for the log. A value outside the enum falls through to "Unknown" instead of
// stopping the program.
std::string_view RoundModeName(AmdGpu::FpRoundMode mode) {
    switch (mode) {
    case AmdGpu::FpRoundMode::NearestEven:
        return "NearestEven";
    case AmdGpu::FpRoundMode::PlusInf:
        return "PlusInf";
    case AmdGpu::FpRoundMode::MinInf:
        return "MinInf";
    case AmdGpu::FpRoundMode::ToZero:
        return "ToZero";
    }
    return "Unknown";
}

// Declares how the shader treats denormal floats, 32-bit first and then 16- and 64-bit together,
// because the runtime state holds one mode for that pair. A mode the device cannot provide is
// logged and left out, so the shader still compiles but follows the device's default.
void SetupDenormFlushMode(EmitContext& ctx, const Profile& profile,
                          const RuntimeInfo& runtime_info, Id main) {
    const PropsRuntimeInfo& props = runtime_info.props;
    if (props.fp_denorm_mode32 == AmdGpu::FpDenormMode::InOutFlush) {
        if (profile.support_fp32_denorm_flush) {
            DeclareFloatMode(ctx, main, spv::Capability::DenormFlushToZero,
                             spv::ExecutionMode::DenormFlushToZero, 32);
        } else {
            LOG_WARNING_ONCE(Render_Vulkan, "Float32 denorm flushing is not supported by the GPU");
        }
    } else {
        LOG_WARNING(Render_Vulkan, "Unknown FP denorm mode {}",
                    static_cast<u32>(props.fp_denorm_mode32));
    }
    // The second mode concerns only 16- and 64-bit floats, so a shader that uses neither is
    // finished here.
    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    // Some devices can set denormal behaviour only for all widths together. With flushing for 32
    // bits and preserving for 16 and 64, such a device keeps just the 32-bit declaration.
    if (props.fp_denorm_mode16_64 != props.fp_denorm_mode32 &&
        !profile.supports_denorm_behavior_independence) {
        LOG_WARNING_ONCE(Render_Vulkan, "Float32 and Float16/64 denorm modes are different but "
                                        "the GPU does not support that");
        return;
    }
    switch (props.fp_denorm_mode16_64) {
    case AmdGpu::FpDenormMode::InOutFlush:
        // Each width has its own device flag, so one may be declared while the other is only
        // logged.
        if (profile.support_fp16_denorm_flush) {
            DeclareFloatMode(ctx, main, spv::Capability::DenormFlushToZero,
                             spv::ExecutionMode::DenormFlushToZero, 16);
        } else {
            LOG_WARNING_ONCE(Render_Vulkan, "Float16 denorm flushing is not supported by the GPU");
        }
        if (profile.support_fp64_denorm_flush) {
            DeclareFloatMode(ctx, main, spv::Capability::DenormFlushToZero,
                             spv::ExecutionMode::DenormFlushToZero, 64);
        } else {
            LOG_WARNING_ONCE(Render_Vulkan, "Float64 denorm flushing is not supported by the GPU");
        }
        break;
    case AmdGpu::FpDenormMode::InOutAllow:
        if (profile.support_fp16_denorm_preserve) {
            DeclareFloatMode(ctx, main, spv::Capability::DenormPreserve,
                             spv::ExecutionMode::DenormPreserve, 16);
        } else {
            LOG_WARNING_ONCE(Render_Vulkan,
                             "Float16 denorm preserving is not supported by the GPU");
        }
        if (profile.support_fp64_denorm_preserve) {
            DeclareFloatMode(ctx, main, spv::Capability::DenormPreserve,
                             spv::ExecutionMode::DenormPreserve, 64);
        } else {
            LOG_WARNING_ONCE(Render_Vulkan,
                             "Float64 denorm preserving is not supported by the GPU");
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 denorm mode {}",
                    static_cast<u32>(props.fp_denorm_mode16_64));
        break;
    }
}

// Declares rounding toward zero where the shader asks for it, in the same order as the denormal
// modes: 32-bit, then the shared 16- and 64-bit mode. Rounding to nearest even needs no
// declaration here, and other modes are logged and left at the device's default.
void SetupRoundingMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                       Id main) {
    const PropsRuntimeInfo& props = runtime_info.props;
    switch (props.fp_round_mode32) {
    case AmdGpu::FpRoundMode::ToZero:
        if (profile.support_fp32_round_to_zero) {
            DeclareFloatMode(ctx, main, spv::Capability::RoundingModeRTZ,
                             spv::ExecutionMode::RoundingModeRTZ, 32);
        } else {
            LOG_WARNING_ONCE(Render_Vulkan,
                             "Float32 rounding to zero is not supported by the GPU");
        }
        break;
    case AmdGpu::FpRoundMode::NearestEven:
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unimplemented FP rounding mode {}",
                    RoundModeName(props.fp_round_mode32));
        break;
    }
    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    // Same limit as for denormals: without independent rounding modes, a differing 16- and 64-bit
    // mode is dropped and the 32-bit one stands.
    if (props.fp_round_mode16_64 != props.fp_round_mode32 &&
        !profile.supports_rounding_mode_independence) {
        LOG_WARNING_ONCE(Render_Vulkan, "Float32 and Float16/64 rounding modes are different but "
                                        "the GPU does not support that");
        return;
    }
    switch (props.fp_round_mode16_64) {
    case AmdGpu::FpRoundMode::ToZero:
        // The mode is shared by both widths, but each is declared only if the shader uses it.
        if (ctx.info.uses_fp16) {
            if (profile.support_fp16_round_to_zero) {
                DeclareFloatMode(ctx, main, spv::Capability::RoundingModeRTZ,
                                 spv::ExecutionMode::RoundingModeRTZ, 16);
            } else {
                LOG_WARNING_ONCE(Render_Vulkan,
                                 "Float16 rounding to zero is not supported by the GPU");
            }
        }
        if (ctx.info.uses_fp64) {
            if (profile.support_fp64_round_to_zero) {
                DeclareFloatMode(ctx, main, spv::Capability::RoundingModeRTZ,
                                 spv::ExecutionMode::RoundingModeRTZ, 64);
            } else {
                LOG_WARNING_ONCE(Render_Vulkan,
                                 "Float64 rounding to zero is not supported by the GPU");
            }
        }
        break;
    case AmdGpu::FpRoundMode::NearestEven:
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 rounding mode {}",
                    static_cast<u32>(props.fp_round_mode16_64));
        break;
    }
}

// Asks the device to keep signed zeros, infinities and NaNs, so that optimisation may not assume
// they do not occur. The runtime state has no say in it: the mode is requested wherever the device
// supports it.
void SetupInfNanPreserveMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo&,
                             Id main) {
    // One capability covers all widths, so support for any one is enough to declare it; the
    // execution modes below then name the widths one by one.
    if (profile.support_fp16_signed_zero_inf_nan_preserve ||
        profile.support_fp32_signed_zero_inf_nan_preserve ||
        profile.support_fp64_signed_zero_inf_nan_preserve) {
        ctx.AddCapability(spv::Capability::SignedZeroInfNanPreserve);
    }
    // The 32-bit mode is declared without asking what the shader uses, unlike the two optional
    // widths below.
    if (profile.support_fp32_signed_zero_inf_nan_preserve) {
        ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 32U);
    } else {
        LOG_WARNING_ONCE(Render_Vulkan,
                         "Float32 signed zero/inf/nan preserve mode is not supported by the GPU");
    }
    if (ctx.info.uses_fp16) {
        if (profile.support_fp16_signed_zero_inf_nan_preserve) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 16U);
        } else {
            LOG_WARNING_ONCE(Render_Vulkan, "Float16 signed zero/inf/nan preserve mode is not "
                                            "supported by the GPU");
        }
    }
    if (ctx.info.uses_fp64) {
        if (profile.support_fp64_signed_zero_inf_nan_preserve) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 64U);
        } else {
            LOG_WARNING_ONCE(Render_Vulkan, "Float64 signed zero/inf/nan preserve mode is not "
                                            "supported by the GPU");
        }
    }
}

// Declares the extension behind the float-control modes, then sets denormals, rounding and special
// values in turn. The three steps do not depend on each other's results, but each adds execution
// modes to `main`, which must already exist.
void SetupFloatMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                    Id main) {
    ctx.AddExtension("SPV_KHR_float_controls");
    SetupDenormFlushMode(ctx, profile, runtime_info, main);
    SetupRoundingMode(ctx, profile, runtime_info, main);
    SetupInfNanPreserveMode(ctx, profile, runtime_info, main);
}

// Completes the phis in creation order. Phis stand first in their blocks and the blocks are
// listed in emission order, so one cursor that leaves a block at its first non-phi meets them in
// order; the entry block holds none.
void PatchPhiNodes(const IR::Program& program, EmitContext& ctx) {
    if (program.blocks.empty()) {
        return;
    }
    auto block_it = program.blocks.begin();
    auto inst_it = (*block_it)->Instructions().begin();
    const auto at_end = [&] { return inst_it == (*block_it)->Instructions().end(); };
    // The callback supplies one operand at a time, as a value and the label it arrives from. Index
    // 0 marks the start of a new phi and moves the cursor; higher indices stay on the same
    // instruction.
    ctx.PatchDeferredPhi([&](size_t index, Id parent_label) -> std::pair<Id, Id> {
        if (index == 0) {
            // Steps off the phi just completed. On the very first call it steps over the entry
            // block's first instruction instead, which loses nothing because no phi stands there.
            if (!at_end()) {
                ++inst_it;
            }
            // Moves to the next block as soon as the cursor meets a non-phi or the end, and also
            // passes over blocks without phis. Running out of blocks means more phis were deferred
            // than the program lists, which the assertion catches.
            while (at_end() || inst_it->GetOpcode() != IR::Opcode::Phi) {
                ++block_it;
                ASSERT(block_it != program.blocks.end());
                inst_it = (*block_it)->Instructions().begin();
            }
        } else {
            ASSERT(!at_end());
        }
        // Replaces the label a parent block began with by the one it ended with. If the parent
        // opened a further label while emitting, the first would not be the phi's real predecessor
        // and the module would be invalid.
        const auto last = ctx.first_to_last_label_map.find(parent_label.value);
        ASSERT(last != ctx.first_to_last_label_map.end());
        // The value is resolved only now because an operand that comes round a loop's back edge is
        // defined after the phi itself. By this point all blocks have been emitted, so its id
        // exists.
        return {ctx.Def(inst_it->Arg(index)), last->second};
    });
}

} // Anonymous namespace

// Builds the module for one shader stage and returns its SPIR-V words. The order of the calls
// matters: labels before the walk, the walk before the entry point and the phi patching, and
// assembly at the end. `binding` is taken by reference because its counters run on from stage to
// stage.
std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           const IR::Program& program, Bindings& binding) {
    EmitContext ctx{profile, runtime_info, program.info, binding};
    const Id main_type{ctx.TypeFunction(ctx.void_id)};
    const Id main{ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, main_type)};
    // All labels are reserved before any block is emitted, since branches and merges name blocks
    // that come later in the list. OpLabel only creates the id here; Traverse places it with
    // AddLabel.
    for (IR::Block* const block : program.blocks) {
        block->SetDefinition(ctx.OpLabel().value);
    }
    Traverse(ctx, program);
    ctx.OpFunctionEnd();
    DefineEntryPoint(program.info, ctx, main);
    SetupCapabilities(program.info, profile, runtime_info, ctx);
    SetupFloatMode(ctx, profile, runtime_info, main);
    // Must follow Traverse, which fills the label map and gives every instruction its id, and must
    // come before Assemble, which would otherwise write out unfinished phis.
    PatchPhiNodes(program, ctx);
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
