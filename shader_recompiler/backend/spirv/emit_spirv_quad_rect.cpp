/*
 * Builds small SPIR-V tessellation modules that draw rectangles and quads as four-point patches. A
 * control shader either derives the fourth corner of a three-vertex rectangle or reorders the four
 * vertices of a quad, and an evaluation shader then copies one control point to each corner of the
 * tessellation domain. The emitter holds the state of one module: DefineEntry declares the
 * interface and opens the function, an Emit method writes the body from the recorded ids, and
 * Finish closes it. The control and evaluation modules of one pipeline need the same fragment
 * info, because the attribute locations on both sides come from it.
 */
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"

namespace Shader::Backend::SPIRV {

using Sirit::Id;

namespace {

// Declared length of the per-vertex input arrays, not the number of vertices in a patch. The
// bodies below index at most elements 0 to 3.
constexpr u32 MAX_PATCH_VERTICES = 32;

// A non-flat default input is a constant the fragment shader makes itself.
bool IsForwarded(const HwFragmentRuntimeInfo::PsInput& input) {
    return !input.IsDefault();
}

} // Anonymous namespace

QuadRectListEmitter::QuadRectListEmitter(const HwFragmentRuntimeInfo& fs_info_)
    : Sirit::Module{0x00010500}, fs_info{fs_info_} {
    void_id = TypeVoid();
    bool_id = TypeBool();
    float_id = TypeFloat(32);
    uint_id = TypeUInt(32);
    int_id = TypeSInt(32);
    bvec2_id = TypeVector(bool_id, 2);
    vec2_id = TypeVector(float_id, 2);
    vec3_id = TypeVector(float_id, 3);
    vec4_id = TypeVector(float_id, 4);
    float_one = Constant(float_id, 1.0f);
    float_min_one = Constant(float_id, -1.0f);
    int_zero = Constant(int_id, 0);

    const Id float_arr = TypeArray(float_id, Constant(uint_id, 1U));
    // Member order matters: PositionPointer reaches the position as member 0, the only member the
    // bodies load or store.
    gl_per_vertex_type = TypeStruct(vec4_id, float_id, float_arr, float_arr);
    Decorate(gl_per_vertex_type, spv::Decoration::Block);
    MemberDecorate(gl_per_vertex_type, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
    MemberDecorate(gl_per_vertex_type, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
    MemberDecorate(gl_per_vertex_type, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
    MemberDecorate(gl_per_vertex_type, 3, spv::Decoration::BuiltIn, spv::BuiltIn::CullDistance);
}

Id QuadRectListEmitter::Int(s32 value) {
    return Constant(int_id, value);
}

// Input and Output variables must be listed on the entry point, so the id is recorded in
// interfaces as well as returned.
Id QuadRectListEmitter::AddInput(Id type) {
    const Id variable =
        AddGlobalVariable(TypePointer(spv::StorageClass::Input, type), spv::StorageClass::Input);
    interfaces.push_back(variable);
    return variable;
}

Id QuadRectListEmitter::AddOutput(Id type) {
    const Id variable =
        AddGlobalVariable(TypePointer(spv::StorageClass::Output, type), spv::StorageClass::Output);
    interfaces.push_back(variable);
    return variable;
}

// Pass an index when base is an array of per-vertex blocks, and an empty Id when it is a single
// block, as with the evaluation shader's output. The empty Id leaves the array step out of the
// access chain.
Id QuadRectListEmitter::PositionPointer(spv::StorageClass storage, Id base, Id index) {
    const Id pointer_type = TypePointer(storage, vec4_id);
    if (Sirit::ValidId(index)) {
        return OpAccessChain(pointer_type, base, index, int_zero);
    }
    return OpAccessChain(pointer_type, base, int_zero);
}

// Leaves the function open with its first block started, so the caller can emit the body at once
// and must end with Finish. Globals can still be declared after OpFunction because Sirit keeps
// declarations apart from function code.
Id QuadRectListEmitter::DefineEntry(spv::ExecutionModel model) {
    AddCapability(spv::Capability::Shader);
    AddCapability(spv::Capability::Tessellation);
    main = OpFunction(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
    if (model == spv::ExecutionModel::TessellationControl) {
        AddExecutionMode(main, spv::ExecutionMode::OutputVertices, 4U);
        // This member has a different meaning in each stage: a signed invocation index here, a
        // vec3 domain coordinate in the evaluation shader. A body must load it with the matching
        // type.
        gl_builtin_input = AddInput(int_id);
        Decorate(gl_builtin_input, spv::Decoration::BuiltIn, spv::BuiltIn::InvocationId);
    } else {
        AddExecutionMode(main, spv::ExecutionMode::Quads);
        AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
        AddExecutionMode(main, spv::ExecutionMode::VertexOrderCw);
        gl_builtin_input = AddInput(vec3_id);
        Decorate(gl_builtin_input, spv::Decoration::BuiltIn, spv::BuiltIn::TessCoord);
    }
    gl_in = AddInput(TypeArray(gl_per_vertex_type, Constant(uint_id, MAX_PATCH_VERTICES)));
    DefineInputs();
    DefineOutputs(model);
    // Must follow DefineInputs and DefineOutputs, since the interface list is handed over here. A
    // variable added later would be missing from the entry point.
    AddEntryPoint(model, main, "main", interfaces);
    return AddLabel();
}

// Appends only forwarded inputs, so positions in the list are not fragment input numbers. With
// three inputs of which the second is default, inputs[1] belongs to fragment input 2.
// DefineOutputs applies the same filter in the same order, which is what lets the bodies pair
// inputs[j] with outputs[j].
void QuadRectListEmitter::DefineInputs() {
    const Id type = TypeArray(vec4_id, Int(static_cast<s32>(MAX_PATCH_VERTICES)));
    for (u32 i = 0; i < fs_info.num_inputs; ++i) {
        const auto& input = fs_info.inputs[i];
        if (!IsForwarded(input)) {
            continue;
        }
        const Id variable = AddInput(type);
        Decorate(variable, spv::Decoration::Location, u32{input.param_index});
        inputs.push_back(variable);
    }
}

void QuadRectListEmitter::DefineOutputs(spv::ExecutionModel model) {
    const bool is_control = model == spv::ExecutionModel::TessellationControl;
    if (is_control) {
        gl_out = AddOutput(TypeArray(gl_per_vertex_type, Constant(uint_id, 4U)));
        // Tessellation levels belong to the patch as a whole, hence the Patch decoration. The
        // built-ins have fixed sizes: two inner and four outer levels.
        gl_tess_level_inner = AddOutput(TypeArray(float_id, Constant(uint_id, 2U)));
        Decorate(gl_tess_level_inner, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelInner);
        Decorate(gl_tess_level_inner, spv::Decoration::Patch);
        gl_tess_level_outer = AddOutput(TypeArray(float_id, Constant(uint_id, 4U)));
        Decorate(gl_tess_level_outer, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelOuter);
        Decorate(gl_tess_level_outer, spv::Decoration::Patch);
    } else {
        gl_out = AddOutput(gl_per_vertex_type);
    }
    // A control shader output has one element per control point, while an evaluation shader writes
    // a single vertex.
    const Id type = is_control ? TypeArray(vec4_id, Int(4)) : vec4_id;
    for (u32 i = 0; i < fs_info.num_inputs; ++i) {
        const auto& input = fs_info.inputs[i];
        if (!IsForwarded(input)) {
            continue;
        }
        const Id variable = AddOutput(type);
        Decorate(variable, spv::Decoration::Location, u32{input.param_index});
        outputs.push_back(variable);
    }
}

void QuadRectListEmitter::Finish() {
    OpReturn();
    OpFunctionEnd();
}

// Runs four times per patch. Invocation 0 emits the right-angle corner, 1 and 2 the next two
// vertices in cyclic order, and 3 the computed corner. This puts the right angle and the computed
// corner on opposite ends of the diagonal, as the index formula in EmitPassthroughTES expects. No
// barrier is needed, because no invocation reads what another one wrote.
void QuadRectListEmitter::EmitRectListTCS() {
    DefineEntry(spv::ExecutionModel::TessellationControl);

    const Id output_float = TypePointer(spv::StorageClass::Output, float_id);
    // Every invocation stores the same constants, so the order in which they run cannot change the
    // levels.
    for (s32 i = 0; i < 4; ++i) {
        OpStore(OpAccessChain(output_float, gl_tess_level_outer, Int(i)), float_one);
    }
    for (s32 i = 0; i < 2; ++i) {
        OpStore(OpAccessChain(output_float, gl_tess_level_inner, Int(i)), float_one);
    }

    std::array<Id, 3> positions;
    for (s32 k = 0; k < 3; ++k) {
        positions[k] = OpLoad(vec4_id, PositionPointer(spv::StorageClass::Input, gl_in, Int(k)));
    }
    // eq[k]: which of x and y vertex k shares with vertex k + 1.
    std::array<Id, 3> eq;
    for (size_t k = 0; k < 3; ++k) {
        const Id a = OpVectorShuffle(vec2_id, positions[k], positions[k], 0U, 1U);
        const Id b =
            OpVectorShuffle(vec2_id, positions[(k + 1) % 3], positions[(k + 1) % 3], 0U, 1U);
        // The comparison is exact and uses x and y as stored, without dividing by w. Corner
        // detection therefore relies on edges parallel to the axes whose shared coordinates are
        // equal.
        eq[k] = OpFOrdEqual(bvec2_id, a, b);
    }
    // The right-angle corner shares one coordinate with each of its two neighbours.
    std::array<Id, 3> is_corner;
    std::array<Id, 3> coef;
    // For (0,0), (4,0), (4,2), vertex 1 shares x with vertex 2 and y with vertex 0, so x_then_y
    // marks it as the corner. Its coefficient becomes -1 and the others stay 1.
    for (size_t k = 0; k < 3; ++k) {
        const Id next = eq[k];
        const Id prev = eq[(k + 2) % 3];
        const Id x_then_y = OpLogicalAnd(bool_id, OpCompositeExtract(bool_id, next, 0U),
                                         OpCompositeExtract(bool_id, prev, 1U));
        const Id y_then_x = OpLogicalAnd(bool_id, OpCompositeExtract(bool_id, next, 1U),
                                         OpCompositeExtract(bool_id, prev, 0U));
        is_corner[k] = OpLogicalOr(bool_id, x_then_y, y_then_x);
        coef[k] = OpSelect(float_id, is_corner[k], float_min_one, float_one);
    }
    const Id corner =
        OpSelect(int_id, is_corner[1], Int(1), OpSelect(int_id, is_corner[2], Int(2), int_zero));

    const Id invocation = OpLoad(int_id, gl_builtin_input);
    const Id is_fourth = OpIEqual(bool_id, invocation, Int(3));
    // With corner 1, invocations 0, 1, 2 read vertices 1, 2, 0. Invocation 3 wraps back to the
    // corner, which keeps the load in range although its result is then discarded.
    const Id source = OpSMod(int_id, OpIAdd(int_id, corner, invocation), Int(3));

    // The fourth corner: the two other vertices minus the right-angle corner.
    const auto fourth_point = [&](const std::array<Id, 3>& values) {
        const Id v0 = OpVectorTimesScalar(vec4_id, values[0], coef[0]);
        const Id v1 = OpVectorTimesScalar(vec4_id, values[1], coef[1]);
        const Id v2 = OpVectorTimesScalar(vec4_id, values[2], coef[2]);
        // For (0,0), (4,0), (4,2) with corner 1 this gives (0,0) - (4,0) + (4,2) = (0,2). With one
        // corner the coefficients add up to 1, so a component equal on all three vertices, such as
        // w = 1, keeps its value.
        return OpFAdd(vec4_id, v0, OpFAdd(vec4_id, v1, v2));
    };

    const Id fourth = fourth_point(positions);
    const Id copied = OpLoad(vec4_id, PositionPointer(spv::StorageClass::Input, gl_in, source));
    // Both candidates are computed in every invocation and selected without a branch. Selecting a
    // whole vector by a scalar condition needs SPIR-V 1.4 or later. A control shader may write
    // only its own element of a per-vertex output, hence the invocation index.
    OpStore(PositionPointer(spv::StorageClass::Output, gl_out, invocation),
            OpSelect(vec4_id, is_fourth, fourth, copied));

    const Id input_vec4 = TypePointer(spv::StorageClass::Input, vec4_id);
    const Id output_vec4 = TypePointer(spv::StorageClass::Output, vec4_id);
    for (size_t j = 0; j < inputs.size(); ++j) {
        std::array<Id, 3> attrs;
        for (s32 k = 0; k < 3; ++k) {
            attrs[k] = OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[j], Int(k)));
        }
        // Attributes use the coefficients found from the positions, so they extend across the
        // rectangle by the same rule as its corners.
        const Id attr_fourth = fourth_point(attrs);
        const Id attr_copied = OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[j], source));
        OpStore(OpAccessChain(output_vec4, outputs[j], invocation),
                OpSelect(vec4_id, is_fourth, attr_fourth, attr_copied));
    }
    Finish();
}

// Copies vertices without computing any. The evaluation shader places control points 0, 1, 3, 2
// around the domain, so the reordering yields input vertices 1, 2, 3, 0 along the perimeter.
// Consecutive input vertices thus stay adjacent; an unchanged order would make the quad cross
// itself.
void QuadRectListEmitter::EmitQuadListTCS() {
    DefineEntry(spv::ExecutionModel::TessellationControl);

    // Output control points 0, 1, 2, 3 take input vertices 1, 2, 0, 3.
    const Id lut_type = TypeArray(int_id, Int(4));
    const Id lut_value = ConstantComposite(lut_type, Int(1), Int(2), Int(0), Int(3));
    // The table lives in a variable because the invocation index is known only at run time, and
    // OpCompositeExtract accepts only literal indices. SPIR-V wants function variables at the
    // start of the first block, so this stays ahead of the stores below.
    const Id lut = AddLocalVariable(TypePointer(spv::StorageClass::Function, lut_type),
                                    spv::StorageClass::Function, lut_value);

    const Id output_float = TypePointer(spv::StorageClass::Output, float_id);
    for (s32 i = 0; i < 4; ++i) {
        OpStore(OpAccessChain(output_float, gl_tess_level_outer, Int(i)), float_one);
    }
    for (s32 i = 0; i < 2; ++i) {
        OpStore(OpAccessChain(output_float, gl_tess_level_inner, Int(i)), float_one);
    }

    const Id invocation = OpLoad(int_id, gl_builtin_input);
    const Id function_int = TypePointer(spv::StorageClass::Function, int_id);
    const Id source = OpLoad(int_id, OpAccessChain(function_int, lut, invocation));

    OpStore(PositionPointer(spv::StorageClass::Output, gl_out, invocation),
            OpLoad(vec4_id, PositionPointer(spv::StorageClass::Input, gl_in, source)));
    const Id input_vec4 = TypePointer(spv::StorageClass::Input, vec4_id);
    const Id output_vec4 = TypePointer(spv::StorageClass::Output, vec4_id);
    for (size_t j = 0; j < inputs.size(); ++j) {
        OpStore(OpAccessChain(output_vec4, outputs[j], invocation),
                OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[j], source)));
    }
    Finish();
}

// Serves both control shaders, which write the same four-point layout and the same levels. It
// copies instead of interpolating, so it depends on those levels: higher ones would add fractional
// coordinates that truncate onto existing corners.
void QuadRectListEmitter::EmitPassthroughTES() {
    DefineEntry(spv::ExecutionModel::TessellationEvaluation);

    // With all levels 1 on a quad domain only the four corners run: (u, v) picks control point
    // 2v + u.
    const Id input_float = TypePointer(spv::StorageClass::Input, float_id);
    const Id u = OpLoad(float_id, OpAccessChain(input_float, gl_builtin_input, Int(0)));
    const Id v = OpLoad(float_id, OpAccessChain(input_float, gl_builtin_input, Int(1)));
    // The conversion is exact for coordinates of 0 and 1. Corner (1, 0) gives index 1, (0, 1)
    // gives 2 and (1, 1) gives 3.
    const Id index = OpIAdd(int_id, OpIMul(int_id, OpConvertFToS(int_id, v), Int(2)),
                            OpConvertFToS(int_id, u));

    OpStore(PositionPointer(spv::StorageClass::Output, gl_out, Id{}),
            OpLoad(vec4_id, PositionPointer(spv::StorageClass::Input, gl_in, index)));
    const Id input_vec4 = TypePointer(spv::StorageClass::Input, vec4_id);
    for (size_t j = 0; j < inputs.size(); ++j) {
        OpStore(outputs[j], OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[j], index)));
    }
    Finish();
}

// Returns the assembled SPIR-V words of one stage. Each call uses a new emitter, because the
// variable lists only grow and a second Emit call on the same object would mix two interfaces.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo& fs_info) {
    QuadRectListEmitter emitter{fs_info};
    switch (type) {
    case AuxShaderType::RectListTCS:
        emitter.EmitRectListTCS();
        break;
    case AuxShaderType::QuadListTCS:
        emitter.EmitQuadListTCS();
        break;
    case AuxShaderType::PassthroughTES:
        emitter.EmitPassthroughTES();
        break;
    }
    return emitter.Assemble();
}

} // namespace Shader::Backend::SPIRV
